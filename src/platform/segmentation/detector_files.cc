/*
 * Loads a detector's network from two installed files and runs it on RGB8 pixels. Each file is
 * mapped, then compared with its expected size and checksum before the parser sees a byte of it.
 * The parsed model gives both the network and the input scale and offset, which the caller passes
 * back for each run. A run converts the pixels to planar floats and accepts the output only in the
 * expected shape.
 */
#include "platform/segmentation/detector_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/files/descriptor.h"
#include "platform/net/graph.h"
#include "platform/net/network.h"
#include "platform/net/tfjs_reader.h"
#include "platform/segmentation/checksum.h"

namespace platform {
namespace {

// An installed file mapped into memory while it is checked and read; open() is false plus the
// reason when the file cannot be read or is not the one the build expects, byte for byte.
class InstalledBytes {
 public:
  InstalledBytes() = default;
  ~InstalledBytes() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  InstalledBytes(const InstalledBytes&) = delete;
  InstalledBytes& operator=(const InstalledBytes&) = delete;

  // Call it once per object, which holds a single mapping for its destructor to release.
  bool open(const InstalledFile& file, std::string* reason) {
    const files::Descriptor fd(::open(file.path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      *reason = std::string(std::strerror(errno)) + ": " + file.path;
      return false;
    }
    // The size is checked before mapping: mmap refuses a length of 0, and touching pages past the
    // end of a shorter file would raise SIGBUS.
    if (!S_ISREG(st.st_mode) || file.size == 0 ||
        static_cast<std::uint64_t>(st.st_size) != file.size) {
      *reason = std::string("the detector file is damaged (its size does not match): ") + file.path;
      return false;
    }
    void* p =
        ::mmap(nullptr, static_cast<std::size_t>(file.size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) {
      *reason = std::string(std::strerror(errno)) + ": " + file.path;
      return false;
    }
    // Stored before the checksum test so that the destructor also unmaps a file that fails it. The
    // mapping stays valid once the descriptor is closed.
    data_ = static_cast<const unsigned char*>(p);
    size_ = static_cast<std::size_t>(file.size);
    if (crc32Of(data_, size_) != file.checksum) {
      *reason =
          std::string("the detector file is damaged (its checksum does not match): ") + file.path;
      return false;
    }
    return true;
  }

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

bool loadDetectorGraph(const InstalledFile& graph, const InstalledFile& weights,
                       const std::vector<std::string>& outputs, DetectorNetwork* loaded,
                       std::string* reason) {
  // Both mappings end when this function returns, so nothing kept in loaded may point into them.
  InstalledBytes json, bin;
  if (!json.open(graph, reason) || !bin.open(weights, reason)) return false;
  net::TfjsModel model;
  const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  if (!net::readTfjs(text, bin.data(), bin.size(), outputs, &model, reason) ||
      !(loaded->network = net::Network::fromGraph(std::move(model.graph), reason))) {
    *reason = std::string(graph.path) + ": " + *reason;
    return false;
  }
  loaded->input.scale = model.inputScale;
  loaded->input.offset = model.inputOffset;
  return true;
}

bool runDetectorNetwork(net::Network& network, const DetectorInput& input, const std::uint8_t* rgb,
                        int width, int height, int channels, int cell, std::vector<float>* heads,
                        std::string* reason) {
  if (!rgb || width <= 0 || height <= 0) {
    *reason = "the detector's input is empty";
    return false;
  }
  const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> planes(3 * plane);
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Interleaved pixels become three planes. For a 64 × 32 picture plane is 2048, so channel 1
      // of pixel 5 goes to planes[2053], read from rgb[15 + order[1]].
      planes[c * plane + p] =
          static_cast<float>(rgb[3 * p + input.order[c]]) * input.scale[c] + input.offset[c];
    }
  }
  std::vector<int64_t> dims;
  // The height goes before the width here, the reverse of this function's own parameters.
  if (!network.runTensor(planes.data(), height, width, heads, &dims, reason)) return false;
  // For 640 × 480 pixels, a cell of 32 and 56 channels, this is {1, 56, 15, 20}. The check comes
  // after the run, so heads may already be written when false is returned.
  const std::vector<int64_t> want{1, channels, height / cell, width / cell};
  if (dims != want) {
    *reason = "the detector's heads are not what it is read for";
    return false;
  }
  return true;
}

}  // namespace platform
