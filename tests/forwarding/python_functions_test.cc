// pyspark pickles a session that a Python function captures as the caller's
// session id, and the server runs the function only in the session the id
// names: upstream, the proxy's. So in ExecutePlan and AnalyzePlan requests
// the caller's id inside the bodies of Python functions becomes ours,
// wherever the functions sit; no other bytes change.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/calls/session_callers.h"
#include "spark/connect/base.pb.h"
#include "support/constants.h"
#include "support/forwarding_fixture.h"
#include "support/in_process_proxy.h"
#include "support/scripted_upstream.h"

namespace tarnwick::test_support {
namespace {

namespace sc = spark::connect;

// Session ids as pyspark makes them: 36 bytes.
constexpr char kCaller[] = "0c4a7f52-9d1e-4b36-a8c1-5e2f90d7b413";
// One byte short of an id: a pickle would break if it changed length.
constexpr char kShortCaller[] = "0c4a7f52-9d1e-4b36-a8c1-5e2f90d7b41";

// The body of a function that captured a session: the id twice, among bytes
// that are no text, as cloudpickle writes it.
std::string Pickle(const std::string& id) {
  return std::string("\x80\x05\x95\x40\x00\x00\x00\x00\x00\x00\x00", 11) +
         "\x8c\x24" + id + std::string("\x94\x00\xff\x8c", 4) +
         "pyspark.sql.connect.session" + "\x8c\x24" + id + "\x94.";
}

sc::PythonUdf Udf(const std::string& id) {
  sc::PythonUdf udf;
  udf.set_eval_type(100);
  udf.set_command(Pickle(id));
  udf.set_python_ver("3.11");
  return udf;
}

sc::Expression UdfCall(const std::string& id) {
  sc::Expression expression;
  auto* function = expression.mutable_common_inline_user_defined_function();
  function->set_function_name("f");
  *function->mutable_python_udf() = Udf(id);
  return expression;
}

sc::Relation RangeRelation() {
  sc::Relation relation;
  relation.mutable_range()->set_end(10);
  return relation;
}

// How a case builds its plan: `in_functions` goes into the bodies of Python
// functions, `elsewhere` into other bytes (data, literals, Scala functions).
using PlanBuilder = std::function<void(
    sc::Plan&, const std::string& in_functions, const std::string& elsewhere)>;

struct PlanCase {
  const char* name;
  PlanBuilder build;
};

std::vector<PlanCase> PlanCases() {
  return {
      {"a UDF in a nested filter expression",
       [](sc::Plan& plan, const std::string& id, const std::string&) {
         auto* filter = plan.mutable_relation()->mutable_filter();
         auto* project = filter->mutable_input()->mutable_project();
         *project->mutable_input() = RangeRelation();
         project->add_expressions()
             ->mutable_unresolved_attribute()
             ->set_unparsed_identifier("id");
         auto* greater =
             filter->mutable_condition()->mutable_unresolved_function();
         greater->set_function_name(">");
         *greater->add_arguments() = UdfCall(id);
         greater->add_arguments()->mutable_literal()->set_int32_value4(1);
       }},
      {"a UDTF relation",
       [](sc::Plan& plan, const std::string& id, const std::string&) {
         auto* udtf = plan.mutable_relation()
                          ->mutable_common_inline_user_defined_table_function();
         udtf->set_function_name("t");
         udtf->mutable_python_udtf()->set_command(Pickle(id));
         udtf->mutable_python_udtf()->set_python_ver("3.11");
       }},
      {"a data source relation",
       [](sc::Plan& plan, const std::string& id, const std::string&) {
         auto* source = plan.mutable_relation()
                            ->mutable_common_inline_user_defined_data_source();
         source->set_name("source");
         source->mutable_python_data_source()->set_command(Pickle(id));
       }},
      {"a UDF among the named arguments of a SQL query",
       [](sc::Plan& plan, const std::string& id, const std::string&) {
         auto* sql = plan.mutable_relation()->mutable_sql();
         sql->set_query("SELECT :x");
         // One entry: the order of a map's entries in its bytes is not fixed.
         (*sql->mutable_named_arguments())["x"] = UdfCall(id);
       }},
      {"a UDF registration",
       [](sc::Plan& plan, const std::string& id, const std::string&) {
         auto* function = plan.mutable_command()
                              ->mutable_common_inline_user_defined_function();
         function->set_function_name("f");
         *function->mutable_python_udf() = Udf(id);
       }},
      {"a UDTF registration",
       [](sc::Plan& plan, const std::string& id, const std::string&) {
         plan.mutable_command()
             ->mutable_common_inline_user_defined_table_function()
             ->mutable_python_udtf()
             ->set_command(Pickle(id));
       }},
      {"a data source registration",
       [](sc::Plan& plan, const std::string& id, const std::string&) {
         plan.mutable_command()
             ->mutable_common_inline_user_defined_data_source()
             ->mutable_python_data_source()
             ->set_command(Pickle(id));
       }},
      {"foreachBatch and foreach functions of a stream",
       [](sc::Plan& plan, const std::string& id, const std::string&) {
         auto* start =
             plan.mutable_command()->mutable_write_stream_operation_start();
         *start->mutable_input() = RangeRelation();
         *start->mutable_foreach_batch()->mutable_python_udf() = Udf(id);
         *start->mutable_foreach_writer()->mutable_python_udf() = Udf(id);
       }},
      {"a streaming query listener, its other payload aside",
       [](sc::Plan& plan, const std::string& id, const std::string& other) {
         auto* listener = plan.mutable_command()
                              ->mutable_streaming_query_manager_command()
                              ->mutable_streaming_query_listener_command5();
         listener->set_listener_payload(Pickle(other));
         *listener->mutable_python_listener_payload() = Udf(id);
         listener->set_id("listener-1");
       }},
      {"many functions, and other bytes holding the id",
       [](sc::Plan& plan, const std::string& id, const std::string& other) {
         auto* project = plan.mutable_relation()->mutable_project();
         auto* filter = project->mutable_input()->mutable_filter();
         filter->mutable_input()->mutable_local_relation()->set_data(
             "arrow " + other + " arrow " + other);
         *filter->mutable_condition() = UdfCall(id);
         for (int i = 0; i < 3; ++i) *project->add_expressions() = UdfCall(id);
         project->add_expressions()->mutable_literal()->set_bytes_value2(
             Pickle(other));
         project->add_expressions()
             ->mutable_common_inline_user_defined_function()
             ->mutable_scalar_scala_udf()
             ->set_payload(Pickle(other));
       }},
      {"unknown fields, in a function and holding one",
       [](sc::Plan& plan, const std::string& id, const std::string& other) {
         sc::Relation& root = *plan.mutable_relation();
         auto* function = root.mutable_project()
                              ->add_expressions()
                              ->mutable_common_inline_user_defined_function();
         *function->mutable_python_udf() = Udf(id);
         function->mutable_python_udf()
             ->GetReflection()
             ->MutableUnknownFields(function->mutable_python_udf())
             ->AddLengthDelimited(77, Pickle(other));
         // A function of a newer schema's field is bytes to us.
         root.GetReflection()->MutableUnknownFields(&root)->AddLengthDelimited(
             5000, Udf(other).SerializeAsString());
       }},
      {"no Python function",
       [](sc::Plan& plan, const std::string&, const std::string& other) {
         auto* filter = plan.mutable_relation()->mutable_filter();
         filter->mutable_input()->mutable_local_relation()->set_data(other);
         filter->mutable_condition()->mutable_literal()->set_bytes_value2(
             Pickle(other));
       }},
  };
}

// Upstream records the bytes it received: a typed server could not even
// parse the deepest plans.
class PythonFunctionsTest : public ForwardingTest {
 protected:
  void SetUp() override {
    StartWithScripted();
    if (HasFatalFailure()) return;
    stub_ = proxy_->NewStub();
  }

