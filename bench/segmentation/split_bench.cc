// Times the foreground's split among detected people on one picture: the picture is segmented
// once, then the split of its subjects among the given detections runs again and again.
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
#include <string>
#include <vector>

#include "platform/host/cpus.h"
#include "platform/imaging/network_input.h"
#include "platform/observation.h"
#include "platform/request.h"
#include "platform/request_handler.h"
#include "platform/segmentation/instance_split.h"
#include "platform/segmentation/instances.h"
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
  // The refined matte and its instances as the handler finds them before any split (found
  // again from the matte), and the picture at the matte's size.
  platform::ImageRequestHandler handler(platform::fileUrlWithPath(argv[1]), {});
  platform::ForegroundInstanceMaskRequest request;
  if (!handler.performRequests({&request}, &error)) quit(error.localizedDescription);
  if (!request.results() || request.results()->empty()) quit("no subject in the picture");
  const platform::InstanceMaskObservation& observation = *request.results()->front();
  const platform::PixelBuffer* mask = observation.instanceMask();
  if (!mask) quit("no subject in the picture");
  const auto w = static_cast<int>(mask->width()), h = static_cast<int>(mask->height());
  const std::vector<float>& refined = observation.matte();
  const platform::InstanceLabels instances = platform::findInstances(refined.data(), w, h);
  platform::NetworkInput input;
  std::string reason;
  if (!platform::makeNetworkInput(*handler.picture(), {w, h}, &input, &reason)) quit(reason);
  const std::vector<std::uint8_t> guide = platform::inputPixels(input);
  const std::vector<platform::Detection> detections = support::readDetectorOutput(argv[2]);
  if (detections.empty()) quit(std::string("not the detector's output: ") + argv[2]);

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
