/*
 * Takes one picture from its encoded form to a cut-out of the selected subjects. The picture is
 * decoded while the models load, scaled into NetworkInputs, and turned by lookWithNetwork into a
 * SeenPicture, with PeopleSearch reading the same input on a second thread when there is a point
 * of interest. findSubjects makes labels and a refined matte of one size from that, and
 * drawMaskedPicture applies them to the full-size picture. Results pass from step to step as
 * arguments, and step 4 borrows the network and hands it back before it returns. Failures come
 * back as false or null with a reason, but findSubjects gives an empty result.
 */
#include "platform/segmentation/pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/host/work_pool.h"
#include "platform/imaging/masked_image.h"
#include "platform/net/network.h"
#include "platform/segmentation/detector_lifetime.h"
#include "platform/segmentation/instance_split.h"
#include "platform/segmentation/instances.h"
#include "platform/segmentation/matte_refinement.h"
#include "platform/segmentation/model.h"
#include "platform/segmentation/object_detector.h"
#include "platform/segmentation/own_transparency.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/second_look.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

// The detectors' runs on a picture, on a thread of their own beside the network's: the network's
// input scaled to each detector's size (a few milliseconds, against a pass over a large
// picture), then the person detector and the object detector. Joined before the input goes.
class PeopleSearch {
 public:
  // Keeps a reference to `input`, not a copy, so the input must stay alive and unchanged until
  // this object is destroyed.
  PeopleSearch(const NetworkInput& input, std::size_t pictureWidth, std::size_t pictureHeight)
      : input_(input),
        size_(aspectPreservingSize(pictureWidth, pictureHeight, kDetectorSide)),
        objectsSize_(aspectPreservingSize(pictureWidth, pictureHeight, kObjectDetectorSide)),
        pictureSize_(static_cast<std::uint64_t>(pictureWidth) * pictureHeight) {
    // The members search() writes are declared before thread_, so they exist by the time the
    // thread starts. When no thread can start, the search runs here to its end, and take() then
    // finds nothing to join.
    try {
      thread_ = std::thread([this] { search(); });
    } catch (const std::system_error&) {
      search();
    }
  }
  ~PeopleSearch() {
    if (thread_.joinable()) thread_.join();
  }
  PeopleSearch(const PeopleSearch&) = delete;
  PeopleSearch& operator=(const PeopleSearch&) = delete;

  // The people and the objects found; false plus the reason when a detector could not run.
  bool take(std::vector<Detection>* people, std::vector<Detection>* objects, std::string* reason) {
    // The join must come before the reads below, since the thread writes the same members without
    // a lock. The lists are moved out, so a second call would give empty ones.
    if (thread_.joinable()) thread_.join();
    *people = std::move(people_);
    *objects = std::move(objects_);
    *reason = reason_;
    return found_;
  }

 private:
  void search() {
    // One thread of its own: the network beside it keeps the pool.
    host::limitThisThread(1);
    // An exception that left the thread's function would end the process, so running out of memory
    // is turned into a reason here. The early returns leave found_ at false, with the reason left
    // to the call that failed.
    try {
      NetworkInput small;
      if (!rescaleNetworkInput(input_, size_, &small, &reason_)) return;
      const std::vector<std::uint8_t> rgb = inputPixels(small);
      if (!detectPeople(rgb.data(), size_.width, size_.height, pictureSize_, &people_, &reason_))
        return;
      // Scaled again from the full input, not from the person detector's smaller copy, so the
      // second scaling loses nothing to the first.
      if (!rescaleNetworkInput(input_, objectsSize_, &small, &reason_)) return;
      const std::vector<std::uint8_t> objectsRgb = inputPixels(small);
      found_ = detectObjects(objectsRgb.data(), objectsSize_.width, objectsSize_.height,
                             pictureSize_, &objects_, &reason_);
    } catch (const std::bad_alloc&) {
      reason_ = "not enough memory to find the people in the picture";
      found_ = false;
    } catch (const std::length_error&) {
      reason_ = "not enough memory to find the people in the picture";
      found_ = false;
    }
  }

