// One runner for tables of decoding cases: received bytes and either the
// exact error text a caller sees, or the decoded value and the bytes it is
// encoded to again.
#ifndef TARNWICK_TESTS_SUPPORT_DECODE_CASES_H_
#define TARNWICK_TESTS_SUPPORT_DECODE_CASES_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test_support {

struct DecodeCase {
  std::string name;
  const google::protobuf::Descriptor* type;
  std::string input;
  std::string error = {};  // after the prefix; empty when the input decodes
  // The decoded value in text form. Unknown fields have no text form to
  // parse, so a value holding them is given as its ShortDebugString(),
  // prefixed "=".
  std::optional<std::string> decoded = {};
  std::optional<std::string> reencoded = {};  // expected bytes of Encode()
  // The part of the decoded message that `decoded` describes, null when
  // absent; the whole message when unset.
  std::function<const google::protobuf::Message*(
      const google::protobuf::Message&)>
      part = {};
};

// Decodes each case's input as its type with the proxy's codec and checks
// the outcome, each under a trace naming the case and its bytes.
void ExpectDecodeCases(const std::vector<DecodeCase>& cases);

// A new, empty message of the generated type `type`.
std::unique_ptr<google::protobuf::Message> NewMessage(
    const google::protobuf::Descriptor& type);

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_DECODE_CASES_H_
