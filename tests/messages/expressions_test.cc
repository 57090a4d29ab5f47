// Expressions, literals and data types through the codec, carried in the
// service messages that hold them on the wire: round trips of every kind,
// the decoded and re-encoded forms of the edge cases, the exact error texts
// with their context pairs, nesting at the budget, and unknown fields.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "spark/connect/base.pb.h"
#include "spark/connect/expressions.pb.h"
#include "spark/connect/relations.pb.h"
#include "spark/connect/types.pb.h"
#include "support/decode_cases.h"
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
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;
using google::protobuf::util::DefaultFieldComparator;
using google::protobuf::util::MessageDifferencer;
namespace sc = ::spark::connect;
using test_support::DecodeCase;
using test_support::ExpectDecodeCases;

// The expected description for a string field whose bytes are not valid UTF-8. It is a
// string_view, which does not convert implicitly to std::string, so the tables spell out
// std::string(kNotUtf8) when they fill a Refused description.
constexpr std::string_view kNotUtf8 =
    "invalid string value: data is not UTF-8 encoded";
// 0xC3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to 0xBF; 0x28 is
// not one, so these two bytes are refused in a string field. In a bytes field or an unknown field
// the same two bytes must pass through untouched, and several cases use them for that.
const std::string kBad = Raw({0xC3, 0x28});
// A negative int32 is sign-extended to 64 bits before it is written, and 64 bits in groups of
// seven need ten bytes. The cases put this directly behind a raw key byte, such as Raw({0x10}) for
// field 2, to spell out the expected encoding of -1.
const std::string kMinusOne = Varint(~uint64_t{0});  // ten bytes

// Servers accept plans nested this deep; the first level below is refused.
constexpr int kDeepestLevel = 1024;

// The service message a case's bytes travel in, and the context pairs it
// adds below the innermost ones.
enum class In {
  kProject,  // ExecutePlanRequest.plan.relation.project.expressions[0]
  kMetrics,  // ExecutePlanResponse.observed_metrics[0].values[0]
  kSchema,   // ExecutePlanResponse.schema
};

// Puts a case's bytes inside the records that lead to the carried message, outermost call first.
// For kSchema, an empty integer type 32 00 becomes 3A 02 32 00: key 7 << 3 | 2 = 0x3A, then the
// length 2. An empty `inner` still yields a record of length zero, so the carried message is
// present though empty. The field path here must agree with HolderPairs, NewTop and Inner.
std::string Wrap(In in, std::string_view inner) {
  switch (in) {
    case In::kProject:
      return Len(3, Len(1, Len(3, Len(3, inner))));
    case In::kMetrics:
      return Len(6, Len(2, inner));
    case In::kSchema:
      return Len(7, inner);
  }
  // Each enumerator returns from the switch; this line covers a value outside the enum, so that
  // the function returns something on every path.
  return "";
}

// The context pairs for the records Wrap adds, one pair per Len call there: four for kProject, two
// for kMetrics, one for kSchema. Errors name the innermost field first, so the order is the
// reverse of Wrap's nesting. Every pair ends in a colon and a space, so the pieces can be joined
// without separators.
std::string HolderPairs(In in) {
  switch (in) {
    case In::kProject:
      return "Project.expressions: Relation.rel_type: Plan.op_type: "
             "ExecutePlanRequest.plan: ";
    case In::kMetrics:
      return "ObservedMetrics.values: ExecutePlanResponse.observed_metrics: ";
    case In::kSchema:
      return "ExecutePlanResponse.schema: ";
  }
  return "";
}

// The two response routes share one top-level type, and only kProject travels in a request. The
// tables use the new message just for its descriptor, which belongs to the generated pool and
// outlives the temporary message.
std::unique_ptr<Message> NewTop(In in) {
  if (in == In::kProject) return std::make_unique<sc::ExecutePlanRequest>();
  return std::make_unique<sc::ExecutePlanResponse>();
}

// The carried message of a decoded top-level message, or null when missing.
const Message* Inner(In in, const Message& top) {
  // The casts require `top` to be the generated class that NewTop creates for the same route; any
  // other type would be undefined behaviour. Unset submessages read as default instances, so the
  // chain of accessors needs no null checks on the way down, and only the repeated fields need a
  // size check before an element is taken.
  switch (in) {
    case In::kProject: {
      const auto& project = static_cast<const sc::ExecutePlanRequest&>(top)
                                .plan()
                                .relation()
                                .project();
      return project.expressions_size() == 0 ? nullptr
                                             : &project.expressions(0);
    }
    case In::kMetrics: {
      const auto& response = static_cast<const sc::ExecutePlanResponse&>(top);
      // The order of the two tests matters: observed_metrics(0) may only be read once the outer
      // list is known to have an element.
      if (response.observed_metrics_size() == 0 ||
          response.observed_metrics(0).values_size() == 0) {
        return nullptr;
      }
      return &response.observed_metrics(0).values(0);
    }
    case In::kSchema:
      return &static_cast<const sc::ExecutePlanResponse&>(top).schema();
  }
  return nullptr;
}

// Input that decodes: the carried message's value (text form) and the bytes
// it is written back as.
struct Accepted {
  std::string name;
  // Chooses the holder. `input` and `reencoded` are both given without the holder's records, which
  // ExpectAccepted adds to each with the same Wrap call.
  In in;
  std::string input;
  // Left as nullopt where the case states its result through the bytes alone, as with the sign of
  // -0, the bits of a NaN, or unknown fields.
  std::optional<std::string> decoded;
  // Stated apart from `input` because the two often differ: fields come back in number order,
  // merged records come back as one, and numbers return in their standard width.
  std::string reencoded;
};

// Turns each row into a DecodeCase for the whole top-level message. The expected bytes are wrapped
// just like the input, so the check also covers the keys and lengths of the holding records, while
// `part` narrows the value to the carried message so that `decoded` need not mention the holder.
void ExpectAccepted(const std::vector<Accepted>& cases) {
  std::vector<DecodeCase> table;
  for (const Accepted& c : cases) {
    // A copy, so that the lambda kept in the table holds the route by value and does not depend on
    // the loop variable.
    const In in = c.in;
    table.push_back(
        {.name = c.name,
         .type = NewTop(in)->GetDescriptor(),
         .input = Wrap(in, c.input),
         .decoded = c.decoded,
         .reencoded = Wrap(in, c.reencoded),
         .part = [in](const Message& top) { return Inner(in, top); }});
  }
  ExpectDecodeCases(table);
}

// Input that is refused: the pairs the carried message adds (innermost
// first) and the description; the holder's pairs come between them.
struct Refused {
  std::string name;
  In in;
  std::string input;
  // Joined as pairs, then HolderPairs, then description. A bad string literal in metrics gives
  // "Literal.literal_type: ObservedMetrics.values: ExecutePlanResponse.observed_metrics: invalid
  // string value: data is not UTF-8 encoded".
  std::string pairs;
  std::string description;
};

void ExpectRefused(const std::vector<Refused>& cases) {
  std::vector<DecodeCase> table;
  for (const Refused& c : cases) {
    // Sets an error and neither a value nor bytes to expect. The text is given without
    // kDecodeErrorPrefix; the tests that call DecodeBytes themselves put that prefix in front by
    // hand.
    table.push_back({.name = c.name,
                     .type = NewTop(c.in)->GetDescriptor(),
                     .input = Wrap(c.in, c.input),
                     .error = c.pairs + HolderPairs(c.in) + c.description});
  }
  ExpectDecodeCases(table);
}

// Encodes `original`, decodes the bytes into a fresh message and expects the
// same value and the same bytes again.
void ExpectRoundTrip(const Message& original) {
  // Two independent checks follow: the values are compared field by field, then the bytes are
  // compared as a whole. Each catches something the other can miss, since a field dropped while
  // encoding would give the same short bytes twice, and the value comparison is lenient about NaN
  // and signed zero.
  const std::string bytes = ToString(Encode(original));
  // New() makes an empty message of the same concrete type, which the caller owns, so this helper
  // works for requests and responses alike.
  std::unique_ptr<Message> decoded(original.New());
  absl::Status status = DecodeBytes(bytes, *decoded);
  // A fatal assertion returns from this helper only, not from the test that called it, so the
  // loops over the oneof members carry on with the next member.
  ASSERT_TRUE(status.ok()) << status.message();
  std::string diff;
  bool equal;
  {
    // NaN literals carry their bits; equal bits are the same value here.
    DefaultFieldComparator comparator;
    // By default a NaN differs from every value, itself included, and a correct round trip would
    // fail. With this set, any two NaNs match, whatever their bits, so the byte comparison further
    // down is what proves the payload survived. The comparator is declared before the differencer
    // that points to it and so is destroyed after it.
    comparator.set_treat_nan_as_equal(true);
    MessageDifferencer differencer;
    differencer.set_field_comparator(&comparator);
    differencer.ReportDifferencesToString(&diff);
    equal = differencer.Compare(original, *decoded);
  }
  EXPECT_TRUE(equal) << diff;
  const std::string again = ToString(Encode(*decoded));
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the full binary
  // contents of both messages.
  EXPECT_TRUE(again == bytes)
      << "re-encoded " << again.size() << " bytes differ from the "
      << bytes.size() << " decoded";
}

