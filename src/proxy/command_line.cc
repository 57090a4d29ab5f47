#include "proxy/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <string_view>

#include "wire/utf8.h"

namespace tarnwick::proxy {
namespace {

constexpr std::string_view kName = "tarnwick";
constexpr std::string_view kAbout = "tarnwick with Databricks auth";
constexpr std::string_view kUsage = "Usage: tarnwick [OPTIONS]";

// Options that take a text value; `--name=` with nothing after the sign is an
// empty text, which CLI11 would otherwise report as a missing value.
constexpr std::string_view kValueOptions[] = {"--port", "--cluster-id",
                                              "--host", "--token"};

std::vector<std::string> SplitEmptyAssignments(
    const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    bool split = false;
    for (std::string_view option : kValueOptions) {
      if (argument.size() == option.size() + 1 &&
          argument.compare(0, option.size(), option) == 0 &&
          argument.back() == '=') {
        out.emplace_back(option);
        out.emplace_back();
        split = true;
        break;
      }
    }
    if (!split) out.push_back(argument);
  }
  return out;
}

std::string PortCheck(const std::string& value) {
  const std::string problem =
      "invalid value for PORT: expected a decimal number from 0 to 65535";
  // Leading zeros do not count towards the length: "0000080" is 80.
  const size_t significant =
      value.size() - std::min(value.find_first_not_of('0'), value.size());
  if (value.empty() || significant > 5) return problem;
  unsigned number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return problem;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number > 65535 ? problem : std::string();
}

std::string EnvNote(std::string_view variable, const char* value,
                    bool show_value) {
  std::string note = " [env: ";
  note += variable;
  if (show_value && value != nullptr) {
    note += '=';
    note += value;
  }
  note += ']';
  return note;
}

std::string HelpText(const EnvLookup& env) {
  const char* cluster = env("DATABRICKS_CLUSTER_ID");
  const char* host = env("DATABRICKS_HOST");
  std::string help;
  help += kAbout;
  help += "\n\n";
  help += kUsage;
  help += "\n\nOptions:\n";
  help +=
      "      --port <PORT>              Port to listen on [default: 15002]\n";
  help +=
      "      --serverless[=<SERVERLESS>]\n"
      "                                 Use serverless compute (default); "
      "--serverless=false selects cluster mode [default: true]\n";
  help +=
      "      --cluster-id <CLUSTER_ID>  Databricks cluster ID (for cluster "
      "mode)" +
      EnvNote("DATABRICKS_CLUSTER_ID", cluster, true) + "\n";
  help += "      --host <HOST>              Databricks host" +
          EnvNote("DATABRICKS_HOST", host, true) + "\n";
  // The token's value is a secret: name the variable, never show it.
  help += "      --token <TOKEN>            Databricks token" +
          EnvNote("DATABRICKS_TOKEN", nullptr, false) + "\n";
  help += "  -h, --help                     Print help\n";
  return help;
}

// CLI11 takes the argument after a value option as its value even when it is
// another option; `--host --token x` would then report "x" as stray and
// print the token. Treat an option in the value's place as a missing value
// (a negative number stays a value, for the port check to refuse).
void RejectOptionAsValue(const CLI::App& app,
                         const std::vector<std::string>& arguments) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string& next = arguments[i + 1];
    if (next.size() < 2 || next[0] != '-' ||
        (next[1] >= '0' && next[1] <= '9')) {
      continue;
    }
    for (std::string_view option : kValueOptions) {
      if (arguments[i] != option) continue;
      const std::string name(option);
      throw CLI::ArgumentMismatch::TypedAtLeast(
          name, 1, app.get_option(name)->get_type_name());
    }
  }
}

