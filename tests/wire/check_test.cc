// The strict check against a schema of our own that holds every field kind:
// error texts and their context pairs, wire types per kind, framing, unknown
// fields and groups, maps, UTF-8.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/codec.h"
#include "wire/error_text.h"
#include "wire/test_schema.h"
#include "wire/wire_bytes.h"

namespace tarnwick::wire {
namespace {

using namespace ::tarnwick::wire_test;  // NOLINT: the wire-byte helpers

constexpr std::string_view kNotUtf8 =
    "invalid string value: data is not UTF-8 encoded";

struct Case {
  std::string name;
  std::string bytes;
  // The text after the prefix; empty when the bytes are accepted.
  std::string error;
};

// The check of `bytes` held in pieces, each in memory of its own: cut in two
// at `cut`, or into pieces of one byte when `cut` is npos.
absl::Status CheckCut(std::string_view bytes, size_t cut) {
  std::vector<std::string> copies;
  if (cut == std::string_view::npos) {
    for (char byte : bytes) copies.emplace_back(1, byte);
  } else {
    copies = {std::string(bytes.substr(0, cut)),
              std::string(bytes.substr(cut))};
  }
  const std::vector<std::string_view> views(copies.begin(), copies.end());
  Pieces pieces(views);
  return CheckPieces(NodeType(), pieces);
}

// Whether a case of `size` bytes is checked cut in two at `cut`: everywhere
// in a short case. The long ones are the nesting chains, thousands of bytes
// that repeat records of two or three bytes (a key and a length): there
// every cut within kEnds bytes of either end, and every seventh between,
// which still falls on each byte of those records at hundreds of depths.
// The check in pieces of one byte has a boundary everywhere in any case.
bool CutsAt(size_t cut, size_t size) {
  constexpr size_t kEnds = 128;
  return size <= 2 * kEnds || cut <= kEnds || cut + kEnds >= size ||
         cut % 7 == 0;
}

// Each case is also checked in pieces, cut in two and in pieces of one byte:
// the verdict and text must not depend on where the bytes were split.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " [" + Hex(c.bytes) + "]");
    absl::Status status = CheckBytes(NodeType(), c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << std::string(status.message());
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
      EXPECT_EQ(std::string(status.message()),
                std::string(kDecodeErrorPrefix) + Shown(c.error));
    }
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      if (!CutsAt(cut, c.bytes.size())) continue;
      EXPECT_EQ(CheckCut(c.bytes, cut), status) << "cut at " << cut;
    }
    EXPECT_EQ(CheckCut(c.bytes, std::string_view::npos), status)
        << "in pieces of one byte";
  }
}

std::string Str(std::string_view s) { return std::string(s); }

TEST(CheckTest, KeysAndVarints) {
  ExpectCases({
      {"empty body", "", ""},
      {"key runs past the end", Raw({0x80}), "invalid varint"},
      {"key of eleven bytes",
       Raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "invalid varint"},
      {"key above 32 bits", Varint(uint64_t{1} << 32),
       "invalid key value: 4294967296"},
      {"largest key, wire type 7", Varint(0xFFFFFFFF),
       "invalid wire type value: 7"},
      {"wire type 6", Key(1, 6), "invalid wire type value: 6"},
      {"wire type checked before the number", Raw({0x07}),
       "invalid wire type value: 7"},
      {"field number 0", Raw({0x00}), "invalid tag value: 0"},
      {"field number 0, length-delimited", Raw({0x02, 0x00}),
       "invalid tag value: 0"},
      {"field number 0 after a good field", VarintField(18, 1) + Raw({0x00}),
       "invalid tag value: 0"},
      {"key padded to five bytes", Raw({0x8A, 0x80, 0x80, 0x80, 0x00, 0x00}),
       ""},
      // Longer forms are legal protobuf but libprotobuf refuses them, so the
      // check does too.
      {"key padded to six bytes",
       Raw({0x8A, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}), "invalid varint"},
      {"length padded to five bytes",
       Raw({0x0A, 0x81, 0x80, 0x80, 0x80, 0x00, 'a'}), ""},
      {"length padded to six bytes",
       Raw({0x0A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 'a'}),
       "Node.name: invalid varint"},
      {"value varint, tenth byte 1", VarintField(17, ~uint64_t{0}), ""},
      {"value varint, tenth byte 2",
       Raw({0x88, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0x02}),
       "Node.big: invalid varint"},
      {"value varint padded to ten bytes",
       Raw({0x90, 0x01, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
            0x00}),
       ""},
      {"value varint runs past the end", Raw({0x90, 0x01, 0xFF}),
       "Node.flag: invalid varint"},
      {"int32 above 2^31-1", VarintField(9, 0xFFFFFFFFFULL), ""},
      {"enumeration number without a name", VarintField(22, 77), ""},
  });
}

