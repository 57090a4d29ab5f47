// The relation tree through the codec: a plan holding every relation kind with
// every field set, the error texts and context pairs of relation records, the
// nesting budget along chains of relations, and what relation records keep or
// drop on their way through (unknown kinds and fields are carried on).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "spark/connect/base.pb.h"
#include "spark/connect/relations.pb.h"
#include "support/decode_cases.h"
#include "support/deterministic.h"
#include "support/message_filler.h"
#include "wire/codec.h"
#include "wire/error_text.h"
#include "wire/wire_bytes.h"

namespace tarnwick::wire {
namespace {

using namespace ::tarnwick::wire_test;  // NOLINT: the wire-byte helpers
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;
namespace sc = ::spark::connect;
using test_support::DecodeCase;
using test_support::DeterministicBytes;
using test_support::ExpectDecodeCases;

// This description closes an expected error text; the context pairs stand before it, innermost
// first, as in "ToDf.column_names: Relation.rel_type: ...".
constexpr std::string_view kNotUtf8 =
    "invalid string value: data is not UTF-8 encoded";
// 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and no continuation byte, so a
// text field must refuse the pair. The same two bytes are also put into bytes fields and unknown
// records, where they must pass unchanged because no text check applies there.
const std::string kBad = Raw({0xC3, 0x28});
// Ten bytes whose last one carries bits beyond the 64th.
const std::string kBadVarint =
    Raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02});
// Protobuf sign-extends a negative int32, int64 or enum to 64 bits before writing it as a varint,
// so -1 has all 64 bits set and takes ten bytes. Subtracting 1 gives the pattern of -2, which the
// range end case uses.
const uint64_t kMinusOne = ~uint64_t{0};

// The pairs of a plan's root relation inside an execution request.
constexpr std::string_view kPlanPairs =
    "Plan.op_type: ExecutePlanRequest.plan: ";

// An execution request whose plan's root relation is `relation`.
std::string InPlan(const std::string& relation) {
  // Both wrappers compute their lengths from the content, so a relation with a wrong length inside
  // still sits in correctly framed outer records, and its last byte is also the last byte of the
  // input. The wrapping uses two nesting levels, the plan and its root relation, which the budget
  // test takes into account.
  return Len(3, Len(1, relation));
}

// The wire type found in the record's key comes first and the one the schema field needs comes
// second. Swapping the arguments still gives a plausible text, so keep the order when adding
// cases. Example: WrongWireType("Varint", "LengthDelimited") gives "invalid wire type: Varint
// (expected LengthDelimited)".
std::string WrongWireType(std::string_view found, std::string_view expected) {
  return "invalid wire type: " + std::string(found) + " (expected " +
         std::string(expected) + ")";
}

// The eight little-endian bytes of a double.
std::string Double(double value) {
  // Copying the bit pattern instead of converting the value keeps the sign of -0.0, which the
  // sample bound case depends on.
  uint64_t bits;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  std::string out;
  // Shifting takes the lowest byte first whatever the byte order of the host. Example: 0.25 has
  // the bits 0x3FD0000000000000, so the result is six zero bytes, then 0xD0, then 0x3F. No field
  // key is included; callers put one in front or pack several values into one record.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}

// ---------------------------------------------------------------------------
// Round trip of every relation kind

// Leaves at most one entry in every map below `message`: libprotobuf writes
// map entries in hash order, which differs between two equal maps.
void KeepOneMapEntry(Message& message) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so the walk below touches present records and the
  // mutable accessors never create a message that was absent before.
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_map()) {
      // Which entry survives depends on the map's own order, and that does not matter: the message
      // is trimmed before it is encoded, so both sides of the later comparison hold the same
      // entry.
      while (reflection.FieldSize(message, field) > 1) {
        reflection.RemoveLast(&message, field);
      }
    }
    // A map field counts as repeated, so after the trimming this branch also enters the one
    // remaining entry. That is how maps nested in a map's value are reached; skipping map fields
    // here would leave them with several entries and an unstable byte order.
    if (field->is_repeated()) {
      for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
        KeepOneMapEntry(*reflection.MutableRepeatedMessage(&message, field, i));
      }
    } else {
      // The field is known to be set, so this returns the existing record. The recursion ends at
      // messages that have no message fields set.
      KeepOneMapEntry(*reflection.MutableMessage(&message, field));
    }
  }
}

// An execution request whose root relation refers to one relation of every
// kind, each kind's record and the node's common part filled at random.
sc::ExecutePlanRequest PlanWithEveryKind(uint64_t seed) {
  // The engine's sequence is fixed by the standard for a given seed, and this one engine is passed
  // through all the fill calls in order. A different order of calls would therefore give other
  // contents for the same seed.
  std::mt19937_64 rng(seed);
  sc::ExecutePlanRequest request;
  request.set_session_id("s");
  sc::Relation& root = *request.mutable_plan()->mutable_relation();
  root.mutable_common()->set_plan_id(1);
  // The root itself is a with_relations node, because its repeated references field can hold one
  // relation per kind side by side. The kind with_relations thus occurs twice: as the root and as
  // one of its references.
  sc::WithRelations& with = *root.mutable_with_relations();
  with.mutable_root()->mutable_read();
  const google::protobuf::OneofDescriptor& kinds =
      *sc::Relation::descriptor()->FindOneofByName("rel_type");
  // The kinds come from the descriptor and not from a list kept here, so a kind added to the
  // schema is filled without a change to this loop. The count asserted in the round trip test then
  // fails and points out that the number lists further down need the new kind too.
  for (int i = 0; i < kinds.field_count(); ++i) {
    sc::Relation& relation = *with.add_references();
    test_support::FillAllFields(*relation.mutable_common(), rng, 3);
    // Asking for the mutable member selects it in the choice even if nothing is filled in
    // afterwards. This matters for the fieldless kind, which has no fields to fill and would
    // otherwise leave the reference without any kind.
    Message& kind =
        *relation.GetReflection()->MutableMessage(&relation, kinds.field(i));
    test_support::FillAllFields(kind, rng, 3);
  }
  return request;
}

