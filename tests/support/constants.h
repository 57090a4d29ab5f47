// What the in-process and end-to-end tests agree on: the caller's token, the
// service's path prefix and how long a test waits for anything.
#ifndef TARNWICK_TESTS_SUPPORT_CONSTANTS_H_
#define TARNWICK_TESTS_SUPPORT_CONSTANTS_H_

#include <chrono>
#include <string>

namespace tarnwick::test_support {

// Distinctive, so that any trace of it in a log or an output is found.
inline constexpr char kSecretToken[] = "dapi-SECRET-e2e-4b9d";

// The path of a method is this prefix and the method's name.
inline const std::string kServicePrefix = "/spark.connect.SparkConnectService/";

// Generous: sanitizer builds are slow, and a test that works never waits
// this long.
inline constexpr std::chrono::seconds kWaitLimit{30};

// The deadline of a test call that is expected to complete.
inline std::chrono::system_clock::time_point CallDeadline() {
  return std::chrono::system_clock::now() + kWaitLimit;
}

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_CONSTANTS_H_