TEST(CheckTest, WireTypePerKind) {
  ExpectCases({
      {"text as varint", VarintField(1, 1),
       "Node.name: invalid wire type: Varint (expected LengthDelimited)"},
      {"bool as length-delimited", Len(18, ""),
       "Node.flag: invalid wire type: LengthDelimited (expected Varint)"},
      {"float as 64-bit", Fixed64Field(19, 0),
       "Node.ratio: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {"double as 32-bit", Fixed32Field(20, 0),
       "Node.precise: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"message as group start",
       Key(2, kStartGroupType) + Key(2, kEndGroupType),
       "Node.child: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"text as group end", Key(1, kEndGroupType),
       "Node.name: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"map as varint", VarintField(10, 0),
       "Node.leaves: invalid wire type: Varint (expected LengthDelimited)"},
      {"int32 list as 32-bit", Fixed32Field(13, 1),
       "Node.numbers: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"fixed32 list as varint", VarintField(14, 1),
       "Node.fixeds: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"text list as varint", VarintField(16, 1),
       "Node.names: invalid wire type: Varint (expected LengthDelimited)"},
      {"field named type", Len(9, ""),
       "Node.r#type: invalid wire type: LengthDelimited (expected Varint)"},
      {"choice member", VarintField(4, 1),
       "Node.kind: invalid wire type: Varint (expected LengthDelimited)"},
      {"optional field", VarintField(7, 1),
       "Node.note: invalid wire type: Varint (expected LengthDelimited)"},
      {"fieldless choice member as varint", VarintField(6, 0),
       "Node.kind: invalid wire type: Varint (expected LengthDelimited)"},
      {"scalar lists packed, unpacked and mixed",
       Len(13, Varint(1) + Varint(300) + Varint(~uint64_t{0})) +
           VarintField(13, 5) + Len(13, "") + Fixed32Field(14, 7) +
           Len(14, std::string(8, 'x')) + Len(15, std::string(16, 'y')) +
           Fixed64Field(15, 0),
       ""},
      {"every singular kind well-formed",
       Len(1, "n") + Len(12, Raw({0xFF})) + VarintField(17, 1) +
           VarintField(18, 1) + Fixed32Field(19, 0) + Fixed64Field(20, 0) +
           VarintField(21, 3) + VarintField(22, 1),
       ""},
  });
}

