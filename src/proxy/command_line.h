#ifndef TARNWICK_PROXY_COMMAND_LINE_H_
#define TARNWICK_PROXY_COMMAND_LINE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "proxy/result.h"

namespace tarnwick::proxy {

// The parsed command line. Texts are taken unchanged (no trimming).
struct Args {
  uint16_t port = 15002;
  bool serverless = true;
  std::optional<std::string> cluster_id;
  std::optional<std::string> host;
  std::optional<std::string> token;
};

// The parse ended the run: help was written (status 0) or a usage error
// (status 2).
struct CommandLineExit {
  int status;
};

// Looks up an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Parses `arguments` (without the program name). Writes the help to `out`
// and usage errors to `err`; never writes the token's value anywhere.
[[nodiscard]] Result<Args, CommandLineExit> ParseCommandLine(
    const std::vector<std::string>& arguments, const EnvLookup& env,
    std::ostream& out, std::ostream& err);

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_COMMAND_LINE_H_
