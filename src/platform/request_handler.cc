#include "platform/request_handler.h"

#include <cstring>
#include <new>

#include "platform/model_location.h"
#include "platform/net/network.h"
#include "platform/observation.h"
#include "platform/picture.h"
#include "platform/request.h"
#include "platform/segmentation.h"
#include "platform/vips_support.h"

namespace platform {
namespace {

bool failWith(Error* error, const std::string& text) {
  if (error) error->localizedDescription = text;
  return false;
}

// The observation of one matte: its instances, the label mask in a padded buffer, the matte.
InstanceMaskObservationRef observe(std::vector<float> matte, WorkingSize size) {
  const InstanceLabels instances = findInstances(matte.data(), size.width, size.height);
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
                                                   std::move(matte));
}

}  // namespace

ImageRequestHandler::ImageRequestHandler(const FileUrl& url, const RequestHandlerOptions&)
    : url_(url) {}

ImageRequestHandler::~ImageRequestHandler() = default;

bool ImageRequestHandler::performRequests(
    const std::vector<ForegroundInstanceMaskRequest*>& requests, Error* error) {
  try {
    if (!picture_) {
      picture_ = decodePictureFile(url_.path, error);
      if (!picture_) return false;
    }
    if (requests.empty()) return true;
    vips_support::followThreadBudget();

    NetworkInput input;
    if (!makeNetworkInput(*picture_, &input, error)) return false;
    std::string reason;
    // Loaded for this perform only and released before the masked picture needs the memory.
    std::unique_ptr<net::Network> network = net::Network::load(installedModelPath(), &reason);
    if (!network) return failWith(error, "the segmentation model could not be loaded: " + reason);
    std::vector<float> matte(input.planes.size() / 3);
    if (!network->run(input.planes.data(), input.size.height, input.size.width, matte.data(),
                      &reason)) {
      return failWith(error, "the segmentation failed: " + reason);
    }
    network.reset();
    input.planes = std::vector<float>();

    const InstanceMaskObservationRef observation = observe(std::move(matte), input.size);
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
