#ifndef TARNWICK_SERVICE_CALLS_PYTHON_FUNCTIONS_H_
#define TARNWICK_SERVICE_CALLS_PYTHON_FUNCTIONS_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <span>
#include <string_view>

// The Python functions of a plan (PythonUdf, PythonUdtf, PythonDataSource):
// pyspark pickles a SparkSession that a function captures as its session id,
// and the server's Python worker refuses one that does not name the session
// it runs in, which upstream is the proxy's. Stateless and thread-safe; the
// tables behind them are built once, on first use.
namespace tarnwick::service {

// PythonFunctionTypes() // Returns the three types, for a check to watch
// for (wire::TypeWatch).
std::span<const google::protobuf::Descriptor* const> PythonFunctionTypes();

// PreparePythonFunctionRoutes() // Builds the tables of where functions can
// be, unless built; call it at start-up so that no call pays for it.
void PreparePythonFunctionRoutes();

// ReplaceSessionInPythonFunctions() // Replaces every occurrence of `caller`
// in the `command` bytes of every Python function in `message` by `proxy`,
// when `caller` is a UUID in its text form (8-4-4-4-12 hex digits) and
// `proxy` is as long: a pickle stays valid when a text in it is replaced by
// one of the same length. Nothing else is touched, unknown fields included.
// Only fields through which such a function can be reached are walked, and
// no bytes but a function's command are searched. Returns the number of
// occurrences replaced.
//
// The walk recurses once per level of nesting and has no bound of its own:
// `message` must have passed the strict check, which holds it to
// wire::kNestingBudget levels.
size_t ReplaceSessionInPythonFunctions(google::protobuf::Message& message,
                                       std::string_view caller,
                                       std::string_view proxy);

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_PYTHON_FUNCTIONS_H_