  // Sends the plan on `method` with `caller` as its session id; returns the
  // request upstream received, or "" when there was none.
  std::string Forwarded(const std::string& method, const sc::Plan& plan,
                        const std::string& caller) {
    UpstreamScript script;
    script.replies = {""};  // an empty reply, of either method
    const auto probe = scripted_->Expect(script);
    grpc::ClientContext context;
    context.set_deadline(CallDeadline());
    grpc::Status status;
    if (method == "ExecutePlan") {
      sc::ExecutePlanRequest request;
      request.set_session_id(caller);
      *request.mutable_plan() = plan;
      auto reader = stub_->ExecutePlan(&context, request);
      sc::ExecutePlanResponse reply;
      while (reader->Read(&reply)) {
      }
      status = reader->Finish();
    } else {
      sc::AnalyzePlanRequest request;
      request.set_session_id(caller);
      *request.mutable_schema()->mutable_plan() = plan;
      sc::AnalyzePlanResponse reply;
      status = stub_->AnalyzePlan(&context, request, &reply);
    }
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(probe->path(), kServicePrefix + method);
    const std::vector<std::string> requests = probe->requests();
    if (requests.size() != 1) {
      ADD_FAILURE() << "upstream got " << requests.size() << " requests";
      return "";
    }
    return requests[0];
  }