TEST(RelationsTest, PlanWithEveryKindRoundTrips) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    sc::ExecutePlanRequest original = PlanWithEveryKind(seed);
    // One reference per kind of the relation choice.
    ASSERT_EQ(original.plan().relation().with_relations().references_size(),
              58);
    // The order of the two passes matters: KeepOneMapEntry changes the original in place, so the
    // full maps must be tested first. With true first, the second pass would see trimmed maps as
    // well and full maps would never be encoded.
    for (bool one_map_entry : {false, true}) {
      SCOPED_TRACE(one_map_entry ? "maps of one entry" : "maps as filled");
      if (one_map_entry) KeepOneMapEntry(original);
      const std::string bytes = ToString(Encode(original));
      // CheckBytes gets the type's descriptor and no message to fill, so this covers the check of
      // the bytes separately from the decoding that follows.
      EXPECT_TRUE(CheckBytes(*original.GetDescriptor(), bytes).ok());
      sc::ExecutePlanRequest decoded;
      absl::Status status = DecodeBytes(bytes, decoded);
      // A failed ASSERT leaves the test body at once, so the comparisons below never run on a
      // message that was only partly decoded. The remaining seeds are not run either.
      ASSERT_TRUE(status.ok()) << std::string(status.message());
      // The differencer matches map entries by key, so a different entry order in the decoded
      // message does not count as a difference. The report string must be attached before Compare
      // runs, or a failure would print nothing.
      MessageDifferencer differencer;
      std::string differences;
      differencer.ReportDifferencesToString(&differences);
      EXPECT_TRUE(differencer.Compare(original, decoded)) << differences;
      const std::string again = ToString(Encode(decoded));
      // With at most one entry per map there is no order left to vary, so the second encoding must
      // match the first byte for byte.
      if (one_map_entry) {
        EXPECT_TRUE(again == bytes) << "re-encoded bytes differ";
      } else {
        // Moving whole map entries around changes no key and no length prefix, so the total size
        // must stay equal even when the bytes differ. The next comparison uses a deterministic
        // form of both messages, which removes the entry order and leaves real differences
        // visible.
        EXPECT_EQ(again.size(), bytes.size());
        EXPECT_TRUE(DeterministicBytes(decoded) == DeterministicBytes(original))
            << "re-encoded bytes differ beyond the order of map entries";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Error texts

TEST(RelationsTest, ErrorTextsNameTheRelationPath) {
  const Descriptor* execute = sc::ExecutePlanRequest::descriptor();
  // The pairs are kept as std::string because the expected texts are built by concatenation, and a
  // std::string_view has no such operator with a string here.
  const std::string plan(kPlanPairs);
  // Expected texts read from the fault outwards, so a case puts its own inner pairs in front of
  // this suffix and the description goes last. The pair names the choice, rel_type, and not the
  // member that was chosen; for example a fault in a filter's condition reads "Filter.condition:
  // Relation.rel_type: Plan.op_type: ExecutePlanRequest.plan: ".
  const std::string rel = "Relation.rel_type: " + plan;
  // The common part is an ordinary field outside the choice, so faults in it carry this suffix in
  // place of the rel_type one, even when a kind has already been read from the same relation.
  const std::string common = "Relation.common: " + plan;
  // A fault in a map entry is reported with the map field alone, with no pair for the entry's key
  // or value. The two framing cases at the end differ in what runs out. In 22 05 0A the filter
  // claims five bytes and one is left in the whole input: an underflow. In 22 02 0A 02 0A 00 the
  // input relation claims two bytes that exist but lie past the filter's own two, so the length is
  // exceeded.
  ExpectDecodeCases({
      // Common part.
      {"source info not UTF-8", execute, InPlan(Len(1, Len(1, kBad))),
       "RelationCommon.source_info: " + common + std::string(kNotUtf8)},
      {"common as varint", execute, InPlan(VarintField(1, 0)),
       common + WrongWireType("Varint", "LengthDelimited")},
      {"common as 64-bit", execute, InPlan(Fixed64Field(1, 0)),
       common + WrongWireType("SixtyFourBit", "LengthDelimited")},
      {"common as group", execute, InPlan(Group(1, "")),
       common + WrongWireType("StartGroup", "LengthDelimited")},
      {"plan id length-delimited", execute, InPlan(Len(1, Len(2, "x"))),
       "RelationCommon.plan_id: " + common +
           WrongWireType("LengthDelimited", "Varint")},
      {"plan id as 32-bit", execute, InPlan(Len(1, Fixed32Field(2, 0))),
       "RelationCommon.plan_id: " + common +
           WrongWireType("ThirtyTwoBit", "Varint")},
      {"plan id varint too long", execute,
       InPlan(Len(1, Raw({0x10}) + kBadVarint)),
       "RelationCommon.plan_id: " + common + "invalid varint"},
      {"origin fragment not UTF-8", execute,
       InPlan(Len(1, Len(3, Len(1, Len(1, kBad))))),
       "PythonOrigin.fragment: Origin.function: RelationCommon.origin: " +
           common + std::string(kNotUtf8)},
      {"fault after a good common part and kind", execute,
       InPlan(Len(1, "") + Len(4, "") + Len(1, VarintField(3, 0))),
       "RelationCommon.origin: " + common +
           WrongWireType("Varint", "LengthDelimited")},

      // Fields of the kinds; join_type is a number in Join and LateralJoin
      // but a text in AsOfJoin.
      {"join type varint too long", execute,
       InPlan(Len(5, Raw({0x20}) + kBadVarint)),
       "Join.join_type: " + rel + "invalid varint"},
      {"join type length-delimited", execute, InPlan(Len(5, Len(4, "x"))),
       "Join.join_type: " + rel + WrongWireType("LengthDelimited", "Varint")},
      {"lateral join type length-delimited", execute,
       InPlan(Len(44, Len(4, ""))),
       "LateralJoin.join_type: " + rel +
           WrongWireType("LengthDelimited", "Varint")},
      {"as-of join type as varint", execute, InPlan(Len(39, VarintField(7, 1))),
       "AsOfJoin.join_type: " + rel +
           WrongWireType("Varint", "LengthDelimited")},
      {"as-of join type not UTF-8", execute, InPlan(Len(39, Len(7, kBad))),
       "AsOfJoin.join_type: " + rel + std::string(kNotUtf8)},
      {"limit length-delimited", execute, InPlan(Len(8, Len(2, ""))),
       "Limit.limit: " + rel + WrongWireType("LengthDelimited", "Varint")},
      {"sample bound as 32-bit", execute, InPlan(Len(12, Fixed32Field(2, 0))),
       "Sample.lower_bound: " + rel +
           WrongWireType("ThirtyTwoBit", "SixtyFourBit")},
      {"probabilities as varint", execute, InPlan(Len(105, VarintField(3, 0))),
       "StatApproxQuantile.probabilities: " + rel +
           WrongWireType("Varint", "SixtyFourBit")},
      {"corr method not UTF-8", execute, InPlan(Len(104, Len(4, kBad))),
       "StatCorr.method: " + rel + std::string(kNotUtf8)},
      {"third column name not UTF-8", execute,
       InPlan(Len(18, Len(2, "a") + Len(2, "") + Len(2, kBad))),
       "ToDf.column_names: " + rel + std::string(kNotUtf8)},
      {"rename map value not UTF-8", execute,
       InPlan(Len(19, Len(2, Len(1, "k") + Len(2, kBad)))),
       "WithColumnsRenamed.rename_columns_map: " + rel + std::string(kNotUtf8)},

      // Nested records name themselves without their parent's prefix.
      {"rename's new name not UTF-8", execute,
       InPlan(Len(19, Len(3, Len(2, kBad)))),
       "Rename.new_col_name: WithColumnsRenamed.renames: " + rel +
           std::string(kNotUtf8)},
      {"fraction as varint", execute,
       InPlan(Len(107, Len(3, VarintField(2, 0)))),
       "Fraction.fraction: StatSampleBy.fractions: " + rel +
           WrongWireType("Varint", "SixtyFourBit")},
      {"replacement's old value not UTF-8", execute,
       InPlan(Len(92, Len(3, Len(1, Len(13, kBad))))),
       "Literal.literal_type: Replacement.old_value: NaReplace.replacements: " +
           rel + std::string(kNotUtf8)},
      {"join data type flag length-delimited", execute,
       InPlan(Len(5, Len(6, Len(2, "")))),
       "JoinDataType.is_right_struct: Join.join_data_type: " + rel +
           WrongWireType("LengthDelimited", "Varint")},
      {"pivot column as varint", execute,
       InPlan(Len(9, Len(5, VarintField(1, 0)))),
       "Pivot.col: Aggregate.pivot: " + rel +
           WrongWireType("Varint", "LengthDelimited")},
      {"unpivot values as varint", execute,
       InPlan(Len(25, Len(3, VarintField(1, 0)))),
       "Values.values: Unpivot.values: " + rel +
           WrongWireType("Varint", "LengthDelimited")},
      {"expression inside a filter's condition", execute,
       InPlan(Len(4, Len(2, Len(4, Len(1, kBad))))),
       "ExpressionString.expression: Expression.expr_type: Filter.condition: " +
           rel + std::string(kNotUtf8)},
      {"sort order child as varint", execute,
       InPlan(Len(7, Len(2, VarintField(1, 0)))),
       "SortOrder.child: Sort.order: " + rel +
           WrongWireType("Varint", "LengthDelimited")},

      // Choices inside kinds report the choice's field name.
      {"data source path not UTF-8", execute,
       InPlan(Len(2, Len(2, Len(4, "p") + Len(4, kBad)))),
       "DataSource.paths: Read.read_type: " + rel + std::string(kNotUtf8)},
      {"named table option key not UTF-8", execute,
       InPlan(Len(2, Len(1, Len(2, Len(1, kBad))))),
       "NamedTable.options: Read.read_type: " + rel + std::string(kNotUtf8)},
      {"read type member as varint", execute, InPlan(Len(2, VarintField(2, 0))),
       "Read.read_type: " + rel + WrongWireType("Varint", "LengthDelimited")},
      {"table function body as varint", execute,
       InPlan(Len(38, VarintField(4, 0))),
       "CommonInlineUserDefinedTableFunction.function: " + rel +
           WrongWireType("Varint", "LengthDelimited")},
      {"table function python version not UTF-8", execute,
       InPlan(Len(38, Len(4, Len(4, kBad)))),
       "PythonUdtf.python_ver: "
       "CommonInlineUserDefinedTableFunction.function: " +
           rel + std::string(kNotUtf8)},
      {"data source body as 32-bit", execute,
       InPlan(Len(40, Fixed32Field(2, 0))),
       "CommonInlineUserDefinedDataSource.data_source: " + rel +
           WrongWireType("ThirtyTwoBit", "LengthDelimited")},
      {"data source python version not UTF-8", execute,
       InPlan(Len(40, Len(2, Len(2, kBad)))),
       "PythonDataSource.python_ver: "
       "CommonInlineUserDefinedDataSource.data_source: " +
           rel + std::string(kNotUtf8)},
      {"catalog call argument not UTF-8", execute,
       InPlan(Len(200, Len(2, Len(1, kBad)))),
       "SetCurrentDatabase.db_name: Catalog.cat_type: " + rel +
           std::string(kNotUtf8)},
      {"a field named type inside a machine-learning relation", execute,
       InPlan(Len(300, Len(1, Len(2, Len(3, ""))))),
       "MlOperator.r#type: Transform.operator: MlRelation.ml_type: " + rel +
           WrongWireType("LengthDelimited", "Varint")},
      {"any type url not UTF-8", execute, InPlan(Len(998, Len(1, kBad))),
       "Any.type_url: " + rel + std::string(kNotUtf8)},

      // The fieldless kind skips its content, which must still be
      // well-formed; the skipped record adds no pair.
      {"fieldless kind with a cut varint", execute,
       InPlan(Len(999, Raw({0x08}))), rel + "invalid varint"},
      {"fieldless kind with a lone group end", execute,
       InPlan(Len(999, Key(1, kEndGroupType))),
       rel + "unexpected end group tag"},

      // Relations below relations: each enclosing field adds its pair.
      {"bad kind below a sort", execute,
       InPlan(Len(7, Len(1, VarintField(4, 0)))),
       "Relation.rel_type: Sort.input: " + rel +
           WrongWireType("Varint", "LengthDelimited")},
      {"second reference's common part as varint", execute,
       InPlan(Len(41, Len(2, "") + Len(2, VarintField(1, 0)))),
       "Relation.common: WithRelations.references: " + rel +
           WrongWireType("Varint", "LengthDelimited")},
      {"source info below a transform", execute,
       InPlan(Len(300, Len(1, Len(3, Len(1, Len(1, kBad)))))),
       "RelationCommon.source_info: Relation.common: Transform.input: "
       "MlRelation.ml_type: " +
           rel + std::string(kNotUtf8)},
      {"relation in an analysis request", sc::AnalyzePlanRequest::descriptor(),
       Len(14, Len(1, VarintField(1, 0))),
       "Relation.common: Persist.relation: AnalyzePlanRequest.analyze: " +
           WrongWireType("Varint", "LengthDelimited")},

      // Framing of a kind's record.
      {"kind longer than the input", execute, InPlan(Raw({0x22, 0x05, 0x0A})),
       rel + "buffer underflow"},
      {"input relation overruns its filter", execute,
       InPlan(Raw({0x22, 0x02, 0x0A, 0x02, 0x0A, 0x00})),
       rel + "delimited length exceeded"},
  });
}

// The numbers of the relation choice, and numbers around them that are not
// members.
const std::vector<uint32_t>& KindNumbers() {
  // The vector is built once, on the first call, and never freed, so references to it stay valid
  // until the process ends. The ranges give 43 + 3 + 8 numbers and the last list 4 more, 58 in
  // all, the count the round trip test expects. Number 1 is missing because it is the common part,
  // not a kind.
  static const auto* const numbers = [] {
    auto* list = new std::vector<uint32_t>;
    for (uint32_t n = 2; n <= 44; ++n) list->push_back(n);
    for (uint32_t n = 90; n <= 92; ++n) list->push_back(n);
    for (uint32_t n = 100; n <= 107; ++n) list->push_back(n);
    for (uint32_t n : {200, 300, 998, 999}) list->push_back(n);
    return list;
  }();
  return *numbers;
}
// These numbers sit directly at the edges of the member ranges, such as 45 after 44 and 89 before
// 90, where an off-by-one in a range check would show. 536870911 is 2^29 - 1, the highest field
// number protobuf allows. Number 1 must not be added, since it is a known field.
constexpr uint32_t kNotKinds[] = {45,  89,  93,  99,   108,  199,      201,
                                  299, 301, 997, 1000, 1001, 536870911};

TEST(RelationsTest, EveryKindNumberIsAMessageMember) {
  const Descriptor* execute = sc::ExecutePlanRequest::descriptor();
  // These are the five wire types besides the length-delimited one a message member needs. A lone
  // group end is expected to give the wire type error here as well, and not the "unexpected end
  // group tag" seen inside skipped content.
  constexpr struct {
    int wire_type;
    std::string_view name;
  } kWrongTypes[] = {{kVarintType, "Varint"},
                     {kSixtyFourBitType, "SixtyFourBit"},
                     {kStartGroupType, "StartGroup"},
                     {kEndGroupType, "EndGroup"},
                     {kThirtyTwoBitType, "ThirtyTwoBit"}};
  std::vector<DecodeCase> cases;
  for (uint32_t n : KindNumbers()) {
    const std::string number = std::to_string(n);
    // An empty record sets the member, and goes out under the same key.
    cases.push_back({"kind " + number + " empty", execute, InPlan(Len(n, "")),
                     "", std::nullopt, InPlan(Len(n, ""))});
    for (const auto& wrong : kWrongTypes) {
      // A single zero byte follows the key. It is a complete varint, but too short for a 32-bit or
      // 64-bit value, and yet the expected text is about the wire type in all five cases. The type
      // must therefore be checked before any of the value is read.
      cases.push_back({"kind " + number + " as " + std::string(wrong.name),
                       execute, InPlan(Key(n, wrong.wire_type) + Raw({0x00})),
                       "Relation.rel_type: " + std::string(kPlanPairs) +
                           WrongWireType(wrong.name, "LengthDelimited")});
    }
  }
  ExpectDecodeCases(cases);

  // The byte comparison above cannot tell a recognised member from a record carried on as unknown,
  // since both go out under the same key. The generated case value equals the member's field
  // number, so this shows that the member was really set.
  for (uint32_t n : KindNumbers()) {
    SCOPED_TRACE("kind " + std::to_string(n));
    sc::Relation relation;
    ASSERT_TRUE(DecodeBytes(Len(n, ""), relation).ok());
    EXPECT_EQ(static_cast<uint32_t>(relation.rel_type_case()), n);
  }
}

// ---------------------------------------------------------------------------
// Nesting budget

// One step from a relation down to the next: the field numbers on the way,
// outermost first, and their context pairs, innermost first.
struct Step {
  // One number stands for one nested record, so the size of this list is also the count of nesting
  // levels the step uses. The first number is the kind's own, which the coverage test reads with
  // front().
  std::vector<uint32_t> numbers;
  // The text ends in ": " so that steps can be joined without a separator.
  std::string pairs;
};

// The default arguments fit the kinds whose input is field 1. Example: Input(5, "Join", 2,
// "right") gives the numbers {5, 2} and the pairs "Join.right: Relation.rel_type: ", because the
// outer record is the join and the inner one its right side.
Step Input(uint32_t kind_number, std::string_view kind,
           uint32_t field_number = 1, std::string_view field = "input") {
  return {
      {kind_number, field_number},
      std::string(kind) + "." + std::string(field) + ": Relation.rel_type: "};
}

// Every field through which a relation holds another relation.
const std::vector<Step>& Steps() {
  // Chain picks entries by position: index 1 must stay the two-level filter and the last but one
  // the three-level transform. New entries therefore belong in the middle of the list. The last
  // entry is the longest, with five levels from the machine-learning relation down to the relation
  // in a method's argument, and Chain's loop limit depends on that length.
  static const auto* const steps = new std::vector<Step>{
      Input(3, "Project"),
      Input(4, "Filter"),
      Input(5, "Join", 1, "left"),
      Input(5, "Join", 2, "right"),
      Input(6, "SetOperation", 1, "left_input"),
      Input(6, "SetOperation", 2, "right_input"),
      Input(7, "Sort"),
      Input(8, "Limit"),
      Input(9, "Aggregate"),
      Input(12, "Sample"),
      Input(13, "Offset"),
      Input(14, "Deduplicate"),
      Input(16, "SubqueryAlias"),
      Input(17, "Repartition"),
      Input(18, "ToDf"),
      Input(19, "WithColumnsRenamed"),
      Input(20, "ShowString"),
      Input(21, "Drop"),
      Input(22, "Tail"),
      Input(23, "WithColumns"),
      Input(24, "Hint"),
      Input(25, "Unpivot"),
      Input(26, "ToSchema"),
      Input(27, "RepartitionByExpression"),
      Input(28, "MapPartitions"),
      Input(29, "CollectMetrics"),
      Input(30, "Parse"),
      Input(31, "GroupMap"),
      Input(31, "GroupMap", 5, "initial_input"),
      Input(32, "CoGroupMap"),
      Input(32, "CoGroupMap", 3, "other"),
      Input(33, "WithWatermark"),
      Input(34, "ApplyInPandasWithState"),
      Input(35, "HtmlString"),
      Input(39, "AsOfJoin", 1, "left"),
      Input(39, "AsOfJoin", 2, "right"),
      Input(41, "WithRelations", 1, "root"),
      Input(41, "WithRelations", 2, "references"),
      Input(42, "Transpose"),
      Input(44, "LateralJoin", 1, "left"),
      Input(44, "LateralJoin", 2, "right"),
      Input(90, "NaFill"),
      Input(91, "NaDrop"),
      Input(92, "NaReplace"),
      Input(100, "StatSummary"),
      Input(101, "StatCrosstab"),
      Input(102, "StatDescribe"),
      Input(103, "StatCov"),
      Input(104, "StatCorr"),
      Input(105, "StatApproxQuantile"),
      Input(106, "StatFreqItems"),
      Input(107, "StatSampleBy"),
      {{300, 1, 3}, "Transform.input: MlRelation.ml_type: Relation.rel_type: "},
      {{300, 2, 2, 2, 2},
       "Args.args_type: Method.args: Fetch.methods: MlRelation.ml_type: "
       "Relation.rel_type: "},
  };
  return *steps;
}

// This is a depth-first search over message types, not over data. It answers whether a value of
// the given type could hold a relation at some depth; repeated and map fields count too, since a
// map's entry is a message type of its own.
bool ReachesRelation(const Descriptor& type,
                     std::set<const Descriptor*>& seen) {
  if (&type == sc::Relation::descriptor()) return true;
  // Message types can refer to themselves, as expressions do, and without this check the search
  // would not end. Returning false for a type still being searched is correct, because the outer
  // call for that type goes on to its remaining fields and reports what it finds.
  if (!seen.insert(&type).second) return false;
  for (int i = 0; i < type.field_count(); ++i) {
    const Descriptor* inner = type.field(i)->message_type();
    // Scalar and enum fields have no message type and give null here.
    if (inner != nullptr && ReachesRelation(*inner, seen)) return true;
  }
  return false;
}

TEST(RelationsTest, StepsCoverEveryKindThatHoldsARelation) {
  std::set<uint32_t> in_steps;
  for (const Step& step : Steps()) in_steps.insert(step.numbers.front());
  std::set<uint32_t> holding;
  const Descriptor& relation = *sc::Relation::descriptor();
  const auto& kinds = *relation.FindOneofByName("rel_type");
  for (int i = 0; i < kinds.field_count(); ++i) {
    // The set must be new for each kind. A search that succeeds leaves the types on its path in
    // the set, so with a shared set a later kind that reaches a relation through the same type
    // would be told false.
    std::set<const Descriptor*> seen;
    if (ReachesRelation(*kinds.field(i)->message_type(), seen)) {
      holding.insert(static_cast<uint32_t>(kinds.field(i)->number()));
    }
  }
  // Equality checks both directions: a kind that can hold a relation but has no step fails, and so
  // does a step whose kind cannot hold one.
  EXPECT_EQ(holding, in_steps);
  // Every direct relation field of a kind is a step.
  for (int i = 0; i < kinds.field_count(); ++i) {
    const Descriptor& kind = *kinds.field(i)->message_type();
    for (int j = 0; j < kind.field_count(); ++j) {
      // Only fields whose own type is a relation are compared here, and the repeated references
      // field is among them. Deeper paths, such as the input of a transform inside a
      // machine-learning relation, are covered by the kind comparison above alone.
      if (kind.field(j)->message_type() != &relation) continue;
      const std::vector<uint32_t> numbers = {
          static_cast<uint32_t>(kinds.field(i)->number()),
          static_cast<uint32_t>(kind.field(j)->number())};
      bool found = false;
      // The whole number list must match, so a step for a join's left side does not count for its
      // right side. The result collects over all steps instead of stopping at the first match.
      for (const Step& step : Steps()) found |= step.numbers == numbers;
      EXPECT_TRUE(found) << kind.name() << "." << kind.field(j)->name();
    }
  }
}

// A chain of `levels` nesting levels below a plan's root relation, made by
// cycling through every step, ending on two-level filters.
std::vector<const Step*> Chain(int levels) {
  const std::vector<Step>& steps = Steps();
  std::vector<const Step*> chain;
  // The longest step has five levels, so taking one while at least eight are left leaves three or
  // more. One leftover level could not be filled, as the shortest step has two. After this loop
  // between three and seven levels remain, provided the caller asked for three or more.
  for (size_t i = 0; levels >= 8; ++i) {
    chain.push_back(&steps[i % steps.size()]);
    levels -= static_cast<int>(chain.back()->numbers.size());
  }
  const Step& transform = steps[steps.size() - 2];  // three levels
  // Filters fill two levels at a time, so an odd remainder first takes the three-level step.
  // Example: 7 left becomes 4 after the transform, then two filters bring it to 0.
  if (levels % 2 != 0) {
    chain.push_back(&transform);
    levels -= 3;
  }
  for (; levels > 0; levels -= 2) chain.push_back(&steps[1]);  // Filter
  return chain;
}

TEST(RelationsTest, ChainsOfRelationsUpToTheNestingBudget) {
  // The plan is level 1 and its root relation level 2; the chain puts the
  // innermost relation at level kNestingBudget - 2, which may still hold two
  // levels of records.
  const std::vector<const Step*> chain = Chain(kNestingBudget - 4);
  std::string chain_pairs;
  // The chain is stored from the outside in, while error texts start at the innermost record, so
  // the steps are walked backwards. The plan's pairs come last because they are the outermost.
  for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
    chain_pairs += (*step)->pairs;
  }
  chain_pairs += kPlanPairs;
  auto plan = [&](const std::string& innermost) {
    // The bytes are built from the inside out, since a record's length can only be written once
    // its content is complete. Both the steps and the numbers within a step are therefore taken in
    // reverse. For a filter step the relation is first wrapped as field 1, the input, and then as
    // field 4, the filter.
    std::string relation = innermost;
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
      for (auto n = (*step)->numbers.rbegin(); n != (*step)->numbers.rend();
           ++n) {
        relation = Len(*n, relation);
      }
    }
    return InPlan(relation);
  };

  constexpr std::string_view kLimit = "recursion limit reached";
  // With a budget of B the innermost relation is at level B - 2. A limit in it is at B - 1 and the
  // limit's input at B, which is accepted when empty; a filter in that input would be at B + 1 and
  // fails. Skipped records cost a level too, even a plain varint: one in the fieldless kind at B -
  // 1 still fits, but one in the input at B does not, and neither does one inside a group in the
  // fieldless kind.
  const struct {
    std::string name;
    std::string innermost;
    // An absent value means the plan must decode and encode again unchanged. An empty string would
    // be something else: a failure reported with the chain's pairs alone.
    std::optional<std::string> pairs;  // of a failure, before the chain's
  } kTails[] = {
      {"nothing", "", std::nullopt},
      {"a limit with a count", Len(8, VarintField(2, 5)), std::nullopt},
      {"a limit over an empty input at the last level", Len(8, Len(1, "")),
       std::nullopt},
      {"a kind at the level below the last", Len(8, Len(1, Len(4, ""))),
       "Relation.rel_type: Limit.input: Relation.rel_type: "},
      {"an unknown field at the last level", Len(8, Len(1, VarintField(45, 1))),
       "Limit.input: Relation.rel_type: "},
      {"a common part with an empty origin", Len(1, Len(3, "")), std::nullopt},
      {"an origin member below the last level", Len(1, Len(3, Len(1, ""))),
       "Origin.function: RelationCommon.origin: Relation.common: "},
      {"a fieldless kind holding a record", Len(999, VarintField(1, 1)),
       std::nullopt},
      {"a fieldless kind holding an empty group", Len(999, Group(1, "")),
       std::nullopt},
      {"a fieldless kind holding a record inside a group",
       Len(999, Group(1, VarintField(3, 1))), "Relation.rel_type: "},
  };
  for (const auto& tail : kTails) {
    SCOPED_TRACE(tail.name + " [" + Hex(tail.innermost) + "]");
    const std::string bytes = plan(tail.innermost);
    sc::ExecutePlanRequest request;
    absl::Status status = DecodeBytes(bytes, request);
    // The tail's pairs lie deeper than the chain and so come first, then the chain's, then the
    // plan's, then the description. Shown is applied to this whole text, while the prefix is put
    // in front of its result.
    if (tail.pairs) {
      EXPECT_EQ(std::string(status.message()),
                std::string(kDecodeErrorPrefix) +
                    Shown(*tail.pairs + chain_pairs + std::string(kLimit)));
    } else {
      ASSERT_TRUE(status.ok()) << std::string(status.message());
      // Comparing the bytes also tests the encoder at full depth, as it has to write the same
      // number of nested records that the decoder has just read.
      EXPECT_TRUE(ToString(Encode(request)) == bytes)
          << "the deepest plan is not re-encoded unchanged";
    }
  }
}

