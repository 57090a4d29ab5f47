/*
 * Fills a protobuf message of any type with random values, working from its descriptor and through
 * reflection. Fill sets one member of each real oneof, then treats the other fields as map, list
 * or single value. Put draws a value to suit the field's C++ type, favouring edge cases, and goes
 * back to Fill for nested messages until the depth is used up. Every draw comes from the caller's
 * generator, so its state decides the result.
 */
#include "support/message_filler.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace tarnwick::test_support {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

class Filler {
 public:
  // Keeps a reference, so the generator must outlive the Filler; each draw advances the caller's
  // own state.
  explicit Filler(std::mt19937_64& rng) : rng_(rng) {}

  void Fill(Message& message, int depth) {
    // Without this, lists would grow on top of old elements and old values could remain.
    message.Clear();
    const Descriptor& type = *message.GetDescriptor();
    for (int i = 0; i < type.real_oneof_decl_count(); ++i) {
      const auto& oneof = *type.oneof_decl(i);  // real oneofs come first
      // Setting a second member would clear the first, so one is drawn here and the loop below
      // skips them all. A proto3 optional field sits in a synthetic oneof, which is not counted
      // here, and is set below.
      Set(message, *oneof.field(Uniform(0, oneof.field_count() - 1)), depth);
    }
    for (int i = 0; i < type.field_count(); ++i) {
      const FieldDescriptor& field = *type.field(i);
      if (field.real_containing_oneof() != nullptr) continue;
      // Must be tested before is_repeated(), which is true for maps as well.
      if (field.is_map()) {
        FillMap(message, field, depth);
      } else if (field.is_repeated()) {
        for (int n = Uniform(1, 3); n > 0; --n) Add(message, field, depth);
      } else {
        Set(message, field, depth);
      }
    }
  }