// The base for every filled message. Each test adds the field number of the member, so every
// member gets its own values and the same ones on each run: member 20 uses kSeed + 20, which ends
// in 0x14. Changing the base changes the contents of all filled round trips at once.
constexpr uint64_t kSeed = 0x7a72'6e77'6963'6b00;
constexpr int kFillDepth = 4;

// Names the member and the seed in a failure, which is all that is needed to build the same
// message again.
std::string SeedTrace(const FieldDescriptor& member, uint64_t seed) {
  return member.full_name() + " seed " + std::to_string(seed);
}

// Visits the kinds through the descriptor, so the list of kinds lives in the schema and not here.
// For each kind it builds a response whose schema holds just that kind, with its fields filled
// from a seeded generator.
TEST(ExpressionRoundTripTest, EveryDataTypeKind) {
  const OneofDescriptor* kind_oneof =
      sc::DataType::descriptor()->FindOneofByName("kind");
  // FindOneofByName returns null for an unknown name, so this has to stop the test before the
  // pointer is dereferenced below.
  ASSERT_NE(kind_oneof, nullptr);
  const OneofDescriptor& kind = *kind_oneof;
  // Pins the number of kinds. A schema that gains or loses one stops here, which prompts a look at
  // the hand-written cases below, as the loop alone would take the new kind without notice.
  ASSERT_EQ(kind.field_count(), 25);
  for (int i = 0; i < kind.field_count(); ++i) {
    const FieldDescriptor& member = *kind.field(i);
    const uint64_t seed = kSeed + static_cast<uint64_t>(member.number());
    SCOPED_TRACE(SeedTrace(member, seed));
    // The output of mt19937_64 for a given seed is laid down by the C++ standard, so the raw
    // number stream is the same with every standard library.
    std::mt19937_64 rng(seed);
    sc::ExecutePlanResponse response;
    sc::DataType& type = *response.mutable_schema();
    // MutableMessage selects the member of the oneof by itself, so a kind stays set even if it has
    // no fields to fill. It needs a message-typed member, which holds for every kind of data type;
    // the literal test below has to treat its scalar members separately.
    test_support::FillAllFields(
        *type.GetReflection()->MutableMessage(&type, &member), rng, kFillDepth);
    ExpectRoundTrip(response);
  }
}

// Scalar literal values worth carrying: each member's default (written all
// the same), its extremes and, for floating point, the special values.
void AddScalarLiterals(const FieldDescriptor& member,
                       sc::ExecutePlanResponse::ObservedMetrics& metrics) {
  // Values are set through reflection because the member is known only as a descriptor at run
  // time. The setter must match the member's C++ type, which is why the switch below comes first;
  // a mismatch is a fatal error in protobuf.
  const Reflection& r = *sc::Expression::Literal::GetReflection();
  // Each value goes into a new literal of its own. Members of a oneof replace each other, so
  // setting several values on one literal would keep only the last.
  auto add = [&] { return metrics.add_values(); };
  switch (member.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      for (bool v : {false, true}) r.SetBool(add(), &member, v);
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      // Both -1 and the minimum are negative and take ten bytes as a varint, while the maximum
      // takes five, so the list covers both ends of the encoded width.
      for (int32_t v : {0, 1, -1, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max()}) {
        r.SetInt32(add(), &member, v);
      }
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      // The int64 minimum has only its top bit set and -1 has all 64 set; each needs the tenth
      // varint byte, the one that carries just a single bit.
      for (int64_t v :
           {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
            std::numeric_limits<int64_t>::max()}) {
        r.SetInt64(add(), &member, v);
      }
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // The two NaNs are built from bits because arithmetic gives no control over them: 0x7FC00123
      // is a quiet NaN with 0x123 in its payload, 0xFFC00000 a quiet NaN with the sign bit set.
      // Like -0.0f, which compares equal to 0.0f, they are told apart only by the byte comparison
      // in ExpectRoundTrip.
      for (float v : {0.0f, -0.0f, 1.0f, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::denorm_min(),
                      std::bit_cast<float>(uint32_t{0x7FC00123}),
                      std::bit_cast<float>(uint32_t{0xFFC00000})}) {
        r.SetFloat(add(), &member, v);
      }
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      // The same choices at double width, with infinity negative here where the float list has it
      // positive. 0x7FF8000000000123 has a payload and 0xFFF8000000000000 has the sign bit set.
      for (double v : {0.0, -0.0, 1.0, -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::denorm_min(),
                       std::bit_cast<double>(uint64_t{0x7FF8000000000123}),
                       std::bit_cast<double>(uint64_t{0xFFF8000000000000})}) {
        r.SetDouble(add(), &member, v);
      }
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      // Protobuf gives string and bytes fields the same C++ type, so the declared type has to tell
      // them apart: one must hold valid UTF-8 and the other may hold anything.
      if (member.type() == FieldDescriptor::TYPE_STRING) {
        // Besides the empty and the one-letter text, the third value joins a two-byte, a
        // three-byte and a four-byte UTF-8 sequence, nine bytes in all, so its length in bytes
        // differs from its number of characters.
        for (const char* v :
             {"", "a", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}) {
          r.SetString(add(), &member, v);
        }
      } else {
        // Bytes are opaque: not UTF-8 is fine.
        for (const std::string& v :
             {std::string(), kBad, std::string(3, '\0')}) {
          // The last value is three zero bytes. It is built with an explicit length because a C
          // string would end at the first zero and arrive empty.
          r.SetString(add(), &member, v);
        }
      }
      break;
    default:
      // Reached when the schema gains a scalar literal of a type not listed above, such as an
      // unsigned integer or an enum. The failure is not fatal, so the remaining members are still
      // tested. Message members do not come here; the caller fills those itself.
      ADD_FAILURE() << "no values for " << member.full_name();
  }
}

// Unlike the data types, the literal members are a mix of scalars and messages. Scalars get the
// chosen values of AddScalarLiterals, and messages are filled from the seeded generator; either
// way all literals of one member travel as the values of a single observed metric.
TEST(ExpressionRoundTripTest, EveryLiteralKind) {
  const OneofDescriptor* literal_oneof =
      sc::Expression::Literal::descriptor()->FindOneofByName("literal_type");
  ASSERT_NE(literal_oneof, nullptr);
  const OneofDescriptor& literal_type = *literal_oneof;
  // Pins the number of literal members, so that a new one is noticed here before the loop runs. A
  // new scalar member may also need values in AddScalarLiterals.
  ASSERT_EQ(literal_type.field_count(), 21);
  for (int i = 0; i < literal_type.field_count(); ++i) {
    const FieldDescriptor& member = *literal_type.field(i);
    const uint64_t seed = kSeed + static_cast<uint64_t>(member.number());
    SCOPED_TRACE(SeedTrace(member, seed));
    std::mt19937_64 rng(seed);
    sc::ExecutePlanResponse response;
    auto& metrics = *response.add_observed_metrics();
    metrics.set_name("m");
    if (member.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The three literals draw from the same generator one after the other, so they continue its
      // stream and do not start from the same numbers.
      for (int n = 0; n < 3; ++n) {
        sc::Expression::Literal& literal = *metrics.add_values();
        test_support::FillAllFields(
            *literal.GetReflection()->MutableMessage(&literal, &member), rng,
            kFillDepth);
      }
    } else {
      AddScalarLiterals(member, metrics);
    }
    ExpectRoundTrip(response);
  }
}

// Each expression kind is sent twice in one projection, with its common part filled as well, so
// the test also covers the repeated field and the order of the member and the common part on the
// wire.
TEST(ExpressionRoundTripTest, EveryExpressionKind) {
  const OneofDescriptor* expr_oneof =
      sc::Expression::descriptor()->FindOneofByName("expr_type");
  ASSERT_NE(expr_oneof, nullptr);
  const OneofDescriptor& expr_type = *expr_oneof;
  // The 21 members are numbers 1 to 17, 19 to 21 and 999. Number 18 is the common part, which is a
  // field of the expression itself and not a member of the oneof.
  ASSERT_EQ(expr_type.field_count(), 21);
  for (int i = 0; i < expr_type.field_count(); ++i) {
    const FieldDescriptor& member = *expr_type.field(i);
    const uint64_t seed = kSeed + static_cast<uint64_t>(member.number());
    SCOPED_TRACE(SeedTrace(member, seed));
    std::mt19937_64 rng(seed);
    sc::ExecutePlanRequest request;
    request.set_session_id("s");
    auto& project =
        *request.mutable_plan()->mutable_relation()->mutable_project();
    for (int n = 0; n < 2; ++n) {
      sc::Expression& expression = *project.add_expressions();
      test_support::FillAllFields(
          *expression.GetReflection()->MutableMessage(&expression, &member),
          rng, kFillDepth);
      // Filled separately because selecting a oneof member leaves the common part unset. Fields
      // are written in number order, so a member up to 17 comes before this part and 19 to 21 and
      // 999 come after it; the loop runs through both arrangements.
      test_support::FillAllFields(*expression.mutable_common(), rng,
                                  kFillDepth);
    }
    ExpectRoundTrip(request);
  }
}