// ---------------------------------------------------------------------------
// What relation records keep on their way through

TEST(RelationsTest, UnknownKindsAndFieldsAreCarriedOn) {
  const Descriptor* relation = sc::Relation::descriptor();
  std::vector<DecodeCase> cases;
  // Each number is sent once in four wire forms: length-delimited, varint, 32-bit and group. For a
  // real kind the last three would be wire type errors, so their acceptance shows that the number
  // is treated as unknown. The group holds bytes that are not UTF-8, which must not be checked.
  // The unknown records arrive before the filter and are expected after it.
  for (uint32_t n : kNotKinds) {
    // Unknown records go out after the known ones, in the order received.
    const std::string unknown = Len(n, Raw({0x08, 0x01})) + VarintField(n, 5) +
                                Fixed32Field(n, 7) + Group(n, Len(1, kBad));
    cases.push_back({"number " + std::to_string(n) + " is no kind", relation,
                     unknown + Len(4, ""), "", std::nullopt,
                     Len(4, "") + unknown});
  }
  // The rule for unknown records holds at every level tried here: they stay in the record that
  // contained them and follow its known fields. In the filter case number 3 arrives before the
  // condition, number 2, and goes out after it, still inside the filter. The fieldless kind knows
  // no fields at all, so its content keeps the received order completely.
  const std::vector<DecodeCase> fixed = {
      {"unknown fields of the common part", relation,
       Len(1, VarintField(4, 1) + Len(1, "s") + Len(9, "x")), "", std::nullopt,
       Len(1, Len(1, "s") + VarintField(4, 1) + Len(9, "x"))},
      {"number 2 inside a project", relation, Len(3, Len(2, kBad) + Len(1, "")),
       "", std::nullopt, Len(3, Len(1, "") + Len(2, kBad))},
      {"an unknown field inside a filter", relation,
       Len(4, VarintField(3, 9) + Len(2, "")), "", std::nullopt,
       Len(4, Len(2, "") + VarintField(3, 9))},
      {"numbers 1 and 2 of a cached local relation", relation,
       Len(36, Len(1, "a") + Len(2, "b") + Len(3, "h")), "", std::nullopt,
       Len(36, Len(3, "h") + Len(1, "a") + Len(2, "b"))},
      {"field 4 of an HTML string", relation, Len(35, VarintField(4, 1)), "",
       std::nullopt, Len(35, VarintField(4, 1))},
      {"field 4 of a stratified sample", relation, Len(107, VarintField(4, 1)),
       "", std::nullopt, Len(107, VarintField(4, 1))},
      {"field 7 of a sample", relation, Len(12, Fixed64Field(7, 1)), "",
       std::nullopt, Len(12, Fixed64Field(7, 1))},
      {"fieldless kind with records inside", relation,
       Len(999, VarintField(1, 7) + Len(2, kBad) + Group(3, "")), "",
       std::nullopt, Len(999, VarintField(1, 7) + Len(2, kBad) + Group(3, ""))},
      {"fieldless kind inside a deeper relation", relation,
       Len(4, Len(1, Len(999, Fixed64Field(5, 1)))), "", std::nullopt,
       Len(4, Len(1, Len(999, Fixed64Field(5, 1))))},
  };
  cases.insert(cases.end(), fixed.begin(), fixed.end());
  ExpectDecodeCases(cases);

  // The carried fields sit in the fieldless record, not beside it.
  sc::Relation decoded;
  // Encoding cannot settle where the content is held, because a record 999 kept whole as an
  // unknown field of the relation would give the same bytes. The two counts do: one unknown field
  // inside the fieldless record, and none in the relation around it.
  ASSERT_TRUE(DecodeBytes(Len(999, VarintField(1, 7)), decoded).ok());
  EXPECT_EQ(decoded.fieldless_relation()
                .GetReflection()
                ->GetUnknownFields(decoded.fieldless_relation())
                .field_count(),
            1);
  EXPECT_EQ(decoded.GetReflection()->GetUnknownFields(decoded).field_count(),
            0);
}

