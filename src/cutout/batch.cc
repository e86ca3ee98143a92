#include "cutout/batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/batch_arguments.h"
#include "cli/run_configuration.h"
#include "cutout/run.h"
#include "platform/host/work_pool.h"
#include "platform/system.h"

namespace {

// Pictures whose pixels are in memory at once, in all: at most this many pixels, or the one
// picture alone when it is larger. Three 12-megapixel photos fit: one decoded, one segmented,
// one written.
constexpr std::uint64_t kPixelsInFlight = 48'000'000;

using Clock = std::chrono::steady_clock;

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

volatile std::sig_atomic_t stopSignal = 0;
std::atomic<bool> anyFailed{false};

bool stopping() { return stopSignal != 0; }

// The memory the pictures in flight may take.
std::mutex gateMutex;
std::condition_variable gateChanged;
std::uint64_t pixelsInFlight = 0;  // guarded by gateMutex

void holdPixels(Photo* photo, std::uint64_t pixels) {
  std::unique_lock<std::mutex> lock(gateMutex);
  gateChanged.wait(
      lock, [&] { return pixelsInFlight == 0 || pixelsInFlight + pixels <= kPixelsInFlight; });
  pixelsInFlight += pixels;
  photo->pixels = pixels;
}

void releasePixels(Photo* photo) {
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    pixelsInFlight -= photo->pixels;
    photo->pixels = 0;
  }
  gateChanged.notify_all();
}

// Lines go out whole, in order, straight to the file descriptors.
void writeOut(const std::string& line) {
  if (!platform::standardOutputWrite(line.data(), line.size())) {
    // Nobody reads the report any more; what is written is written.
    stopSignal = SIGPIPE;
  }
}

struct Progress {
  bool shown = false;         // standard error is a terminal
  bool sameTerminal = false;  // and standard output goes to it too
  std::size_t done = 0;       // pictures with their line out
  std::size_t failed = 0;
  std::size_t skipped = 0;
  Clock::time_point start = Clock::now();
};

void drawProgress(Progress* progress) {
  if (!progress->shown) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - progress->start).count();
  const std::string line =
      "\r\033[K" + progressLine(progress->done, progress->skipped, inputs.size(), seconds);
  platform::standardErrorWriteData(line.data(), line.size());
}

void clearProgress(const Progress& progress) {
  if (!progress.shown) return;
  static const char kClear[] = "\r\033[K";
  platform::standardErrorWriteData(kClear, sizeof kClear - 1);
}

// The closing line on a terminal, in place of the progress line.
void summarise(const Progress& progress) {
  if (!progress.shown) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
  const std::string line = "\r\033[K" +
                           summaryLine(progress.done - progress.failed - progress.skipped,
                                       progress.failed, progress.skipped, seconds) +
                           "\n";
  platform::standardErrorWriteData(line.data(), line.size());
}

void report(Photo* photo, const std::string& line, Progress* progress) {
  // On a terminal that shows both, the line takes the progress line's place.
  if (progress->sameTerminal) clearProgress(*progress);
  writeOut(line);
  ++progress->done;
  drawProgress(progress);
  releasePixels(photo);
}

// Decodes the picture and scales it for the network (on a thread of its own).
void decode(Photo* photo) {
  if (photo->skipped || photo->failure) return;
  platform::host::limitThisThread(1);
  platform::Error error;
  const bool ok = photo->handler->preparePicture(
      &error, [photo](std::uint64_t pixels) { holdPixels(photo, pixels); });
  if (!ok) photo->failure = Failure{1, "couldn't read the image: " + error.localizedDescription};
}

