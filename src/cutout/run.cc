#include "cutout/run.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cutout/subject_at_point.h"
#include "platform/color_space.h"
#include "platform/context.h"
#include "platform/image.h"
#include "platform/segmentation/stages.h"
#include "platform/system.h"

namespace {

// A picture dimension as a whole number; sizes no bitmap could hold are refused.
std::optional<std::int64_t> wholePixels(double size) {
  if (!std::isfinite(size) || size < 0 || size > 1e9) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// What a failed platform call ran into: a picture that cannot be read is the caller's to
// mend; anything else that is not a matter of memory or of the picture's size is the
// program's.
FailureCause causeOf(const platform::Error& error) {
  switch (error.code) {
    case platform::ErrorCode::InvalidImage:
      return FailureCause::BadInput;
    case platform::ErrorCode::ImageTooLarge:
      return FailureCause::PictureTooLarge;
    case platform::ErrorCode::OutOfMemory:
      return FailureCause::OutOfMemory;
    case platform::ErrorCode::Failed:
      break;
  }
  return FailureCause::Internal;
}

// The masked picture of the selection, measured and cut to its placement rectangle (the whole
// frame, or the subject's box with `cropToSubject`): `moved`, with its lower-left corner at the
// origin, and `placed`, the rectangle in the frame.
std::optional<Failure> placeSubject(const platform::InstanceMaskObservation& observation,
                                    const platform::IndexSet& selection,
                                    const platform::ImageRequestHandler& handler,
                                    bool cropToSubject, platform::Image* moved, Placement* placed) {
  platform::Error error;
  const platform::PixelBufferRef masked =
      observation.generateMaskedImageOfInstances(selection, handler, false, &error);
  if (!masked) {
    return Failure{kStatusFailed, kCutOutFailed + error.localizedDescription, causeOf(error)};
  }

  const platform::Image image(masked);
  const platform::Rect extent = image.extent();
  const std::optional<std::int64_t> w = wholePixels(platform::rectGetWidth(extent));
  const std::optional<std::int64_t> h = wholePixels(platform::rectGetHeight(extent));
  if (!w || !h) {
    return Failure{kStatusFailed, kCutOutFailed + "the picture has an unusable size",
                   FailureCause::Internal};
  }
  const std::int64_t width = *w;
  const std::int64_t height = *h;

  const platform::Context context(
      platform::ContextOptions{platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB)});

  const platform::Stage stage("render and bounds");
  // Every byte starts as 0; calloc leaves untouched pages to the system until they are written.
  const std::size_t bitmapBytes = static_cast<std::size_t>(width * height * 4);
  std::unique_ptr<std::uint8_t, decltype(&std::free)> bitmap(
      static_cast<std::uint8_t*>(std::calloc(bitmapBytes == 0 ? 1 : bitmapBytes, 1)), &std::free);
  if (!bitmap) {
    return Failure{kStatusFailed, kCutOutFailed + "not enough memory for the picture",
                   FailureCause::OutOfMemory};
  }
  context.render(image, bitmap.get(), static_cast<std::ptrdiff_t>(width * 4), extent,
                 platform::PixelFormat::RGBA8,
                 platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB).get());

  const std::optional<SubjectBounds> bounds = subjectBounds(bitmap.get(), width, height);
  if (!bounds) return Failure{kStatusNoSubject, kNoSubject, FailureCause::NoSubject};

  *placed = placement(*bounds, cropToSubject, width, height);
  const platform::Rect rect = imageSpaceRect(*placed, height);
  *moved = image.imageByCroppingToRect(rect).imageByApplyingTransform(
      platform::affineTransformMakeTranslation(-platform::rectGetMinX(rect),
                                               -platform::rectGetMinY(rect)));
  return std::nullopt;
}

// The tool's own PNG, or another form of the batch's (among them a PNG that keeps a record).
bool plainPng(const platform::ImageFileOptions& as) {
  return as.type == platform::ImageFileType::PNG && !as.background && !as.alphaOnly &&
         as.record.empty();
}

