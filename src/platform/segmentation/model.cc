#include "platform/segmentation/model.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/descriptor.h"
#include "platform/host/work_pool.h"
#include "platform/net/network.h"
#include "platform/segmentation/checksum.h"
#include "platform/segmentation/model_location.h"
#include "platform/segmentation/resident_model.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

// The model file, mapped into memory: checked (the check runs in pieces side by side), then
// read in place by the network, which keeps the mapping for its large float16 weights and lets
// the system take back their pages once its plans hold the weights in forms of their own.
class MappedModel {
 public:
  explicit MappedModel(const char* path) {
    const files::Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      reason_ = std::string(std::strerror(errno)) + ": " + path;
      return;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != installedModelSize()) {
      reason_ = std::string("the model file is damaged (its size does not match): ") + path;
      return;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) {
      reason_ = std::string(std::strerror(errno)) + ": " + path;
      size_ = 0;
      return;
    }
    data_ = static_cast<const unsigned char*>(p);
    ::madvise(p, size_, MADV_WILLNEED);
  }
  ~MappedModel() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedModel(const MappedModel&) = delete;
  MappedModel& operator=(const MappedModel&) = delete;

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::string& reason() const { return reason_; }

  // The pages leave the process's memory; the file's bytes are read again when next touched.
  void release() const {
    if (data_) ::madvise(const_cast<unsigned char*>(data_), size_, MADV_DONTNEED);
  }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::string reason_;
};

// The installed model must be the file the build expects, byte for byte: a flipped byte in a
// weight loads as a valid network and would give wrong cut-outs without a word. The CRC-32 of
// pieces side by side, combined; false once a stop is asked for.
bool checkModel(const MappedModel& model, const char* path, const std::stop_token& stop,
                std::string* reason) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  const std::size_t pieces = (model.size() + kPiece - 1) / kPiece;
  std::vector<std::uint32_t> crcs(pieces);
  host::forEachPiece(pieces, 0, [&](std::size_t i, int) {
    if (stop.stop_requested()) return;
    const std::size_t at = i * kPiece;
    crcs[i] = crc32Of(model.data() + at, std::min(kPiece, model.size() - at));
  });
  if (stop.stop_requested()) return false;
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t length = std::min(kPiece, model.size() - i * kPiece);
    crc = crc32Joined(crc, crcs[i], length);
  }
  if (crc != installedModelChecksum()) {
    *reason = std::string("the model file is damaged (its checksum does not match): ") + path;
    return false;
  }
  return true;
}

// The installed model, checked and loaded on a thread of its own (ModelLoad) while the caller
// decodes and scales the picture. Its pieces (the check, the widening of the weights) share the
// pool with the scaling: whichever asks while the other holds it does its pieces on its own
// thread. Once loaded it is made ready for the size of its first run when that is given
// (prepareFor, as soon as the picture's header tells it), and goes on without when it is taken
// first.
class NetworkLoad {
 public:
  NetworkLoad()
      : load_([this](const std::stop_token& stop, std::string* reason) {
          return load(stop, reason);
        }) {}
  NetworkLoad(const NetworkLoad&) = delete;
  NetworkLoad& operator=(const NetworkLoad&) = delete;

