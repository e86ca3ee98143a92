// detector-bench [--threads N] [--runs N] [--sizes WxH,...] [--photo PATH] [--profile]
//
// Loads the person detector as the tool does (both files read and checked, the graph read into
// the runner) and runs it at each size on the photo (by default samples/astronaut.jpg) stretched
// to that size: prints the load time, the first run's time (which makes the plan for the size,
// as the tool's one run does), and the median and minimum of the further runs, of the network
// and of the decoding of its heads, and the peak resident memory. The default sizes are the
// detector's input for a 4:3 photo on its side and upright, a square one and a 21:9 one. Pin it
// to compare: taskset -c 0,1 detector-bench --threads 2. With --profile it prints, per size, the
// time of every step of the network (a plan of its own, made from the same files).

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/cpus.h"
#include "platform/net/graph.h"
#include "platform/net/plan.h"
#include "platform/net/tfjs_reader.h"
#include "platform/segmentation/model.h"
#include "platform/segmentation/model_location.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/pose_decoding.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double peakMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

int usage() {
  std::fprintf(stderr,
               "usage: detector-bench [--threads N] [--runs N] [--sizes WxH,...] [--photo PATH] "
               "[--profile]\n");
  return 2;
}

// The photo stretched to width × height, RGB8.
bool photoAt(const std::string& path, int width, int height, std::vector<std::uint8_t>* rgb) {
  VipsImage* raw = vips_image_new_from_file(path.c_str(), nullptr);
  if (!raw) return false;
  vips::VImage image = vips::VImage(raw).colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.has_alpha()) image = image.flatten();
  image = image.resize(
      static_cast<double>(width) / image.width(),
      vips::VImage::option()->set("vscale", static_cast<double>(height) / image.height()));
  image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.width() != width || image.height() != height || image.bands() != 3) return false;
  std::size_t size = 0;
  void* pixels = vips_image_write_to_memory(image.get_image(), &size);
  if (!pixels) return false;
  rgb->assign(static_cast<std::uint8_t*>(pixels), static_cast<std::uint8_t*>(pixels) + size);
  g_free(pixels);
  return true;
}