  const NetworkInput& input_;
  WorkingSize size_, objectsSize_;
  std::uint64_t pictureSize_;
  std::vector<Detection> people_, objects_;
  std::string reason_;
  bool found_ = false;
  std::thread thread_;  // last: joined before the members it writes go
};

// The network as the looks run it.
RunNetwork runnerOf(net::Network& network) {
  // The runner holds the network by reference and must not outlive it. It is called with width
  // before height, while run() takes height first, hence the swap below.
  return [&network](const float* planes, int width, int height, float* out, std::string* failure) {
    std::string cause;
    if (network.run(planes, height, width, out, &cause)) return true;
    *failure = "the segmentation failed: " + cause;
    return false;
  };
}

// The network's looks at the picture (second_look.h) into `matte`.
bool runLooks(net::Network& network, const NetworkInputs& inputs, float* matte,
              std::string* reason) {
  // The looks borrow the planes of `inputs`, which must outlive the call. Without a square input
  // the two square fields keep their defaults.
  PictureLooks looks;
  looks.width = inputs.own.size.width;
  looks.height = inputs.own.size.height;
  looks.planes = inputs.own.planes.data();
  if (inputs.square) {
    looks.squareSide = inputs.square->size.width;
    looks.squarePlanes = inputs.square->planes.data();
  }
  return lookAtPicture(runnerOf(network), looks, matte, reason);
}

// The closer look at the person at the point of interest, when the network's matte shows no
// subject near the point and the point is in a detected person's box.
bool lookCloserWhereNeeded(net::Network& network, const DecodedPicture& picture,
                           PicturePoint interest, SeenPicture* seen, std::string* reason) {
  // True here means that nothing failed, not that a closer look was taken.
  if (!nothingNear(seen->matte.data(), seen->size.width, seen->size.height, interest,
                   kMatteThreshold)) {
    return true;
  }
  const int person = personAtPoint(seen->people, interest, seen->matte.data(), seen->size);
  // Tested before the cast below, which would turn a negative index into a huge one.
  if (person < 0) return true;
  return lookCloser(picture, seen->size, seen->people[static_cast<std::size_t>(person)], interest,
                    seen->matte.data(), runnerOf(network), &seen->focus, reason);
}

}  // namespace

// Steps 1 and 2.
std::shared_ptr<DecodedPicture> decodeWhileModelsLoad(
    const std::string& path, const std::vector<std::uint8_t>* data,
    const std::function<void(std::uint64_t)>& accepted, std::string* reason, bool withDetectors,
    DecodeFailure* why) {
  startLoadingModel();
  if (withDetectors) startLoadingDetector();
  std::shared_ptr<DecodedPicture> picture;
  {
    const Stage stage("decode");
    // Runs inside the decode call, so capturing locals by reference is sound. An empty `accepted`
    // is skipped because calling an empty std::function throws.
    const PictureAccepted headerAccepted = [&](std::uint64_t width, std::uint64_t height) {
      if (accepted) accepted(width * height);
      const WorkingSize first = firstLookSize(width, height);
      prepareModelFor(first.width, first.height);
    };
    // A non-null `data` wins over `path`, even when it holds no bytes.
    picture = data ? decodePictureBuffer(data->data(), data->size(), reason, headerAccepted, why)
                   : decodePictureFile(path, reason, headerAccepted, why);
  }
  if (!picture) {
    stopLoadingModel();
    if (withDetectors) stopLoadingDetector();
  }
  return picture;
}

