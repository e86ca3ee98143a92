// libvips' messages: made one line without the libraries' names, taken once, the log left
// empty.

#include "platform/imaging/vips_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace {

TEST(LibraryMessages, BecomeOneLineWithoutLibraryNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VipsJpeg: Premature end of input file\n", "Premature end of input file"},
      {"VipsForeignLoad: \"a.jpg\" is not a known file format\n",
       "\"a.jpg\" is not a known file format"},
      {"heif: Invalid input\n (2.100)\nheif: Invalid input\n", "Invalid input; (2.100)"},
      {"a reason: with a colon\n\n", "a reason: with a colon"},
      {"", ""},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(platform::vips_support::oneLine(text), line);
}

TEST(LibraryMessages, AreTakenOnceAndTheLogIsLeftEmpty) {
  platform::vips_support::clearMessages();
  vips_error("VipsTest", "%s", "first");
  vips_error("VipsTest", "%s", "second");
  EXPECT_EQ(platform::vips_support::takeMessages(), "first; second");
  EXPECT_STREQ(vips_error_buffer(), "");
  // Warnings go to the collector instead of standard error, and stand in for an empty log.
  EXPECT_EQ(fixtures::capture(STDERR_FILENO, [] { g_warning("%s", "a decoder warning"); }), "");
  EXPECT_EQ(platform::vips_support::takeMessages(), "a decoder warning");
  EXPECT_EQ(platform::vips_support::takeMessages(), "");
}

}  // namespace
