// The batch's pipeline (batch_pipeline.h): a picture decoded on a thread of its own, the
// network run on this one, the cut-out written on a third; the pictures in flight held to the
// memory gate (pixel_gate.h); the records that --skip-existing reads and the claims that
// batches sharing a folder hold.

#include "cutout/batch_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cutout/batch_report.h"
#include "cutout/batch_signals.h"
#include "cutout/outcome.h"
#include "cutout/output_form.h"
#include "cutout/pixel_gate.h"
#include "cutout/run.h"
#include "platform/files/claims.h"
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
  bool skipped = false;  // --skip-existing: its cut-out is there, or another batch's to do
  bool claimed = false;  // held against other batches until its line is out
  std::string record;    // how its cut-out is made, kept in the file
  HeldPixels held;       // held against the memory gate once its header is accepted
};

std::atomic<bool> anyFailed{false};

// Set, with its reason, once a write failed as every later one would.
std::mutex stopMutex;
std::string writesStopped;  // guarded by stopMutex
std::atomic<bool> writesStop{false};

// The batch stops: a signal came, or its writes cannot go on.
bool stopped() { return stopping() || writesStop; }

// The other batches writing into the same folder (with --skip-existing).
platform::files::Claims claims;

// The memory the pictures in flight may take (pixel_gate.h). A batch that stops lets the
// picture through, to be abandoned.
void holdPixels(Photo* photo, std::uint64_t pixels) { photo->held = ::holdPixels(pixels, stopped); }

void releasePixels(Photo* photo) { ::releasePixels(&photo->held); }

// The cut-out's name within the output folder: the same for every batch writing there, however
// each names the folder.
std::string claimName(const BatchConfiguration& batch, const std::string& out) {
  const std::string& dir = batch.outputDirectory;
  if (out.compare(0, dir.size(), dir) != 0) return out;
  std::size_t at = dir.size();
  while (at < out.size() && out[at] == '/') ++at;
  return out.substr(at);
}

void report(const BatchConfiguration& batch, Photo* photo, const std::string& line,
            Progress* progress) {
  reportLine(line, progress);
  if (photo->claimed) claims.release(claimName(batch, batch.outputs[photo->index]));
  photo->claimed = false;
  releasePixels(photo);
}

