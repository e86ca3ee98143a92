#include "platform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/imaging/vips_support.h"
#include "platform/segmentation/model.h"
#include "platform/segmentation/model_location.h"

namespace platform {
namespace {

// The standard-error handle: the stream the process started with. While a picture is decoded,
// the file descriptor 2 itself points at /dev/null for a while (imaging/picture.cc silences
// codec libraries that print there); what the program writes goes to a copy of it taken
// before, so that a batch's progress on another thread is never lost in that while.
std::atomic<int> standardError{STDERR_FILENO};

}  // namespace

namespace {

bool installed(const char* path, std::uint64_t size) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

}  // namespace

bool modelsInstalled() { return missingModelFile().empty(); }

std::string missingModelFile() {
  const InstalledFile graph = installedDetectorGraph(), weights = installedDetectorWeights();
  const InstalledFile objectsGraph = installedObjectDetectorGraph(),
                      objectsWeights = installedObjectDetectorWeights();
  const struct {
    const char* path;
    std::uint64_t size;
    const char* installer;
  } files[] = {{installedModelPath(), installedModelSize(), modelInstaller()},
               {graph.path, graph.size, detectorInstaller()},
               {weights.path, weights.size, detectorInstaller()},
               {objectsGraph.path, objectsGraph.size, detectorInstaller()},
               {objectsWeights.path, objectsWeights.size, detectorInstaller()}};
  for (const auto& f : files) {
    struct stat st {};
    if (installed(f.path, f.size)) continue;
    const bool there = ::stat(f.path, &st) == 0;
    return std::string(f.path) + (there ? " has the wrong size" : " is missing") + " (" +
           f.installer + ")";
  }
  return {};
}

void standardErrorWriteData(const void* data, std::size_t size) {
  const ssize_t written = ::write(standardError.load(), data, size);
  (void)written;
}

bool standardOutputWrite(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take part of the bytes, so the loop goes on from where it stopped. An
    // interrupted call is repeated; a return of 0 counts as failure, which keeps the loop from
    // spinning.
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
  // Before any picture is opened, on the one thread.
  if (standardError.load() == STDERR_FILENO) {
    const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) standardError.store(copy);
  }
  settleModelLibraries();
  std::string reason;
  if (vips_support::start(&reason)) return true;
  if (error) error->localizedDescription = reason;
  return false;
}

}  // namespace platform