// Step 3: the sizes are the look policy's (second_look.h); two of one width share the
// filtering along x.
bool scaleForNetwork(const DecodedPicture& picture, NetworkInputs* inputs, std::string* reason) {
  const Stage stage("scale for the network");
  const LookSizes sizes = lookSizes(picture.width, picture.height);
  // A square of width 0 means that one look is enough. The reset drops a square left in `inputs`
  // by an earlier use, which runLooks would otherwise take for a view of this picture.
  if (sizes.square.width == 0) {
    inputs->square.reset();
    return makeNetworkInput(picture, sizes.own, &inputs->own, reason);
  }
  inputs->square = std::make_unique<NetworkInput>();
  return makeNetworkInputs(picture, sizes.own, &inputs->own, sizes.square, inputs->square.get(),
                           reason);
}

// Step 4.
bool lookWithNetwork(const DecodedPicture& picture, NetworkInputs inputs, SeenPicture* seen,
                     std::string* reason, const std::optional<PicturePoint>& interest) {
  seen->size = inputs.own.size;
  // The planes hold three values per pixel and the matte one: a 4 × 2 input has 24 values and
  // gives a matte of 8.
  seen->matte.assign(inputs.own.planes.size() / 3, 0.0f);
  // `found` starts true so that a run without a point of interest, where no detector is started,
  // does not count as a failed search.
  bool ran = false, found = true;
  std::string searchReason;
  {
    // Declared inside this block so that its destructor joins the thread before `inputs` is
    // cleared below. It starts before takeModel, so the detectors can work while the network is
    // still being waited for.
    std::optional<PeopleSearch> search;
    if (interest) search.emplace(inputs.own, picture.width, picture.height);
    std::unique_ptr<net::Network> network = takeModel(reason);
    ran = network && runLooks(*network, inputs, seen->matte.data(), reason);
    // Waits for the detectors even when the network failed. Their reason goes to a string of its
    // own, because take() overwrites its target and would wipe out the network's reason.
    if (search) found = search->take(&seen->people, &seen->objects, &searchReason);
    // Comes after take(), which fills the people this look chooses from, and before the network is
    // given back.
    if (ran && found && interest) {
      ran = lookCloserWhereNeeded(*network, picture, *interest, seen, reason);
    }
    // The network goes back after a failed look too; it is null here just when takeModel gave
    // none.
    if (network) {
      giveBackModel(std::move(network), static_cast<std::uint64_t>(picture.width) * picture.height);
    }
  }
  // Must precede the clearing of `inputs`, whose planes it reads.
  seen->guide = inputPixels(inputs.own);
  inputs = NetworkInputs();  // the inputs' memory goes before the masked picture needs it
  // When both failed, the network's reason is the one reported.
  if (!ran) return false;
  if (!found) {
    *reason = searchReason;
    return false;
  }
  return true;
}

bool holdsAnySubject(const SeenPicture& seen) {
  return std::any_of(seen.matte.begin(), seen.matte.end(),
                     [](float m) { return m >= kMatteThreshold; });
}