// Any word the parser could not place may be a token: one typed after a
// mistyped option (`--tokn <token>`, `-t <token>`), glued to it
// (`-t<token>`, `--tokn=<token>`), or left over after `--token=`. A usage
// error names the first unknown option without its value, or else says where
// the first stray word stands, and never shows a stray word itself.
std::string UnexpectedArgumentMessage(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& extras) {
  constexpr std::string_view kPrefix =
      "The following argument was not expected: ";
  for (const std::string& extra : extras) {
    if (extra.size() < 2 || extra[0] != '-' || extra == "--") continue;
    std::string name;
    if (extra[1] == '-') {
      const size_t equals = extra.find('=');
      name = equals == std::string::npos ? extra
                                         : extra.substr(0, equals + 1) + "...";
    } else {
      // A single dash: the letter alone; what follows it may be a value.
      name = extra.substr(0, 2);
      if (extra.size() > 2) name += "...";
    }
    return std::string(kPrefix) + name;
  }
  // Only stray words are left; find where the first stands. A word right
  // after a value option is that option's value, not the stray one.
  size_t position = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != extras.front()) continue;
    const bool is_value =
        i > 0 && std::find(std::begin(kValueOptions), std::end(kValueOptions),
                           arguments[i - 1]) != std::end(kValueOptions);
    if (!is_value) {
      position = i + 1;
      break;
    }
  }
  return std::string(kPrefix) + "argument " + std::to_string(position) +
         " (not shown: it may be a secret)";
}

CommandLineExit UsageError(std::ostream& err, std::string_view message) {
  err << "error: " << message << "\n\n"
      << kUsage << "\n\nFor more information, try '--help'.\n";
  return CommandLineExit{2};
}

}  // namespace

Result<Args, CommandLineExit> ParseCommandLine(
    const std::vector<std::string>& arguments, const EnvLookup& env,
    std::ostream& out, std::ostream& err) {
  for (const std::string& argument : arguments) {
    if (!wire::IsUtf8(argument)) {
      return UsageError(err, "invalid UTF-8 was detected in an argument");
    }
  }

  CLI::App app{std::string(kAbout), std::string(kName)};
  // Leftover words are reported by UnexpectedArgumentMessage: CLI11's own
  // message lists every one of them, a token typed after a typo included.
  app.allow_extras();
  app.set_help_flag();  // our own help text, below
  bool help = false;
  app.add_flag("-h,--help", help);
  std::string port;
  bool serverless = true;
  std::string cluster_id;
  std::string host;
  std::string token;
  const auto once = CLI::MultiOptionPolicy::Throw;
  app.add_option("--port", port)
      ->type_name("PORT")
      ->multi_option_policy(once)
      ->check(CLI::Validator(PortCheck, "PORT"));
  app.add_flag("--serverless", serverless)->multi_option_policy(once);
  CLI::Option* cluster_option =
      app.add_option("--cluster-id", cluster_id)->multi_option_policy(once);
  CLI::Option* host_option =
      app.add_option("--host", host)->multi_option_policy(once);
  CLI::Option* token_option =
      app.add_option("--token", token)->multi_option_policy(once);

  std::vector<std::string> reversed = SplitEmptyAssignments(arguments);
  std::reverse(reversed.begin(), reversed.end());
  try {
    RejectOptionAsValue(app, arguments);
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // A help request wins over other faults, as users expect of `-h`.
    for (const std::string& argument : arguments) {
      if (argument == "-h" || argument == "--help") {
        out << HelpText(env);
        return CommandLineExit{0};
      }
    }
    return UsageError(err, error.what());
  }
  if (help) {
    out << HelpText(env);
    return CommandLineExit{0};
  }
  if (const std::vector<std::string> extras = app.remaining();
      !extras.empty()) {
    return UsageError(err, UnexpectedArgumentMessage(arguments, extras));
  }

  Args args;
  if (!port.empty()) args.port = static_cast<uint16_t>(std::stoul(port));
  args.serverless = serverless;
  struct TextOption {
    CLI::Option* option;
    std::string* value;
    const char* variable;
    std::optional<std::string>* field;
  };
  const TextOption texts[] = {
      {cluster_option, &cluster_id, "DATABRICKS_CLUSTER_ID", &args.cluster_id},
      {host_option, &host, "DATABRICKS_HOST", &args.host},
      {token_option, &token, "DATABRICKS_TOKEN", &args.token},
  };
  // An option given on the command line wins; a set variable counts even
  // when empty.
  for (const TextOption& text : texts) {
    if (text.option->count() > 0) {
      *text.field = std::move(*text.value);
      continue;
    }
    const char* from_env = env(text.variable);
    if (from_env == nullptr) continue;
    if (!wire::IsUtf8(from_env)) {
      // The value itself is never quoted: it may be the token.
      return UsageError(
          err, std::string("invalid UTF-8 in the variable ") + text.variable);
    }
    *text.field = from_env;
  }
  return args;
}

}  // namespace tarnwick::proxy
