// The batch's report (batch_report.h): the JSON lines, the progress line and the summary.

#include "cutout/batch_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cutout/batch_signals.h"
#include "platform/system.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lines go out whole, in order, straight to the file descriptors.
void writeOut(const std::string& line) {
  if (!platform::standardOutputWrite(line.data(), line.size())) {
    // Nobody reads the report any more; what is written is written.
    stopForLostReader();
  }
}

// The line ends without a line feed, so the cursor stays on it and the next draw or clear can go
// back over it. The carriage return and the erase to the end of the line keep a shorter text from
// leaving the tail of a longer one behind.
void drawProgress(const Progress& progress) {
  if (!progress.shown) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
  const std::string line =
      "\r\033[K" + progressLine(progress.done, progress.skipped, progress.total, seconds);
  platform::standardErrorWriteData(line.data(), line.size());
}

void clearProgress(const Progress& progress) {
  if (!progress.shown) return;
  static const char kClear[] = "\r\033[K";
  // The size of the array counts its terminating zero, which must not reach the terminal.
  platform::standardErrorWriteData(kClear, sizeof kClear - 1);
}

}  // namespace

Progress startProgress(std::size_t total) {
  Progress progress;
  progress.total = total;
  progress.shown = ::isatty(STDERR_FILENO) == 1;
  struct stat out {
  }, err{};
  // Both descriptors being terminals is not enough, as they may be two different ones. st_rdev is
  // the number of the device itself, so equal numbers mean the same terminal. If either fstat
  // fails the answer is false, and report lines go out without clearing first.
  progress.sameTerminal = progress.shown && ::isatty(STDOUT_FILENO) == 1 &&
                          ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                          out.st_rdev == err.st_rdev;
  drawProgress(progress);
  return progress;
}

// The caller raises failed or skipped before this call and leaves done to it, so that the redraw
// counts the picture just reported. The line must bring its own line feed: without one, the redraw
// on a shared terminal would erase it.
void reportLine(const std::string& line, Progress* progress) {
  // On a terminal that shows both, the line takes the progress line's place.
  if (progress->sameTerminal) clearProgress(*progress);
  writeOut(line);
  ++progress->done;
  drawProgress(*progress);
}

void summarise(const Progress& progress, const std::string& stop) {
  if (progress.shown) {
    const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
    // Failed and skipped pictures are in done as well, so the cut-outs are what remains: 16 done
    // with 1 failed and 3 skipped gives "12 done". The counts are unsigned, so this must run when
    // no picture is between its two increments.
    const std::string line = "\r\033[K" +
                             summaryLine(progress.done - progress.failed - progress.skipped,
                                         progress.failed, progress.skipped, seconds) +
                             "\n";
    platform::standardErrorWriteData(line.data(), line.size());
  }
  if (!stop.empty()) {
    const std::string line = stop + "\n";
    platform::standardErrorWriteData(line.data(), line.size());
  }
}

std::string jsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Read as unsigned, since bytes from 0x80 up would be negative where char is signed and miss the
  // ranges below.
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // The length of the UTF-8 sequence at i, or 0 when it is not one (RFC 3629: no overlong
  // forms, no surrogates, nothing past U+10FFFF).
  const auto sequence = [&](std::size_t i) -> std::size_t {
    // The bound on j makes a sequence cut short by the end of the text count as invalid. The
    // narrower lo and hi are for second bytes whose range depends on the lead byte.
    const auto cont = [&](std::size_t j, unsigned lo = 0x80, unsigned hi = 0xbf) {
      return j < n && b[j] >= lo && b[j] <= hi;
    };
    const unsigned c = b[i];
    if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
    // After e0 a second byte below a0 would be an overlong form of something under U+0800.
    if (c == 0xe0) return cont(i + 1, 0xa0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef)
      return cont(i + 1) && cont(i + 2) ? 3 : 0;
    // ed a0 and up would encode the surrogates, from U+D800.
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

std::string stopLine(const std::string& reason, std::size_t left, std::size_t total) {
  const std::string count = std::to_string(left) + " of " + std::to_string(total) + " photos left";
  return reason.empty() ? "interrupted: " + count : "stopped: " + reason + "; " + count;
}

std::string progressLine(std::size_t done, std::size_t skipped, std::size_t total, double seconds) {
  std::string line = std::to_string(done) + "/" + std::to_string(total) + " photos";
  // A rate is worth showing once it rests on a second's work; the photos left out took none.
  const std::size_t worked = done - std::min(done, skipped);
  // Also keeps the rate above zero for the division below.
  if (worked == 0 || seconds < 1) return line;
  const double rate = static_cast<double>(worked) / seconds;
  char text[64];
  // The time left takes every remaining picture as one to be worked on: 10 done of 40, 4 of them
  // skipped, in 3 s gives 6 / 3 = 2.0 photos/s and 30 / 2.0 = 15 s left. It comes out too long
  // when more of the rest are skipped.
  std::snprintf(text, sizeof text, ", %.1f photos/s, %.0f s left", rate,
                static_cast<double>(total - done) / rate);
  return line + text;
}
