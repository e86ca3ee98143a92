#include "platform/net/onnx_wire.h"

#include <onnx/onnx_pb.h>

#include <cstdint>

namespace platform::net {
namespace {

// Wire types of the protobuf encoding.
constexpr int kVarint = 0, kFixed64 = 1, kDelimited = 2, kFixed32 = 5;

// A varint at `*at`, not past `end`; false when it runs out or is longer than 10 bytes.
bool readVarint(const unsigned char* data, std::size_t end, std::size_t* at, std::uint64_t* out) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*at >= end) return false;
    const unsigned char byte = data[(*at)++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *out = value;
      return true;
    }
  }
  return false;
}

void writeVarint(std::uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

struct Field {
  std::uint64_t number = 0;
  int wireType = 0;
  std::size_t start = 0;       // the tag's first byte
  std::size_t valueStart = 0;  // a length-delimited field's bytes
  std::size_t end = 0;         // past the field
};

// The field at `*at` (before `end`); false when malformed or a group (not used by ONNX).
bool readField(const unsigned char* data, std::size_t end, std::size_t* at, Field* f) {
  f->start = *at;
  std::uint64_t tag = 0;
  if (!readVarint(data, end, at, &tag) || (tag >> 3) == 0) return false;
  f->number = tag >> 3;
  f->wireType = static_cast<int>(tag & 7);
  std::uint64_t ignored = 0;
  switch (f->wireType) {
    case kVarint:
      if (!readVarint(data, end, at, &ignored)) return false;
      break;
    case kFixed64:
      if (end - *at < 8) return false;
      *at += 8;
      break;
    case kFixed32:
      if (end - *at < 4) return false;
      *at += 4;
      break;
    case kDelimited: {
      std::uint64_t length = 0;
      if (!readVarint(data, end, at, &length) || length > end - *at) return false;
      f->valueStart = *at;
      *at += static_cast<std::size_t>(length);
      break;
    }
    default:
      return false;
  }
  f->end = *at;
  return true;
}

// Appends the message in [begin, end) to `out` with the fields `drop` names taken out (for
// each one, `dropped` is told where its bytes were) and the fields `nest` names rewritten by
// `rewrite` (which appends the new bytes of the nested message).
template <typename Drop, typename Nest>
bool rewriteMessage(const unsigned char* data, std::size_t begin, std::size_t end, std::string* out,
                    Drop drop, Nest nest) {
  std::size_t at = begin;
  while (at < end) {
    Field f;
    if (!readField(data, end, &at, &f)) return false;
    if (drop(f)) continue;
    std::string inner;
    if (f.wireType == kDelimited && nest(f, &inner)) {
      writeVarint(f.number << 3 | kDelimited, out);
      writeVarint(inner.size(), out);
      out->append(inner);
      continue;
    }
    out->append(reinterpret_cast<const char*>(data + f.start), f.end - f.start);
  }
  return at == end;
}

}  // namespace

bool stripInitializerData(const unsigned char* data, std::size_t size, StrippedModel* out) {
  out->message.clear();
  out->raw.clear();
  bool ok = true;
  const auto never = [](const Field&) { return false; };
  const auto none = [](const Field&, std::string*) { return false; };
  // A TensorProto without its raw_data, which is noted as the next initializer's.
  const auto tensor = [&](const Field& field, std::string* inner) {
    StrippedModel::Span span;
    const auto dropRaw = [&](const Field& f) {
      if (f.number != onnx::TensorProto::kRawDataFieldNumber || f.wireType != kDelimited) {
        return false;
      }
      span = {f.valueStart, f.end - f.valueStart, true};  // the last one counts, as in protobuf
      return true;
    };
    if (!rewriteMessage(data, field.valueStart, field.end, inner, dropRaw, none)) ok = false;
    out->raw.push_back(span);
    return true;
  };
  const auto graph = [&](const Field& field, std::string* inner) {
    const auto initializer = [&](const Field& f, std::string* bytes) {
      return f.number == onnx::GraphProto::kInitializerFieldNumber && tensor(f, bytes);
    };
    if (!rewriteMessage(data, field.valueStart, field.end, inner, never, initializer)) ok = false;
    return true;
  };
  const auto model = [&](const Field& f, std::string* inner) {
    return f.number == onnx::ModelProto::kGraphFieldNumber && graph(f, inner);
  };
  return rewriteMessage(data, 0, size, &out->message, never, model) && ok;
}

}  // namespace platform::net
