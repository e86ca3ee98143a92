// Times each stage of a cut-out on one picture, the same platform calls as the tool makes:
//   cutout-stages INPUT.jpg OUTPUT.png [--threads N] [--crop]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cutout/bounds.h"
#include "platform/color_space.h"
#include "platform/context.h"
#include "platform/host/cpus.h"
#include "platform/image.h"
#include "platform/masked_image.h"
#include "platform/matte_refinement.h"
#include "platform/model_location.h"
#include "platform/net/network.h"
#include "platform/network_input.h"
#include "platform/picture.h"
#include "platform/segmentation.h"
#include "platform/system.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cutout-stages: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: cutout-stages INPUT OUTPUT.png [--threads N] [--crop]");
  bool cropToSubject = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      platform::host::setThreadBudget(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--crop") == 0) {
      cropToSubject = true;
    }
  }
  platform::Error error;
  if (!platform::initialize(&error)) die(error.localizedDescription);

  std::vector<std::pair<const char*, double>> stages;
  const auto total = Clock::now();

  auto t = Clock::now();
  auto picture = platform::decodePictureFile(argv[1], &error);
  if (!picture) die(error.localizedDescription);
  stages.emplace_back("decode", since(t));

  t = Clock::now();
  platform::NetworkInput input;
  if (!platform::makeNetworkInput(*picture, &input, &error)) die(error.localizedDescription);
  stages.emplace_back("scale for the network", since(t));

  t = Clock::now();
  std::string reason;
  auto network = platform::net::Network::load(platform::installedModelPath(), &reason);
  if (!network) die(reason);
  stages.emplace_back("model load", since(t));
  t = Clock::now();
  const platform::WorkingSize size = input.size;
  std::vector<float> matte(static_cast<std::size_t>(size.width) * size.height);
  if (!network->run(input.planes.data(), size.height, size.width, matte.data(), &reason)) {
    die(reason);
  }
  stages.emplace_back("network", since(t));
  network.reset();

  t = Clock::now();
  const platform::InstanceLabels subjects =
      platform::findInstances(matte.data(), size.width, size.height);
  if (subjects.count == 0) die("no subject found");
  const std::vector<float> refined =
      platform::refineMatte(matte.data(), subjects.labels.data(),
                            static_cast<std::size_t>(size.width), size.width, size.height);
  const platform::InstanceLabels instances =
      platform::findInstances(refined.data(), size.width, size.height);
  stages.emplace_back("instances and refining", since(t));

  t = Clock::now();
  const std::vector<std::uint8_t> guide = platform::inputPixels(input);
  input.planes = std::vector<float>();
  bool selected[256] = {};
  for (int label = 1; label <= instances.count; ++label) selected[label] = true;
  const std::vector<float> weights =
      platform::instanceWeights(instances.labels.data(), static_cast<std::size_t>(size.width),
                                refined.data(), size.width, size.height, selected);
  const platform::MaskedPicturePlan plan =
      platform::planMaskedPicture(guide.data(), weights.data(), size);
  stages.emplace_back("cut-out plan", since(t));

  t = Clock::now();
  const platform::PixelBufferRef masked = platform::composeMaskedPicture(*picture, plan, &error);
  if (!masked) die(error.localizedDescription);
  stages.emplace_back("masked picture", since(t));

  t = Clock::now();
  const platform::Image image(masked);
  const auto width = static_cast<std::int64_t>(image.extent().width);
  const auto height = static_cast<std::int64_t>(image.extent().height);
  const platform::Context context(
      platform::ContextOptions{platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB)});
  std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(width * height * 4));
  context.render(image, bitmap.data(), static_cast<std::ptrdiff_t>(width * 4), image.extent(),
                 platform::PixelFormat::RGBA8,
                 platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB).get());
  const auto bounds = subjectBounds(bitmap.data(), width, height);
  if (!bounds) die("no subject found");
  stages.emplace_back("render and bounds", since(t));

  t = Clock::now();
  const Placement p = placement(*bounds, cropToSubject, width, height);
  const platform::Rect rect = imageSpaceRect(p, height);
  const platform::Image moved = image.imageByCroppingToRect(rect).imageByApplyingTransform(
      platform::affineTransformMakeTranslation(-rect.x, -rect.y));
  stages.emplace_back("crop", since(t));

  t = Clock::now();
  if (!context.writePNGRepresentationOfImage(
          moved, platform::fileUrlWithPath(argv[2]), platform::PixelFormat::RGBA8,
          platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB).get(),
          platform::PNGOptions{}, &error)) {
    die(error.localizedDescription);
  }
  stages.emplace_back("PNG", since(t));

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("picture %zux%zu, working size %dx%d, %d threads\n", picture->width, picture->height,
              size.width, size.height, platform::host::threadBudget());
  for (const auto& [name, ms] : stages) std::printf("  %-22s %8.1f ms\n", name, ms);
  std::printf("  %-22s %8.1f ms\n", "total", since(total));
  std::printf("  %-22s %8.1f MiB\n", "peak resident", static_cast<double>(usage.ru_maxrss) / 1024);
  return 0;
}