// The placed subject written in the form `as` gives: to the file `to`, or into `encoded`.
std::optional<Failure> putSubject(const platform::InstanceMaskObservation& observation,
                                  const platform::IndexSet& selection,
                                  const platform::ImageRequestHandler& handler, bool cropToSubject,
                                  const platform::ImageFileOptions& as, const platform::FileUrl* to,
                                  std::vector<std::uint8_t>* encoded, Placement* written) {
  platform::Image moved;
  Placement p{};
  if (auto failure = placeSubject(observation, selection, handler, cropToSubject, &moved, &p)) {
    return failure;
  }
  const platform::Stage stage("crop and PNG");
  const platform::Context context(
      platform::ContextOptions{platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB)});
  const platform::ColorSpaceRef sRGB =
      platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB);
  platform::Error error;
  bool done = false;
  if (to) {
    done = plainPng(as)
               ? context.writePNGRepresentationOfImage(moved, *to, platform::PixelFormat::RGBA8,
                                                       sRGB.get(), platform::PNGOptions{}, &error)
               : context.writeImageFile(moved, *to, as, &error);
  } else {
    done = plainPng(as)
               ? context.PNGRepresentationOfImage(moved, platform::PixelFormat::RGBA8, sRGB.get(),
                                                  platform::PNGOptions{}, encoded, &error)
               : context.imageFileRepresentation(moved, as, encoded, &error);
  }
  if (!done) {
    return Failure{kStatusFailed, kWriteFailed + error.localizedDescription,
                   error.code == platform::ErrorCode::OutOfMemory ? FailureCause::OutOfMemory
                                                                  : FailureCause::Internal};
  }
  *written = p;
  return std::nullopt;
}

}  // namespace

std::optional<Failure> readPicture(platform::ImageRequestHandler& handler,
                                   const std::function<void(std::uint64_t)>& accepted,
                                   bool forAPoint) {
  platform::Error error;
  if (!handler.preparePicture(&error, accepted, forAPoint)) {
    return Failure{kStatusFailed, kReadFailed + error.localizedDescription, causeOf(error)};
  }
  return std::nullopt;
}

std::optional<Failure> performSegmentation(platform::ImageRequestHandler& handler,
                                           platform::ForegroundInstanceMaskRequest& request,
                                           const std::optional<NormalisedPoint>& at) {
  if (at) request.setPointOfInterest(at->x, at->y);
  platform::Error error;
  if (!handler.performRequests({&request}, &error)) {
    return Failure{kStatusFailed, kReadFailed + error.localizedDescription, causeOf(error)};
  }
  return std::nullopt;
}

std::optional<Failure> chooseSubjects(const platform::ForegroundInstanceMaskRequest& request,
                                      const std::optional<NormalisedPoint>& at,
                                      const platform::InstanceMaskObservation** observation,
                                      platform::IndexSet* selection) {
  const auto& results = request.results();
  if (!results || results->empty()) {
    return Failure{kStatusNoSubject, kNoSubject, FailureCause::NoSubject};
  }
  *observation = results->front().get();

  *selection = (*observation)->allInstances();
  if (selection->count() == 0)
    return Failure{kStatusNoSubject, kNoSubject, FailureCause::NoSubject};
  if (at) {
    const std::optional<platform::IndexSet> one = instanceAtPoint(**observation, at->x, at->y);
    if (!one) {
      return Failure{kStatusNoSubjectAtPoint, kNoSubjectAtPoint, FailureCause::NoSubjectAtPoint};
    }
    *selection = *one;
  }
  return std::nullopt;
}

std::optional<Failure> segmentPicture(platform::ImageRequestHandler& handler,
                                      platform::ForegroundInstanceMaskRequest& request,
                                      const std::optional<NormalisedPoint>& at,
                                      const platform::InstanceMaskObservation** observation,
                                      platform::IndexSet* selection) {
  if (const auto failure = performSegmentation(handler, request, at)) return failure;
  return chooseSubjects(request, at, observation, selection);
}

std::optional<Failure> writeSubject(const platform::InstanceMaskObservation& observation,
                                    const platform::IndexSet& selection,
                                    const platform::ImageRequestHandler& handler,
                                    const platform::FileUrl& to, bool cropToSubject,
                                    Placement* written, const platform::ImageFileOptions& as) {
  return putSubject(observation, selection, handler, cropToSubject, as, &to, nullptr, written);
}

std::optional<Failure> encodeSubject(const platform::InstanceMaskObservation& observation,
                                     const platform::IndexSet& selection,
                                     const platform::ImageRequestHandler& handler,
                                     bool cropToSubject, const platform::ImageFileOptions& as,
                                     std::vector<std::uint8_t>* encoded, Placement* written) {
  return putSubject(observation, selection, handler, cropToSubject, as, nullptr, encoded, written);
}

void run() {
  platform::ImageRequestHandler handler(input, platform::RequestHandlerOptions{});
  platform::ForegroundInstanceMaskRequest request;

  const platform::InstanceMaskObservation* observation = nullptr;
  platform::IndexSet selection;
  if (const auto failure = segmentPicture(handler, request, point, &observation, &selection)) {
    fail(failure->status, failure->message);
  }
  Placement p{};
  if (const auto failure = writeSubject(*observation, selection, handler, output, crop, &p)) {
    fail(failure->status, failure->message);
  }

  const std::string line = reportLine(p.w, p.h, p.x, p.y);
  if (!platform::standardOutputWrite(line.data(), line.size())) {
    fail(kStatusFailed, kWriteFailed + "standard output: " + std::strerror(errno));
  }
}
