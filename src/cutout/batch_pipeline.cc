// The batch's pipeline (batch_pipeline.h): a picture decoded on a thread of its own, the
// network run on this one, the cut-out written on a third; the pictures in flight held to the
// memory gate (pixel_gate.h).

#include "cutout/batch_pipeline.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "cutout/batch_report.h"
#include "cutout/batch_signals.h"
#include "cutout/outcome.h"
#include "cutout/pixel_gate.h"
#include "cutout/run.h"
#include "platform/host/work_pool.h"

namespace {

// One picture on its way through the batch.
struct Photo {
  std::size_t index = 0;
  std::unique_ptr<platform::ImageRequestHandler> handler;
  platform::ForegroundInstanceMaskRequest request;
  const platform::InstanceMaskObservation* observation = nullptr;
  platform::IndexSet selection;
  std::optional<Failure> failure;
  bool skipped = false;      // --skip-existing found its cut-out there
  std::uint64_t pixels = 0;  // held against kPixelsInFlight once its header is accepted
};

std::atomic<bool> anyFailed{false};

// The memory the pictures in flight may take (pixel_gate.h).
void holdPixels(Photo* photo, std::uint64_t pixels) {
  ::holdPixels(pixels);
  photo->pixels = pixels;
}

void releasePixels(Photo* photo) {
  ::releasePixels(photo->pixels);
  photo->pixels = 0;
}

void report(Photo* photo, const std::string& line, Progress* progress) {
  reportLine(line, progress);
  releasePixels(photo);
}

// Decodes the picture and scales it for the network (on a thread of its own).
void decode(Photo* photo) {
  if (photo->skipped || photo->failure) return;
  platform::host::limitThisThread(1);
  photo->failure =
      readPicture(*photo->handler, [photo](std::uint64_t pixels) { holdPixels(photo, pixels); });
}

// The folder a mirrored cut-out goes into, made when it is missing (only this thread writes).
std::optional<Failure> makeFolderFor(const std::string& out, const std::string& outputDirectory) {
  static std::string made;
  const auto slash = out.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string folder = out.substr(0, slash);
  if (folder == made || folder + "/" == outputDirectory || folder == outputDirectory) {
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Failure{kStatusFailed, kWriteFailed + ec.message() + ": " + folder};
  made = folder;
  return std::nullopt;
}

// Writes the cut-out in the batch's form; the platform puts it in place only when whole.
std::optional<Failure> writeCutOut(const BatchConfiguration& batch, Photo* photo,
                                   Placement* written) {
  const std::string& out = batch.outputs[photo->index];
  if (out.empty()) {
    return Failure{kStatusFailed, kWriteFailed + "no file name to give the cut-out of " +
                                      batch.inputs[photo->index]};
  }
  if (auto failure = makeFolderFor(out, batch.outputDirectory)) return failure;
  return writeSubject(*photo->observation, photo->selection, *photo->handler,
                      platform::fileUrlWithPath(out), batch.crop, written, batch.form);
}

void write(const BatchConfiguration& batch, std::unique_ptr<Photo> photo, Progress* progress) {
  platform::host::limitThisThread(1);
  const std::string& in = batch.inputs[photo->index];
  if (photo->skipped) {
    ++progress->skipped;
    report(photo.get(), batchSkippedLine(in, batch.outputs[photo->index]), progress);
    return;
  }
  Placement p{};
  std::optional<Failure> failure = photo->failure;
  if (!failure) {
    failure = chooseSubjects(photo->request, std::nullopt, &photo->observation, &photo->selection);
  }
  if (!failure) failure = writeCutOut(batch, photo.get(), &p);
  if (failure) {
    anyFailed = true;
    ++progress->failed;
  }
  report(photo.get(),
         failure ? batchFailureLine(in, failure->status, failure->message)
                 : batchSuccessLine(in, batch.outputs[photo->index], p.w, p.h, p.x, p.y),
         progress);
}

// An output that is there already was written whole: the platform puts files in place only
// when complete.
bool alreadyThere(const std::string& out) {
  struct stat st {};
  return !out.empty() && ::stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::unique_ptr<Photo> photoAt(const BatchConfiguration& batch, std::size_t index) {
  auto photo = std::make_unique<Photo>();
  photo->index = index;
  photo->skipped = batch.skipExisting && alreadyThere(batch.outputs[index]);
  photo->handler = std::make_unique<platform::ImageRequestHandler>(
      platform::fileUrlWithPath(batch.inputs[index]), platform::RequestHandlerOptions{});
  return photo;
}

}  // namespace

int runBatch(const BatchConfiguration& batch) {
  watchStops();
  Progress progress = startProgress(batch.inputs.size());

  const std::size_t n = batch.inputs.size();
  if (n == 0) {
    summarise(progress);
    return 0;
  }
  std::unique_ptr<Photo> next = photoAt(batch, 0);
  std::future<void> decoding = std::async(std::launch::async, decode, next.get());
  std::future<void> writing;
  for (std::size_t k = 0; k < n && !stopping(); ++k) {
    decoding.wait();
    std::unique_ptr<Photo> photo = std::move(next);
    if (k + 1 < n) {
      next = photoAt(batch, k + 1);
      decoding = std::async(std::launch::async, decode, next.get());
    }
    // The network here; the subjects are chosen beside the next picture's network.
    if (!photo->failure && !photo->skipped)
      photo->failure = performSegmentation(*photo->handler, photo->request);
    if (writing.valid()) writing.get();  // the line before this one's
    if (stopping()) break;               // this one is abandoned
    writing = std::async(
        std::launch::async,
        [&batch, &progress](std::unique_ptr<Photo> p) { write(batch, std::move(p), &progress); },
        std::move(photo));
  }
  if (writing.valid()) writing.get();
  if (stopping()) {
    summarise(progress);
    endBySignal();
  }
  decoding.wait();
  summarise(progress);
  return anyFailed ? 1 : 0;
}