TEST(RelationsTest, NodeRecordsMergeAndReorder) {
  const Descriptor* relation = sc::Relation::descriptor();
  // A record that occurs twice is merged: its single values take the last one sent, its repeated
  // fields are appended, and its nested records merge in turn. A different kind in between
  // discards the earlier one, so read, project, read keeps nothing of the first read. Output
  // follows field numbers, which puts the common part before the kind. The longer keys are number
  // times 8 plus 2: for the catalog 200 * 8 + 2 = 1602, written as C2 0C.
  ExpectDecodeCases({
      {"empty node", relation, "", "", "", ""},
      {"common part present and empty", relation, Raw({0x0A, 0x00}), "",
       "common {}", Raw({0x0A, 0x00})},
      {"plan id 0 is written", relation, Raw({0x0A, 0x02, 0x10, 0x00}), "",
       "common { plan_id: 0 }", Raw({0x0A, 0x02, 0x10, 0x00})},
      {"plan id -1 as ten bytes", relation, Len(1, VarintField(2, kMinusOne)),
       "", "common { plan_id: -1 }", Len(1, VarintField(2, kMinusOne))},
      {"empty read", relation, Raw({0x12, 0x00}), "", "read {}",
       Raw({0x12, 0x00})},
      {"empty catalog", relation, Raw({0xC2, 0x0C, 0x00}), "", "catalog {}",
       Raw({0xC2, 0x0C, 0x00})},
      {"empty fieldless kind", relation, Raw({0xBA, 0x3E, 0x00}), "",
       "fieldless_relation {}", Raw({0xBA, 0x3E, 0x00})},
      {"empty any", relation, Raw({0xB2, 0x3E, 0x00}), "", "extension {}",
       Raw({0xB2, 0x3E, 0x00})},
      {"kind first, common second", relation, Len(4, "") + Len(1, Len(1, "s")),
       "", R"(common { source_info: "s" } filter {})",
       Len(1, Len(1, "s")) + Len(4, "")},
      {"two projects merge", relation,
       Len(3, Len(1, Len(1, Len(1, "a"))) + Len(3, Len(4, Len(1, "x")))) +
           Len(3,
               Len(1, Len(1, VarintField(2, 5))) + Len(3, Len(4, Len(1, "y")))),
       "",
       R"(project {
            input { common { source_info: "a" plan_id: 5 } }
            expressions { expression_string { expression: "x" } }
            expressions { expression_string { expression: "y" } }
          })",
       Len(3, Len(1, Len(1, Len(1, "a") + VarintField(2, 5))) +
                  Len(3, Len(4, Len(1, "x"))) + Len(3, Len(4, Len(1, "y"))))},
      {"project then filter: the filter alone", relation,
       Len(3, Len(1, "")) + Len(4, ""), "", "filter {}", Len(4, "")},
      {"read, project, read: only the second read", relation,
       Len(2, Len(1, Len(1, "t"))) + Len(3, "") + Len(2, VarintField(3, 1)), "",
       "read { is_streaming: true }", Len(2, VarintField(3, 1))},
      {"two common parts merge", relation,
       Len(1, Len(1, "a") + VarintField(2, 7) + Len(3, Len(1, Len(1, "f")))) +
           Len(1, Len(1, "b") + Len(3, Len(1, Len(2, "c")))),
       "",
       R"(common {
            source_info: "b" plan_id: 7
            origin { python_origin { fragment: "f" call_site: "c" } }
          })",
       Len(1, Len(1, "b") + VarintField(2, 7) +
                  Len(3, Len(1, Len(1, "f") + Len(2, "c"))))},
      {"two inputs of one filter merge", relation,
       Len(4, Len(1, Len(1, Len(1, "a"))) + Len(1, Len(4, ""))), "",
       R"(filter { input { common { source_info: "a" } filter {} } })",
       Len(4, Len(1, Len(1, Len(1, "a")) + Len(4, "")))},
      {"references keep order, duplicates and empty nodes", relation,
       Len(41, Len(2, Len(4, "")) + Len(2, "") + Len(2, Len(4, ""))), "",
       "with_relations { references { filter {} } references {} "
       "references { filter {} } }",
       Len(41, Len(2, Len(4, "")) + Len(2, "") + Len(2, Len(4, "")))},
  });
}