 private:
  int Uniform(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng_);
  }
  bool OneIn(int n) { return Uniform(1, n) == 1; }

  // A value of the field's type; a field with presence sometimes gets its
  // default.
  uint64_t Bits(int width, bool may_default) {
    if (may_default && OneIn(4)) return 0;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. For width 32 the mask
    // is 0xFFFFFFFF: cast to int32_t it gives -1, halved 2147483647, and one more than that
    // -2147483648.
    const uint64_t mask =
        width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    switch (Uniform(0, 5)) {
      case 0:
        return 1;
      case 1:
        return mask;  // -1, or the largest unsigned value
      case 2:
        return mask >> 1;  // the largest signed value
      case 3:
        return (mask >> 1) + 1;  // the smallest signed value
      case 4:
        // As varints, values up to 127 take one byte and 128 to 300 take two.
        return static_cast<uint64_t>(Uniform(2, 300));
      default:
        return rng_() & mask;
    }
  }

  double Real(bool may_default) {
    if (may_default && OneIn(4)) return 0.0;
    switch (Uniform(0, 4)) {
      case 0:
        // Equal to 0.0 in a comparison but with the sign bit set, so code that tests for zero by
        // value would lose it.
        return -0.0;
      case 1:
        return std::numeric_limits<double>::infinity();
      case 2:
        return std::numeric_limits<double>::denorm_min();
      default:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    }
  }

  std::string Text(bool may_default) {
    std::string text;
    if (may_default && OneIn(4)) return text;
    for (int n = Uniform(1, 12); n > 0; --n) {
      uint32_t c;
      // Draws the encoded length first, one to four bytes, so that short and long sequences are
      // equally likely.
      switch (Uniform(0, 3)) {
        case 0:
          c = static_cast<uint32_t>(Uniform(0x20, 0x7E));
          break;
        case 1:
          c = static_cast<uint32_t>(Uniform(0x80, 0x7FF));
          break;
        case 2:
          // The range is short by the 0x800 surrogates, and the shift closes the gap: 0xD7FF
          // stays, 0xD800 becomes 0xE000 and 0xF7FF becomes 0xFFFF.
          c = static_cast<uint32_t>(Uniform(0x800, 0xFFFF - 0x800));
          if (c >= 0xD800) c += 0x800;  // skip the surrogates
          break;
        default:
          c = static_cast<uint32_t>(Uniform(0x10000, 0x10FFFF));
      }
      AppendUtf8(c, text);
    }
    return text;
  }

  // The lead byte carries the top bits and each following byte six more. For example, 0x20AC
  // becomes E2 82 AC. The caller must not pass surrogates, which are not checked for.
  static void AppendUtf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  std::string Octets(bool may_default) {
    std::string bytes;
    if (may_default && OneIn(4)) return bytes;
    for (int n = Uniform(1, 16); n > 0; --n) {
      // Keeps the low eight bits of a draw, so zero bytes and invalid UTF-8 both occur.
      bytes.push_back(static_cast<char>(rng_()));
    }
    return bytes;
  }

  int Enum(const FieldDescriptor& field, bool may_default) {
    const auto& type = *field.enum_type();
    if (may_default && OneIn(4)) return type.value(0)->number();
    // Open (proto3) enumerations carry numbers without a name as well.
    if (field.file()->syntax() == FileDescriptor::SYNTAX_PROTO3 && OneIn(3)) {
      return static_cast<int32_t>(Bits(32, false));
    }
    return type.value(Uniform(0, type.value_count() - 1))->number();
  }

  // Sets a singular field, or adds an element to a list when `add`.
  void Put(Message& message, const FieldDescriptor& field, int depth,
           bool add) {
    const Reflection& r = *message.GetReflection();
    // Fields with presence and list elements may hold the default: that must
    // survive too.
    const bool may_default = add || field.has_presence();
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        const auto v = static_cast<int32_t>(Bits(32, may_default));
        add ? r.AddInt32(&message, &field, v) : r.SetInt32(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const auto v = static_cast<int64_t>(Bits(64, may_default));
        add ? r.AddInt64(&message, &field, v) : r.SetInt64(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = static_cast<uint32_t>(Bits(32, may_default));
        add ? r.AddUInt32(&message, &field, v)
            : r.SetUInt32(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t v = Bits(64, may_default);
        add ? r.AddUInt64(&message, &field, v)
            : r.SetUInt64(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = Real(may_default);
        add ? r.AddDouble(&message, &field, v)
            : r.SetDouble(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const auto v = static_cast<float>(Real(may_default));
        add ? r.AddFloat(&message, &field, v) : r.SetFloat(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = may_default ? OneIn(2) : !OneIn(8);
        add ? r.AddBool(&message, &field, v) : r.SetBool(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int v = Enum(field, may_default);
        add ? r.AddEnumValue(&message, &field, v)
            : r.SetEnumValue(&message, &field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // Strings and bytes share one C++ type, but only strings must be valid UTF-8.
        std::string v = field.type() == FieldDescriptor::TYPE_STRING
                            ? Text(may_default)
                            : Octets(may_default);
        add ? r.AddString(&message, &field, std::move(v))
            : r.SetString(&message, &field, std::move(v));
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // The nested message is created even at depth 0, where it stays present but empty; this
        // ends recursive types. With a depth of 1, the top message's children are filled and their
        // own message fields are left empty.
        Message* nested = add ? r.AddMessage(&message, &field)
                              : r.MutableMessage(&message, &field);
        if (depth > 0) Fill(*nested, depth - 1);
        break;
      }
    }
  }

  void Set(Message& message, const FieldDescriptor& field, int depth) {
    Put(message, field, depth, false);
  }
  void Add(Message& message, const FieldDescriptor& field, int depth) {
    Put(message, field, depth, true);
  }

  // Adds 1 to 3 entries with distinct keys (a bool key has only two).
  void FillMap(Message& message, const FieldDescriptor& field, int depth) {
    const Reflection& r = *message.GetReflection();
    const FieldDescriptor& key = *field.message_type()->map_key();
    const FieldDescriptor& value = *field.message_type()->map_value();
    std::set<std::string> keys;
    // The cap on attempts ends the loop when keys run out: with a bool key and n at 3, the third
    // entry can never be found.
    for (int n = Uniform(1, 3), attempts = 0; n > 0 && attempts < 20;
         ++attempts) {
      Message* entry = r.AddMessage(&message, &field);
      Set(*entry, key, depth);
      std::string printed_key;
      // Printing the key gives one comparable form for every key type; -1 is the index for a field
      // that is not repeated.
      google::protobuf::TextFormat::PrintFieldValueToString(*entry, &key, -1,
                                                            &printed_key);
      if (!keys.insert(printed_key).second) {
        // The rejected entry was added last, so this removes it and no other. n is left alone, so
        // another key is tried.
        r.RemoveLast(&message, &field);
        continue;
      }
      Set(*entry, value, depth);
      --n;
    }
  }

  std::mt19937_64& rng_;
};

}  // namespace

void FillAllFields(google::protobuf::Message& message, std::mt19937_64& rng,
                   int max_depth) {
  Filler(rng).Fill(message, max_depth);
}

}  // namespace tarnwick::test_support
