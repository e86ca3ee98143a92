// png-bench PHOTO OUT.png [--threads N] [--runs N]
//
// The PNG writer on a cut-out's worth of pixels: the decoded photo as RGBA, its alpha an
// ellipse of the subject in a clear surround (the colours under clear alpha zeroed, as a
// masked picture has them), written whole to OUT.png. Prints the median and minimum of the
// runs and the file's size. Pin it to compare:
// taskset -c 0,1 png-bench photo-12mp.jpg /tmp/out.png --threads 2.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_photo.h"
#include "platform/imaging/picture.h"
#include "platform/imaging/png_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: png-bench PHOTO OUT.png [--threads N] [--runs N]\n");
    return 2;
  }
  int runs = 9;
  const auto picture = benchPhoto(argc, argv, 3, &runs);
  if (!picture) return 1;
  const std::size_t width = picture->width, height = picture->height;
  std::vector<std::uint8_t> pixels(picture->row(0), picture->row(0) + height * width * 4);
  const double cx = 0.5 * static_cast<double>(width), cy = 0.5 * static_cast<double>(height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const double dx = (static_cast<double>(x) - cx) / (0.4 * static_cast<double>(width));
      const double dy = (static_cast<double>(y) - cy) / (0.45 * static_cast<double>(height));
      if (dx * dx + dy * dy > 1) std::memset(&pixels[(y * width + x) * 4], 0, 4);
    }
  }
  platform::PixelRows rows;
  rows.pixels = pixels.data();
  rows.width = width;
  rows.height = height;
  rows.channels = 4;
  rows.bytesPerRow = width * 4;
  const std::vector<std::uint8_t> noProfile;

  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(argv[2]);
      return 1;
    }
    std::string reason;
    const auto t = Clock::now();
    const bool ok = platform::writePng(fd, rows, noProfile, &reason);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "%s\n", reason.c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  struct stat st {};
  ::stat(argv[2], &st);
  std::printf("%zux%zu RGBA, %d threads: median %.1f ms  min %.1f ms  file %lld bytes\n", width,
              height, platform::host::threadBudget(), ms[ms.size() / 2], ms.front(),
              static_cast<long long>(st.st_size));
  return 0;
}
