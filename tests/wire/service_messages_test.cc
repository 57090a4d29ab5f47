// Decoding the service messages: each case gives the received bytes and either
// the exact error text, or the decoded value (in text form) and the bytes it is
// re-encoded to.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spark/connect/base.pb.h"
#include "support/decode_cases.h"
#include "wire/codec.h"
#include "wire/error_text.h"
#include "wire/wire_bytes.h"

namespace tarnwick::wire {
namespace {

using namespace ::tarnwick::wire_test;  // NOLINT: the wire-byte helpers
using google::protobuf::Descriptor;
using google::protobuf::Message;
namespace sc = ::spark::connect;
using test_support::DecodeCase;
using test_support::ExpectDecodeCases;

// The cause alone. In the expected errors it comes last, after the path of fields that leads to
// the bad string.
constexpr std::string_view kNotUtf8 =
    "invalid string value: data is not UTF-8 encoded";
// 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte (0x80 to 0xBF), so the pair
// is malformed although it is not cut short.
const std::string kBad = Raw({0xC3, 0x28});

// Pins what a repeated field number does: a plain value is replaced, a list grows, the same
// message member of a choice is merged, and a different member of the choice drops the earlier
// one.
TEST(ServiceMessagesTest, ExecutionRequests) {
  const Descriptor* execute = sc::ExecutePlanRequest::descriptor();
  const Descriptor* release = sc::ReleaseExecuteRequest::descriptor();
  // The outermost Len(1) is the plan's own relation member, so this is the body of a plan: 0A 05
  // 0A 03 0A 01 61. Each case wraps it in Len(3) to make it the request's plan.
  const std::string relation_a =
      Len(1, Len(1, Len(1, "a")));  // Relation{common{source_info}}
  // Sets a different field of the same common record, so a merge keeps both values while a
  // replacement would lose source_info.
  const std::string relation_5 =
      Len(1, Len(1, VarintField(2, 5)));  // ...{common{plan_id}}
  // Raw bytes start with the key, number << 3 | wire type: 0x1A is field 3, length-delimited.
  // Field 999 gives 7994, which needs two varint bytes, BA 3E. Fields with presence (optional
  // text, message members) are written even when empty, as in 22 00, whereas an empty plain text
  // disappears. In the release cases the later member wins whichever number is lower, and the
  // fields outside the choice are untouched.
  ExpectDecodeCases({
      {"empty body", execute, "", "", "", ""},
      {"plain text twice: the last wins", execute, Len(1, "a") + Len(1, "b"),
       "", R"(session_id: "b")", Len(1, "b")},
      {"text list: every element in order, empty ones too", execute,
       Len(7, "x") + Len(7, "") + Len(7, "z"), "",
       R"(tags: "x" tags: "" tags: "z")",
       Len(7, "x") + Len(7, "") + Len(7, "z")},
      {"plan with a relation, then a command: the command", execute,
       Len(3, relation_a) + Len(3, Len(2, "")), "", "plan { command {} }",
       Raw({0x1A, 0x02, 0x12, 0x00})},
      {"plan twice with a relation: the relations merge", execute,
       Len(3, relation_a) + Len(3, relation_5), "",
       R"(plan { relation { common { source_info: "a" plan_id: 5 } } })",
       Len(3, Len(1, Len(1, Len(1, "a") + VarintField(2, 5))))},
      {"empty plan", execute, Raw({0x1A, 0x00}), "", "plan {}",
       Raw({0x1A, 0x00})},
      {"empty optional text is present, empty plain text is not", execute,
       Len(1, "") + Len(4, ""), "", R"(client_type: "")", Raw({0x22, 0x00})},
      {"reattach option false", execute, Raw({0x2A, 0x02, 0x0A, 0x00}), "",
       "request_options { reattach_options {} }",
       Raw({0x2A, 0x02, 0x0A, 0x00})},
      {"reattach option true", execute,
       Raw({0x2A, 0x04, 0x0A, 0x02, 0x08, 0x01}), "",
       "request_options { reattach_options { reattachable: true } }",
       Raw({0x2A, 0x04, 0x0A, 0x02, 0x08, 0x01})},
      {"option with an empty choice", execute, Raw({0x2A, 0x00}), "",
       "request_options {}", Raw({0x2A, 0x00})},
      {"extension option", execute, Len(5, Len(999, Len(1, "t"))), "",
       R"(request_options { extension { type_url: "t" } })",
       Len(5, Len(999, Len(1, "t")))},
      {"user context extension under a two-byte key", execute,
       Len(2, Len(999, "")), "", "user_context { extensions {} }",
       Len(2, Raw({0xBA, 0x3E, 0x00}))},
      {"release until, then release all", release,
       Len(4, "") + Len(6, Len(1, "r")) + Len(5, "") + Len(7, "x"), "",
       R"(client_type: "" release_all {} client_observed_server_side_session_id: "x")",
       Raw({0x22, 0x00, 0x2A, 0x00, 0x3A, 0x01, 'x'})},
      {"release all, then release until", release, Len(5, "") + Len(6, ""), "",
       "release_until {}", Raw({0x32, 0x00})},
  });
}

TEST(ServiceMessagesTest, UnknownFieldsAreCarriedOn) {
  // Field 20 in all wire types, the group standing for both its start and end keys. The group
  // holds kBad on purpose: the schema gives an unknown field no string type, so its bytes must not
  // be checked as UTF-8.
  const std::string unknown = VarintField(20, 5) + Fixed32Field(20, 1) +
                              Fixed64Field(20, 2) + Len(20, "hi") +
                              Group(20, VarintField(1, 1) + Len(2, kBad));
  // These cases compare bytes, not the text form. Number 21 belongs to no member, so it must
  // neither select nor clear the choice: result_complete is still set and comes first on output.
  // An end key with no group open has nothing to close and is an error.
  ExpectDecodeCases({
      // Written after the known fields, in the order received.
      {"every wire type", sc::ExecutePlanRequest::descriptor(),
       Len(1, "s") + unknown + Len(7, "t"), "", std::nullopt,
       Len(1, "s") + Len(7, "t") + unknown},
      {"inside a fieldless member", sc::ExecutePlanResponse::descriptor(),
       Len(14, VarintField(1, 1)), "", std::nullopt,
       Len(14, VarintField(1, 1))},
      {"a number no member of the choice has",
       sc::ExecutePlanResponse::descriptor(), Len(21, "zz") + Len(14, ""), "",
       std::nullopt, Len(14, "") + Len(21, "zz")},
      {"a group end alone", sc::ExecutePlanRequest::descriptor(),
       Key(20, kEndGroupType), "unexpected end group tag"},
  });
}

// An error path runs from the innermost field outwards, one "Message.field: " pair per level, with
// the cause last. A member of a choice appears under the name of the choice: release_until is
// reported as ReleaseExecuteRequest.release.
TEST(ServiceMessagesTest, ErrorTexts) {
  // In the length case, 12 03 opens a three-byte user context holding 0A 05 'a': the user id
  // claims five bytes where one is left, so both levels are named. Key 0 fails before any field is
  // known and gets no path. The two empty errors ahead of the bad one show that list positions are
  // not reported. An optional field goes by its own name, not by that of the one-member choice
  // protobuf creates for it.
  ExpectDecodeCases({
      {"session id as varint", sc::ExecutePlanRequest::descriptor(),
       VarintField(1, 1),
       "ExecutePlanRequest.session_id: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"response id not UTF-8", sc::ReleaseExecuteRequest::descriptor(),
       Len(6, Len(1, kBad)),
       "ReleaseUntil.response_id: ReleaseExecuteRequest.release: " +
           std::string(kNotUtf8)},
      {"field number 0 at the top", sc::ExecutePlanRequest::descriptor(),
       Len(1, "s") + Raw({0x00}), "invalid tag value: 0"},
      {"length past the end", sc::ExecutePlanRequest::descriptor(),
       Raw({0x12, 0x03, 0x0A, 0x05, 'a'}),
       "UserContext.user_id: ExecutePlanRequest.user_context: buffer "
       "underflow"},
      {"upstream server side session id not UTF-8",
       sc::ReleaseExecuteResponse::descriptor(), Len(3, kBad),
       "ReleaseExecuteResponse.server_side_session_id: " +
           std::string(kNotUtf8)},
      {"metrics as varint", sc::ExecutePlanResponse::descriptor(),
       VarintField(4, 0),
       "ExecutePlanResponse.metrics: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"crc length-delimited in a begin-chunk payload",
       sc::AddArtifactsRequest::descriptor(), Len(4, Len(4, Len(2, ""))),
       "ArtifactChunk.crc: BeginChunkedArtifact.initial_chunk: "
       "AddArtifactsRequest.payload: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"fragment of the third error's query context",
       sc::FetchErrorDetailsResponse::descriptor(),
       Len(2, "") + Len(2, "") + Len(2, Len(5, Len(3, Len(5, kBad)))),
       "QueryContext.fragment: SparkThrowable.query_contexts: "
       "Error.spark_throwable: "
       "FetchErrorDetailsResponse.errors: " +
           std::string(kNotUtf8)},
      {"a map entry adds no pair of its own",
       sc::ArtifactStatusesResponse::descriptor(), Len(1, Len(1, kBad)),
       "ArtifactStatusesResponse.statuses: " + std::string(kNotUtf8)},
      {"a field named type", sc::AnalyzePlanResponse::descriptor(),
       Len(2, Len(1, Len(23, VarintField(1, 0)))),
       "Udt.r#type: DataType.kind: Schema.schema: AnalyzePlanResponse.result: "
       "invalid wire "
       "type: Varint (expected LengthDelimited)"},
      {"an optional field under its own name", sc::ConfigRequest::descriptor(),
       Len(3, Len(5, VarintField(1, 0))),
       "GetAll.prefix: Operation.op_type: ConfigRequest.operation: invalid "
       "wire type: Varint "
       "(expected LengthDelimited)"},
  });
}

// Covers presence, choices, maps and integer widths in replies. A value of 0 is written back where
// the field tracks presence, such as start_offset, so a receiver can tell it from an unset one.
TEST(ServiceMessagesTest, ReplyValues) {
  const Descriptor* response = sc::ExecutePlanResponse::descriptor();
  // A negative integer is sign-extended to 64 bits on the wire, so -1 takes ten bytes: nine of FF,
  // then 01.
  const std::string minus_one = Varint(~uint64_t{0});
  // Cases with a repeated map key give no expected bytes, only the value. The later entry replaces
  // the earlier one whole: the second status entry for "k" has no value field, so the result is an
  // empty value, not the first one kept. An int32 keeps the low 32 bits of its varint: 2^32 + 5
  // becomes 5, and 2^31 becomes -2147483648, which goes out sign-extended as FFFFFFFF80000000. An
  // enumeration number without a name, 77, is kept as it is.
  ExpectDecodeCases({
      {"result complete only", response, Raw({0x72, 0x00}), "",
       "result_complete {}", Raw({0x72, 0x00})},
      // Fields go out in number order, a choice member at its own number.
      {"progress after metrics", response,
       Len(1, "ab") + Len(18, "") + Len(4, ""), "",
       R"(session_id: "ab" execution_progress {} metrics {})",
       Len(1, "ab") + Raw({0x22, 0x00, 0x92, 0x01, 0x00})},
      {"extension member", response, Len(999, ""), "", "extension {}",
       Raw({0xBA, 0x3E, 0x00})},
      {"arrow batch with start offset 0", response, Len(2, VarintField(3, 0)),
       "", "arrow_batch { start_offset: 0 }", Raw({0x12, 0x02, 0x18, 0x00})},
      {"arrow batch without start offset", response, Len(2, ""), "",
       "arrow_batch {}", Raw({0x12, 0x00})},
      {"row count -1", response, Len(2, VarintField(1, ~uint64_t{0})), "",
       "arrow_batch { row_count: -1 }", Len(2, Raw({0x08}) + minus_one)},
      {"schema without a kind", response, Raw({0x3A, 0x00}), "", "schema {}",
       Raw({0x3A, 0x00})},
      {"two members: the later wins", response,
       Len(2, VarintField(1, 5)) + Len(14, ""), "", "result_complete {}",
       Raw({0x72, 0x00})},
      {"two arrow batches merge", response,
       Len(2, VarintField(1, 5) + Len(2, "xy")) + Len(2, VarintField(3, 7)), "",
       R"(arrow_batch { row_count: 5 data: "xy" start_offset: 7 })",
       Len(2, VarintField(1, 5) + Len(2, "xy") + VarintField(3, 7))},
      {"metric map key twice: the second value", response,
       Len(4, Len(1, Len(4, Len(1, "k") + Len(2, Len(1, "v1"))) +
                         Len(4, Len(1, "k") + Len(2, Len(1, "v2"))))),
       "",
       R"(metrics { metrics { execution_metrics { key: "k" value { name: "v2" } } } })",
       std::nullopt},
      {"empty text among the keys", response, Len(6, Len(3, "") + Len(3, "k")),
       "", R"(observed_metrics { keys: "" keys: "k" })",
       Len(6, Len(3, "") + Len(3, "k"))},
      {"stage done", response, Len(18, Len(1, VarintField(5, 1))), "",
       "execution_progress { stages { done: true } }",
       Len(18, Len(1, Raw({0x28, 0x01})))},
      {"unnamed enumeration number",
       sc::FetchErrorDetailsResponse::descriptor(),
       Len(2, Len(5, Len(3, VarintField(10, 77)))), "",
       "errors { spark_throwable { query_contexts { context_type: 77 } } }",
       Len(2, Len(5, Len(3, VarintField(10, 77))))},
      {"int32 above 2^31-1 keeps the low bits",
       sc::InterruptRequest::descriptor(),
       VarintField(4, (uint64_t{1} << 32) + 5), "", "interrupt_type: 5",
       VarintField(4, 5)},
      {"int32 of 2^31 is the smallest value",
       sc::InterruptRequest::descriptor(), VarintField(4, uint64_t{1} << 31),
       "", "interrupt_type: -2147483648",
       Raw({0x20}) + Varint(0xFFFFFFFF80000000)},
      {"root error index present and 0",
       sc::FetchErrorDetailsResponse::descriptor(), VarintField(1, 0), "",
       "root_error_idx: 0", Raw({0x08, 0x00})},
      {"message parameter key twice",
       sc::FetchErrorDetailsResponse::descriptor(),
       Len(2, Len(5, Len(2, Len(1, "k") + Len(2, "v1")) +
                         Len(2, Len(1, "k") + Len(2, "v2")))),
       "",
       R"(errors { spark_throwable { message_parameters { key: "k" value: "v2" } } })",
       std::nullopt},
      {"file name present and empty",
       sc::FetchErrorDetailsResponse::descriptor(), Len(2, Len(3, Len(3, ""))),
       "", R"(errors { stack_trace { file_name: "" } })",
       Len(2, Len(3, Raw({0x1A, 0x00})))},
      {"status key twice: the second value",
       sc::ArtifactStatusesResponse::descriptor(),
       Len(1, Len(1, "k") + Len(2, VarintField(1, 1))) + Len(1, Len(1, "k")),
       "", R"(statuses { key: "k" value {} })", std::nullopt},
      {"optional config value present and empty",
       sc::ConfigRequest::descriptor(),
       Len(3, Len(1, Len(1, Len(1, "k") + Len(2, "")))), "",
       R"(operation { set { pairs { key: "k" value: "" } } })",
       Len(3, Len(1, Len(1, Len(1, "k") + Len(2, ""))))},
  });
}

// The payload is a choice as well, so batch and chunk replace each other, while a second batch
// adds its artifacts to the first.
TEST(ServiceMessagesTest, UploadPayloads) {
  const Descriptor* upload = sc::AddArtifactsRequest::descriptor();
  // The outer Len(1) is an entry in the batch's artifact list, the inner one its name. Neither
  // includes the batch key, so the two can be joined inside a single Len(3).
  const std::string artifact_a = Len(1, Len(1, "a"));
  const std::string artifact_b = Len(1, Len(1, "b"));
  // The merged batch goes out as one field 3 holding both artifacts, not as the two fields
  // received. The empty data record must survive as a set member, or the artifact would lose its
  // choice of data.
  ExpectDecodeCases({
      {"batch then chunk: the chunk", upload,
       Len(3, artifact_a) + Len(5, Len(1, "d")), "",
       R"(artifact_chunk { data: "d" })", Len(5, Len(1, "d"))},
      {"two batches: one with both artifacts", upload,
       Len(3, artifact_a) + Len(3, artifact_b), "",
       R"(batch { artifacts { name: "a" } artifacts { name: "b" } })",
       Len(3, artifact_a + artifact_b)},
      {"crc -1", upload, Len(5, VarintField(2, ~uint64_t{0})), "",
       "artifact_chunk { crc: -1 }", Len(5, VarintField(2, ~uint64_t{0}))},
      {"single chunk with an empty data record", upload,
       Len(3, Len(1, Len(2, ""))), "", "batch { artifacts { data {} } }",
       Len(3, Len(1, Len(2, "")))},
      {"empty name among the names", sc::ArtifactStatusesRequest::descriptor(),
       Len(4, "a") + Len(4, "") + Len(4, "c"), "",
       R"(names: "a" names: "" names: "c")",
       Len(4, "a") + Len(4, "") + Len(4, "c")},
  });
}

// An execution request whose plan's root relation holds `filters` filters
// nested through their input relations, the innermost relation holding
// `innermost`.
std::string DeepPlan(int filters, const std::string& innermost) {
  // Built from the inside out, because each length prefix needs the finished size of what it
  // encloses. With 0 filters, `innermost` itself becomes the root relation.
  std::string relation = innermost;
  for (int i = 0; i < filters; ++i)
    relation = Len(4, Len(1, relation));  // filter.input
  // Len(1) makes the relation the plan's member and Len(3) makes that plan the request's field.
  return Len(3, Len(1, relation));
}

// Checks both sides of the limit: one plan that just fits, and the same plan with one more message
// inside.
TEST(ServiceMessagesTest, DeepPlansUpToTheNestingBudget) {
  // Levels: plan 1, root relation 2, then a filter and its input relation per
  // two levels, so the innermost relation sits at level 2 + 2 * filters.
  const int filters = (kNestingBudget - 2) / 2;
  // The innermost relation is at the last level: it may only be empty (all its
  // fields are messages).
  const std::string deepest = DeepPlan(filters, "");
  sc::ExecutePlanRequest request;
  ASSERT_TRUE(DecodeBytes(deepest, request).ok());
  // Exact bytes can be compared because the plan has no maps and consists of set message members
  // only, none of which is dropped for being empty.
  EXPECT_EQ(request.SerializeAsString(), deepest);

  // The innermost relation at the last level may not hold a message, so its
  // filter fails.
  std::string pairs = "Relation.rel_type: ";
  // The path starts at the innermost relation, whose filter member is refused. Each enclosing
  // filter then adds its input field and the relation around it. With one filter, this gives
  // Relation.rel_type, Filter.input, Relation.rel_type, then the plan and the request.
  for (int i = 0; i < filters; ++i) {
    pairs += "Filter.input: Relation.rel_type: ";
  }
  pairs += "Plan.op_type: ExecutePlanRequest.plan: ";
  // Len(4, "") is an empty filter: it has no content of its own to object to, so only its depth
  // can cause the error. The request is reused since just the status is read from here on.
  absl::Status status = DecodeBytes(DeepPlan(filters, Len(4, "")), request);
  EXPECT_EQ(std::string(status.message()),
            std::string(kDecodeErrorPrefix) +
                Shown(pairs + "recursion limit reached"));
}

}  // namespace
}  // namespace tarnwick::wire
