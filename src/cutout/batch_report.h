// What the batch tells: one JSON line per picture on standard output (its cut-out's placement,
// its failure, or that it was left out), and on a terminal a progress line on standard error
// and the closing summary in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// A JSON string of `text`: quotes, backslashes and control characters escaped, bytes that are
// not UTF-8 replaced by U+FFFD, so that the line is valid JSON whatever a file name holds.
std::string jsonString(const std::string& text);

// {"input":"...","output":"...","w":W,"h":H,"x":X,"y":Y}, a line feed after it.
std::string batchSuccessLine(const std::string& picture, const std::string& cutOut, std::int64_t w,
                             std::int64_t h, std::int64_t x, std::int64_t y);
// {"input":"...","status":N,"error":"..."}, a line feed after it.
std::string batchFailureLine(const std::string& picture, int status, const std::string& error);
// {"input":"...","output":"...","skipped":true}, a line feed after it.
std::string batchSkippedLine(const std::string& picture, const std::string& cutOut);

// The closing summary: "12 done, 1 failed, 3 skipped in 14.2 s".
std::string summaryLine(std::size_t cutOut, std::size_t failed, std::size_t skipped,
                        double seconds);

// The line of a batch that stopped before its end: "interrupted: 7 of 20 photos left" after a
// signal (`reason` empty), or "stopped: No space left on device: out/x.png; 7 of 20 photos
// left" when its outputs could not be written any more.
std::string stopLine(const std::string& reason, std::size_t left, std::size_t total);

// The progress line: "7/20 photos, 2.3 photos/s, 6 s left", the rate from the photos done
// (not those left out) once a second has passed.
std::string progressLine(std::size_t done, std::size_t skipped, std::size_t total, double seconds);

// The batch's count so far, and where it is shown.
struct Progress {
  bool shown = false;         // standard error is a terminal
  bool sameTerminal = false;  // and standard output goes to it too
  std::size_t total = 0;      // pictures in the batch
  std::size_t done = 0;       // pictures with their line out
  std::size_t failed = 0;
  std::size_t skipped = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// The progress of a batch of `total` pictures starting now, shown when standard error is a
// terminal (its first line drawn).
Progress startProgress(std::size_t total);

// A picture's report line out whole, in order, on standard output (on a terminal that shows
// both, in the progress line's place), and the progress line drawn again. A reader that is gone
// stops the batch (batch_signals.h).
void reportLine(const std::string& line, Progress* progress);

// The closing line on a terminal, in place of the progress line; then `stop` (a stopLine),
// when the batch stopped, on standard error whether it is a terminal or not.
void summarise(const Progress& progress, const std::string& stop = {});
