#include "wire/relay.h"

#include <algorithm>
#include <vector>

#include "wire/codec.h"

namespace tarnwick::wire {
namespace {

// Reads a varint of bytes that already passed the check.
uint64_t ReadVarint(Pieces& bytes, size_t& at) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const uint8_t byte = bytes.At(at++);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return value;
}

// Skips the value of a record whose key has been read (checked bytes).
void SkipValue(Pieces& bytes, size_t& at, uint32_t key) {
  switch (key & 7) {
    case 0:
      ReadVarint(bytes, at);
      break;
    case 1:
      at += 8;
      break;
    case 2:
      at += ReadVarint(bytes, at);
      break;
    case 3:
      while (true) {
        const auto inner = static_cast<uint32_t>(ReadVarint(bytes, at));
        if ((inner & 7) == 4) break;  // the check matched it to this group
        SkipValue(bytes, at, inner);
      }
      break;
    case 5:
      at += 4;
      break;
    default:
      break;
  }
}

void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Appends ranges of a message to `out` as sub-slices of the slices it arrived
// in. The ranges come in ascending order and each one resumes the walk where
// the previous one stopped, so a message with many ranges is walked once.
class SliceRanges {
 public:
  SliceRanges(const std::vector<grpc::Slice>& slices,
              std::vector<grpc::Slice>& out)
      : slices_(slices), out_(out) {}

  // Append() // Appends [begin, end) of the message; `begin` is at or after
  // the previous call's `end`, and `end` within the message.
  void Append(size_t begin, size_t end) {
    while (begin < end) {
      while (begin >= offset_ + slices_[index_].size()) {
        offset_ += slices_[index_].size();
        ++index_;
      }
      const grpc::Slice& slice = slices_[index_];
      const size_t from = begin - offset_;
      const size_t to = std::min(end - offset_, slice.size());
      out_.push_back(from == 0 && to == slice.size() ? slice
                                                     : slice.sub(from, to));
      begin = offset_ + to;
    }
  }

 private:
  const std::vector<grpc::Slice>& slices_;
  std::vector<grpc::Slice>& out_;
  size_t index_ = 0;   // the slice that holds the next byte
  size_t offset_ = 0;  // where that slice starts in the message
};

// The relayed message: `bytes` (the message, read from `slices`) with the
// field's records dropped and, unless `value` is empty, one record of `value`
// put first.
absl::StatusOr<grpc::ByteBuffer> Replace(
    const google::protobuf::Descriptor& type, uint32_t field_number,
    const std::vector<grpc::Slice>& slices, Pieces& bytes,
    std::string_view value) {
  if (absl::Status checked = CheckPieces(type, bytes); !checked.ok()) {
    return checked;
  }
  std::vector<grpc::Slice> out;
  out.reserve(slices.size() + 2);
  if (!value.empty()) {
    std::string record;
    AppendVarint(record, uint64_t{field_number} << 3 | 2);
    AppendVarint(record, value.size());
    record.append(value);
    out.emplace_back(record);
  }
  SliceRanges kept(slices, out);
  size_t kept_from = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t record_start = at;
    const auto key = static_cast<uint32_t>(ReadVarint(bytes, at));
    SkipValue(bytes, at, key);
    if (key >> 3 == field_number) {
      kept.Append(kept_from, record_start);
      kept_from = at;
    }
  }
  kept.Append(kept_from, bytes.size());
  return grpc::ByteBuffer(out.data(), out.size());
}

}  // namespace

absl::StatusOr<grpc::ByteBuffer> TextFieldRelay::Relay(
    const grpc::ByteBuffer& message, std::string_view value) {
  std::vector<grpc::Slice> slices;
  std::vector<std::string_view> views;
  if (absl::Status sliced = SlicesOf(message, slices, views); !sliced.ok()) {
    return sliced;
  }
  Pieces bytes(views);
  return Replace(type_, field_number_, slices, bytes, value);
}

}  // namespace tarnwick::wire
