// Bytes of a message that equal values share: libprotobuf writes map entries
// in hash order, so two equal maps may otherwise differ byte for byte.
// Free of gtest, so that the fuzz target can use it too.
#ifndef TARNWICK_TESTS_SUPPORT_DETERMINISTIC_H_
#define TARNWICK_TESTS_SUPPORT_DETERMINISTIC_H_

#include <google/protobuf/message_lite.h>

#include <string>

namespace tarnwick::test_support {

// The wire form of `message` with map entries in key order.
std::string DeterministicBytes(const google::protobuf::MessageLite& message);

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_DETERMINISTIC_H_