  // The size the network will first run at: the load makes ready what a run at that size needs
  // (its plan, its memory). Only the first size given counts.
  void prepareFor(int width, int height) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sized_) return;
      sized_ = true;
      firstWidth_ = width;
      firstHeight_ = height;
    }
    sizeGiven_.notify_all();
  }

  // The network, or null with the reason it could not be loaded.
  std::unique_ptr<net::Network> take(std::string* reason) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sized_ = true;  // no size comes any more
    }
    sizeGiven_.notify_all();
    return load_.take(reason);
  }

 private:
  std::unique_ptr<net::Network> load(const std::stop_token& stop, std::string* reason) {
    const Stage stage("model check and load (beside the decode)");
    std::unique_ptr<net::Network> network;
    try {
      const char* path = installedModelPath();
      const auto model = std::make_shared<const MappedModel>(path);
      if (!model->data()) {
        *reason = model->reason();
        return nullptr;
      }
      if (!checkModel(*model, path, stop, reason) || stop.stop_requested()) return nullptr;
      net::Network::Bytes bytes;
      bytes.owner = model;
      bytes.data = model->data();
      bytes.size = model->size();
      bytes.release = [mapping = model.get()] { mapping->release(); };
      network = net::Network::loadInPlace(std::move(bytes), reason);
      if (!network) {
        *reason = std::string(path) + ": " + *reason;
        return nullptr;
      }
      int width = 0, height = 0;
      // Loaded by the caller, when no thread could start (no stop is possible then): no size
      // can come meanwhile.
      if (stop.stop_possible()) {
        std::unique_lock<std::mutex> lock(mutex_);
        sizeGiven_.wait(lock, stop, [this] { return sized_; });
        width = firstWidth_;
        height = firstHeight_;
      }
      if (width > 0 && height > 0 && !stop.stop_requested()) {
        const Stage prepare("network prepared for its first size (beside the decode)");
        std::string ignored;  // a run at that size says it again
        network->prepare(height, width, &ignored);
      }
    } catch (const std::bad_alloc&) {
      network.reset();
      *reason = "out of memory";
    }
    return network;
  }

  std::mutex mutex_;
  std::condition_variable_any sizeGiven_;  // woken by a stop too
  bool sized_ = false;                     // guarded by mutex_
  int firstWidth_ = 0, firstHeight_ = 0;   // guarded by mutex_
  ModelLoad<net::Network> load_;           // last: stopped and joined before the members it uses go
};

// The segmentation model of the process. A perform lets it go when it is done, before the
// masked picture needs the memory, unless the program keeps it for the pictures after.
ResidentModel<net::Network, NetworkLoad>& segmentationModel() {
  static ResidentModel<net::Network, NetworkLoad> model("waiting for the model");
  return model;
}

// What the network held goes back to the system, not only to the allocator: the masked
// picture may need it.
void releaseNetwork(std::unique_ptr<net::Network> network) {
  network.reset();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// A network let go on a thread of its own, so that the run goes on to the instances and the
// refined matte meanwhile (giving back a few hundred megabytes of pages takes tens of
// milliseconds). Joined before the next one is let go, and when the program ends: made when
// the first network is let go, after the libraries' own objects that its destruction uses, it
// is destroyed before them.
class NetworkRelease {
 public:
  NetworkRelease() = default;
  ~NetworkRelease() { wait(); }
  NetworkRelease(const NetworkRelease&) = delete;
  NetworkRelease& operator=(const NetworkRelease&) = delete;

  void release(std::unique_ptr<net::Network> network) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([n = std::move(network)]() mutable { releaseNetwork(std::move(n)); });
    } catch (const std::system_error&) {
      // The network went with the thread that could not start, here.
    }
  }

  void wait() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::thread thread_;
};

}  // namespace

void startLoadingModel() {
  // A network out with its user comes back for the next picture when the program keeps it: a
  // second one is loaded only when it will not.
  segmentationModel().startLoading();
}

void prepareModelFor(int firstWidth, int firstHeight) {
  segmentationModel().withLoad(
      [&](NetworkLoad& loading) { loading.prepareFor(firstWidth, firstHeight); });
}

void stopLoadingModel() { segmentationModel().stopLoading(); }

bool keepModel(std::string* reason) {
  segmentationModel().keep();
  std::unique_ptr<net::Network> network = takeModel(reason);
  if (!network) return false;
  // Back at once, kept: no picture needs the memory.
  segmentationModel().giveBack(std::move(network), 0);
  return true;
}

std::unique_ptr<net::Network> takeModel(std::string* reason) {
  std::string why;
  std::unique_ptr<net::Network> network = segmentationModel().take(&why);
  if (!network) *reason = "the segmentation model could not be loaded: " + why;
  return network;
}

// Gives the network back when the program keeps it and the picture is not among the largest
// (whose masked picture needs the memory the network holds); else lets it go, beside the run
// for a picture whose masked picture is small beside what the network held, before going on
// for the largest.
void giveBackModel(std::unique_ptr<net::Network> network, std::uint64_t pictureSize) {
  network = segmentationModel().giveBack(std::move(network), pictureSize);
  if (!network) return;
  if (pictureSize > kKeptUpTo) {
    releaseNetwork(std::move(network));
    return;
  }
  static NetworkRelease release;
  release.release(std::move(network));
}

void settleModelLibraries() { net::settleOneDnn(); }

}  // namespace platform