// Pins the exact bytes for literals given by hand. A key is the field number times eight plus the
// wire type: 0x18 is member 3 as a varint, 0x55 is member 10 as four fixed bytes. From number 16
// on the key needs two bytes, so member 16 (128) is 80 01 and member 25, length-delimited (202),
// is CA 01.
TEST(LiteralTest, DecodedAndWrittenBack) {
  const In m = In::kMetrics;
  // The rows on repeated records follow two rules. A different member replaces the earlier one, so
  // 3 then 4 leaves only 4. The same message member merges: value "1.5" with precision 10, then
  // value "2" with scale 0, gives "2", 10 and 0. Numbers are normalised: varint 300 becomes the
  // bool 1, and 0xFFFFFFFF is cut to 32 bits, read as -1 and written back in ten bytes. An empty
  // packed record adds no values and is not written again, though the list around it stays
  // present.
  ExpectAccepted({
      // Scalar members are written whenever set, also at their default.
      {"bool false", m, Raw({0x18, 0x00}), "bool_value3: false",
       Raw({0x18, 0x00})},
      {"int32 0", m, Raw({0x20, 0x00}), "int32_value4: 0", Raw({0x20, 0x00})},
      {"empty string", m, Raw({0x6A, 0x00}), R"(string_value13: "")",
       Raw({0x6A, 0x00})},
      {"empty bytes", m, Raw({0x12, 0x00}), R"(bytes_value2: "")",
       Raw({0x12, 0x00})},
      {"int32 16 under a two-byte key", m, Raw({0x80, 0x01, 0x00}),
       "int32_value16: 0", Raw({0x80, 0x01, 0x00})},
      {"int32 20 under a two-byte key", m, Raw({0xA0, 0x01, 0x00}),
       "int32_value20: 0", Raw({0xA0, 0x01, 0x00})},
      {"int64 21 at 0", m, Raw({0xA8, 0x01, 0x00}), "int64_value21: 0",
       Raw({0xA8, 0x01, 0x00})},
      {"float 1", m, Raw({0x55, 0x00, 0x00, 0x80, 0x3F}), "float_value10: 1",
       Raw({0x55, 0x00, 0x00, 0x80, 0x3F})},
      {"float 0", m, Fixed32Field(10, 0), "float_value10: 0",
       Fixed32Field(10, 0)},
      {"float -0 keeps its sign", m, Fixed32Field(10, 0x80000000), std::nullopt,
       Fixed32Field(10, 0x80000000)},
      {"double 0", m, Fixed64Field(11, 0), "double_value11: 0",
       Fixed64Field(11, 0)},
      {"double NaN keeps its bits", m, Fixed64Field(11, 0x7FF8000000000123),
       std::nullopt, Fixed64Field(11, 0x7FF8000000000123)},
      {"negative int32 in ten bytes", m, VarintField(5, ~uint64_t{0}),
       "int32_value5: -1", VarintField(5, ~uint64_t{0})},
      {"negative int32 in five bytes: written in ten", m,
       VarintField(5, 0xFFFFFFFF), "int32_value5: -1",
       VarintField(5, ~uint64_t{0})},
      {"bool from a varint above 1", m, VarintField(3, 300),
       "bool_value3: true", VarintField(3, 1)},
      {"member 3 then 4: only 4", m, VarintField(3, 1) + VarintField(4, 9),
       "int32_value4: 9", VarintField(4, 9)},
      {"two decimals merge", m,
       Len(12, Len(1, "1.5") + VarintField(2, 10)) +
           Len(12, Len(1, "2") + VarintField(3, 0)),
       R"(decimal { value: "2" precision: 10 scale: 0 })",
       Len(12, Len(1, "2") + VarintField(2, 10) + VarintField(3, 0))},
      {"empty literal as an array element", m, Len(22, Len(2, "")),
       "array { elements {} }", Len(22, Len(2, ""))},
      {"map with three keys and two values", m,
       Len(23, Len(3, VarintField(4, 1)) + Len(3, VarintField(4, 2)) +
                   Len(3, VarintField(4, 3)) + Len(4, Len(13, "a")) +
                   Len(4, Len(13, "b"))),
       R"(map {
            keys { int32_value4: 1 } keys { int32_value4: 2 }
            keys { int32_value4: 3 }
            values { string_value13: "a" } values { string_value13: "b" } })",
       Len(23, Len(3, VarintField(4, 1)) + Len(3, VarintField(4, 2)) +
                   Len(3, VarintField(4, 3)) + Len(4, Len(13, "a")) +
                   Len(4, Len(13, "b")))},
      {"struct with its type", m,
       Len(24, Len(1, Len(21, "")) + Len(2, Raw({0x18, 0x00}))),
       "struct { struct_type { struct {} } elements { bool_value3: false } }",
       Len(24, Len(1, Len(21, "")) + Len(2, Raw({0x18, 0x00})))},
      {"specialized array without a list", m, Len(25, ""),
       "specialized_array {}", Raw({0xCA, 0x01, 0x00})},
      {"empty ints list", m, Len(25, Len(2, "")),
       "specialized_array { ints {} }", Raw({0xCA, 0x01, 0x02, 0x12, 0x00})},
      {"empty packed record: an empty list", m, Len(25, Len(2, Len(1, ""))),
       "specialized_array { ints {} }", Raw({0xCA, 0x01, 0x02, 0x12, 0x00})},
      {"strings with an empty one", m,
       Len(25, Len(6, Len(1, "a") + Len(1, "") + Len(1, "b"))),
       R"(specialized_array { strings { values: "a" values: "" values: "b" } })",
       Len(25, Len(6, Len(1, "a") + Len(1, "") + Len(1, "b")))},
  });
}

