#include "platform/segmentation/person_detector.h"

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
#include "platform/segmentation/detector_lifetime.h"
#include "platform/segmentation/pose_decoding.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

// The graph's nodes whose tensors are the heads, in the order of pose_decoding.h: the centre and
// keypoint heatmaps after their sigmoids, the others as their last convolution gives them.
const std::vector<std::string> kHeads = {
    "StatefulPartitionedCall/Sigmoid",
    "StatefulPartitionedCall/box_scale_0/conv2d_5/BiasAdd",
    "StatefulPartitionedCall/box_offset_0/conv2d_6/BiasAdd",
    "StatefulPartitionedCall/Sigmoid_1",
    "StatefulPartitionedCall/kpt_regress_0/conv2d_8/BiasAdd",
    "StatefulPartitionedCall/kpt_offset_0/conv2d_9/BiasAdd",
};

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

  bool open(const InstalledFile& file, std::string* reason) {
    const files::Descriptor fd(::open(file.path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      *reason = std::string(std::strerror(errno)) + ": " + file.path;
      return false;
    }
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

PersonDetector::~PersonDetector() = default;

std::unique_ptr<PersonDetector> PersonDetector::load(const InstalledFile& graph,
                                                     const InstalledFile& weights,
                                                     std::string* reason) {
  InstalledBytes json, bin;
  if (!json.open(graph, reason) || !bin.open(weights, reason)) return nullptr;
  net::TfjsModel model;
  std::unique_ptr<PersonDetector> detector(new PersonDetector());
  const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  if (!net::readTfjs(text, bin.data(), bin.size(), kHeads, &model, reason) ||
      !(detector->network_ = net::Network::fromGraph(std::move(model.graph), reason))) {
    *reason = std::string(graph.path) + ": " + *reason;
    return nullptr;
  }
  for (int c = 0; c < 3; ++c) {
    detector->scale_[c] = model.inputScale[static_cast<std::size_t>(c)];
    detector->offset_[c] = model.inputOffset[static_cast<std::size_t>(c)];
  }
  return detector;
}

bool PersonDetector::heads(const std::uint8_t* rgb, int width, int height,
                           std::vector<float>* heads, std::string* reason) {
  if (!rgb || width <= 0 || height <= 0) {
    *reason = "the detector's input is empty";
    return false;
  }
  const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> planes(3 * plane);
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      planes[c * plane + p] = static_cast<float>(rgb[3 * p + c]) * scale_[c] + offset_[c];
    }
  }
  std::vector<int64_t> dims;
  if (!network_->runTensor(planes.data(), height, width, heads, &dims, reason)) return false;
  const std::vector<int64_t> want{1, kPoseHeads, height / kCellPixels, width / kCellPixels};
  if (dims != want) {
    *reason = "the detector's heads are not what it is read for";
    return false;
  }
  return true;
}

bool PersonDetector::candidates(const std::uint8_t* rgb, int width, int height,
                                std::vector<Detection>* people, std::string* reason) {
  std::vector<float> tensor;
  if (!heads(rgb, width, height, &tensor, reason)) return false;
  *people = decodePoses(tensor.data(), height / kCellPixels, width / kCellPixels);
  return true;
}

bool detectPeople(const std::uint8_t* rgb, int width, int height, std::uint64_t pictureSize,
                  std::vector<Detection>* people, std::string* reason) {
  std::string why;
  std::unique_ptr<PersonDetector> detector = takeDetector(&why);
  if (!detector) {
    *reason = "the segmentation model could not be loaded: " + why;
    return false;
  }
  std::vector<Detection> candidates;
  bool ran = false;
  {
    const Stage stage("person detector");
    ran = detector->candidates(rgb, width, height, &candidates, &why);
  }
  giveBackDetector(std::move(detector), pictureSize);
  if (!ran) {
    *reason = "the segmentation failed: " + why;
    return false;
  }
  people->clear();
  for (Detection& d : candidates)
    if (d.score >= kMinPersonScore) people->push_back(std::move(d));
  return true;
}

}  // namespace platform
