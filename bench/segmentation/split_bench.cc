// Times the foreground's split among detected people on one picture: the network's matte is
// made once, then the split of its subjects among the given detections runs again and again.
//   split-bench PICTURE DETECTIONS.json [--runs N] [--threads N]
// DETECTIONS.json holds the person detector's raw output as its reference run prints it: a JSON
// array of 6 × 56 numbers, per person 17 keypoints as (y, x, score), then the box as (top, left,
// bottom, right) and the score, in fractions of the picture (tests/data/platform has one).
// Prints the working size, the instances before and after, and the split's median and fastest
// time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/cpus.h"
#include "platform/imaging/network_input.h"
#include "platform/imaging/picture.h"
#include "platform/observation.h"
#include "platform/segmentation/instance_split.h"
#include "platform/segmentation/instances.h"
#include "platform/segmentation/model.h"
#include "platform/system.h"
#include "support/detector_output.h"

namespace {

[[noreturn]] void quit(const std::string& message) {
  std::fprintf(stderr, "split-bench: %s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) quit("usage: split-bench PICTURE DETECTIONS.json [--runs N] [--threads N]");
  int runs = 50;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      platform::host::setThreadBudget(std::atoi(argv[i + 1]));
    }
  }
  platform::Error error;
  if (!platform::initialize(&error)) quit(error.localizedDescription);
  std::string reason;
  const std::shared_ptr<const platform::DecodedPicture> picture =
      platform::decodePictureFile(argv[1], &reason);
  if (!picture) quit(reason);
  const std::vector<platform::Detection> detections = support::readDetectorOutput(argv[2]);
  if (detections.empty()) quit(std::string("not the detector's output: ") + argv[2]);

  platform::NetworkInput input;
  if (!platform::makeNetworkInput(*picture, &input, &reason)) quit(reason);
  const int w = input.size.width, h = input.size.height;
  std::vector<float> matte(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  if (!platform::segmentWithModel(input.planes.data(), w, h, picture->width * picture->height,
                                  matte.data(), &reason)) {
    quit(reason);
  }
  const std::vector<std::uint8_t> guide = platform::inputPixels(input);
  // The refined matte and its instances, as the observation finds them before the split.
  const platform::InstanceMaskObservation observation(std::move(matte), w, h, picture, guide);
  const std::vector<float>& refined = observation.matte();
  if (refined.empty()) quit("no subject in the picture");
  const platform::InstanceLabels instances = platform::findInstances(refined.data(), w, h);

  std::vector<double> times;
  platform::InstanceLabels split;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    split = platform::splitAmongDetections(instances, refined.data(), guide.data(), detections);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%d threads, working size %d x %d\n", platform::host::threadBudget(), w, h);
  std::printf("instances: %d before the split, %d after\n", instances.count, split.count);
  std::printf("split: median %.2f ms, fastest %.2f ms (%d runs)\n", times[times.size() / 2],
              times.front(), runs);
  return 0;
}