// Each number list of a specialized array reads one record per value and
// packed records alike, mixed, and writes one packed record.
TEST(LiteralTest, NumberListsPackedOrNot) {
  struct List {
    std::string name;
    // The field number of the list inside the specialized array. Inside each list the values are
    // always field 1.
    int member;  // in SpecializedArray
    // The wire type of a single value. A packed record is length-delimited whatever its values
    // are, so this does not apply to the packed part of the input.
    int wire_type;
    // Raw 64-bit patterns for every type, so that floats and doubles are given by their bits and
    // no conversion can alter a NaN or the sign of a zero.
    std::vector<uint64_t> received;  // four values as sent
    // Matched by index with `received`. It differs only where decoding normalises: the bool sent
    // as 5 comes back as 1, and the five-byte minimum comes back sign-extended. All other values
    // return with the bits they were sent with.
    std::vector<uint64_t> written;   // the same four as written back
  };
  // The low 32 bits are those of the int32 minimum, so it decodes to that value even though the
  // upper half is zero. Written back it is sign-extended to 0xFFFFFFFF80000000, which takes ten
  // bytes.
  const uint64_t int32_min_five_bytes = 0x80000000;  // no sign extension
  const std::vector<List> lists = {
      {"bools", 1, kVarintType, {1, 0, 5, 1}, {1, 0, 1, 1}},
      {"ints",
       2,
       kVarintType,
       {~uint64_t{0}, 0, 0x7FFFFFFF, int32_min_five_bytes},
       {~uint64_t{0}, 0, 0x7FFFFFFF, 0xFFFFFFFF80000000}},
      {"longs",
       3,
       kVarintType,
       {~uint64_t{0}, 0, uint64_t{1} << 63, 5},
       {~uint64_t{0}, 0, uint64_t{1} << 63, 5}},
      {"floats",
       4,
       kThirtyTwoBitType,
       {0x3F800000, 0, 0x80000000, 0x7FC00001},
       {0x3F800000, 0, 0x80000000, 0x7FC00001}},
      {"doubles",
       5,
       kSixtyFourBitType,
       {0x3FF0000000000000, 0, 0x8000000000000000, 0x7FF8000000000001},
       {0x3FF0000000000000, 0, 0x8000000000000000, 0x7FF8000000000001}},
  };
  for (const List& list : lists) {
    // Encodes one value without a key, as it stands inside a packed record. Varint types use
    // Varint; the fixed widths are laid out with the lowest byte first, so the float bits
    // 0x3F800000 become 00 00 80 3F.
    auto value = [&](uint64_t v) {
      if (list.wire_type == kVarintType) return Varint(v);
      std::string out;
      const int width = list.wire_type == kThirtyTwoBitType ? 4 : 8;
      for (int i = 0; i < width; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
      return out;
    };
    // One unpacked value: its key, with the type's own wire type, followed by the value.
    auto single = [&](uint64_t v) { return Key(1, list.wire_type) + value(v); };
    const std::vector<uint64_t>& in = list.received;
    // Four values in three records, with the middle two packed, so the decoder has to append to
    // one list while switching form twice. For bools this is 08 01, then 0A 02 00 05, then 08 01.
    const std::string received =
        single(in[0]) + Len(1, value(in[1]) + value(in[2])) + single(in[3]);
    // All four expected values in one run with no keys between them. The single record around it
    // is added below; for bools the list is written as 0A 04 01 00 01 01.
    std::string packed;
    for (uint64_t v : list.written) packed += value(v);
    // The second row sends only the first two values, each in its own record, to show that input
    // without any packed record is also written back packed.
    ExpectAccepted({
        {list.name + ": single, packed, single", In::kMetrics,
         Len(25, Len(list.member, received)), std::nullopt,
         Len(25, Len(list.member, Len(1, packed)))},
        {list.name + ": one record per value", In::kMetrics,
         Len(25, Len(list.member, single(in[0]) + single(in[1]))), std::nullopt,
         Len(25, Len(list.member,
                     Len(1, value(list.written[0]) + value(list.written[1]))))},
    });
  }
}

// Each row breaks one value and states the complete text. A fault inside a message member collects
// one pair for every message it passes on the way out, which is why a bad array element mentions
// Literal.literal_type twice, once for the element and once for the array that holds it.
TEST(LiteralTest, ErrorTexts) {
  const In m = In::kMetrics;
  // The pair carries the name of the oneof and not of the member that was being read, so one
  // prefix serves all literal kinds.
  const std::string lit = "Literal.literal_type: ";
  // Several rows turn on where the input ends. A packed floats record of six bytes holds one float
  // and two spare bytes. If nothing follows, the second float runs out of input and the text is
  // "buffer underflow"; with five more bytes behind it, the float borrows two of them and the
  // record is reported as exceeded. In the tenth-byte row, nine bytes already carry 63 bits, so a
  // tenth may only be 0 or 1, and 0x02 is an invalid varint.
  ExpectRefused({
      {"string not UTF-8", m, Len(13, kBad), lit, std::string(kNotUtf8)},
      {"float as varint", m, VarintField(10, 1), lit,
       "invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"double as fixed32", m, Fixed32Field(11, 1), lit,
       "invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"bool length-delimited", m, Len(3, ""), lit,
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"int64 under a two-byte key as fixed64", m, Fixed64Field(21, 1), lit,
       "invalid wire type: SixtyFourBit (expected Varint)"},
      {"bytes as varint", m, VarintField(2, 0), lit,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"data type as fixed32", m, Fixed32Field(1, 0), lit,
       "invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"array as varint", m, VarintField(22, 0), lit,
       "invalid wire type: Varint (expected LengthDelimited)"},
      // Fixed-size values are read against the end of the input.
      {"double with three bytes left", m, Key(11, kSixtyFourBitType) + "abc",
       lit, "buffer underflow"},
      {"float with two bytes left", m, Key(10, kThirtyTwoBitType) + "ab", lit,
       "buffer underflow"},
      {"int32 with a tenth byte above 1", m,
       Raw({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       lit, "invalid varint"},
      {"decimal value not UTF-8", m, Len(12, Len(1, kBad)),
       "Decimal.value: " + lit, std::string(kNotUtf8)},
      {"decimal precision, an optional field, as fixed32", m,
       Len(12, Fixed32Field(2, 0)), "Decimal.precision: " + lit,
       "invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"interval microseconds cut short", m, Len(19, Raw({0x18, 0x80})),
       "CalendarInterval.microseconds: " + lit, "invalid varint"},
      {"string element of an array not UTF-8", m,
       Len(22, Len(2, Len(13, kBad))), lit + "Array.elements: " + lit,
       std::string(kNotUtf8)},
      {"array element type", m, Len(22, Len(1, VarintField(6, 0))),
       "DataType.kind: Array.element_type: " + lit,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"map key type", m, Len(23, Len(1, Len(6, Raw({0x08, 0x80})))),
       "Integer.type_variation_reference: DataType.kind: Map.key_type: " + lit,
       "invalid varint"},
      {"map value type", m, Len(23, Len(2, Len(11, Len(2, kBad)))),
       "String.collation: DataType.kind: Map.value_type: " + lit,
       std::string(kNotUtf8)},
      {"map keys", m, Len(23, Len(3, Len(13, kBad))), lit + "Map.keys: " + lit,
       std::string(kNotUtf8)},
      {"map values", m, Len(23, Len(4, Len(13, kBad))),
       lit + "Map.values: " + lit, std::string(kNotUtf8)},
      {"struct type", m, Len(24, Len(1, VarintField(21, 0))),
       "DataType.kind: Struct.struct_type: " + lit,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"struct elements", m, Len(24, Len(2, VarintField(12, 0))),
       lit + "Struct.elements: " + lit,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"specialized array list as varint", m, Len(25, VarintField(2, 0)),
       "SpecializedArray.value_type: " + lit,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"strings element not UTF-8", m,
       Len(25, Len(6, Len(1, "a") + Len(1, kBad))),
       "Strings.values: SpecializedArray.value_type: " + lit,
       std::string(kNotUtf8)},
      {"bools element as fixed64", m, Len(25, Len(1, Fixed64Field(1, 1))),
       "Bools.values: SpecializedArray.value_type: " + lit,
       "invalid wire type: SixtyFourBit (expected Varint)"},
      {"ints element cut short", m, Len(25, Len(2, Raw({0x08, 0xFF}))),
       "Ints.values: SpecializedArray.value_type: " + lit, "invalid varint"},
      {"longs packed record cut short", m,
       Len(25, Len(3, Raw({0x0A, 0x01, 0x80}))),
       "Longs.values: SpecializedArray.value_type: " + lit, "invalid varint"},
      {"floats packed record of six bytes", m,
       Len(25, Len(4, Len(1, "abcdef"))),
       "Floats.values: SpecializedArray.value_type: " + lit,
       "buffer underflow"},
      {"floats packed record of six bytes, more input after", m,
       Len(25, Len(4, Len(1, "abcdef") + Fixed32Field(1, 0))),
       "Floats.values: SpecializedArray.value_type: " + lit,
       "delimited length exceeded"},
      {"doubles element as varint", m, Len(25, Len(5, VarintField(1, 0))),
       "Doubles.values: SpecializedArray.value_type: " + lit,
       "invalid wire type: Varint (expected SixtyFourBit)"},
  });
}

// A value that runs past its own record but not past the input is read, and
// the record it overran reports the framing fault.
TEST(LiteralTest, DoubleOverrunningItsRecord) {
  // The literal record holds a double key and three bytes; the double takes
  // five more from the keys record that follows.
  const std::string input =
      Len(6, Len(2, Key(11, kSixtyFourBitType) + "abc") + Len(3, "k12345"));
  // Decoded directly and not through ExpectRefused, because the bytes that are borrowed must lie
  // in the same metrics record as the literal, next to it, and Wrap puts nothing there.
  sc::ExecutePlanResponse response;
  absl::Status status = DecodeBytes(input, response);
  // The double itself is read without a fault: "abc", then the key and length of the keys record
  // and its first three characters make eight bytes. The overrun shows only once the literal's
  // record is seen to have ended too late, so the pairs are those of the holder and
  // Literal.literal_type is not among them.
  EXPECT_EQ(std::string(status.message()), std::string(kDecodeErrorPrefix) +
                                               HolderPairs(In::kMetrics) +
                                               "delimited length exceeded")
      << Hex(input);
}

// Mostly about which fields are written when they hold their default. Fields with explicit
// presence, such as a decimal's scale, an interval's start field or a struct field's metadata, are
// written back even at zero or empty. Plain fields, such as a char length, a type reference or the
// udt type, are dropped at their default, so the bytes written can be shorter than those received.
TEST(DataTypeTest, DecodedAndWrittenBack) {
  const In s = In::kSchema;
  // The row with the largest reference shows two widths side by side. Precision -1 is signed and
  // takes ten bytes; the reference 4294967295 is unsigned, is not sign-extended and takes five, FF
  // FF FF FF 0F, where four bytes give 28 bits and the last gives the remaining four. The
  // timestamp row has key 16 << 3 | 2 = 130, written as 82 01.
  ExpectAccepted({
      {"integer with reference 0", s, Len(6, ""), "integer {}",
       Raw({0x32, 0x00})},
      {"timestamp without zone under a two-byte key", s, Len(16, ""),
       "timestamp_ntz {}", Raw({0x82, 0x01, 0x00})},
      {"decimal then long: the long", s,
       Len(10, VarintField(1, 2)) + Len(7, ""), "long {}", Len(7, "")},
      {"two decimals merge", s,
       Len(10, VarintField(1, 2) + VarintField(2, 9)) +
           Len(10, VarintField(1, 4)),
       "decimal { scale: 4 precision: 9 }",
       Len(10, VarintField(1, 4) + VarintField(2, 9))},
      {"decimal scale present at 0", s, Len(10, VarintField(1, 0)),
       "decimal { scale: 0 }", Len(10, VarintField(1, 0))},
      {"negative precision, largest reference", s,
       Len(10, VarintField(2, ~uint64_t{0}) + VarintField(3, 0xFFFFFFFF)),
       "decimal { precision: -1 type_variation_reference: 4294967295 }",
       Len(10, Raw({0x10}) + kMinusOne +
                   Raw({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}))},
      {"char length 0 is not written", s, Len(12, VarintField(1, 0)), "char {}",
       Len(12, "")},
      {"interval start present at 0", s, Len(19, VarintField(1, 0)),
       "day_time_interval { start_field: 0 }", Len(19, VarintField(1, 0))},
      {"struct fields in order, empty metadata present", s,
       Len(21, Len(1, Len(1, "b") + Len(4, "")) + Len(1, Len(1, "a"))),
       R"(struct { fields { name: "b" metadata: "" } fields { name: "a" } })",
       Len(21, Len(1, Len(1, "b") + Raw({0x22, 0x00})) + Len(1, Len(1, "a")))},
      {"array element type without a kind", s, Len(20, Len(1, "")),
       "array { element_type {} }", Len(20, Raw({0x0A, 0x00}))},
      {"udt: empty type left out, empty class name kept", s,
       Len(23, Len(1, "") + Len(3, "")), R"(udt { python_class: "" })",
       Len(23, Len(3, ""))},
      {"map types", s,
       Len(22, Len(1, Len(11, "")) + Len(2, Len(6, "")) + VarintField(3, 1)),
       "map { key_type { string {} } value_type { integer {} } "
       "value_contains_null: true }",
       Len(22, Len(1, Len(11, "")) + Len(2, Len(6, "")) + VarintField(3, 1))},
  });
}

// The data type cases break a value at different depths under the schema field. The order of the
// pairs is the point to watch when adding a row: the field that failed comes first and the kind of
// the outermost type comes last.
TEST(DataTypeTest, ErrorTexts) {
  const In s = In::kSchema;
  // Closes every row's pairs, since each fault here lies in or below the kind of the carried type.
  // Rows with a nested type spell out the inner occurrence in their own text.
  const std::string kind = "DataType.kind: ";
  // Raw({0x08, 0x80}) is the key of field 1 and a varint byte that announces another which never
  // comes; Wrap leaves the case's bytes last, so the input ends there. The date row has the
  // opposite fault: ten bytes that all ask for more, then an eleventh, which is beyond the longest
  // varint. For field 1 of a udt the pair reads `Udt.r#type`, and that spelling is part of the
  // expected text.
  ExpectRefused({
      {"kind as varint", s, VarintField(6, 0), kind,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"two-byte kind as fixed64", s, Fixed64Field(25, 0), kind,
       "invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"udt type under its record name", s, Len(23, VarintField(1, 0)),
       "Udt.r#type: " + kind,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"udt class name, an optional field", s, Len(23, Len(2, kBad)),
       "Udt.jvm_class: " + kind, std::string(kNotUtf8)},
      {"udt sql type", s, Len(23, Len(5, Len(6, Raw({0x08, 0x80})))),
       "Integer.type_variation_reference: DataType.kind: Udt.sql_type: " + kind,
       "invalid varint"},
      {"integer of an array's element type", s,
       Len(20, Len(1, Len(6, Raw({0x08, 0x80})))),
       "Integer.type_variation_reference: DataType.kind: Array.element_type: " +
           kind,
       "invalid varint"},
      {"decimal scale, an optional field", s, Len(10, Len(1, "")),
       "Decimal.scale: " + kind,
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"reference of eleven bytes", s,
       Len(14, Raw({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                    0x80, 0x00})),
       "Date.type_variation_reference: " + kind, "invalid varint"},
      {"struct field name", s, Len(21, Len(1, Len(1, kBad))),
       "StructField.name: Struct.fields: " + kind, std::string(kNotUtf8)},
      {"struct field metadata", s, Len(21, Len(1, Len(4, kBad))),
       "StructField.metadata: Struct.fields: " + kind, std::string(kNotUtf8)},
      {"struct field type", s, Len(21, Len(1, Len(2, Len(24, Len(1, kBad))))),
       "Unparsed.data_type_string: DataType.kind: StructField.data_type: "
       "Struct.fields: " +
           kind,
       std::string(kNotUtf8)},
      {"map value type", s, Len(22, Len(2, VarintField(1, 0))),
       "DataType.kind: Map.value_type: " + kind,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"varchar length as fixed32", s, Len(13, Fixed32Field(1, 0)),
       "VarChar.length: " + kind,
       "invalid wire type: ThirtyTwoBit (expected Varint)"},
  });
}

// Covers the order of the member and the common part, merging of repeated records, and presence of
// defaults across the expression kinds. The first row has no bytes at all: an expression without a
// member is still an element of the projection and is written back as an empty record.
TEST(ExpressionTest, DecodedAndWrittenBack) {
  const In p = In::kProject;
  // Field 18 with an empty body: the key is 18 << 3 | 2 = 146, which is 92 01 as a varint, and
  // then the length 0.
  const std::string common = Raw({0x92, 0x01, 0x00});
  // The member 2 with the name "a", in bytes 12 03 0A 01 61. The rows place it before or after
  // other records to show what the order of arrival changes.
  const std::string attribute_a = Len(2, Len(1, "a"));
  // Output order depends on field numbers and not on arrival: the attribute (2) goes ahead of
  // common (18) even when received after it, while the merge action (19) and the extension (999,
  // key BA 3E) follow it. When two function records merge, the later name "g" replaces "f" but the
  // arguments add up to a, then b. A repeated field keeps its empty entries, such as the second
  // alias name, since dropping one would shift those behind it.
  ExpectAccepted({
      {"empty expression", p, "", "", ""},
      {"literal and common without origin", p,
       Len(1, Raw({0x18, 0x01})) + common,
       "literal { bool_value3: true } common {}",
       Len(1, Raw({0x18, 0x01})) + common},
      {"common first: written after the member", p, common + attribute_a,
       R"(unresolved_attribute { unparsed_identifier: "a" } common {})",
       attribute_a + common},
      // Fields go out in number order, so common precedes these members.
      {"extension with common", p, Len(999, Len(1, "t")) + common,
       R"(extension { type_url: "t" } common {})",
       common + Raw({0xBA, 0x3E, 0x03, 0x0A, 0x01, 't'})},
      {"merge action with common", p, Len(19, "") + common,
       "merge_action {} common {}", common + Raw({0x9A, 0x01, 0x00})},
      {"two functions merge", p,
       Len(3, Len(1, "f") + Len(2, attribute_a)) +
           Len(3, Len(1, "g") + Len(2, Len(2, Len(1, "b")))),
       R"(unresolved_function {
            function_name: "g"
            arguments { unresolved_attribute { unparsed_identifier: "a" } }
            arguments { unresolved_attribute { unparsed_identifier: "b" } } })",
       Len(3, Len(1, "g") + Len(2, attribute_a) + Len(2, Len(2, Len(1, "b"))))},
      {"attribute then function: the function", p,
       attribute_a + Len(3, Len(1, "f")),
       R"(unresolved_function { function_name: "f" })", Len(3, Len(1, "f"))},
      {"sort order: empty, then a negative direction", p,
       Len(9, "") + Len(9, VarintField(2, ~uint64_t{0})),
       "sort_order { direction: -1 }", Len(9, Raw({0x10}) + kMinusOne)},
      {"alias: empty name and empty metadata kept", p,
       Len(6, Len(2, "x") + Len(2, "") + Len(3, "")),
       R"(alias { name: "x" name: "" metadata: "" })",
       Len(6, Len(2, "x") + Len(2, "") + Raw({0x1A, 0x00}))},
      {"cast to a type without a kind", p,
       Len(7, Len(1, "") + Len(2, "") + VarintField(4, 1)),
       "cast { expr {} data_type {} eval_mode: 1 }",
       Len(7, Raw({0x0A, 0x00, 0x12, 0x00, 0x20, 0x01}))},
      {"cast to an empty text", p, Len(7, Len(3, "")),
       R"(cast { string_value3: "" })", Len(7, Raw({0x1A, 0x00}))},
      {"cast to a type, then a text: the text", p,
       Len(7, Len(2, Len(6, "")) + Len(3, "int")),
       R"(cast { string_value3: "int" })", Len(7, Len(3, "int"))},
      {"cast with a negative eval mode", p,
       Len(7, VarintField(4, ~uint64_t{0})), "cast { eval_mode: -1 }",
       Len(7, Raw({0x20}) + kMinusOne)},
      {"frame boundary false", p, Len(11, Len(4, Len(2, Raw({0x08, 0x00})))),
       "window { frame_spec { lower { bool_value1: false } } }",
       Len(11, Len(4, Len(2, Raw({0x08, 0x00}))))},
      {"frame boundary without a member", p, Len(11, Len(4, Len(3, ""))),
       "window { frame_spec { upper {} } }",
       Len(11, Len(4, Raw({0x1A, 0x00})))},
      {"star with an empty target", p, Len(5, Len(1, "")),
       R"(unresolved_star { unparsed_target: "" })", Len(5, Raw({0x0A, 0x00}))},
      {"attribute: plan id 0 and flag false present", p,
       Len(2, VarintField(2, 0) + VarintField(3, 0)),
       "unresolved_attribute { plan_id: 0 is_metadata_column: false }",
       Len(2, Raw({0x10, 0x00, 0x18, 0x00}))},
      {"function: false distinct left out, false internal kept", p,
       Len(3, VarintField(3, 0) + VarintField(5, 0)),
       "unresolved_function { is_internal: false }", Len(3, Raw({0x28, 0x00}))},
      {"lambda variable with an empty middle part", p,
       Len(14, Len(1, "a") + Len(1, "") + Len(1, "c")),
       R"(unresolved_named_lambda_variable {
            name_parts: "a" name_parts: "" name_parts: "c" })",
       Len(14, Len(1, "a") + Len(1, "") + Len(1, "c"))},
  });
}