// Decodes the picture and scales it for the network (on a thread of its own).
void decode(Photo* photo) {
  if (photo->skipped || photo->failure || stopped()) return;
  platform::host::yieldToForeground(true);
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

// Writes the cut-out in the batch's form, with its record; the platform puts it in place only
// when whole.
std::optional<Failure> writeCutOut(const BatchConfiguration& batch, Photo* photo,
                                   Placement* written) {
  const std::string& out = batch.outputs[photo->index];
  if (out.empty()) {
    return Failure{kStatusFailed, kWriteFailed + "no file name to give the cut-out of " +
                                      batch.inputs[photo->index]};
  }
  if (auto failure = makeFolderFor(out, batch.outputDirectory)) return failure;
  platform::ImageFileOptions form = batch.form;
  form.record = photo->record;
  return writeSubject(*photo->observation, photo->selection, platform::fileUrlWithPath(out),
                      batch.crop, written, form);
}

// A write that failed for a reason every write after it shares: the file system is full, the
// quota used up, or it takes no writes at all. The platform's reasons for a failed write begin
// with the system's text for the error (strerror), as every message of a write does.
bool failsForEveryWrite(const Failure& failure) {
  for (const int error : {ENOSPC, EDQUOT, EROFS}) {
    const std::string start = kWriteFailed + std::strerror(error) + ":";
    if (failure.message.compare(0, start.size(), start) == 0) return true;
  }
  return false;
}

void write(const BatchConfiguration& batch, std::unique_ptr<Photo> photo, Progress* progress) {
  platform::host::yieldToForeground(true);
  const std::string& in = batch.inputs[photo->index];
  if (photo->skipped) {
    ++progress->skipped;
    report(batch, photo.get(), batchSkippedLine(in, batch.outputs[photo->index]), progress);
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
    if (failsForEveryWrite(*failure)) {
      std::lock_guard<std::mutex> lock(stopMutex);
      writesStopped = failure->message.substr(kWriteFailed.size());
      writesStop = true;
    }
  }
  report(batch, photo.get(),
         failure ? batchFailureLine(in, failure->status, failure->message)
                 : batchSuccessLine(in, batch.outputs[photo->index], p.w, p.h, p.x, p.y),
         progress);
}

// How a cut-out of the batch is made, kept in it: the input's size and last change (so that a
// photo replaced by another under its name is done again) and the options that shape the
// result. Empty when the input cannot be looked at (its read says why).
std::string recordFor(const BatchConfiguration& batch, std::size_t index) {
  struct stat st {};
  if (::stat(batch.inputs[index].c_str(), &st) != 0) return {};
  char changed[64];
  std::snprintf(changed, sizeof changed, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  std::string record = "input of " + std::to_string(st.st_size) + " bytes changed at " + changed +
                       "; --format " + formatName(batch.form.type);
  if (batch.crop) record += " --crop";
  if (batch.form.background) record += " --background " + colourText(*batch.form.background);
  if (batch.form.alphaOnly) record += " --mask";
  return record;
}

// The cut-out there was made from this input with these options: a file of its own, whole (the
// platform puts files in place only when complete), keeping this record.
bool madeAlready(const std::string& out, const std::string& record) {
  struct stat st {};
  if (record.empty() || out.empty() || ::stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  return platform::imageFileRecord(platform::fileUrlWithPath(out)) == record;
}

std::unique_ptr<Photo> photoAt(const BatchConfiguration& batch, std::size_t index) {
  auto photo = std::make_unique<Photo>();
  photo->index = index;
  photo->failure = batch.failures[index];
  photo->handler = std::make_unique<platform::ImageRequestHandler>(
      platform::fileUrlWithPath(batch.inputs[index]), platform::RequestHandlerOptions{});
  if (photo->failure) return photo;
  photo->record = recordFor(batch, index);
  if (!batch.skipExisting) return photo;
  const std::string& out = batch.outputs[index];
  if (madeAlready(out, photo->record)) {
    photo->skipped = true;
  } else if (!out.empty()) {
    // Claimed before any work: a batch beside this one that holds it is doing it now. Looked
    // at again once claimed, as that batch may have finished it in between.
    photo->claimed = claims.claim(claimName(batch, out));
    photo->skipped = !photo->claimed || madeAlready(out, photo->record);
  }
  return photo;
}

// The network's looks at a photo, in the foreground: the work beside them keeps off the pool
// while they run and takes it whenever they do not.
void segment(Photo* photo) {
  if (photo->failure || photo->skipped) return;
  platform::host::enterForeground();
  photo->failure = performSegmentation(*photo->handler, photo->request);
  platform::host::leaveForeground();
}

}  // namespace

int runBatch(const BatchConfiguration& batch) {
  watchStops();
  if (batch.skipExisting) {
    std::string ignored;  // without claims each batch does all that is not there
    claims.open(batch.outputDirectory, &ignored);
  }
  Progress progress = startProgress(batch.inputs.size());

  const std::size_t n = batch.inputs.size();
  if (n == 0) {
    summarise(progress);
    return 0;
  }
  std::unique_ptr<Photo> next = photoAt(batch, 0);
  std::future<void> decoding = std::async(std::launch::async, decode, next.get());
  std::future<void> writing;
  for (std::size_t k = 0; k < n && !stopped(); ++k) {
    decoding.wait();
    std::unique_ptr<Photo> photo = std::move(next);
    if (k + 1 < n) {
      next = photoAt(batch, k + 1);
      decoding = std::async(std::launch::async, decode, next.get());
    }
    // The network here; the subjects are chosen beside the next picture's network.
    segment(photo.get());
    if (writing.valid()) writing.get();  // the line before this one's
    if (stopped()) break;                // this one is abandoned
    writing = std::async(
        std::launch::async,
        [&batch, &progress](std::unique_ptr<Photo> p) { write(batch, std::move(p), &progress); },
        std::move(photo));
  }
  if (writing.valid()) writing.get();
  if (stopped()) {
    const std::string reason = stopping() ? std::string() : [] {
      std::lock_guard<std::mutex> lock(stopMutex);
      return writesStopped;
    }();
    summarise(progress, stopLine(reason, n - progress.done, n));
    if (stopping()) endBySignal();
    decoding.wait();
    return kStatusWritesStopped;
  }
  decoding.wait();
  summarise(progress);
  return anyFailed ? 1 : 0;
}
