#include "cutout/run.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "cli/fail.h"
#include "cli/run_configuration.h"
#include "cutout/bounds.h"
#include "cutout/subject_at_point.h"
#include "platform/color_space.h"
#include "platform/context.h"
#include "platform/image.h"
#include "platform/observation.h"
#include "platform/request.h"
#include "platform/request_handler.h"
#include "platform/system.h"

namespace {

// A picture dimension as a whole number; sizes no bitmap could hold end the run.
std::int64_t wholePixels(double size) {
  if (!std::isfinite(size) || size < 0 || size > 1e9) {
    fail(1, "couldn't cut out the subject: the picture has an unusable size");
  }
  return static_cast<std::int64_t>(size);
}

}  // namespace

void run() {
  platform::ImageRequestHandler handler(input, platform::RequestHandlerOptions{});
  platform::ForegroundInstanceMaskRequest request;

  platform::Error error;
  if (!handler.performRequests({&request}, &error)) {
    fail(1, "couldn't read the image: " + error.localizedDescription);
  }
  const auto& results = request.results();
  if (!results || results->empty()) fail(2, "no subject found");
  const platform::InstanceMaskObservation& observation = *results->front();

  platform::IndexSet selection = observation.allInstances();
  if (selection.count() == 0) fail(2, "no subject found");
  if (point) selection = instanceAtPoint(observation, point->x, point->y);

  const platform::PixelBufferRef masked =
      observation.generateMaskedImageOfInstances(selection, handler, false, &error);
  if (!masked) fail(1, "couldn't cut out the subject: " + error.localizedDescription);

  const platform::Image image(masked);
  const platform::Rect extent = image.extent();
  const std::int64_t width = wholePixels(platform::rectGetWidth(extent));
  const std::int64_t height = wholePixels(platform::rectGetHeight(extent));

  const platform::Context context(
      platform::ContextOptions{platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB)});

  // Every byte starts as 0; calloc leaves untouched pages to the system until they are written.
  const std::size_t bitmapBytes = static_cast<std::size_t>(width * height * 4);
  std::unique_ptr<std::uint8_t, decltype(&std::free)> bitmap(
      static_cast<std::uint8_t*>(std::calloc(bitmapBytes == 0 ? 1 : bitmapBytes, 1)), &std::free);
  if (!bitmap) fail(1, "couldn't cut out the subject: not enough memory for the picture");
  context.render(image, bitmap.get(), static_cast<std::ptrdiff_t>(width * 4), extent,
                 platform::PixelFormat::RGBA8,
                 platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB).get());

  const std::optional<SubjectBounds> bounds = subjectBounds(bitmap.get(), width, height);
  if (!bounds) fail(2, "no subject found");

  const Placement p = placement(*bounds, crop, width, height);
  const platform::Rect rect = imageSpaceRect(p, height);
  const platform::Image moved = image.imageByCroppingToRect(rect).imageByApplyingTransform(
      platform::affineTransformMakeTranslation(-platform::rectGetMinX(rect),
                                               -platform::rectGetMinY(rect)));

  if (!context.writePNGRepresentationOfImage(
          moved, output, platform::PixelFormat::RGBA8,
          platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB).get(),
          platform::PNGOptions{}, &error)) {
    fail(1, "couldn't write the result: " + error.localizedDescription);
  }

  const std::string line = reportLine(p.w, p.h, p.x, p.y);
  if (!platform::standardOutputWrite(line.data(), line.size())) {
    fail(1, std::string("couldn't write the result: standard output: ") + std::strerror(errno));
  }
}
