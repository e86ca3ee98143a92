// run-detector INPUT.png [--heads OUTPUT.f32] [--threads N] [--objects]
//
// Runs the person detector on an 8-bit RGB PNG whose sides are multiples of 32 (the picture as
// the detector sees it, already at its size) with the build tree's detector and prints its
// kMaxPeople candidates, one JSON line each, in the order and the form of the detector graph's own
// output: 17 × (y, x, score) in BodyPoint order, then the box (top, left, bottom, right) and the
// score, all in fractions of the input. With --heads it also writes the network's heads
// (pose_decoding.h): 90 channels of height / 4 × width / 4 float32, little-endian, channel by
// channel, row by row.
//
// With --objects it runs the object detector instead and prints what it finds (every class,
// people too, from score 0.1), one JSON line each, the likeliest first: the class (COCO's, 0 a
// person), the score and the box (top, left, bottom, right) in fractions of the input; --heads
// then writes its joined heads (object_decoding.h).

#include <vips/vips8>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/cpus.h"
#include "platform/segmentation/object_decoding.h"
#include "platform/segmentation/object_detector.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/pose_decoding.h"

namespace {

static_assert(std::endian::native == std::endian::little, "the heads are written as held");

constexpr const char* kUsage =
    "usage: run-detector INPUT.png [--heads OUTPUT.f32] [--threads N] [--objects]";

bool writeFloats(const std::string& path, const std::vector<float>& values) {
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool written =
      f && std::fwrite(values.data(), sizeof(float), values.size(), f) == values.size();
  return (f && std::fclose(f) == 0) && written;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "run-detector: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return failure(kUsage);
  std::string input = argv[1], headsPath;
  bool objects = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--objects") {
      objects = true;
    } else if (a == "--heads" && i + 1 < argc) {
      headsPath = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 1 || n > 1024) return failure(kUsage);
      platform::host::setThreadBudget(static_cast<int>(n));
    } else {
      return failure(kUsage);
    }
  }
  if (VIPS_INIT(argv[0])) return failure("libvips did not start");
  VipsImage* raw = vips_image_new_from_file(input.c_str(), nullptr);
  if (!raw) return failure(input + ": cannot be read");
  vips::VImage image(raw);
  if (image.format() != VIPS_FORMAT_UCHAR || image.bands() != 3)
    return failure(input + ": not an 8-bit RGB image");
  std::size_t size = 0;
  std::unique_ptr<unsigned char, decltype(&g_free)> pixels(
      static_cast<unsigned char*>(vips_image_write_to_memory(image.get_image(), &size)), g_free);
  if (!pixels) return failure(input + ": cannot be decoded");
  const int width = image.width(), height = image.height();

  std::string reason;
  if (objects) {
    auto detector =
        platform::ObjectDetector::load(platform::installedObjectDetectorGraph(),
                                       platform::installedObjectDetectorWeights(), &reason);
    if (!detector) return failure(reason);
    std::vector<float> heads;
    if (!detector->heads(pixels.get(), width, height, &heads, &reason)) return failure(reason);
    if (!headsPath.empty() && !writeFloats(headsPath, heads))
      return failure(headsPath + ": cannot be written");
    for (const platform::Detection& d :
         platform::decodeObjects(heads.data(), height / platform::kObjectCellPixels,
                                 width / platform::kObjectCellPixels, 0.1f)) {
      std::printf("[%d,%.9g,%.9g,%.9g,%.9g,%.9g]\n", d.category, d.score, d.top, d.left, d.bottom,
                  d.right);
    }
    return 0;
  }
  auto detector = platform::PersonDetector::load(platform::installedDetectorGraph(),
                                                 platform::installedDetectorWeights(), &reason);
  if (!detector) return failure(reason);
  std::vector<float> heads;
  if (!detector->heads(pixels.get(), width, height, &heads, &reason)) return failure(reason);
  if (!headsPath.empty() && !writeFloats(headsPath, heads))
    return failure(headsPath + ": cannot be written");
  const auto people = platform::decodePoses(heads.data(), height / platform::kCellPixels,
                                            width / platform::kCellPixels);
  for (const platform::Detection& d : people) {
    std::string line = "[";
    for (const platform::DetectedPoint& p : d.keypoints) {
      char part[96];
      std::snprintf(part, sizeof part, "%.9g,%.9g,%.9g,", p.y, p.x, p.score);
      line += part;
    }
    char part[160];
    std::snprintf(part, sizeof part, "%.9g,%.9g,%.9g,%.9g,%.9g]", d.top, d.left, d.bottom, d.right,
                  d.score);
    std::printf("%s%s\n", line.c_str(), part);
  }
  return 0;
}
