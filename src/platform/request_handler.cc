#include "platform/request_handler.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "platform/descriptor.h"
#include "platform/matte_refinement.h"
#include "platform/model_location.h"
#include "platform/net/network.h"
#include "platform/network_input.h"
#include "platform/observation.h"
#include "platform/picture.h"
#include "platform/request.h"
#include "platform/segmentation.h"

namespace platform {
namespace {

bool failWith(Error* error, const std::string& text) {
  if (error) error->localizedDescription = text;
  return false;
}

// The observation of one matte: its subjects, the refined matte, the label mask in a padded
// buffer, and the picture as the network saw it.
InstanceMaskObservationRef observe(const std::vector<float>& matte, WorkingSize size,
                                   std::vector<std::uint8_t> guide) {
  // The subjects the network is sure of anchor the refined matte; the instances, and so what
  // --point selects and --crop measures, are then found in the refined matte that is drawn.
  const InstanceLabels subjects = findInstances(matte.data(), size.width, size.height);
  if (subjects.count == 0) return nullptr;
  std::vector<float> refined =
      refineMatte(matte.data(), subjects.labels.data(), static_cast<std::size_t>(size.width),
                  size.width, size.height);
  const InstanceLabels instances = findInstances(refined.data(), size.width, size.height);
  if (instances.count == 0) return nullptr;
  auto mask = std::make_shared<PixelBuffer>(static_cast<std::size_t>(size.width),
                                            static_cast<std::size_t>(size.height),
                                            PixelFormat::OneComponent8);
  for (std::size_t y = 0; y < mask->height(); ++y) {
    std::memcpy(mask->row(y), instances.labels.data() + y * mask->width(), mask->width());
  }
  IndexSet labels;
  for (int label = 1; label <= instances.count; ++label) {
    labels.addIndex(static_cast<std::uint64_t>(label));
  }
  return std::make_shared<InstanceMaskObservation>(std::move(labels), std::move(mask),
                                                   std::move(refined), std::move(guide));
}

// The installed model must be the file the build expects, byte for byte: a flipped byte in a
// weight loads as a valid network and would give wrong cut-outs without a word. Stops early,
// with false and no reason, once `stop` is set.
bool checkModelFile(const char* path, const std::atomic<bool>& stop, std::string* reason) {
  const Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *reason = std::string(std::strerror(errno)) + ": " + path;
    return false;
  }
  std::vector<unsigned char> chunk(1 << 22);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return false;
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = std::string(std::strerror(errno)) + ": " + path;
      return false;
    }
    if (n == 0) break;
    crc = crc32(crc, chunk.data(), static_cast<uInt>(n));
    total += static_cast<std::uint64_t>(n);
  }
  if (total != installedModelSize() || crc != installedModelChecksum()) {
    *reason = std::string("the model file is damaged (its checksum does not match): ") + path;
    return false;
  }
  return true;
}

// The installed model, checked and loaded on a thread of its own while the caller decodes and
// scales the picture (work of one thread each, most of a second together at 12 megapixels).
// The load keeps to its own thread; the network runs later on the whole budget.
class ModelLoad {
 public:
  ModelLoad() {
    try {
      thread_ = std::thread([this] { load(); });
    } catch (const std::system_error&) {
      load();
    }
  }
  ~ModelLoad() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }
  ModelLoad(const ModelLoad&) = delete;
  ModelLoad& operator=(const ModelLoad&) = delete;

  // The network, or null with the reason it could not be loaded.
  std::unique_ptr<net::Network> take(std::string* reason) {
    if (thread_.joinable()) thread_.join();
    *reason = reason_;
    return std::move(network_);
  }

 private:
  void load() {
    try {
      if (checkModelFile(installedModelPath(), stop_, &reason_) &&
          !stop_.load(std::memory_order_relaxed)) {
        network_ = net::Network::load(installedModelPath(), &reason_, false);
      }
    } catch (const std::bad_alloc&) {
      network_.reset();
      reason_ = "out of memory";
    }
  }

  std::atomic<bool> stop_{false};
  std::unique_ptr<net::Network> network_;
  std::string reason_;
  std::thread thread_;
};

}  // namespace

ImageRequestHandler::ImageRequestHandler(const FileUrl& url, const RequestHandlerOptions&)
    : url_(url) {}

ImageRequestHandler::~ImageRequestHandler() = default;

bool ImageRequestHandler::performRequests(
    const std::vector<ForegroundInstanceMaskRequest*>& requests, Error* error) {
  try {
    // Loaded for this perform only and released before the masked picture needs the memory;
    // started once the picture's header has been accepted, so that a file refused from its
    // header costs no model work.
    std::unique_ptr<ModelLoad> model;
    const auto startModel = [&] {
      if (!requests.empty() && !model) model = std::make_unique<ModelLoad>();
    };
    if (!picture_) {
      picture_ = decodePictureFile(url_.path, error, startModel);
      if (!picture_) return false;
    }
    if (requests.empty()) return true;
    startModel();  // the picture came from an earlier perform

    NetworkInput input;
    if (!makeNetworkInput(*picture_, &input, error)) return false;
    std::string reason;
    std::unique_ptr<net::Network> network = model->take(&reason);
    model.reset();
    if (!network) return failWith(error, "the segmentation model could not be loaded: " + reason);
    std::vector<float> matte(input.planes.size() / 3);
    if (!network->run(input.planes.data(), input.size.height, input.size.width, matte.data(),
                      &reason)) {
      return failWith(error, "the segmentation failed: " + reason);
    }
    network.reset();
    std::vector<std::uint8_t> guide = inputPixels(input);
    input.planes = std::vector<float>();

    const InstanceMaskObservationRef observation = observe(matte, input.size, std::move(guide));
    for (ForegroundInstanceMaskRequest* request : requests) {
      if (!request) continue;
      // No subject at all: a successful perform with an empty list of results.
      std::vector<InstanceMaskObservationRef> results;
      if (observation) results.push_back(observation);
      request->setResults(std::move(results));
    }
    return true;
  } catch (const std::bad_alloc&) {
    return failWith(error, "not enough memory to segment the picture");
  }
}

}  // namespace platform
