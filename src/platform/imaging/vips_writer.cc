#include "platform/imaging/vips_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace platform {
namespace {

// The attribute of the XMP packet that holds the record.
const char kRecordAttribute[] = "tovalen:made";

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string xmlUnescaped(const std::string& text) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.compare(i, std::strlen(entity), entity) == 0) {
        out += c;
        i += std::strlen(entity) - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

// The XMP packet that carries a record in a WebP or JPEG.
std::string recordPacket(const std::string& record) {
  return std::string(
             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
             "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
             "rdf:about=\"\" xmlns:tovalen=\"urn:tovalen-vision:1\" ") +
         kRecordAttribute + "=\"" + xmlEscaped(record) + "\"/></rdf:RDF></x:xmpmeta>";
}

// Where libvips' savers put their bytes: an open file or memory, with the system's reason kept
// when a write fails, so that a full disk is reported as the PNG writer reports it.
struct Sink {
  int fd = -1;
  std::vector<std::uint8_t>* bytes = nullptr;
  int error = 0;
};

gint64 writeToSink(VipsTargetCustom*, const void* data, gint64 length, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const auto* at = static_cast<const std::uint8_t*>(data);
  if (sink->bytes) {
    try {
      sink->bytes->insert(sink->bytes->end(), at, at + length);
    } catch (const std::bad_alloc&) {
      sink->error = ENOMEM;
      return -1;
    }
    return length;
  }
  gint64 left = length;
  while (left > 0) {
    const ssize_t n = ::write(sink->fd, at, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->error = n < 0 ? errno : EIO;
      return -1;
    }
    at += n;
    left -= n;
  }
  return length;
}

}  // namespace

bool saveWithVips(const vips::VImage& image, VipsSavedType type, const std::string& record, int fd,
                  std::vector<std::uint8_t>* bytes, std::string* why) {
  vips::VImage picture = image;
  if (!record.empty()) {
    // A copy of its own to hold the metadata, which then goes into the file.
    picture = picture.copy();
    const std::string packet = recordPacket(record);
    vips_image_set_blob_copy(picture.get_image(), VIPS_META_XMP_NAME, packet.data(), packet.size());
  }
  Sink sink{fd, bytes, 0};
  VipsTargetCustom* target = vips_target_custom_new();
  g_signal_connect(target, "write", G_CALLBACK(writeToSink), &sink);
  const int status = type == VipsSavedType::WebP
                         ? vips_webpsave_target(picture.get_image(), VIPS_TARGET(target), "Q", 90,
                                                "alpha_q", 100, nullptr)
                         : vips_jpegsave_target(picture.get_image(), VIPS_TARGET(target), "Q", 90,
                                                "optimize_coding", TRUE, nullptr);
  g_object_unref(target);
  if (status == 0) return true;
  // libvips' error log is the whole process's, and another thread may be decoding the next
  // picture with its own messages in it: the reason comes from the sink, or is said here.
  *why = sink.error != 0 ? std::strerror(sink.error)
                         : std::string("the picture could not be encoded as ") +
                               (type == VipsSavedType::WebP ? "WebP" : "JPEG");
  return false;
}

std::optional<std::string> recordOfXmpPacket(const std::string& packet) {
  const std::string key = std::string(kRecordAttribute) + "=\"";
  const auto at = packet.find(key);
  const auto end = at == std::string::npos ? at : packet.find('"', at + key.size());
  if (end == std::string::npos) return std::nullopt;
  return xmlUnescaped(packet.substr(at + key.size(), end - at - key.size()));
}

}  // namespace platform
