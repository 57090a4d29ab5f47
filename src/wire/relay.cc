#include "wire/relay.h"

#include <vector>

#include "wire/codec.h"

namespace tarnwick::wire {
namespace {

// Reads a varint of bytes that already passed the check.
uint64_t ReadVarint(std::string_view bytes, size_t& at) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return value;
}

// Skips the value of a record whose key has been read (checked bytes).
void SkipValue(std::string_view bytes, size_t& at, uint32_t key) {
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

// Appends the pieces of [begin, end) of the message, as sub-slices of the
// slices it arrived in.
void AppendRange(const std::vector<grpc::Slice>& slices, size_t begin,
                 size_t end, std::vector<grpc::Slice>& out) {
  size_t offset = 0;
  for (const grpc::Slice& slice : slices) {
    const size_t slice_end = offset + slice.size();
    if (slice_end > begin && offset < end) {
      const size_t from = std::max(begin, offset) - offset;
      const size_t to = std::min(end, slice_end) - offset;
      out.push_back(from == 0 && to == slice.size() ? slice
                                                    : slice.sub(from, to));
    }
    if (slice_end >= end) break;
    offset = slice_end;
  }
}

}  // namespace

absl::StatusOr<grpc::ByteBuffer> TextFieldRelay::Relay(
    const grpc::ByteBuffer& message, std::string_view value) {
  std::vector<grpc::Slice> slices;
  if (message.Valid() && !message.Dump(&slices).ok()) {
    return absl::InternalError(std::string(kDecodeErrorPrefix) +
                               "unreadable message buffer");
  }
  std::string_view bytes;
  if (slices.size() == 1) {
    bytes = std::string_view(reinterpret_cast<const char*>(slices[0].begin()),
                             slices[0].size());
  } else if (slices.size() > 1) {
    flat_.clear();
    for (const grpc::Slice& slice : slices) {
      flat_.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    bytes = flat_;
  }
  if (absl::Status checked = CheckBytes(type_, bytes); !checked.ok()) {
    return checked;
  }

  std::vector<grpc::Slice> out;
  out.reserve(slices.size() + 2);
  if (!value.empty()) {
    std::string record;
    AppendVarint(record, uint64_t{field_number_} << 3 | 2);
    AppendVarint(record, value.size());
    record.append(value);
    out.emplace_back(record);
  }
  size_t kept_from = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t record_start = at;
    const auto key = static_cast<uint32_t>(ReadVarint(bytes, at));
    SkipValue(bytes, at, key);
    if (key >> 3 == field_number_) {
      AppendRange(slices, kept_from, record_start, out);
      kept_from = at;
    }
  }
  AppendRange(slices, kept_from, bytes.size(), out);
  if (flat_.capacity() > (size_t{64} << 20)) {
    std::string().swap(flat_);  // do not keep a huge buffer for a whole stream
  }
  return grpc::ByteBuffer(out.data(), out.size());
}

}  // namespace tarnwick::wire