std::string readAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every step's time at width × height, over `runs` runs, the slowest first.
bool profile(int width, int height, int runs, int block) {
  namespace net = platform::net;
  const std::string json = readAll(platform::installedDetectorGraph().path);
  const std::string bin = readAll(platform::installedDetectorWeights().path);
  std::vector<std::string> heads = {"StatefulPartitionedCall/Sigmoid",
                                    "StatefulPartitionedCall/box_scale_0/conv2d_5/BiasAdd",
                                    "StatefulPartitionedCall/box_offset_0/conv2d_6/BiasAdd",
                                    "StatefulPartitionedCall/Sigmoid_1",
                                    "StatefulPartitionedCall/kpt_regress_0/conv2d_8/BiasAdd",
                                    "StatefulPartitionedCall/kpt_offset_0/conv2d_9/BiasAdd"};
  net::TfjsModel model;
  std::string error;
  if (!net::readTfjs(json, bin.data(), bin.size(), heads, &model, &error)) {
    std::fprintf(stderr, "detector-bench: %s\n", error.c_str());
    return false;
  }
  net::PlanSettings settings;
  settings.profile = true;
  settings.channelBlock = block;
  const auto planStart = Clock::now();
  auto plan = net::Plan::make(*model.graph, {1, 3, height, width}, settings, nullptr, &error);
  const double planned = msSince(planStart);
  if (!plan) {
    std::fprintf(stderr, "detector-bench: %s\n", error.c_str());
    return false;
  }
  std::vector<float> input(static_cast<std::size_t>(3 * width * height), 0.5f);
  std::vector<float> output(static_cast<std::size_t>(net::elementCount(plan->outputDims())));
  net::Workspace workspace;
  for (int r = 0; r < runs; ++r) plan->run(input.data(), output.data(), &workspace, &error);
  auto steps = plan->steps();
  double total = 0;
  for (const auto& s : steps) total += s.milliseconds / runs;
  std::sort(steps.begin(), steps.end(),
            [](const auto& a, const auto& b) { return a.milliseconds > b.milliseconds; });
  std::printf("%dx%d: plan %.1f ms, %zu steps, %.2f ms a run, workspace %zu KiB\n", width, height,
              planned, steps.size(), total, plan->workspaceBytes() >> 10);
  for (const auto& s : steps) {
    std::printf("  %7.3f ms  %-12s %s  %s\n", s.milliseconds / runs, net::opName(s.kind),
                s.implementation.c_str(), s.where.c_str());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0, runs = 20;
  bool profiled = false;
  int block = 0;
  std::string photo = TOVALEN_SAMPLES_DIR "/astronaut.jpg";
  std::vector<std::pair<int, int>> sizes{{256, 192}, {192, 256}, {256, 256}, {256, 96}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--profile") {
      profiled = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--threads") {
      threads = std::atoi(v);
    } else if (a == "--runs") {
      runs = std::max(1, std::atoi(v));
    } else if (a == "--block") {
      block = std::atoi(v);
    } else if (a == "--photo") {
      photo = v;
    } else if (a == "--sizes") {
      sizes.clear();
      for (const char* p = v; *p;) {
        int w = 0, h = 0, n = 0;
        if (std::sscanf(p, "%dx%d%n", &w, &h, &n) != 2) return usage();
        sizes.emplace_back(w, h);
        p += n;
        if (*p == ',') ++p;
      }
    } else {
      return usage();
    }
  }
  if (VIPS_INIT(argv[0])) return 1;
  platform::settleModelLibraries();  // as the tool does at start-up
  if (threads > 0) platform::host::setThreadBudget(threads);
  std::printf("threads %d\n", platform::host::threadBudget());
  if (profiled) {
    for (const auto& [w, h] : sizes)
      if (!profile(w, h, runs, block)) return 1;
    return 0;
  }

  std::string reason;
  const auto loadStart = Clock::now();
  auto detector = platform::PersonDetector::load(platform::installedDetectorGraph(),
                                                 platform::installedDetectorWeights(), &reason);
  if (!detector) {
    std::fprintf(stderr, "detector-bench: %s\n", reason.c_str());
    return 1;
  }
  std::printf("load %.1f ms, resident %.0f MiB\n", msSince(loadStart), peakMiB());

  for (const auto& [w, h] : sizes) {
    std::vector<std::uint8_t> rgb;
    if (!photoAt(photo, w, h, &rgb)) {
      std::fprintf(stderr, "detector-bench: cannot read %s at %dx%d\n", photo.c_str(), w, h);
      return 1;
    }
    std::vector<float> heads;
    std::vector<double> network, decoding;
    double first = 0;
    std::size_t people = 0;
    for (int r = 0; r <= runs; ++r) {
      const auto start = Clock::now();
      if (!detector->heads(rgb.data(), w, h, &heads, &reason)) {
        std::fprintf(stderr, "detector-bench: %s\n", reason.c_str());
        return 1;
      }
      const double ran = msSince(start);
      const auto decodeStart = Clock::now();
      const auto found =
          platform::decodePoses(heads.data(), h / platform::kCellPixels, w / platform::kCellPixels);
      const double decoded = msSince(decodeStart);
      people = static_cast<std::size_t>(std::count_if(
          found.begin(), found.end(),
          [](const platform::Detection& d) { return d.score >= platform::kMinPersonScore; }));
      if (r == 0) {
        first = ran + decoded;
      } else {
        network.push_back(ran);
        decoding.push_back(decoded);
      }
    }
    std::sort(network.begin(), network.end());
    std::sort(decoding.begin(), decoding.end());
    std::printf(
        "%dx%d: first %.1f ms; network median %.2f ms (min %.2f), decoding median %.2f ms "
        "(min %.2f); %zu people; peak resident %.0f MiB\n",
        w, h, first, network[network.size() / 2], network.front(), decoding[decoding.size() / 2],
        decoding.front(), people, peakMiB());
  }
  return 0;
}