// The function kinds contain oneofs and messages of their own, so the same rules are checked one
// level further down: true flags sent as 7 return as 1, plain false flags disappear, and a flag
// with explicit presence, such as the single partition one, stays at false.
TEST(ExpressionTest, FunctionsAndCallsDecodedAndWrittenBack) {
  const In p = In::kProject;
  // Merging goes all the way down. The second named argument record carries only a plan id inside
  // its value; the key "k" and the name "a" from the first record survive, and the two attributes
  // become one. Two python bodies merge likewise, with the includes appended, while a java body
  // after a python body replaces it whole because the two are different members of one oneof.
  ExpectAccepted({
      {"inline function: false flags left out", p,
       Len(15, VarintField(2, 0) + VarintField(7, 0)),
       "common_inline_user_defined_function {}", Len(15, "")},
      {"inline function: true flags as 1", p,
       Len(15, VarintField(2, 7) + VarintField(7, 1)),
       "common_inline_user_defined_function { deterministic: true is_distinct: "
       "true }",
       Len(15, VarintField(2, 1) + VarintField(7, 1))},
      {"two python bodies merge", p,
       Len(15, Len(4, Len(4, "3.10") + Len(5, "a")) +
                   Len(4, Len(4, "3.11") + Len(5, ""))),
       R"(common_inline_user_defined_function { python_udf {
            python_ver: "3.11" additional_includes: "a"
            additional_includes: "" } })",
       Len(15, Len(4, Len(4, "3.11") + Len(5, "a") + Len(5, "")))},
      {"python body, then java: the java body", p,
       Len(15, Len(4, Len(4, "3")) + Len(6, Len(1, "C"))),
       R"(common_inline_user_defined_function { java_udf { class_name: "C" } })",
       Len(15, Len(6, Len(1, "C")))},
      {"python command is opaque bytes", p, Len(15, Len(4, Len(3, kBad))),
       std::nullopt, Len(15, Len(4, Len(3, kBad)))},
      {"scala input type without a kind", p, Len(15, Len(5, Len(2, ""))),
       "common_inline_user_defined_function { scalar_scala_udf { input_types "
       "{} "
       "} }",
       Len(15, Len(5, Raw({0x12, 0x00})))},
      {"typed aggregate with an empty scala function", p, Len(20, Len(1, "")),
       "typed_aggregate_expression { scalar_scala_udf {} }",
       Raw({0xA2, 0x01, 0x02, 0x0A, 0x00})},
      {"typed aggregate without a function", p, Len(20, ""),
       "typed_aggregate_expression {}", Raw({0xA2, 0x01, 0x00})},
      {"single partition false present", p, Len(21, Len(3, VarintField(3, 0))),
       "subquery_expression { table_arg_options { with_single_partition: false "
       "} }",
       Len(21, Len(3, Raw({0x18, 0x00})))},
      {"subquery with a negative plan id", p,
       Len(21, VarintField(1, ~uint64_t{0})),
       "subquery_expression { plan_id: -1 }", Len(21, Raw({0x08}) + kMinusOne)},
      {"merge action with an empty assignment", p, Len(19, Len(3, "")),
       "merge_action { assignments {} }", Len(19, Raw({0x1A, 0x00}))},
      {"named argument value merged over two records", p,
       Len(17, Len(1, "k") + Len(2, Len(2, Len(1, "a")))) +
           Len(17, Len(2, Len(2, VarintField(2, 3)))),
       R"(named_argument_expression { key: "k" value {
            unresolved_attribute { unparsed_identifier: "a" plan_id: 3 } } })",
       Len(17, Len(1, "k") + Len(2, Len(2, Len(1, "a") + VarintField(2, 3))))},
      {"call function arguments in order", p,
       Len(16, Len(1, "f") + Len(2, "") + Len(2, Len(4, ""))),
       R"(call_function { function_name: "f" arguments {}
            arguments { expression_string {} } })",
       Len(16, Len(1, "f") + Len(2, "") + Len(2, Len(4, "")))},
  });
}