TEST(RelationsTest, KindFieldValuesAndPresence) {
  const Descriptor* relation = sc::Relation::descriptor();
  // This is the content of a packed record, 24 bytes with no keys between the values. Sent singly,
  // each value instead needs the key 0x19, which is field 3 with the 64-bit wire type. Both forms
  // must end in the same packed output.
  const std::string probabilities = Double(0.25) + Double(0.5) + Double(0.75);
  // Whether a zero, false or empty value survives depends on the field's presence. Fields that
  // track it are written whenever they were received, such as the range start 0; the others are
  // dropped at their default, such as the range end 0, leaving the enclosing record present but
  // possibly empty. For doubles only positive zero is the default, so -0.0 is written. A varint
  // too wide for a 32-bit field keeps its low 32 bits: 2^32 + 5 becomes 5.
  ExpectDecodeCases({
      // Sources.
      {"named table, then data sources that merge", relation,
       Len(2, Len(1, Len(1, "t")) + Len(2, Len(1, "csv") + Len(4, "p1")) +
                  Len(2, Len(1, "json") + Len(4, "p2"))),
       "", R"(read { data_source { format: "json" paths: "p1" paths: "p2" } })",
       Len(2, Len(2, Len(1, "json") + Len(4, "p1") + Len(4, "p2")))},
      {"named table with an empty identifier", relation,
       Len(2, Len(1, Len(1, ""))), "", "read { named_table {} }",
       Len(2, Len(1, ""))},
      {"read with streaming false", relation, Len(2, VarintField(3, 0)), "",
       "read {}", Raw({0x12, 0x00})},
      {"data source format and schema present and empty", relation,
       Len(2, Len(2, Len(1, "") + Len(2, ""))), "",
       R"(read { data_source { format: "" schema: "" } })",
       Len(2, Len(2, Len(1, "") + Len(2, "")))},
      {"range start 0 kept, end 0 left out, partitions -1", relation,
       Len(15,
           VarintField(1, 0) + VarintField(2, 0) + VarintField(4, kMinusOne)),
       "", "range { start: 0 num_partitions: -1 }",
       Len(15, VarintField(1, 0) + VarintField(4, kMinusOne))},
      {"range end -2 without zigzag", relation,
       Len(15, VarintField(2, kMinusOne - 1)), "", "range { end: -2 }",
       Len(15, VarintField(2, kMinusOne - 1))},
      {"local relation data and schema present and empty", relation,
       Len(11, Len(1, "") + Len(2, "")), "",
       R"(local_relation { data: "" schema: "" })",
       Len(11, Len(1, "") + Len(2, ""))},
      {"table function command bytes are not checked", relation,
       Len(38, Len(4, Len(3, kBad))), "", std::nullopt,
       Len(38, Len(4, Len(3, kBad)))},
      {"data source command bytes are not checked", relation,
       Len(40, Len(2, Len(1, kBad))), "", std::nullopt,
       Len(40, Len(2, Len(1, kBad)))},
      {"table function without body, deterministic false", relation,
       Len(38, VarintField(2, 0)), "",
       "common_inline_user_defined_table_function {}", Raw({0xB2, 0x02, 0x00})},
      {"table function body with an empty return type", relation,
       Len(38, Len(4, Len(1, ""))), "",
       "common_inline_user_defined_table_function { python_udtf { return_type "
       "{} } }",
       Len(38, Len(4, Len(1, "")))},
      // Map entries go out with key and value, also when default.
      {"sql argument without a literal kind", relation,
       Len(10, Len(2, Len(1, "k"))), "",
       R"(sql { args { key: "k" value {} } })",
       Len(10, Len(2, Len(1, "k") + Len(2, "")))},
      {"sql argument with the empty key", relation,
       Len(10, Len(2, Len(2, VarintField(3, 1)))), "",
       R"(sql { args { key: "" value { bool_value3: true } } })",
       Len(10, Len(2, Len(1, "") + Len(2, VarintField(3, 1))))},

      // Joins, set operations, grouped relations.
      {"join data type present, both flags false", relation,
       Len(5, Len(6, VarintField(1, 0) + VarintField(2, 0))), "",
       "join { join_data_type {} }", Len(5, Raw({0x32, 0x00}))},
      {"join type -1", relation, Len(5, VarintField(4, kMinusOne)), "",
       "join { join_type: -1 }", Len(5, VarintField(4, kMinusOne))},
      {"set operation switches present and false", relation,
       Len(6, VarintField(4, 0) + VarintField(5, 0) + VarintField(6, 0)), "",
       "set_operation { is_all: false by_name: false "
       "allow_missing_columns: false }",
       Len(6, VarintField(4, 0) + VarintField(5, 0) + VarintField(6, 0))},
      {"aggregate with an empty pivot and an empty grouping set", relation,
       Len(9, Len(5, "") + Len(6, "")), "",
       "aggregate { pivot {} grouping_sets {} }",
       Len(9, Len(5, "") + Len(6, ""))},
      {"group map optional fields present and default", relation,
       Len(31, VarintField(7, 0) + Len(8, "") + Len(9, "") + Len(10, "")), "",
       R"(group_map { is_map_groups_with_state: false output_mode: ""
                      timeout_conf: "" state_schema {} })",
       Len(31, VarintField(7, 0) + Len(8, "") + Len(9, "") + Len(10, ""))},
      {"stateful apply with empty texts writes nothing", relation,
       Len(34, Len(4, "") + Len(5, "") + Len(6, "") + Len(7, "")), "",
       "apply_in_pandas_with_state {}", Raw({0x92, 0x02, 0x00})},
      {"map partitions barrier false, profile 0", relation,
       Len(28, VarintField(3, 0) + VarintField(4, 0)), "",
       "map_partitions { is_barrier: false profile_id: 0 }",
       Len(28, VarintField(3, 0) + VarintField(4, 0))},
      {"unpivot with empty values", relation, Len(25, Len(3, "")), "",
       "unpivot { values {} }", Len(25, Len(3, ""))},

      // Row and column steps.
      {"limit -1 as ten bytes", relation, Len(8, VarintField(2, kMinusOne)), "",
       "limit { limit: -1 }", Len(8, VarintField(2, kMinusOne))},
      {"limit 0 left out", relation, Len(8, VarintField(2, 0)), "", "limit {}",
       Raw({0x42, 0x00})},
      {"offset wider than 32 bits keeps the low bits", relation,
       Len(13, VarintField(2, (uint64_t{1} << 32) + 5)), "",
       "offset { offset: 5 }", Len(13, VarintField(2, 5))},
      {"repartition 0 left out, shuffle false kept", relation,
       Len(17, VarintField(2, 0) + VarintField(3, 0)), "",
       "repartition { shuffle: false }", Len(17, VarintField(3, 0))},
      {"repartition by expression 0 kept", relation, Len(27, VarintField(3, 0)),
       "", "repartition_by_expression { num_partitions: 0 }",
       Len(27, VarintField(3, 0))},
      {"sort global false kept", relation, Len(7, VarintField(3, 0)), "",
       "sort { is_global: false }", Len(7, VarintField(3, 0))},
      {"deduplicate flags false kept", relation,
       Len(14, VarintField(3, 0) + VarintField(4, 0)), "",
       "deduplicate { all_columns_as_keys: false within_watermark: false }",
       Len(14, VarintField(3, 0) + VarintField(4, 0))},
      {"sample flags", relation,
       Len(12, VarintField(4, 0) + VarintField(5, 0) + VarintField(6, 0)), "",
       "sample { with_replacement: false seed: 0 }",
       Len(12, VarintField(4, 0) + VarintField(5, 0))},
      {"sample deterministic order true", relation, Len(12, VarintField(6, 1)),
       "", "sample { deterministic_order: true }", Len(12, VarintField(6, 1))},
      {"sample bound 0.0 left out", relation, Len(12, Fixed64Field(2, 0)), "",
       "sample {}", Raw({0x62, 0x00})},
      // Negative zero keeps its sign; NaN is written.
      {"sample bound -0.0 written", relation,
       Len(12, Raw({0x11}) + Double(-0.0)), "", std::nullopt,
       Len(12, Raw({0x11}) + Double(-0.0))},
      {"sample upper bound NaN written", relation,
       Len(12, Fixed64Field(3, 0x7FF8000000000000)), "", std::nullopt,
       Len(12, Fixed64Field(3, 0x7FF8000000000000))},
      {"show string vertical", relation,
       Len(20, VarintField(4, 0)) + Len(20, VarintField(4, 1)), "",
       "show_string { vertical: true }", Len(20, VarintField(4, 1))},
      {"rename map entry with an empty value", relation,
       Len(19, Len(2, Len(1, "a"))), "",
       R"(with_columns_renamed { rename_columns_map { key: "a" value: "" } })",
       Len(19, Len(2, Len(1, "a") + Len(2, "")))},
      {"corr method present and empty", relation, Len(104, Len(4, "")), "",
       R"(stat_corr { method: "" })", Len(104, Len(4, ""))},
      {"freq items support 0.0 written", relation, Len(106, Fixed64Field(3, 0)),
       "", "stat_freq_items { support: 0 }", Len(106, Fixed64Field(3, 0))},
      {"probabilities as single records become one packed record", relation,
       Len(105, Raw({0x19}) + Double(0.25) + Raw({0x19}) + Double(0.5) +
                    Raw({0x19}) + Double(0.75)),
       "", "stat_approx_quantile { probabilities: [0.25, 0.5, 0.75] }",
       Len(105, Len(3, probabilities))},
      {"probabilities packed, then single: appended", relation,
       Len(105,
           Len(3, Double(0.25) + Double(0.5)) + Raw({0x19}) + Double(0.75)),
       "", "stat_approx_quantile { probabilities: [0.25, 0.5, 0.75] }",
       Len(105, Len(3, probabilities))},
      {"fractions: stratum absent, stratum present and empty", relation,
       Len(107, Len(3, "") + Len(3, Len(1, ""))), "",
       "stat_sample_by { fractions {} fractions { stratum {} } }",
       Len(107, Len(3, "") + Len(3, Len(1, "")))},
      {"stratified sample seed 0 kept", relation, Len(107, VarintField(5, 0)),
       "", "stat_sample_by { seed: 0 }", Len(107, VarintField(5, 0))},
      {"replacement with both values absent", relation, Len(92, Len(3, "")), "",
       "na_replace { replacements {} }", Len(92, Len(3, ""))},
      {"na drop minimum 0 kept", relation, Len(91, VarintField(3, 0)), "",
       "na_drop { min_non_nulls: 0 }", Len(91, VarintField(3, 0))},
      {"parse format -1", relation, Len(30, VarintField(2, kMinusOne)), "",
       "parse { format: -1 }", Len(30, VarintField(2, kMinusOne))},
  });
}

}  // namespace
}  // namespace tarnwick::wire
