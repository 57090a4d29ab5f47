#include "service/calls/python_functions.h"

#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/strings/ascii.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "spark/connect/base.pb.h"
#include "spark/connect/expressions.pb.h"
#include "spark/connect/relations.pb.h"

namespace tarnwick::service {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// The length of a session id (a UUID in its text form).
constexpr size_t kSessionIdBytes = 36;

// Whether `id` is a UUID in its text form, 8-4-4-4-12 hex digits, as every
// Spark client makes its session ids. Only such an id is looked for: any
// other 36 bytes, a run of one letter say, could be part of the user's own
// data in a function's body.
bool IsUuidText(std::string_view id) {
  if (id.size() != kSessionIdBytes) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? id[i] != '-' : !absl::ascii_isxdigit(id[i])) return false;
  }
  return true;
}

const std::array<const Descriptor*, 3>& FunctionTypes() {
  static const std::array<const Descriptor*, 3> types = {
      spark::connect::PythonUdf::descriptor(),
      spark::connect::PythonUdtf::descriptor(),
      spark::connect::PythonDataSource::descriptor()};
  return types;
}

// Where Python functions can be in the service's requests: a route through
// each message type from which one can be reached, linked to the routes of
// the fields that lead on, and for the functions themselves their command
// field. Built once from the descriptors, then only read.
//
// The walk pays for every message it enters, so it never asks a message for
// its descriptor or reflection, nor looks a route up: each route holds its
// type's reflection and its fields' routes. A choice is looked at through
// the one member that is set, not by asking each of the dozens a relation
// or an expression has.
class Routes {
 public:
  struct Route;
  struct Step {
    const FieldDescriptor* field;
    const Route* route;  // of the field's message type
  };
  struct Route {
    const Reflection* reflection = nullptr;
    std::vector<Step> fields;                     // outside any choice
    std::vector<const OneofDescriptor*> choices;  // with a member that leads
    // By field index: the route of each choice member that leads, or null.
    std::vector<const Route*> members;
    const FieldDescriptor* command = nullptr;  // a function's pickled body
  };

  Routes() {
    const std::vector<const Descriptor*> types = ReachableFromRequests();
    absl::flat_hash_set<const Descriptor*> leads_to_function(
        FunctionTypes().begin(), FunctionTypes().end());
    // Until no type is added: a type leads to a function when one of its
    // message fields' types does (the types recurse, so one pass is not
    // enough).
    for (bool added = true; added;) {
      added = false;
      for (const Descriptor* type : types) {
        if (leads_to_function.contains(type)) continue;
        for (int i = 0; i < type->field_count(); ++i) {
          const Descriptor* field_type = type->field(i)->message_type();
          if (field_type != nullptr && leads_to_function.contains(field_type)) {
            leads_to_function.insert(type);
            added = true;
            break;
          }
        }
      }
    }
    // Every route exists before any is linked to: a node map keeps them
    // where they are.
    for (const Descriptor* type : leads_to_function) {
      routes_[type].reflection =
          google::protobuf::MessageFactory::generated_factory()
              ->GetPrototype(type)
              ->GetReflection();
    }
    for (auto& [type, route] : routes_) {
      route.members.assign(type->field_count(), nullptr);
      for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        const Route* next = Of(field->message_type());
        if (next == nullptr) continue;
        const OneofDescriptor* choice = field->real_containing_oneof();
        if (choice == nullptr) {
          route.fields.push_back({field, next});
          continue;
        }
        route.members[i] = next;
        if (std::find(route.choices.begin(), route.choices.end(), choice) ==
            route.choices.end()) {
          route.choices.push_back(choice);
        }
      }
    }
    for (const Descriptor* type : FunctionTypes()) {
      routes_[type].command = type->FindFieldByName("command");
    }
  }

  // Of() // The route through a message of `type`; null when no function
  // can be inside it (or `type` is null).
  const Route* Of(const Descriptor* type) const {
    auto it = routes_.find(type);
    return it == routes_.end() ? nullptr : &it->second;
  }

 private:
  // Every message type the service's requests can hold.
  static std::vector<const Descriptor*> ReachableFromRequests() {
    const google::protobuf::ServiceDescriptor* service =
        spark::connect::ExecutePlanRequest::descriptor()
            ->file()
            ->FindServiceByName("SparkConnectService");
    std::vector<const Descriptor*> pending;
    for (int i = 0; service != nullptr && i < service->method_count(); ++i) {
      pending.push_back(service->method(i)->input_type());
    }
    absl::flat_hash_set<const Descriptor*> seen(pending.begin(), pending.end());
    std::vector<const Descriptor*> types;
    while (!pending.empty()) {
      const Descriptor* type = pending.back();
      pending.pop_back();
      types.push_back(type);
      for (int i = 0; i < type->field_count(); ++i) {
        const Descriptor* field_type = type->field(i)->message_type();
        if (field_type != nullptr && seen.insert(field_type).second) {
          pending.push_back(field_type);
        }
      }
    }
    return types;
  }

  absl::node_hash_map<const Descriptor*, Route> routes_;
};