// The folder a mirrored cut-out goes into, made when it is missing (only this thread writes).
std::optional<Failure> makeFolderFor(const std::string& out) {
  static std::string made;
  const auto slash = out.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string folder = out.substr(0, slash);
  if (folder == made || folder + "/" == outputDirectory || folder == outputDirectory) {
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Failure{1, "couldn't write the result: " + ec.message() + ": " + folder};
  made = folder;
  return std::nullopt;
}

// Writes the cut-out in the batch's form; the platform puts it in place only when whole.
std::optional<Failure> writeCutOut(Photo* photo, Placement* written) {
  const std::string& out = outputs[photo->index];
  if (out.empty()) {
    return Failure{1, "couldn't write the result: no file name to give the cut-out of " +
                          inputs[photo->index]};
  }
  if (auto failure = makeFolderFor(out)) return failure;
  return writeSubject(*photo->observation, photo->selection, *photo->handler,
                      platform::fileUrlWithPath(out), crop, written, outputForm);
}

void write(std::unique_ptr<Photo> photo, Progress* progress) {
  platform::host::limitThisThread(1);
  const std::string& in = inputs[photo->index];
  if (photo->skipped) {
    ++progress->skipped;
    report(photo.get(), batchSkippedLine(in, outputs[photo->index]), progress);
    return;
  }
  Placement p{};
  std::optional<Failure> failure = photo->failure;
  if (!failure) {
    failure = chooseSubjects(photo->request, std::nullopt, &photo->observation, &photo->selection);
  }
  if (!failure) failure = writeCutOut(photo.get(), &p);
  if (failure) {
    anyFailed = true;
    ++progress->failed;
  }
  report(photo.get(),
         failure ? batchFailureLine(in, failure->status, failure->message)
                 : batchSuccessLine(in, outputs[photo->index], p.w, p.h, p.x, p.y),
         progress);
}

// An output that is there already was written whole: the platform puts files in place only
// when complete.
bool alreadyThere(const std::string& out) {
  struct stat st {};
  return !out.empty() && ::stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::unique_ptr<Photo> photoAt(std::size_t index) {
  auto photo = std::make_unique<Photo>();
  photo->index = index;
  photo->skipped = skipExisting && alreadyThere(outputs[index]);
  photo->handler = std::make_unique<platform::ImageRequestHandler>(
      platform::fileUrlWithPath(inputs[index]), platform::RequestHandlerOptions{});
  return photo;
}

// Ends the process by the signal that stopped the batch, once nothing is left half-written.
[[noreturn]] void endBySignal(const Progress& progress) {
  summarise(progress);
  const int signal = stopSignal == SIGPIPE ? SIGPIPE : stopSignal;
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  _exit(128 + signal);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// One thread of the batch's own takes SIGINT and SIGTERM when they come; every other thread
// has them blocked (holdStops), so that no signal ever lands in the middle of the work.
void watchStops() {
  std::thread([] {
    const sigset_t set = stopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    stopSignal = signal;
  }).detach();
  // A reader that goes away is noticed at the next line, not by a signal in the middle of one.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

void holdStops() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runBatch() {
  watchStops();
  Progress progress;
  progress.shown = ::isatty(STDERR_FILENO) == 1;
  struct stat out {
  }, err{};
  progress.sameTerminal = progress.shown && ::isatty(STDOUT_FILENO) == 1 &&
                          ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                          out.st_rdev == err.st_rdev;
  drawProgress(&progress);

  const std::size_t n = inputs.size();
  if (n == 0) {
    summarise(progress);
    return 0;
  }
  std::unique_ptr<Photo> next = photoAt(0);
  std::future<void> decoding = std::async(std::launch::async, decode, next.get());
  std::future<void> writing;
  for (std::size_t k = 0; k < n && !stopping(); ++k) {
    decoding.wait();
    std::unique_ptr<Photo> photo = std::move(next);
    if (k + 1 < n) {
      next = photoAt(k + 1);
      decoding = std::async(std::launch::async, decode, next.get());
    }
    // The network here; the subjects are chosen beside the next picture's network.
    if (!photo->failure && !photo->skipped)
      photo->failure = performSegmentation(*photo->handler, photo->request);
    if (writing.valid()) writing.get();  // the line before this one's
    if (stopping()) break;               // this one is abandoned
    writing = std::async(
        std::launch::async,
        [&progress](std::unique_ptr<Photo> p) { write(std::move(p), &progress); },
        std::move(photo));
  }
  if (writing.valid()) writing.get();
  if (stopping()) endBySignal(progress);
  decoding.wait();
  summarise(progress);
  return anyFailed ? 1 : 0;
}

std::string jsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // The length of the UTF-8 sequence at i, or 0 when it is not one (RFC 3629: no overlong
  // forms, no surrogates, nothing past U+10FFFF).
  const auto sequence = [&](std::size_t i) -> std::size_t {
    const auto cont = [&](std::size_t j, unsigned lo = 0x80, unsigned hi = 0xbf) {
      return j < n && b[j] >= lo && b[j] <= hi;
    };
    const unsigned c = b[i];
    if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
    if (c == 0xe0) return cont(i + 1, 0xa0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef)
      return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xed) return cont(i + 1, 0x80, 0x9f) && cont(i + 2) ? 3 : 0;
    if (c == 0xf0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xf4) return cont(i + 1, 0x80, 0x8f) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
  };
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = sequence(i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  out += '"';
  return out;
}

std::string batchSuccessLine(const std::string& picture, const std::string& cutOut, std::int64_t w,
                             std::int64_t h, std::int64_t x, std::int64_t y) {
  return "{\"input\":" + jsonString(picture) + ",\"output\":" + jsonString(cutOut) +
         ",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
         ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}\n";
}

std::string batchFailureLine(const std::string& picture, int status, const std::string& error) {
  return "{\"input\":" + jsonString(picture) + ",\"status\":" + std::to_string(status) +
         ",\"error\":" + jsonString(error) + "}\n";
}

std::string batchSkippedLine(const std::string& picture, const std::string& cutOut) {
  return "{\"input\":" + jsonString(picture) + ",\"output\":" + jsonString(cutOut) +
         ",\"skipped\":true}\n";
}

std::string summaryLine(std::size_t cutOut, std::size_t failed, std::size_t skipped,
                        double seconds) {
  char text[128];
  std::snprintf(text, sizeof text, "%zu done, %zu failed, %zu skipped in %.1f s", cutOut, failed,
                skipped, seconds);
  return text;
}

std::string progressLine(std::size_t done, std::size_t skipped, std::size_t total, double seconds) {
  std::string line = std::to_string(done) + "/" + std::to_string(total) + " photos";
  // A rate is worth showing once it rests on a second's work; the photos left out took none.
  const std::size_t worked = done - std::min(done, skipped);
  if (worked == 0 || seconds < 1) return line;
  const double rate = static_cast<double>(worked) / seconds;
  char text[64];
  std::snprintf(text, sizeof text, ", %.1f photos/s, %.0f s left", rate,
                static_cast<double>(total - done) / rate);
  return line + text;
}