// Origins sit in the common part, outside the expression oneof, so these inputs have no member at
// all and must be accepted that way.
TEST(ExpressionTest, OriginsDecodedAndWrittenBack) {
  const In p = In::kProject;
  // Places the bytes of an origin in field 1 of the common part, which is field 18 of the
  // expression. An empty argument still makes both records, so the origin counts as present.
  auto with_origin = [](const std::string& origin) {
    return Len(18, Len(1, origin));
  };
  // In the stack row the optional loader name is kept though empty while the plain class name is
  // dropped, so the element's body shrinks to 0A 00. The element without any content is written
  // too, as its place in the trace would otherwise be lost. The python and jvm origins replace
  // each other, but two python origins merge field by field.
  ExpectAccepted({
      {"empty origin is present", p, with_origin(""), "common { origin {} }",
       with_origin("")},
      {"python then jvm: the jvm origin", p,
       with_origin(Len(1, Len(1, "f")) + Len(2, "")),
       "common { origin { jvm_origin {} } }", with_origin(Len(2, ""))},
      {"two python origins merge", p,
       with_origin(Len(1, Len(1, "f") + Len(2, "c")) + Len(1, Len(1, "g"))),
       R"(common { origin { python_origin { fragment: "g" call_site: "c" } } })",
       with_origin(Len(1, Len(1, "g") + Len(2, "c")))},
      {"jvm line 0 present, negative start index", p,
       with_origin(Len(2, VarintField(1, 0) + VarintField(3, ~uint64_t{0}))),
       "common { origin { jvm_origin { line: 0 start_index: -1 } } }",
       with_origin(Len(2, Raw({0x08, 0x00, 0x18}) + kMinusOne))},
      {"jvm empty sql text present", p, with_origin(Len(2, Len(5, ""))),
       R"(common { origin { jvm_origin { sql_text: "" } } })",
       with_origin(Len(2, Raw({0x2A, 0x00})))},
      {"stack element: empty class left out, empty loader kept", p,
       with_origin(Len(2, Len(8, Len(4, "") + Len(1, "")) + Len(8, "") +
                              Len(8, Len(5, "m")))),
       R"(common { origin { jvm_origin {
            stack_trace { class_loader_name: "" } stack_trace {}
            stack_trace { method_name: "m" } } } })",
       with_origin(Len(
           2, Len(8, Raw({0x0A, 0x00})) + Len(8, "") + Len(8, Len(5, "m"))))},
  });
}