const Routes& TheRoutes() {
  // Never destroyed: a call may still run while the process exits.
  static const Routes* const routes = new Routes();
  return *routes;
}

size_t ReplaceInCommand(Message& function, const Reflection& reflection,
                        const FieldDescriptor& command, std::string_view caller,
                        std::string_view proxy) {
  std::string scratch;
  const std::string& bytes =
      reflection.GetStringReference(function, &command, &scratch);
  std::string replaced;
  size_t count = 0;
  for (size_t at = 0; at < bytes.size();) {
    // memmem: linear whatever the bytes, unlike a naive search.
    const void* found = memmem(bytes.data() + at, bytes.size() - at,
                               caller.data(), caller.size());
    if (found == nullptr) break;
    const size_t position = static_cast<const char*>(found) - bytes.data();
    if (count++ == 0) replaced = bytes;
    replaced.replace(position, proxy.size(), proxy);
    at = position + caller.size();
  }
  if (count > 0) reflection.SetString(&function, &command, std::move(replaced));
  return count;
}

// Walks `message`, whose type's route is `route`.
size_t Walk(Message& message, const Routes::Route& route,
            std::string_view caller, std::string_view proxy) {
  const Reflection& reflection = *route.reflection;
  size_t count = 0;
  if (route.command != nullptr) {
    count +=
        ReplaceInCommand(message, reflection, *route.command, caller, proxy);
  }
  for (const OneofDescriptor* choice : route.choices) {
    const FieldDescriptor* set =
        reflection.GetOneofFieldDescriptor(message, choice);
    if (set == nullptr) continue;
    if (const Routes::Route* next = route.members[set->index()]) {
      count +=
          Walk(*reflection.MutableMessage(&message, set), *next, caller, proxy);
    }
  }
  for (const Routes::Step& step : route.fields) {
    if (step.field->is_repeated()) {
      const int size = reflection.FieldSize(message, step.field);
      for (int i = 0; i < size; ++i) {
        count +=
            Walk(*reflection.MutableRepeatedMessage(&message, step.field, i),
                 *step.route, caller, proxy);
      }
    } else if (reflection.HasField(message, step.field)) {
      count += Walk(*reflection.MutableMessage(&message, step.field),
                    *step.route, caller, proxy);
    }
  }
  return count;
}

}  // namespace

std::span<const Descriptor* const> PythonFunctionTypes() {
  return FunctionTypes();
}

void PreparePythonFunctionRoutes() { (void)TheRoutes(); }

size_t ReplaceSessionInPythonFunctions(Message& message,
                                       std::string_view caller,
                                       std::string_view proxy) {
  if (!IsUuidText(caller) || proxy.size() != kSessionIdBytes ||
      caller == proxy) {
    return 0;
  }
  const Routes::Route* route = TheRoutes().Of(message.GetDescriptor());
  return route == nullptr ? 0 : Walk(message, *route, caller, proxy);
}

}  // namespace tarnwick::service