// Step 5. The subjects the network is sure of anchor the refined matte; the instances, and so
// what --point selects and --crop measures, are then found in the refined matte that is drawn.
FoundSubjects findSubjects(const SeenPicture& seen, const DecodedPicture* picture) {
  const Stage stage("instances and refined matte");
  FoundSubjects found;
  const int w = seen.size.width, h = seen.size.height;
  // The steps below index the matte as w × h values, so a matte of another size gives no subjects.
  if (w <= 0 || h <= 0 ||
      seen.matte.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
    return found;
  }
  const InstanceLabels subjects = findInstances(seen.matte.data(), w, h);
  if (subjects.count == 0) return found;
  std::vector<float> refined =
      refineMatte(seen.matte.data(), subjects.labels.data(), static_cast<std::size_t>(w), w, h);
  if (picture && picture->hasAlpha) {
    liftIslandsSeenAsSubject(picture->pixels.get(), picture->bytesPerRow(), picture->width,
                             picture->height, refined.data(), w, h);
  }

  // The refined matte is ready: its instances are found in it.
  InstanceLabels instances = findInstances(refined.data(), w, h);
  // People come before objects in the joined list. The guide is passed on just when it has three
  // bytes per matte value, as 24 bytes for a 4 × 2 matte; otherwise the split gets null.
  if (!seen.people.empty() || !seen.objects.empty()) {
    const Stage split("split among the detected");
    std::vector<Detection> detected = seen.people;
    detected.insert(detected.end(), seen.objects.begin(), seen.objects.end());
    instances = splitAmongDetections(
        instances, refined.data(),
        seen.guide.size() == 3 * refined.size() ? seen.guide.data() : nullptr, detected);
  }
  // Asked of the labels after the split, and before the count is tested and the mask copied, so
  // that an added subject is part of both.
  if (!seen.focus.matte.empty() && nothingNear(instances.labels.data(), w, h, seen.focus.point)) {
    addFocusedSubject(seen.focus, &instances, &refined);
  }
  if (instances.count == 0) return found;

  auto mask = std::make_shared<PixelBuffer>(
      static_cast<std::size_t>(w), static_cast<std::size_t>(h), PixelFormat::OneComponent8);
  // Copied row by row because the labels are packed while the buffer has its own row stride: at
  // width 5, row 2 starts at label 10.
  for (std::size_t y = 0; y < mask->height(); ++y) {
    std::memcpy(mask->row(y), instances.labels.data() + y * mask->width(), mask->width());
  }
  found.instanceMask = std::move(mask);
  // Labels start at 1, as 0 is the background: a count of 3 adds 1, 2 and 3.
  for (int label = 1; label <= instances.count; ++label) {
    found.allInstances.addIndex(static_cast<std::uint64_t>(label));
  }
  found.matte = std::move(refined);
  return found;
}

std::shared_future<FoundSubjects> subjectsWhenAsked(std::shared_ptr<const SeenPicture> seen,
                                                    std::shared_ptr<const DecodedPicture> picture) {
  // Deferred, so no thread is started: the first get() or wait() runs the work on its caller's
  // thread, and later ones share the result. The captured pointers keep both pictures alive until
  // then.
  return std::async(std::launch::deferred,
                    [seen, picture] { return findSubjects(*seen, picture.get()); })
      .share();
}

// Step 6.
PixelBufferRef drawMaskedPicture(const DecodedPicture& picture, const FoundSubjects& subjects,
                                 const std::vector<std::uint8_t>& guide, const bool selected[256],
                                 std::string* reason) {
  const std::vector<float>& matte = subjects.matte;
  const PixelBuffer* mask = subjects.instanceMask.get();
  // Also catches the empty result of findSubjects, whose mask is null.
  if (!mask || mask->format() != PixelFormat::OneComponent8 ||
      matte.size() != mask->width() * mask->height()) {
    *reason = "the instance mask and the matte do not match";
    return nullptr;
  }
  const Stage stage("masked picture");
  const WorkingSize size{static_cast<int>(mask->width()), static_cast<int>(mask->height())};
  std::vector<std::uint8_t> scaled;
  // A guide of the wrong size is replaced by scaling the picture to the mask's size; `scaled`
  // stays empty when the guide fits, which is how the call below chooses between them.
  if (guide.size() != 3 * matte.size()) {
    NetworkInput input;
    if (!makeNetworkInput(picture, size, &input, reason)) return nullptr;
    scaled = inputPixels(input);
  }
  const std::vector<float> weights = instanceWeights(
      mask->data(), mask->bytesPerRow(), matte.data(), size.width, size.height, selected);
  auto masked = std::make_shared<PixelBuffer>(picture.width, picture.height, PixelFormat::RGBA8);
  if (!composeMaskedPicture(
          picture,
          planMaskedPicture(scaled.empty() ? guide.data() : scaled.data(), weights.data(), size),
          masked->data(), masked->bytesPerRow(), reason)) {
    return nullptr;
  }
  return masked;
}

bool keepModels(std::string* reason) {
  // Marks the detectors without waiting for them, so the result speaks for the foreground network
  // alone.
  keepDetectorsOnceLoaded();
  return keepModel(reason);
}

}  // namespace platform
