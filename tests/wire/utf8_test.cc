/*
 * Tests IsUtf8 with hand-picked boundary cases, with ASCII runs damaged at each position, and by
 * comparison over large ranges of byte sequences. In the comparison, a small reference decoder
 * defines the right answer in both directions. Libprotobuf's own check counts in one direction
 * only: accepting what it refuses is a mismatch, whereas a refusal is judged by the reference
 * alone.
 */
#include "wire/utf8.h"

#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarnwick::wire {
namespace {

// Takes ints because values such as 0xFF would be a narrowing error in a braced list of signed
// chars; the cast keeps the low eight bits.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

bool ProtobufAccepts(const std::string& s) {
  return google::protobuf::internal::IsStructurallyValidUTF8(
      s.data(), static_cast<int>(s.size()));
}

// Pairs the two sides of each length limit: E0 A0 80 is U+0800, the first code point that needs
// three bytes, while E0 9F BF would decode to U+07FF, which fits in two.
TEST(Utf8Test, BoundariesAndMalformedForms) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // Thirteen is one eight-byte word plus five, so a fault appended here lies beyond the first
  // word. In the boundary case, six letters put the three-byte sequence at offsets 6 to 8, across
  // the word edge.
  const std::string ascii(13, 'a');
  const Case cases[] = {
      {"empty", "", true},
      {"U+007F", Bytes({0x7F}), true},
      {"U+0080", Bytes({0xC2, 0x80}), true},
      {"U+07FF", Bytes({0xDF, 0xBF}), true},
      {"U+0800", Bytes({0xE0, 0xA0, 0x80}), true},
      {"U+D7FF", Bytes({0xED, 0x9F, 0xBF}), true},
      {"U+E000", Bytes({0xEE, 0x80, 0x80}), true},
      {"U+FFFF", Bytes({0xEF, 0xBF, 0xBF}), true},
      {"U+10000", Bytes({0xF0, 0x90, 0x80, 0x80}), true},
      {"U+10FFFF", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
      {"lone continuation", Bytes({0x80}), false},
      {"overlong two bytes", Bytes({0xC0, 0x80}), false},
      {"overlong two bytes, C1", Bytes({0xC1, 0xBF}), false},
      {"overlong three bytes", Bytes({0xE0, 0x9F, 0xBF}), false},
      {"overlong four bytes", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},
      {"surrogate U+D800", Bytes({0xED, 0xA0, 0x80}), false},
      {"surrogate U+DFFF", Bytes({0xED, 0xBF, 0xBF}), false},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), false},
      {"lead F5", Bytes({0xF5, 0x80, 0x80, 0x80}), false},
      {"lead FF", Bytes({0xFF}), false},
      {"two-byte form cut short", Bytes({0xC3}), false},
      {"four-byte form cut short", Bytes({0xF0, 0x90, 0x80}), false},
      {"third byte not a continuation", Bytes({0xE2, 0x82, 0x41}), false},
      // Faults after and across the eight-byte steps of the ASCII path.
      {"bad byte after ASCII words", ascii + Bytes({0xFF}), false},
      {"sequence across a word boundary",
       "abcdef" + Bytes({0xE2, 0x82, 0xAC}) + ascii, true},
      {"cut sequence at the end of a long text", ascii + Bytes({0xE2, 0x82}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUtf8(c.bytes), c.valid);
  }
}

// Runs of ASCII are taken a word at a time: a fault or a sequence at any place
// of a run, and runs of every length around the word size, must be found.
TEST(Utf8Test, AsciiRunsOfEveryLength) {
  // Runs from empty to three full words, with every partial word between.
  for (size_t length = 0; length <= 24; ++length) {
    const std::string run(length, 'a');
    EXPECT_TRUE(IsUtf8(run)) << length;
    for (size_t at = 0; at < length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", at " +
                   std::to_string(at));
      std::string bad = run;
      bad[at] = static_cast<char>(0xFF);
      EXPECT_FALSE(IsUtf8(bad));
      // Ends the text inside a three-byte sequence, so the missing byte must be noticed at each
      // distance from a word edge.
      std::string cut = run.substr(0, at) + Bytes({0xE2, 0x82});
      EXPECT_FALSE(IsUtf8(cut));
      std::string good = run;
      good.insert(at, Bytes({0xE2, 0x82, 0xAC}));
      EXPECT_TRUE(IsUtf8(good));
    }
  }
}

// What libprotobuf's parser would refuse must never pass our check, or a
// message that the check accepted could fail to parse. Compare on every
// sequence of one to three bytes and on every four-byte sequence whose tail is
// made of continuation bytes.
TEST(Utf8Test, AcceptsExactlyTheEncodedCodePointsAndNothingLibprotobufRefuses) {
  // Decodes sequence by sequence and accepts only the shortest form of a scalar
  // value.
  auto reference = [](const std::string& s) {
    // Smallest code point for each sequence length, indexed by length; anything lower is an
    // overlong form.
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < s.size();) {
      const auto lead = static_cast<unsigned char>(s[i]);
      // 0 marks a byte that cannot lead: a continuation byte or F8 and above. C0, C1 and F5 to F7
      // still get a length here and are refused later by their value.
      const int length = lead < 0x80    ? 1
                         : lead >= 0xF8 ? 0
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 0;
      // Must come before the loop below, which reads s[i + k] without a bounds check of its own.
      if (length == 0 || i + length > s.size()) return false;
      // The shift leaves the payload bits of the lead: 0x1F, 0x0F or 0x07 for two, three or four
      // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
      uint32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
      for (int k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return false;
        code_point = code_point << 6 | (c & 0x3F);
      }
      if (code_point < min[length] || code_point > 0x10FFFF) return false;
      if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
      i += length;
    }
    return true;
  };
  int mismatches = 0;
  auto compare = [&](const std::string& s) {
    const bool valid = reference(s);
    const bool ours = IsUtf8(s);
    // The increment comes last in the condition, so it runs for mismatches only; all are counted
    // but just the first five are printed.
    if ((ours != valid || (ours && !ProtobufAccepts(s))) && ++mismatches <= 5) {
      ADD_FAILURE() << "bytes " << std::hex
                    << static_cast<int>(static_cast<unsigned char>(s[0]))
                    << " (+" << s.size() - 1 << "): ours " << ours
                    << ", expected " << valid << ", libprotobuf "
                    << ProtobufAccepts(s);
    }
  };
  for (uint32_t a = 0; a < 0x100; ++a) {
    compare(std::string(1, static_cast<char>(a)));
    for (uint32_t b = 0; b < 0x100; ++b) {
      compare(Bytes({static_cast<int>(a), static_cast<int>(b)}));
      for (uint32_t c = 0; c < 0x100; ++c) {
        compare(Bytes(
            {static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)}));
      }
    }
  }
  // The tail supplies 18 bits, six for each continuation byte. Leads F5 and above are included to
  // confirm that they are refused.
  for (uint32_t a = 0xF0; a < 0x100; ++a) {
    for (uint32_t tail = 0; tail < 64 * 64 * 64; ++tail) {
      compare(Bytes({static_cast<int>(a), static_cast<int>(0x80 | (tail >> 12)),
                     static_cast<int>(0x80 | ((tail >> 6) & 0x3F)),
                     static_cast<int>(0x80 | (tail & 0x3F))}));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace tarnwick::wire
