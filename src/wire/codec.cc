#include "wire/codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/slice.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace tarnwick::wire {
absl::Status DecodeBytes(std::string_view bytes,
                         google::protobuf::Message& message, TypeWatch* watch) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    // libprotobuf cannot read it; the gRPC size limits keep real messages far
    // below this.
    return absl::InternalError(DecodeErrorText({}, "message too large"));
  }
  absl::Status checked = CheckBytes(*message.GetDescriptor(), bytes, watch);
  if (!checked.ok()) return checked;
  google::protobuf::io::CodedInputStream input(
      reinterpret_cast<const uint8_t*>(bytes.data()),
      static_cast<int>(bytes.size()));
  // The check enforces the nesting budget; the parser's own limit sits above
  // it, so it never refuses what the check let through.
  input.SetRecursionLimit(2 * kNestingBudget);
  if (!message.ParsePartialFromCodedStream(&input) ||
      !input.ConsumedEntireMessage()) {
    // Not expected: the check accepts only what the parser reads.
    return absl::InternalError(
        DecodeErrorText({}, "the protobuf parser refused checked bytes"));
  }
  return absl::OkStatus();
}

namespace {

// Runs `use` over the buffer's bytes in one piece: a buffer of one slice in
// place, one of several slices copied once into a contiguous block.
template <typename Use>
absl::Status WithContiguousBytes(const grpc::ByteBuffer& buffer, Use use) {
  if (!buffer.Valid()) return use(std::string_view());
  grpc::Slice slice;
  if (!buffer.TrySingleSlice(&slice).ok() &&
      !buffer.DumpToSingleSlice(&slice).ok()) {
    return absl::InternalError(
        DecodeErrorText({}, "unreadable message buffer"));
  }
  return use(std::string_view(reinterpret_cast<const char*>(slice.begin()),
                              slice.size()));
}

}  // namespace

absl::Status Check(const google::protobuf::Descriptor& type,
                   const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::vector<std::string_view> views;
  if (absl::Status sliced = SlicesOf(buffer, slices, views); !sliced.ok()) {
    return sliced;
  }
  Pieces pieces(views);
  return CheckPieces(type, pieces);
}

absl::Status SlicesOf(const grpc::ByteBuffer& buffer,
                      std::vector<grpc::Slice>& slices,
                      std::vector<std::string_view>& views) {
  slices.clear();
  views.clear();
  if (buffer.Valid() && !buffer.Dump(&slices).ok()) {
    return absl::InternalError(
        DecodeErrorText({}, "unreadable message buffer"));
  }
  views.reserve(slices.size());
  for (const grpc::Slice& slice : slices) {
    views.emplace_back(reinterpret_cast<const char*>(slice.begin()),
                       slice.size());
  }
  return absl::OkStatus();
}

absl::Status Decode(const grpc::ByteBuffer& buffer,
                    google::protobuf::Message& message, TypeWatch* watch) {
  return WithContiguousBytes(buffer, [&](std::string_view bytes) {
    return DecodeBytes(bytes, message, watch);
  });
}

grpc::ByteBuffer Encode(const google::protobuf::Message& message) {
  const size_t size = message.ByteSizeLong();
  grpc_slice raw = grpc_slice_malloc(size);
  message.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
  grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::ByteBuffer EncodeWithText(const google::protobuf::Message& message,
                                uint32_t field_number, std::string_view value) {
  using google::protobuf::io::CodedOutputStream;
  const uint32_t key = field_number << 3 | 2;
  const auto length = static_cast<uint32_t>(value.size());
  const size_t size = message.ByteSizeLong();
  grpc_slice raw =
      grpc_slice_malloc(size + CodedOutputStream::VarintSize32(key) +
                        CodedOutputStream::VarintSize32(length) + length);
  uint8_t* end =
      message.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
  end = CodedOutputStream::WriteVarint32ToArray(key, end);
  end = CodedOutputStream::WriteVarint32ToArray(length, end);
  std::memcpy(end, value.data(), length);
  grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&slice, 1);
}

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::string bytes;
  std::vector<grpc::Slice> slices;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

namespace {

void DropLogLine(google::protobuf::LogLevel, const char*, int,
                 const std::string&) {}

}  // namespace

void SilenceProtobufLogging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&DropLogLine); });
}

}  // namespace tarnwick::wire