// Follows a fault out of each expression kind. Every expression passed on the way out adds its own
// Expression.expr_type pair, so a fault in an argument shows the pair once for the argument and
// again for the function that holds it.
TEST(ExpressionTest, ErrorTexts) {
  const In p = In::kProject;
  // The last pair of every row except those about the common part, which is no member of the oneof
  // and is reported as Expression.common.
  const std::string expr = "Expression.expr_type: ";
  const std::string wrong_varint =
      "invalid wire type: Varint (expected LengthDelimited)";
  // Two rows show how the pairs build up. The function argument row reads from the inside out: the
  // expression string, its expression, the function's arguments, then the function's expression.
  // The frame boundary row adds the boundary, the upper end of the frame and the window's frame
  // before it reaches the outer expression.
  ExpectRefused({
      {"member as varint", p, VarintField(2, 1), expr, wrong_varint},
      {"extension as varint", p, VarintField(999, 1), expr, wrong_varint},
      {"common as varint", p, VarintField(18, 0),
       "Expression.common: ", wrong_varint},
      {"attribute name not UTF-8", p, Len(2, Len(1, kBad)),
       "UnresolvedAttribute.unparsed_identifier: " + expr,
       std::string(kNotUtf8)},
      {"attribute plan id, an optional field", p, Len(2, Len(2, "")),
       "UnresolvedAttribute.plan_id: " + expr,
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"function argument", p, Len(3, Len(2, Len(4, Len(1, kBad)))),
       "ExpressionString.expression: " + expr +
           "UnresolvedFunction.arguments: " + expr,
       std::string(kNotUtf8)},
      {"function internal flag, an optional field", p, Len(3, Len(5, "")),
       "UnresolvedFunction.is_internal: " + expr,
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"star target, an optional field", p, Len(5, Len(1, kBad)),
       "UnresolvedStar.unparsed_target: " + expr, std::string(kNotUtf8)},
      {"regex column name", p, Len(8, Len(1, kBad)),
       "UnresolvedRegex.col_name: " + expr, std::string(kNotUtf8)},
      {"alias metadata, an optional field", p, Len(6, VarintField(3, 0)),
       "Alias.metadata: " + expr, wrong_varint},
      {"alias name", p, Len(6, Len(2, kBad)), "Alias.name: " + expr,
       std::string(kNotUtf8)},
      {"alias expression", p, Len(6, Len(1, VarintField(4, 0))),
       expr + "Alias.expr: " + expr, wrong_varint},
      {"cast text target", p, Len(7, Len(3, kBad)),
       "Cast.cast_to_type: " + expr, std::string(kNotUtf8)},
      {"cast type target", p, Len(7, Len(2, Len(6, Raw({0x08, 0x80})))),
       "Integer.type_variation_reference: DataType.kind: Cast.cast_to_type: " +
           expr,
       "invalid varint"},
      {"cast eval mode as fixed64", p, Len(7, Fixed64Field(4, 0)),
       "Cast.eval_mode: " + expr,
       "invalid wire type: SixtyFourBit (expected Varint)"},
      {"sort order direction as fixed32", p, Len(9, Fixed32Field(2, 0)),
       "SortOrder.direction: " + expr,
       "invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"lambda variable part", p, Len(10, Len(2, Len(1, kBad))),
       "UnresolvedNamedLambdaVariable.name_parts: LambdaFunction.arguments: " +
           expr,
       std::string(kNotUtf8)},
      {"lambda body", p, Len(10, Len(1, Len(5, Len(1, kBad)))),
       "UnresolvedStar.unparsed_target: " + expr +
           "LambdaFunction.function: " + expr,
       std::string(kNotUtf8)},
      {"window partition", p, Len(11, Len(2, VarintField(1, 0))),
       expr + "Window.partition_spec: " + expr, wrong_varint},
      {"window order", p, Len(11, Len(3, Len(3, ""))),
       "SortOrder.null_ordering: Window.order_spec: " + expr,
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"frame boundary flag length-delimited", p,
       Len(11, Len(4, Len(2, Len(1, "")))),
       "FrameBoundary.boundary: WindowFrame.lower: Window.frame_spec: " + expr,
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"frame boundary expression", p,
       Len(11, Len(4, Len(3, Len(3, Len(2, Len(1, kBad)))))),
       "UnresolvedAttribute.unparsed_identifier: " + expr +
           "FrameBoundary.boundary: WindowFrame.upper: Window.frame_spec: " +
           expr,
       std::string(kNotUtf8)},
      {"frame type as fixed32", p, Len(11, Len(4, Fixed32Field(1, 0))),
       "WindowFrame.frame_type: Window.frame_spec: " + expr,
       "invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"extract value extraction", p, Len(12, Len(2, VarintField(1, 0))),
       expr + "UnresolvedExtractValue.extraction: " + expr, wrong_varint},
      {"update fields value", p, Len(13, Len(3, VarintField(1, 0))),
       expr + "UpdateFields.value_expression: " + expr, wrong_varint},
      {"update fields name", p, Len(13, Len(2, kBad)),
       "UpdateFields.field_name: " + expr, std::string(kNotUtf8)},
      {"extension type url", p, Len(999, Len(1, kBad)), "Any.type_url: " + expr,
       std::string(kNotUtf8)},
      {"origin stack trace file name", p,
       Len(18, Len(1, Len(2, Len(8, Len(6, kBad))))),
       "StackTraceElement.file_name: JvmOrigin.stack_trace: Origin.function: "
       "ExpressionCommon.origin: Expression.common: ",
       std::string(kNotUtf8)},
      {"python origin call site", p, Len(18, Len(1, Len(1, Len(2, kBad)))),
       "PythonOrigin.call_site: Origin.function: ExpressionCommon.origin: "
       "Expression.common: ",
       std::string(kNotUtf8)},
      {"jvm origin line, an optional field", p,
       Len(18, Len(1, Len(2, Len(1, "")))),
       "JvmOrigin.line: Origin.function: ExpressionCommon.origin: "
       "Expression.common: ",
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"origin member as varint", p, Len(18, Len(1, VarintField(2, 0))),
       "Origin.function: ExpressionCommon.origin: Expression.common: ",
       wrong_varint},
  });
}

// Continues the table above for inline functions, calls and subqueries, where one or two more
// messages lie between the fault and the expression.
TEST(ExpressionTest, FunctionsAndCallsErrorTexts) {
  const In p = In::kProject;
  const std::string expr = "Expression.expr_type: ";
  // Python, scala and java bodies are members of one oneof, so a fault in any of them passes
  // through this same pair and then through that of the expression.
  const std::string udf = "CommonInlineUserDefinedFunction.function: " + expr;
  // The name of a oneof stands in a pair only where there is a oneof. The typed aggregate holds
  // its scala function in an ordinary field, so its row shows
  // TypedAggregateExpression.scalar_scala_udf, while the same message inside an inline function is
  // reported under CommonInlineUserDefinedFunction.function.
  ExpectRefused({
      {"python version", p, Len(15, Len(4, Len(4, kBad))),
       "PythonUdf.python_ver: " + udf, std::string(kNotUtf8)},
      {"body as varint", p, Len(15, VarintField(5, 0)), udf,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"python include", p, Len(15, Len(4, Len(5, kBad))),
       "PythonUdf.additional_includes: " + udf, std::string(kNotUtf8)},
      {"scala input type", p, Len(15, Len(5, Len(2, VarintField(3, 0)))),
       "DataType.kind: ScalarScalaUdf.input_types: " + udf,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"java class name", p, Len(15, Len(6, Len(1, kBad))),
       "JavaUdf.class_name: " + udf, std::string(kNotUtf8)},
      {"inline function argument", p, Len(15, Len(3, VarintField(1, 0))),
       expr + "CommonInlineUserDefinedFunction.arguments: " + expr,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"call function argument", p, Len(16, Len(2, Len(4, Len(1, kBad)))),
       "ExpressionString.expression: " + expr +
           "CallFunction.arguments: " + expr,
       std::string(kNotUtf8)},
      {"named argument value", p, Len(17, Len(2, VarintField(14, 0))),
       expr + "NamedArgumentExpression.value: " + expr,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"merge condition", p, Len(19, Len(2, VarintField(1, 0))),
       expr + "MergeAction.condition: " + expr,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"merge assignment key", p, Len(19, Len(3, Len(1, VarintField(1, 0)))),
       expr + "Assignment.key: MergeAction.assignments: " + expr,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"typed aggregate payload as varint", p,
       Len(20, Len(1, VarintField(1, 0))),
       "ScalarScalaUdf.payload: TypedAggregateExpression.scalar_scala_udf: " +
           expr,
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"table argument order", p, Len(21, Len(3, Len(2, Fixed64Field(2, 0)))),
       "SortOrder.direction: TableArgOptions.order_spec: "
       "SubqueryExpression.table_arg_options: " +
           expr,
       "invalid wire type: SixtyFourBit (expected Varint)"},
      {"table argument single partition, an optional field", p,
       Len(21, Len(3, Len(3, ""))),
       "TableArgOptions.with_single_partition: "
       "SubqueryExpression.table_arg_options: " +
           expr,
       "invalid wire type: LengthDelimited (expected Varint)"},
  });
}

