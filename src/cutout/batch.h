#pragma once

#include <cstdint>
#include <string>

// SIGINT and SIGTERM are held back in this thread and every thread it starts from now on, for
// the batch to take when it runs. Call it first, before any other thread starts.
void holdStops();

// The batch: every picture of the batch's configuration (cli/batch_arguments.h) cut out as the
// tool would, the next one decoded while the network runs on the current one and the one
// before is written, each in the batch's form (PNG, WebP, JPEG, laid over a colour, the mask).
// One report line per picture on standard output, in order, each as soon as it is known; on
// a terminal, a progress line on standard error (cleared before each report line that goes to
// the same terminal) and a closing summary. Each cut-out takes the place of its output only
// when complete; with --skip-existing an output that is there is left as it is. SIGINT and
// SIGTERM end the batch once the picture being written is done; the process then ends by the
// signal. Returns the exit status: 0 when no picture failed, else 1.
int runBatch();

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

// The progress line: "7/20 photos, 2.3 photos/s, 6 s left", the rate from the photos done
// (not those left out) once a second has passed.
std::string progressLine(std::size_t done, std::size_t skipped, std::size_t total, double seconds);