TEST(CheckTest, Framing) {
  ExpectCases({
      {"text longer than the input", Raw({0x0A, 0x05, 'a', 'b'}),
       "Node.name: buffer underflow"},
      {"message longer than the input", Raw({0x12, 0x03, 0x0A}),
       "Node.child: buffer underflow"},
      {"length varint runs past the end", Raw({0x12, 0x80}),
       "Node.child: invalid varint"},
      {"float cut short", Raw({0x9D, 0x01, 0x00, 0x00, 0x00}),
       "Node.ratio: buffer underflow"},
      {"double cut short", Raw({0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0}),
       "Node.precise: buffer underflow"},
      {"nested field overruns its message", Len(2, Raw({0x0A, 0x02})) + "ab",
       "Node.child: delimited length exceeded"},
      // The overrunning field is read to its end first, so its own fault is the
      // one reported.
      {"overrunning field that is not UTF-8",
       Len(2, Raw({0x0A, 0x02})) + Raw({0xC3, 0x28}),
       Str("Node.name: Node.child: ") + Str(kNotUtf8)},
      {"nested field runs past the input", Len(2, Raw({0x0A, 0x05})) + "ab",
       "Node.name: Node.child: buffer underflow"},
      {"nested key cut short", Len(2, Raw({0x90})),
       "Node.child: invalid varint"},
      {"packed run overruns its length",
       Len(13, Raw({0x01, 0x80})) + Raw({0x01}),
       "Node.numbers: delimited length exceeded"},
      {"packed varint runs past the input", Len(13, Raw({0x01, 0x80})),
       "Node.numbers: invalid varint"},
      {"packed run longer than the input", Raw({0x6A, 0x04, 0x01}),
       "Node.numbers: buffer underflow"},
      {"packed fixed32 not a multiple of 4, more input follows",
       Len(14, std::string(5, 'x')) + std::string(3, 'y'),
       "Node.fixeds: delimited length exceeded"},
      {"packed fixed32 not a multiple of 4 at the end",
       Len(14, std::string(6, 'x')), "Node.fixeds: buffer underflow"},
      {"bytes field is not scanned",
       Len(12, Raw({0x00, 0xFF, 0x80, 0x0A, 0x05})), ""},
  });
}

TEST(CheckTest, UnknownFieldsAndGroups) {
  const std::string all_kinds =
      VarintField(30, 1) + Fixed64Field(31, 2) + Fixed32Field(32, 3) +
      Len(33, Raw({0xFF, 0xFE})) +
      Group(34, VarintField(1, 1) + Group(2, Len(3, "x")));
  ExpectCases({
      {"every wire type at the top", all_kinds, ""},
      {"every wire type in a nested message", Len(2, all_kinds), ""},
      {"every wire type in a map entry", Len(11, all_kinds), ""},
      {"content of a fieldless member", Len(6, all_kinds), ""},
      {"a known number inside an unknown group is not checked",
       Group(40, VarintField(1, 5)), ""},
      {"group end alone", Key(40, kEndGroupType), "unexpected end group tag"},
      {"group end with another number",
       Key(40, kStartGroupType) + Key(41, kEndGroupType),
       "unexpected end group tag"},
      {"group never ended", Key(40, kStartGroupType) + VarintField(1, 1),
       "invalid varint"},
      {"inner group end with another number",
       Key(40, kStartGroupType) + Key(41, kStartGroupType) +
           Key(40, kEndGroupType),
       "unexpected end group tag"},
      {"group end alone in a nested message", Len(2, Key(40, kEndGroupType)),
       "Node.child: unexpected end group tag"},
      {"unknown 64-bit cut short", Key(30, kSixtyFourBitType) + "1234567",
       "buffer underflow"},
      {"unknown 32-bit cut short", Key(30, kThirtyTwoBitType) + "123",
       "buffer underflow"},
      {"unknown length past the end",
       Key(30, kLengthDelimitedType) + Raw({0x02, 0x00}), "buffer underflow"},
      {"unknown varint cut short", Key(30, kVarintType) + Raw({0x80}),
       "invalid varint"},
      {"unknown field in a choice member", Len(4, Key(9, kEndGroupType)),
       "Node.kind: unexpected end group tag"},
  });
}