  // What upstream should receive from `caller`: the request with our
  // session id and `plan` in it (and the caller's tag, for ExecutePlan).
  std::string Expected(const std::string& method, const sc::Plan& plan,
                       const std::string& caller) {
    if (method == "ExecutePlan") {
      sc::ExecutePlanRequest request;
      request.set_session_id(proxy_->session_id());
      *request.mutable_plan() = plan;
      request.add_tags(service::CallerTag(caller));
      return request.SerializeAsString();
    }
    sc::AnalyzePlanRequest request;
    request.set_session_id(proxy_->session_id());
    *request.mutable_schema()->mutable_plan() = plan;
    return request.SerializeAsString();
  }

  std::unique_ptr<Stub> stub_;
};

// Each plan with the caller's id both in its functions and in other bytes:
// only the functions' change, and only for an id in UUID form, which has
// the proxy's length.
TEST_F(PythonFunctionsTest, CallerIdInFunctionBodiesBecomesOurs) {
  ASSERT_EQ(proxy_->session_id().size(), 36u);
  struct Caller {
    const char* name;
    std::string id;
    bool replaced;
  } callers[] = {
      {"an id", kCaller, true},
      {"an id in upper-case hex", "0C4A7F52-9D1E-4B36-A8C1-5E2F90D7B413", true},
      {"an id of another length", kShortCaller, false},
      // Of the proxy's length, but no UUID: it could be any bytes of the
      // user's, such as a run of one letter in a string.
      {"36 letters", std::string(36, 'a'), false},
      {"a UUID with a hyphen out of place",
       "0c4a7f529-d1e-4b36-a8c1-5e2f90d7b413", false},
      {"a UUID with a letter that is no hex digit",
       "0c4a7f52-9d1e-4b36-a8c1-5e2f90d7b41g", false},
      {"no id", "", false},
  };
  for (const PlanCase& plan_case : PlanCases()) {
    for (const Caller& caller : callers) {
      for (const std::string method : {"ExecutePlan", "AnalyzePlan"}) {
        SCOPED_TRACE(std::string(plan_case.name) + ", " + caller.name + ", " +
                     method);
        sc::Plan sent;
        plan_case.build(sent, caller.id, caller.id);
        sc::Plan expected;
        plan_case.build(expected,
                        caller.replaced ? proxy_->session_id() : caller.id,
                        caller.id);
        EXPECT_EQ(Forwarded(method, sent, caller.id),
                  Expected(method, expected, caller.id));
      }
    }
  }
}

// The plans that cost most to look through, a large local relation and a
// deep tree, go on unchanged; a function at the bottom of the deep tree is
// still found.
TEST_F(PythonFunctionsTest, LargeAndDeepPlans) {
  const auto large = [](sc::Plan& plan, const std::string&,
                        const std::string& other) {
    std::string data;
    while (data.size() < 4000 * 1000) data += "arrow-batch " + other;
    plan.mutable_relation()->mutable_local_relation()->set_data(data);
  };
  // Two levels a filter: about the deepest plan the nesting budget allows.
  const auto deep = [](bool with_udf) {
    return [with_udf](sc::Plan& plan, const std::string& id,
                      const std::string& other) {
      sc::Relation* relation = plan.mutable_relation();
      for (int i = 0; i < 500; ++i) {
        auto* filter = relation->mutable_filter();
        filter->mutable_condition()->mutable_literal()->set_bytes_value2(other);
        relation = filter->mutable_input();
      }
      if (with_udf) {
        *relation->mutable_project()->add_expressions() = UdfCall(id);
      } else {
        relation->mutable_local_relation()->set_data(other);
      }
    };
  };
  const PlanCase cases[] = {
      {"a 4 MB local relation", large},
      {"a plan 1000 levels deep", deep(false)},
      {"a UDF 1000 levels deep", deep(true)},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    sc::Plan sent;
    c.build(sent, kCaller, kCaller);
    sc::Plan expected;
    c.build(expected, proxy_->session_id(), kCaller);
    EXPECT_EQ(Forwarded("ExecutePlan", sent, kCaller),
              Expected("ExecutePlan", expected, kCaller));
  }
}

}  // namespace
}  // namespace tarnwick::test_support
