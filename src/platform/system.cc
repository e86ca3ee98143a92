#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/imaging/vips_support.h"
#include "platform/segmentation/model.h"
#include "platform/segmentation/model_location.h"

namespace platform {

namespace {

bool installed(const char* path, std::uint64_t size) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

bool operatingSystemAtLeastVersion(int, int, int) {
  // The version asked for says which service is needed; here there is one: the installed
  // models, the foreground model and the person detector's two files.
  const InstalledFile graph = installedDetectorGraph(), weights = installedDetectorWeights();
  return installed(installedModelPath(), installedModelSize()) &&
         installed(graph.path, graph.size) && installed(weights.path, weights.size);
}

void standardErrorWriteData(const void* data, std::size_t size) {
  const ssize_t written = ::write(STDERR_FILENO, data, size);
  (void)written;
}

bool standardOutputWrite(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void exitProcess(int status) { std::exit(status); }

bool initialize(Error* error) {
  settleModelLibraries();
  std::string reason;
  if (vips_support::start(&reason)) return true;
  if (error) error->localizedDescription = reason;
  return false;
}

}  // namespace platform
