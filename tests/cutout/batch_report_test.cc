// The batch's report text: file names of any bytes as JSON strings, the progress line, the
// closing summary and the line of a batch that stopped. (What the batch prints as it runs, the
// tests of the batch program show.)

#include "cutout/batch_report.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

TEST(BatchReport, FileNamesOfAnyBytesGiveValidJson) {
  EXPECT_EQ(jsonString("plain/photo.jpg"), "\"plain/photo.jpg\"");
  EXPECT_EQ(jsonString("a \"quoted\" \\ name"), "\"a \\\"quoted\\\" \\\\ name\"");
  EXPECT_EQ(jsonString("line\nbreak\ttab\x01\x1f\x7f"), "\"line\\nbreak\\ttab\\u0001\\u001f\x7f\"");
  EXPECT_EQ(jsonString("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
            "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"");
  // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate, past
  // U+10FFFF, a byte that never starts one.
  EXPECT_EQ(jsonString("\x80x\xc3"), "\"\\ufffdx\\ufffd\"");
  EXPECT_EQ(jsonString("\xc0\xaf"), "\"\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString("\xf4\x90\x80\x80"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString("\xff"), "\"\\ufffd\"");
}

TEST(BatchReport, ProgressAndSummaryText) {
  const struct {
    std::size_t done, skipped, total;
    double seconds;
    const char* line;
  } cases[] = {
      {0, 0, 20, 0, "0/20 photos"},
      {1, 0, 20, 0.001, "1/20 photos"},  // no rate from a moment's work
      {7, 0, 20, 3.5, "7/20 photos, 2.0 photos/s, 6 s left"},
      {9, 5, 19, 2, "9/19 photos, 2.0 photos/s, 5 s left"},  // those left out took no time
      {5, 5, 20, 2, "5/20 photos"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressLine(c.done, c.skipped, c.total, c.seconds), c.line);
  }
  EXPECT_EQ(summaryLine(12, 1, 3, 14.24), "12 done, 1 failed, 3 skipped in 14.2 s");
  EXPECT_EQ(stopLine("", 7, 20), "interrupted: 7 of 20 photos left");
  EXPECT_EQ(stopLine("No space left on device: out/x.png", 7, 20),
            "stopped: No space left on device: out/x.png; 7 of 20 photos left");
}

}  // namespace
