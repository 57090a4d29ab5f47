// Metadata as the tests compare it: owned strings, in arrival order.
#ifndef TARNWICK_TESTS_SUPPORT_CALL_METADATA_H_
#define TARNWICK_TESTS_SUPPORT_CALL_METADATA_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test_support {

using Metadata = std::multimap<std::string, std::string>;

// A copy of gRPC's view of received metadata (string_ref pairs).
template <typename Map>
Metadata ToMetadata(const Map& received) {
  Metadata out;
  for (const auto& [key, value] : received) {
    out.emplace(std::string(key.data(), key.size()),
                std::string(value.data(), value.size()));
  }
  return out;
}

// Returns every value of `key` among `pairs` (Metadata, or header fields in
// wire order), in order.
template <typename Pairs>
std::vector<std::string> ValuesOf(const Pairs& pairs, std::string_view key) {
  std::vector<std::string> values;
  for (const auto& [name, value] : pairs) {
    if (name == key) values.push_back(value);
  }
  return values;
}

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_CALL_METADATA_H_
