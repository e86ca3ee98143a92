// run-network INPUT.png OUTPUT.f32 [--threads N] [--model PATH] [--reference]
//
// Runs the foreground network on an 8-bit RGB PNG whose sides are multiples of 32 and writes
// the raw matte: height × width float32, little-endian, row by row. The input tensor is
// (value - 128) / 256 per channel, planar R, G, B. With --reference every step runs on the
// reference operators (plain loops, minutes at full size), as the stored mattes in
// tests/data/net were made.

#include <vips/vips8>

#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/cpus.h"
#include "platform/net/network.h"
#include "platform/net/onnx_loader.h"
#include "platform/net/plan.h"

namespace {

// main hands the floats' bytes to fwrite unconverted.
static_assert(std::endian::native == std::endian::little, "the matte is written as it is held");

constexpr const char* kUsage =
    "usage: run-network INPUT.png OUTPUT.f32 [--threads N] [--model PATH] [--reference]";

int failure(const std::string& message) {
  std::fprintf(stderr, "run-network: %s\n", message.c_str());
  return 1;
}

// Takes the whole text or nothing: "12" gives 12, while "12x", an empty text and 0 fail and leave
// *out as it was.
bool parseCount(const char* text, int* out) {
  // strtol sets errno on overflow but never clears it, so an old value would look like a failure.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 1024) return false;
  *out = static_cast<int>(v);
  return true;
}

// The photo as the network's input planes; false with a message.
bool readInput(const std::string& path, std::vector<float>* planes, int* height, int* width,
               std::string* error) {
  vips_error_clear();
  // Sequential access suits the single top-to-bottom pass made when the pixels are written to
  // memory.
  VipsImage* raw =
      vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!raw) {
    *error = path + ": cannot be read";
    return false;
  }
  // The VImage takes over the reference, so every return from here on releases the image.
  vips::VImage image(raw);
  if (image.format() != VIPS_FORMAT_UCHAR || image.bands() != 3) {
    *error = path + ": not an 8-bit RGB image";
    return false;
  }
  const int h = image.height(), w = image.width();
  std::size_t size = 0;
  // Pixels are decoded here rather than at opening, so a file with a good header can still fail at
  // this point.
  void* pixels = vips_image_write_to_memory(image.get_image(), &size);
  if (!pixels) {
    *error = path + ": cannot be decoded";
    vips_error_clear();
    return false;
  }
  // libvips allocates the buffer with GLib, so it goes back through g_free, on the early return
  // too.
  std::unique_ptr<void, decltype(&g_free)> keep(pixels, g_free);
  // Widened before multiplying, so large sides cannot overflow int.
  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  if (size != plane * 3) {
    *error = path + ": unexpected decoded size";
    return false;
  }
  const auto* rgb = static_cast<const unsigned char*>(pixels);
  planes->resize(plane * 3);
  // Turns interleaved RGB into three planes. In a 32x32 image a plane is 1024 values, so the green
  // of pixel 5 is read from byte 16 and stored at 1029. Byte 0 becomes -0.5, 128 becomes 0 and 255
  // becomes 0.49609375.
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c)
      (*planes)[c * plane + i] = (static_cast<float>(rgb[3 * i + c]) - 128.0f) / 256.0f;
  }
  *height = h;
  *width = w;
  return true;
}

// The network's plan on the reference operators, as Network::run would make it otherwise.
bool runReference(const std::string& model, const std::vector<float>& input, int height, int width,
                  std::vector<float>* matte, std::string* error) {
  auto graph = platform::net::readOnnxFile(model, error);
  if (!graph) return false;
  platform::net::PlanSettings settings;
  settings.prefer = platform::net::PlanSettings::Prefer::kReference;
  auto plan = platform::net::Plan::make(*graph, {1, 3, height, width}, settings, nullptr, error);
  if (!plan) return false;
  // Checked before running because run gets only a bare pointer to the matte, which main has sized
  // for height × width floats.
  if (plan->outputDims() != std::vector<int64_t>{1, 1, height, width}) {
    *error = "the network's output is not a matte of the input's size";
    return false;
  }
  platform::net::Workspace workspace;
  return plan->run(input.data(), matte->data(), &workspace, error);
}

}  // namespace

// Exits with 2 for a wrong command line and with 1 when libvips, the input, the network or the
// output fails.
int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return failure("libvips did not start");
  std::vector<std::string> files;
  std::string model = TOVALEN_MODEL_PATH;
  bool reference = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reference") {
      reference = true;
    } else if (arg == "--threads" || arg == "--model") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "run-network: %s needs a value\n%s\n", arg.c_str(), kUsage);
        return 2;
      }
      // Stepping i past the value keeps it from being read as a file or an option, even when it
      // begins with a dash.
      const char* value = argv[++i];
      if (arg == "--model") {
        model = value;
      } else {
        int threads = 0;
        if (!parseCount(value, &threads)) {
          std::fprintf(stderr, "run-network: --threads takes 1 to 1024, not \"%s\"\n", value);
          return 2;
        }
        // Set while parsing, so the budget is in place before either path loads the model.
        platform::host::setThreadBudget(threads);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "run-network: unknown option %s\n%s\n", arg.c_str(), kUsage);
      return 2;
    } else {
      // A lone "-" also counts as a file name, since the option test wants more than one
      // character.
      files.push_back(arg);
    }
  }
  if (files.size() != 2) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }

  std::string error;
  std::vector<float> input;
  int height = 0, width = 0;
  if (!readInput(files[0], &input, &height, &width, &error)) return failure(error);
  // 640x480 passes, being 20 and 15 times 32; 640x500 leaves 20 over and is refused.
  if (height % 32 || width % 32)
    return failure(files[0] + ": " + std::to_string(width) + "x" + std::to_string(height) +
                   " is not a multiple of 32 on both sides");

  // Allocated at full size up front, as both paths below write into it through a pointer and do
  // not grow it.
  std::vector<float> matte(static_cast<std::size_t>(height) * static_cast<std::size_t>(width));
  if (reference) {
    if (!runReference(model, input, height, width, &matte, &error)) return failure(error);
  } else {
    auto network = platform::net::Network::load(model, &error);
    if (!network) return failure(error);
    if (!network->run(input.data(), height, width, matte.data(), &error)) return failure(error);
  }

  // Opened only once the matte is complete, so a failed run leaves an existing output file
  // untouched.
  std::FILE* out = std::fopen(files[1].c_str(), "wb");
  if (!out) return failure(files[1] + ": " + std::strerror(errno));
  const bool written = std::fwrite(matte.data(), sizeof(float), matte.size(), out) == matte.size();
  // fclose flushes what is still buffered, so a full disk may show only here. It comes first in
  // the test so that the file is closed even after a short write.
  if (std::fclose(out) != 0 || !written) return failure(files[1] + ": cannot be written");
  vips_shutdown();
  return 0;
}