// Numbers the schema does not know reach the other side unchanged, written
// after the known fields in the order received.
TEST(UnknownFieldsTest, CarriedThroughUnchanged) {
  // One unknown field for each way a value can be framed: varint, eight fixed bytes,
  // length-delimited, four fixed bytes and a group, whose end is marked by a closing key and not
  // by a length. The numbers 8, 9, 14, 15 and 26 are not used by a literal; one that came into use
  // would have to be replaced here.
  const std::string every_wire_type = VarintField(8, 5) + Fixed64Field(9, 1) +
                                      Len(14, "x") + Fixed32Field(15, 2) +
                                      Group(26, VarintField(1, 1));
  // In the first row the known member 4 arrives between unknown fields and is written first, then
  // the unknown ones in their order of arrival, with 100 still last. Its content is kBad, so
  // unknown bytes are not checked as UTF-8. The rule applies at each level separately: an unknown
  // field stays in the message it arrived in, and in the named argument row it also survives the
  // merge with a second, empty record.
  ExpectAccepted({
      {"literal: unused numbers and above 25", In::kMetrics,
       every_wire_type + VarintField(4, 7) + Len(100, kBad), std::nullopt,
       VarintField(4, 7) + every_wire_type + Len(100, kBad)},
      {"literal: unknown only, no member", In::kMetrics, Len(8, "y"),
       std::nullopt, Len(8, "y")},
      {"inside a specialized array and its list", In::kMetrics,
       Len(25, Len(2, VarintField(1, 3) + Len(2, "i")) + VarintField(7, 0)),
       std::nullopt,
       Len(25, Len(2, Len(1, Varint(3)) + Len(2, "i")) + VarintField(7, 0))},
      {"inside a decimal", In::kMetrics,
       Len(12, VarintField(4, 1) + Len(1, "1")), std::nullopt,
       Len(12, Len(1, "1") + VarintField(4, 1))},
      {"inside interval and array", In::kMetrics,
       Len(22, Fixed32Field(3, 1) + Len(2, Len(19, VarintField(4, 2)))),
       std::nullopt,
       Len(22, Len(2, Len(19, VarintField(4, 2))) + Fixed32Field(3, 1))},
      {"expression: 22, 998 and 1000", In::kProject,
       Len(22, "a") + Len(2, "") + VarintField(998, 1) + Len(1000, "b"),
       std::nullopt,
       Len(2, "") + Len(22, "a") + VarintField(998, 1) + Len(1000, "b")},
      {"inside expression kinds", In::kProject,
       Len(11,
           VarintField(5, 1) + Len(4, Len(9, "w") + Len(2, VarintField(4, 1)))),
       std::nullopt,
       Len(11, Len(4, Len(2, VarintField(4, 1)) + Len(9, "w")) +
                   VarintField(5, 1))},
      {"inside common, origin and stack element", In::kProject,
       Len(18, VarintField(2, 1) +
                   Len(1, Fixed32Field(3, 1) + Len(2, Len(8, Len(8, "e"))))),
       std::nullopt,
       Len(18, Len(1, Len(2, Len(8, Len(8, "e"))) + Fixed32Field(3, 1)) +
                   VarintField(2, 1))},
      {"inside a named argument, merged with a second record", In::kProject,
       Len(17, Len(3, "n") + Len(1, "k")) + Len(17, ""), std::nullopt,
       Len(17, Len(1, "k") + Len(3, "n"))},
      {"data type: above 25", In::kSchema,
       Len(26, "") + Len(6, "") + VarintField(30, 1), std::nullopt,
       Len(6, "") + Len(26, "") + VarintField(30, 1)},
      {"inside kinds", In::kSchema,
       Len(20, VarintField(4, 1) + Len(1, Len(6, VarintField(2, 9)))),
       std::nullopt,
       Len(20, Len(1, Len(6, VarintField(2, 9))) + VarintField(4, 1))},
      {"inside a udt and a struct field", In::kSchema,
       Len(23, Len(6, "u") + Len(5, Len(21, Len(1, Len(5, "f"))))),
       std::nullopt,
       Len(23, Len(5, Len(21, Len(1, Len(5, "f")))) + Len(6, "u"))},
  });
}

// One nesting level: the field that holds the next message, named as the
// error pairs name it.
struct Level {
  // The field number that Nest uses for the record. Every level is a length-delimited message, so
  // the wire type need not be given.
  int number;
  const char* holder;
  // For a member of a oneof this is the name of the oneof, such as "kind", because that is what
  // the error text shows. Only `number` decides which member is nested.
  const char* field;
};

struct Chain {
  std::string name;
  const Descriptor* top;
  // The way from the top-level message to the first one that can contain itself. These levels
  // count towards the nesting budget like all the others.
  std::vector<Level> outer;  // from the top-level message down
  // Must not be empty, as Levels takes an index modulo its size. The last entry has to lead to a
  // message of the kind that the first entry belongs to, or the repeated records would not fit the
  // schema.
  std::vector<Level> cycle;  // repeated below the outer levels
};

// Lists the outer levels and then repeats the cycle until `count` levels are reached, cutting it
// off wherever that falls. With one outer level, a cycle of two and 1024 levels, 1023 entries come
// from the cycle and the last is its first entry. Outer levels are not cut, so `count` must be at
// least their number.
std::vector<Level> Levels(const Chain& chain, int count) {
  std::vector<Level> levels = chain.outer;
  for (size_t i = 0; levels.size() < static_cast<size_t>(count); ++i) {
    levels.push_back(chain.cycle[i % chain.cycle.size()]);
  }
  return levels;
}

// The bytes of `levels` nested messages, the innermost holding `leaf`.
std::string Nest(const std::vector<Level>& levels, const std::string& leaf) {
  // Built from the inside out, because a record's length can be written only when its body is
  // complete. Levels 7 and 20 with an empty leaf give A2 01 00 first and then 3A 03 A2 01 00.
  std::string body = leaf;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    body = Len(it->number, body);
  }
  return body;
}

// Produces the context pairs for the same levels that Nest encodes, walking them in the same
// reverse order: levels 7 and 20 give "DataType.kind: ExecutePlanResponse.schema: ".
std::string InnermostFirst(const std::vector<Level>& levels) {
  std::string pairs;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    pairs.append(it->holder).append(".").append(it->field).append(": ");
  }
  return pairs;
}

// Checks both sides of the nesting limit on five different recursive paths, so that no message
// type on them counts its depth differently from the others. The levels used for the bytes also
// produce the expected text, which keeps the two in step.
TEST(NestingTest, DeepestAcceptedLevelAndOneMore) {
  // The same four records that Wrap uses for kProject, here with their names, shared by the two
  // chains that start in a projection.
  const std::vector<Level> to_project = {{3, "ExecutePlanRequest", "plan"},
                                         {1, "Plan", "op_type"},
                                         {3, "Relation", "rel_type"},
                                         {3, "Project", "expressions"}};
  // The cycles differ in length, from two to five levels, so the limit falls on different message
  // types. They also mix singular fields, repeated fields and oneof members, each of which has to
  // use up one level of the budget.
  const std::vector<Chain> chains = {
      {"array types in a schema",
       sc::ExecutePlanResponse::descriptor(),
       {{7, "ExecutePlanResponse", "schema"}},
       {{20, "DataType", "kind"}, {1, "Array", "element_type"}}},
      {"map and struct types in a schema",
       sc::ExecutePlanResponse::descriptor(),
       {{7, "ExecutePlanResponse", "schema"}},
       {{22, "DataType", "kind"},
        {2, "Map", "value_type"},
        {21, "DataType", "kind"},
        {1, "Struct", "fields"},
        {2, "StructField", "data_type"}}},
      {"array literals in observed metrics",
       sc::ExecutePlanResponse::descriptor(),
       {{6, "ExecutePlanResponse", "observed_metrics"},
        {2, "ObservedMetrics", "values"}},
       {{22, "Literal", "literal_type"}, {2, "Array", "elements"}}},
      {"function arguments in a projection",
       sc::ExecutePlanRequest::descriptor(),
       to_project,
       {{3, "Expression", "expr_type"},
        {2, "UnresolvedFunction", "arguments"}}},
      {"window frame boundaries in a projection",
       sc::ExecutePlanRequest::descriptor(),
       to_project,
       {{11, "Expression", "expr_type"},
        {4, "Window", "frame_spec"},
        {2, "WindowFrame", "lower"},
        {3, "FrameBoundary", "boundary"}}},
  };
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.name);
    // The prototype belongs to the factory; only the copy made by New() is owned here.
    std::unique_ptr<Message> message(factory->GetPrototype(chain.top)->New());

    // The innermost record is empty, so nothing lies below the last permitted level.
    const std::string deepest = Nest(Levels(chain, kDeepestLevel), "");
    absl::Status status = DecodeBytes(deepest, *message);
    ASSERT_TRUE(status.ok()) << status.message();
    // Each message holds a single field in its standard form, so the encoder has nothing to
    // reorder or normalise and must return the input exactly. This also shows that encoding copes
    // with the full depth.
    EXPECT_TRUE(ToString(Encode(*message)) == deepest);

    // One level more than the input that was just accepted. The refused level appears in the text
    // as well, so the expected pairs are built from all 1025 levels.
    const std::vector<Level> too_deep = Levels(chain, kDeepestLevel + 1);
    status = DecodeBytes(Nest(too_deep, ""), *message);
    EXPECT_EQ(std::string(status.message()),
              std::string(kDecodeErrorPrefix) +
                  Shown(InnermostFirst(too_deep) + "recursion limit reached"));

    // Skipping an unknown field needs a level too.
    const std::vector<Level> levels = Levels(chain, kDeepestLevel);
    // The nesting is the same as in the accepted input, but the innermost message now holds an
    // unknown varint, field 5000. Skipping it would be level 1025, so it is refused. An unknown
    // field has no name to report, and the pairs therefore cover just the 1024 levels around it.
    status = DecodeBytes(Nest(levels, VarintField(5000, 1)), *message);
    EXPECT_EQ(std::string(status.message()),
              std::string(kDecodeErrorPrefix) +
                  Shown(InnermostFirst(levels) + "recursion limit reached"));
  }
}

}  // namespace
}  // namespace tarnwick::wire