TEST(CheckTest, Utf8AndContextPairs) {
  const std::string bad = Raw({0xC3, 0x28});
  const std::string bad_leaf = Len(1, bad);
  ExpectCases({
      {"plain text", Len(1, bad), "Node.name: " + Str(kNotUtf8)},
      {"text list element", Len(16, "ok") + Len(16, bad),
       "Node.names: " + Str(kNotUtf8)},
      {"optional text", Len(7, bad), "Node.note: " + Str(kNotUtf8)},
      {"text choice member", Len(5, bad), "Node.kind: " + Str(kNotUtf8)},
      {"inside a message choice member", Len(4, bad_leaf),
       "Leaf.text: Node.kind: " + Str(kNotUtf8)},
      {"inside a list element", Len(8, "") + Len(8, Len(4, bad_leaf)),
       "Leaf.text: Node.kind: Node.children: " + Str(kNotUtf8)},
      {"inside Any", Len(999, Len(1, bad)),
       "Any.type_url: Node.extension: " + Str(kNotUtf8)},
      {"Any value is bytes", Len(999, Len(2, bad)), ""},
      {"unknown field with the bytes", Len(40, bad), ""},
      {"good multi-byte text", Len(1, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
       ""},
  });
}

TEST(CheckTest, MapEntriesReportTheMapField) {
  const std::string bad = Raw({0xFF});
  ExpectCases({
      {"empty entry", Len(11, ""), ""},
      {"entry key and value in reverse, repeated",
       Len(11, Len(2, "v") + Len(1, "k") + Len(1, "j")), ""},
      {"text key not UTF-8", Len(11, Len(1, bad)),
       "Node.tags: " + Str(kNotUtf8)},
      {"text value not UTF-8", Len(11, Len(2, bad)),
       "Node.tags: " + Str(kNotUtf8)},
      {"key with the wrong wire type", Len(11, VarintField(1, 1)),
       "Node.tags: invalid wire type: Varint (expected LengthDelimited)"},
      {"int32 key as length-delimited", Len(23, Len(1, "")),
       "Node.nodes: invalid wire type: LengthDelimited (expected Varint)"},
      {"inside a message value", Len(10, Len(1, "k") + Len(2, Len(1, bad))),
       "Leaf.text: Node.leaves: " + Str(kNotUtf8)},
      {"value overruns the entry", Raw({0x52, 0x02, 0x12, 0x02, 0x10, 0x01}),
       "Node.leaves: delimited length exceeded"},
      {"entry overruns the input", Raw({0x5A, 0x03, 0x0A, 0x05, 'a'}),
       "Node.tags: buffer underflow"},
  });
}

// A chain of `levels` nodes below the top one, each held by field `number` of
// its parent, with `innermost` as the content of the deepest.
std::string Chain(int levels, uint32_t number, const std::string& innermost) {
  std::string bytes = innermost;
  for (int i = 0; i < levels; ++i) bytes = Len(number, bytes);
  return bytes;
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CheckTest, NestingBudget) {
  const std::string scalar = VarintField(18, 1);
  const std::string unknown = VarintField(40, 1);
  const std::string limit = "recursion limit reached";
  ExpectCases({
      {"deepest level holds scalars", Chain(kNestingBudget, 2, scalar), ""},
      {"deepest level holds an empty message", Chain(kNestingBudget, 2, ""),
       ""},
      {"one level more", Chain(kNestingBudget + 1, 2, ""),
       Repeat("Node.child: ", kNestingBudget + 1) + limit},
      // Skipping needs budget too; the unknown field adds no pair of its own.
      {"unknown field at the deepest level", Chain(kNestingBudget, 2, unknown),
       Repeat("Node.child: ", kNestingBudget) + limit},
      {"choice members count like fields", Chain(kNestingBudget + 1, 3, ""),
       Repeat("Node.kind: ", kNestingBudget + 1) + limit},
      {"list elements count like fields", Chain(kNestingBudget + 1, 8, ""),
       Repeat("Node.children: ", kNestingBudget + 1) + limit},
      // An entry is one level and a message value in it one more.
      {"text map entry at the deepest level",
       Chain(kNestingBudget - 1, 2, Len(11, Len(1, "k") + Len(2, "v"))), ""},
      {"message map value one level too deep",
       Chain(kNestingBudget - 1, 2, Len(10, Len(2, ""))),
       Repeat("Node.leaves: ", 1) + Repeat("Node.child: ", kNestingBudget - 1) +
           limit},
      {"message map value at the deepest level",
       Chain(kNestingBudget - 2, 2, Len(10, Len(2, ""))), ""},
      {"unknown field inside an entry one level too deep",
       Chain(kNestingBudget, 2, Len(11, unknown)),
       "Node.tags: " + Repeat("Node.child: ", kNestingBudget) + limit},
      // A group's content is skipped one level down.
      {"empty group at the last level with budget",
       Chain(kNestingBudget - 1, 2, Group(40, "")), ""},
      {"group content one level too deep",
       Chain(kNestingBudget - 1, 2, Group(40, unknown)),
       Repeat("Node.child: ", kNestingBudget - 1) + limit},
      {"groups nested up to the budget",
       Repeat(Key(40, kStartGroupType), kNestingBudget) +
           Repeat(Key(40, kEndGroupType), kNestingBudget),
       ""},
      {"groups nested past the budget",
       Repeat(Key(40, kStartGroupType), kNestingBudget + 1) +
           Repeat(Key(40, kEndGroupType), kNestingBudget + 1),
       limit},
  });
}

TEST(CheckTest, MixedPathListsOnePairPerEnclosingField) {
  // Levels held in turn by a field, a choice member, a list element and a map
  // value; a map value costs two levels (entry and value) but adds one pair,
  // that of the map field.
  struct Step {
    std::string pair;
    int levels;
  };
  std::vector<Step> steps;  // outermost first
  int levels = 0;
  for (int i = 0; levels < kNestingBudget; ++i) {
    const int kind = levels + 2 > kNestingBudget ? 0 : i % 4;
    steps.push_back(
        {std::vector<std::string>{"Node.child", "Node.kind", "Node.children",
                                  "Node.nodes"}[kind],
         kind == 3 ? 2 : 1});
    levels += steps.back().levels;
  }
  ASSERT_EQ(levels, kNestingBudget);
  auto build = [&](std::string innermost) {
    std::string bytes = std::move(innermost);
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->pair == "Node.child") bytes = Len(2, bytes);
      if (it->pair == "Node.kind") bytes = Len(3, bytes);
      if (it->pair == "Node.children") bytes = Len(8, bytes);
      if (it->pair == "Node.nodes") {
        bytes = Len(23, VarintField(1, 7) + Len(2, bytes));
      }
    }
    return bytes;
  };
  std::string pairs = "Node.child: ";
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    pairs += it->pair + ": ";
  }
  ExpectCases({
      {"deepest accepted level", build(VarintField(18, 1)), ""},
      {"one level more", build(Len(2, "")), pairs + "recursion limit reached"},
  });
}

