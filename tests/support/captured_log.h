// The log lines of the proxy in this process.
#ifndef TARNWICK_TESTS_SUPPORT_CAPTURED_LOG_H_
#define TARNWICK_TESTS_SUPPORT_CAPTURED_LOG_H_

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/constants.h"

namespace tarnwick::test_support {

// Every line the proxy in this process has logged, from the first use on
// (which prepares the process, see InitProcess()). Tests take a mark before
// a call and read the messages written since. The log writes its lines
// behind the calls: each of Mark(), MessagesSince() and Lines() first waits
// for every line logged before it. Thread-safe, but not from the log's own
// writer; lives until the process exits.
class CapturedLog {
 public:
  static CapturedLog& Get();

  size_t Mark() const;
  // The messages of the lines written since `mark`; a line that is not an
  // INFO line of the target "tarnwick" is returned whole.
  std::vector<std::string> MessagesSince(size_t mark) const;
  std::vector<std::string> Lines() const;
  // Waits until at least `count` lines have been written since `mark`;
  // returns whether they were within `timeout`.
  bool WaitForLines(size_t mark, size_t count,
                    std::chrono::milliseconds timeout = kWaitLimit) const;
  // Fails the test when `token` appears in any line.
  void ExpectNoToken(std::string_view token = kSecretToken) const;

  // Where the proxy's log writes to.
  void Append(std::string_view line);

 private:
  CapturedLog() = default;

  mutable std::mutex mu_;
  mutable std::condition_variable appended_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_CAPTURED_LOG_H_
