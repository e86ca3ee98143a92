#include "platform/request_handler.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/host/work_pool.h"
#include "platform/imaging/network_input.h"
#include "platform/imaging/picture.h"
#include "platform/observation.h"
#include "platform/request.h"
#include "platform/segmentation/instances.h"
#include "platform/segmentation/model.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/second_look.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

bool failWith(Error* error, const std::string& text) {
  if (error) error->localizedDescription = text;
  return false;
}

// The observation of one matte, its subjects to be found when first asked for; none when no
// pixel of the matte reaches a subject's level.
InstanceMaskObservationRef observe(std::vector<float> matte, WorkingSize size,
                                   std::shared_ptr<const DecodedPicture> picture,
                                   std::vector<std::uint8_t> guide, std::vector<Detection> people) {
  if (std::none_of(matte.begin(), matte.end(), [](float m) { return m >= kMatteThreshold; })) {
    return nullptr;
  }
  return std::make_shared<InstanceMaskObservation>(std::move(matte), size.width, size.height,
                                                   std::move(picture), std::move(guide),
                                                   std::move(people));
}

// The person detector's run on a picture, on a thread of its own beside the network's: the
// network's input scaled to the detector's size (a few milliseconds, against a pass over a
// large picture), then the detector. Joined before the input goes.
class PeopleSearch {
 public:
  PeopleSearch(const NetworkInput& input, std::size_t pictureWidth, std::size_t pictureHeight)
      : input_(input),
        size_(aspectPreservingSize(pictureWidth, pictureHeight, kDetectorSide)),
        pictureSize_(static_cast<std::uint64_t>(pictureWidth) * pictureHeight) {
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

  // The people found; false plus the reason when the detector could not run.
  bool take(std::vector<Detection>* people, std::string* reason) {
    if (thread_.joinable()) thread_.join();
    *people = std::move(people_);
    *reason = reason_;
    return found_;
  }

 private:
  void search() {
    // One thread of its own: the network beside it keeps the pool.
    host::limitThisThread(1);
    try {
      NetworkInput small;
      if (!rescaleNetworkInput(input_, size_, &small, &reason_)) return;
      const std::vector<std::uint8_t> rgb = inputPixels(small);
      found_ =
          detectPeople(rgb.data(), size_.width, size_.height, pictureSize_, &people_, &reason_);
    } catch (const std::bad_alloc&) {
      reason_ = "not enough memory to find the people in the picture";
      found_ = false;
    } catch (const std::length_error&) {
      reason_ = "not enough memory to find the people in the picture";
      found_ = false;
    }
  }

  const NetworkInput& input_;
  WorkingSize size_;
  std::uint64_t pictureSize_;
  std::vector<Detection> people_;
  std::string reason_;
  bool found_ = false;
  std::thread thread_;  // last: joined before the members it writes go
};

// The size of the network's first look at a picture of this size: its square where the picture
// gets one (the square is another view of it), else the picture at its own proportions.
WorkingSize firstLookSize(std::uint64_t width, std::uint64_t height) {
  if (proportionsAllowSecondLook(width, height)) return {kWorkingSide, kWorkingSide};
  return workingSizeFor(width, height);
}

}  // namespace

bool keepSegmentationModel(Error* error) {
  std::string reason;
  if (keepModel(&reason) && keepDetector(&reason)) return true;
  return failWith(error, reason);
}

ImageRequestHandler::ImageRequestHandler(const FileUrl& url, const RequestHandlerOptions&)
    : url_(url) {}

ImageRequestHandler::~ImageRequestHandler() = default;

bool ImageRequestHandler::preparePicture(Error* error,
                                         const std::function<void(std::uint64_t)>& accepted) {
  try {
    if (!picture_) {
      // The model starts loading once the picture's header has been accepted, so that a file
      // refused from its header costs no model work; it is made ready for the size
      // makeNetworkInput will scale the picture to.
      std::string reason;
      {
        const host::Stage stage("decode");
        picture_ =
            decodePictureFile(url_.path, &reason, [&](std::uint64_t width, std::uint64_t height) {
              if (accepted) accepted(width * height);
              const WorkingSize first = firstLookSize(width, height);
              startLoadingModel(first.width, first.height);
              startLoadingDetector();
            });
      }
      if (!picture_) {
        stopLoadingModel();
        stopLoadingDetector();
        return failWith(error, reason);
      }
    }
    if (!input_) {
      // The picture at its own proportions, and squashed to the network's square when that is
      // another view of it: the square is the first look, the other the second look and the
      // working size of the masked picture.
      auto input = std::make_unique<NetworkInput>();
      std::unique_ptr<NetworkInput> square;
      std::string reason;
      const host::Stage stage("scale for the network");
      const WorkingSize own = workingSizeFor(picture_->width, picture_->height);
      if (proportionsAllowSecondLook(picture_->width, picture_->height)) {
        square = std::make_unique<NetworkInput>();
        if (!makeNetworkInputs(*picture_, own, input.get(), {kWorkingSide, kWorkingSide},
                               square.get(), &reason)) {
          return failWith(error, reason);
        }
      } else if (!makeNetworkInput(*picture_, own, input.get(), &reason)) {
        return failWith(error, reason);
      }
      input_ = std::move(input);
      squareInput_ = std::move(square);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return failWith(error, "not enough memory to read the picture");
  }
}

bool ImageRequestHandler::performRequests(
    const std::vector<ForegroundInstanceMaskRequest*>& requests, Error* error) {
  try {
    if (requests.empty()) {
      if (picture_) return true;
      std::string reason;
      picture_ = decodePictureFile(url_.path, &reason);
      return picture_ || failWith(error, reason);
    }
    if (!preparePicture(error)) return false;
    std::string reason;
    const WorkingSize size = input_->size;
    std::vector<float> matte(input_->planes.size() / 3);
    PictureLooks looks;
    looks.width = size.width;
    looks.height = size.height;
    looks.planes = input_->planes.data();
    if (squareInput_) {
      looks.squareSide = squareInput_->size.width;
      looks.squarePlanes = squareInput_->planes.data();
    }
    std::vector<Detection> people;
    bool ran = false, found = false;
    std::string searchReason;
    {
      PeopleSearch search(*input_, picture_->width, picture_->height);
      ran = segmentWithModel(
          static_cast<std::uint64_t>(picture_->width) * picture_->height,
          [&](const RunNetwork& run, std::string* why) {
            return lookAtPicture(run, looks, matte.data(), why);
          },
          &reason);
      found = search.take(&people, &searchReason);
    }
    std::vector<std::uint8_t> guide = inputPixels(*input_);
    input_.reset();
    squareInput_.reset();
    if (!ran) return failWith(error, reason);
    if (!found) return failWith(error, searchReason);

    const InstanceMaskObservationRef observation =
        observe(std::move(matte), size, picture_, std::move(guide), std::move(people));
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