// A chain of `count` numbered pairs, innermost first: M0.f0, M1.f1, ...
// `name` makes each name that long (padded with "x").
std::vector<std::pair<std::string, std::string>> NumberedPairs(
    size_t count, size_t name = 0) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < count; ++i) {
    std::string message = "M" + std::to_string(i);
    std::string field = "f" + std::to_string(i);
    if (message.size() < name) message.resize(name, 'x');
    if (field.size() < name) field.resize(name, 'x');
    pairs.emplace_back(std::move(message), std::move(field));
  }
  return pairs;
}

// The pairs [from, to) as an error text writes them.
std::string Written(
    const std::vector<std::pair<std::string, std::string>>& pairs, size_t from,
    size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) {
    text += pairs[i].first + "." + pairs[i].second + ": ";
  }
  return text;
}

// A check nobody waits for any more stops early: long runs of unknown
// fields, packed values and group members each look at the flag now and
// then. A check that is not abandoned gives its usual verdict.
TEST(CheckTest, AnAbandonedCheckGivesUp) {
  constexpr int kValues = 300000;
  std::string fields, packed, group;
  for (int i = 0; i < kValues; ++i) {
    fields += VarintField(99, 1);
    packed += Varint(7);
    group += VarintField(5, 1);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown fields", fields},
      {"packed numbers", Len(13, packed)},
      {"an unknown group", Group(98, group)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::vector<std::string_view> views = {bytes};
    std::atomic<bool> abandoned{false};
    Pieces pieces(views);
    EXPECT_TRUE(CheckPieces(NodeType(), pieces, &abandoned).ok());
    abandoned = true;
    Pieces again(views);
    EXPECT_EQ(CheckPieces(NodeType(), again, &abandoned).code(),
              absl::StatusCode::kCancelled);
  }
  // A short message is read whole before the flag is ever looked at.
  const std::string short_message = VarintField(99, 1);
  const std::vector<std::string_view> views = {short_message};
  std::atomic<bool> abandoned{true};
  Pieces pieces(views);
  EXPECT_TRUE(CheckPieces(NodeType(), pieces, &abandoned).ok());
}

// A watch notes a message of its types wherever the schema puts one (the
// root, deep down, a map value), and nothing the check does not read as a
// message: bytes, unknown fields. Decoding passes it on.
TEST(CheckTest, AWatchNotesWatchedTypesWhereverTheyAre) {
  const google::protobuf::Descriptor* leaf = Schema().leaf;
  const google::protobuf::Descriptor* node = Schema().node;
  const std::string a_leaf = Len(1, "t");
  struct WatchCase {
    const char* name;
    std::string bytes;
    const google::protobuf::Descriptor* watched;
    bool met;
  } cases[] = {
      {"nothing", "", leaf, false},
      {"the root", "", node, true},
      {"a leaf", Len(4, a_leaf), leaf, true},
      {"an empty leaf", Len(4, ""), leaf, true},
      {"a leaf three levels down", Len(2, Len(8, Len(3, Len(4, a_leaf)))), leaf,
       true},
      {"a leaf as a map value", Len(10, Len(1, "k") + Len(2, a_leaf)), leaf,
       true},
      {"nodes but no leaf", Len(2, Len(8, Len(1, "n"))), leaf, false},
      {"a leaf's bytes in a bytes field", Len(12, Len(4, a_leaf)), leaf, false},
      {"a leaf's bytes in an unknown field", Len(100, Len(4, a_leaf)), leaf,
       false},
      {"a leaf's bytes in an unknown group", Group(98, Len(4, a_leaf)), leaf,
       false},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const google::protobuf::Descriptor* const types[] = {c.watched};
    TypeWatch checked{types};
    ASSERT_TRUE(CheckBytes(NodeType(), c.bytes, &checked).ok());
    EXPECT_EQ(checked.met, c.met);
    TypeWatch decoded{types};
    const grpc::Slice slice(c.bytes);
    std::unique_ptr<google::protobuf::Message> message = NewNode();
    ASSERT_TRUE(Decode(grpc::ByteBuffer(&slice, 1), *message, &decoded).ok());
    EXPECT_EQ(decoded.met, c.met);
  }
}

TEST(DecodeErrorTextTest, LongChainsKeepBothEndsWithinSevenKiB) {
  constexpr size_t kLimit = 7 * 1024;
  const std::string prefix(kDecodeErrorPrefix);
  // 100 pairs "Mnn.fnn: " of 9 bytes (two-digit numbers from 10 on) plus
  // ten shorter ones; the description fills the rest up to the limit.
  const auto hundred = NumberedPairs(100);
  const std::string all_hundred = Written(hundred, 0, 100);
  const std::string filling(kLimit - prefix.size() - all_hundred.size(), 'd');
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string description;
    std::string expected;
  };
  const auto deep = NumberedPairs(1025);
  const auto long_names = NumberedPairs(100, 300);
  const std::vector<Case> kCases = {
      {"no pairs", {}, "invalid tag value: 0", prefix + "invalid tag value: 0"},
      {"exactly at the limit: whole", hundred, filling,
       prefix + all_hundred + filling},
      {"one byte over: shortened", hundred, filling + "d",
       prefix + Written(hundred, 0, 16) + "[68 context pairs left out]: " +
           Written(hundred, 84, 100) + filling + "d"},
      {"a chain past the nesting budget", deep, "recursion limit reached",
       prefix + Written(deep, 0, 16) + "[993 context pairs left out]: " +
           Written(deep, 1009, 1025) + "recursion limit reached"},
      // 603 bytes a pair: only five fit at each end.
      {"names too long for sixteen pairs a side", long_names,
       "buffer underflow",
       prefix + Written(long_names, 0, 5) + "[90 context pairs left out]: " +
           Written(long_names, 95, 100) + "buffer underflow"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<ContextPair> context;
    for (const auto& [message, field] : c.pairs) {
      context.emplace_back(message, field);
    }
    const std::string text = DecodeErrorText(context, c.description);
    EXPECT_EQ(text, c.expected);
    EXPECT_LE(text.size(), kLimit);
  }
}

}  // namespace
}  // namespace tarnwick::wire
