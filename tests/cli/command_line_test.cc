// The tool's command line: what the reader makes of each accepted and refused form, the exit
// status and message the program ends with, and what an accepted one puts into the run
// configuration.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cutout/run_configuration.h"
#include "support/run_tool.h"

namespace {

const std::string kUsage = "usage: tovalen-vision <input> <output.png> [--crop] [--point x y]";
// An input that does not exist: an accepted command line gets as far as reading it.
const std::string kMissing = "/nonexistent/input.jpg";
// Refused command lines exit with 1 as well, so this text, not the status, shows that the
// arguments were accepted.
const std::string kAccepted = "couldn't read the image: ";

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> refusal;  // the message of the failure; none when accepted
};

std::vector<std::string> paths(std::vector<std::string> options) {
  std::vector<std::string> args{kMissing, "/tmp/out.png"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

Case accepted(const char* name, std::vector<std::string> options) {
  return Case{name, paths(std::move(options)), std::nullopt};
}

Case refused(const char* name, std::vector<std::string> options, const std::string& word) {
  return Case{name, paths(std::move(options)), "unknown argument " + word};
}

// Each form the reader accepts or refuses, and the failure it refuses with.
TEST(CommandLine, StatusAndMessages) {
  const std::vector<Case> cases = {
      {"no arguments", {}, kUsage},
      {"one argument", {"in.jpg"}, kUsage},
      accepted("two paths", {}),
      accepted("crop twice", {"--crop", "--crop"}),
      accepted("bounds are inclusive", {"--point", "1", "0"}),
      accepted("exponent", {"--point", "5e-1", "0.5"}),
      accepted("leading plus", {"--point", "+0.5", "0.5"}),
      accepted("hexadecimal", {"--point", "0x1p-1", "0x.8"}),
      accepted("negative zero", {"--point", "-0", "0"}),
      accepted("underflow to zero", {"--point", "1e-400", "0"}),
      accepted("options in any order",
               {"--point", "0.1", "0.2", "--crop", "--point", "0.3", "0.4"}),
      refused("point without values", {"--point"}, "--point"),
      refused("point with one value", {"--point", "0.5"}, "--point"),
      refused("above one", {"--point", "1.5", "0.2"}, "--point"),
      refused("below zero", {"--point", "-0.1", "0.2"}, "--point"),
      refused("nan", {"--point", "nan", "0.2"}, "--point"),
      refused("inf", {"--point", "inf", "0.2"}, "--point"),
      refused("second value out of range", {"--point", "0.2", "-inf"}, "--point"),
      refused("overflow", {"--point", "1e400", "0.2"}, "--point"),
      refused("leading blank", {"--point", " 0.5", "0.2"}, "--point"),
      refused("leading tab", {"--point", "0.5", "\t0.2"}, "--point"),
      refused("trailing text", {"--point", "0.5px", "0.2"}, "--point"),
      refused("trailing blank", {"--point", "0.5", "0.2 "}, "--point"),
      refused("decimal comma", {"--point", "0,5", "0.2"}, "--point"),
      refused("empty value", {"--point", "", "0.2"}, "--point"),
      refused("word as value", {"--point", "half", "0.2"}, "--point"),
      refused("stray word", {"extra"}, "extra"),
      refused("empty argument", {""}, ""),
      refused("single hyphen", {"-crop"}, "-crop"),
      refused("capital letter", {"--Crop"}, "--Crop"),
      refused("equals form", {"--crop=1"}, "--crop=1"),
      refused("after a good point", {"--point", "0.5", "0.5", "0.7"}, "0.7"),
      refused("refused values are not consumed", {"--crop", "--point", "x", "0.5", "--crop"},
              "--point"),
      {"option before the paths",
       {"--crop", kMissing, "/tmp/out.png"},
       "unknown argument /tmp/out.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolArguments parsed;
    const std::optional<Failure> failure = parseArguments(c.args, &parsed);
    ASSERT_EQ(failure.has_value(), c.refusal.has_value());
    if (!failure) continue;
    EXPECT_EQ(failure->status, kStatusFailed);
    EXPECT_EQ(failure->message, *c.refusal);
  }
}

// The program ends as the reader says: a refused command line with status 1 and its message,
// one line on standard error; an accepted one goes on to read the picture.
TEST(CommandLine, TheProgramEndsAsTheReaderSays) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // exact standard error, or a prefix when `prefix` is set
    bool prefix = false;
  } cases[] = {
      {"no arguments", {}, kUsage + "\n"},
      {"a stray word", paths({"extra"}), "unknown argument extra\n"},
      {"accepted", paths({"--crop", "--point", "0.5", "0.5"}), kAccepted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = runTool(TOOL_PATH, c.args, 60);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.prefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// What the accepted command lines put into the run configuration.
TEST(CommandLine, RunConfiguration) {
  const auto readArguments = [](const std::vector<std::string>& args) {
    ToolArguments parsed;
    std::optional<Failure> failure = parseArguments(args, &parsed);
    if (!failure) configureRun(parsed);
    return failure;
  };
  ASSERT_FALSE(readArguments({"a.jpg", "b.png"}));
  EXPECT_FALSE(crop);
  EXPECT_FALSE(point);
  EXPECT_EQ(input.path.front(), '/');
  EXPECT_EQ(input.path.substr(input.path.size() - 6), "/a.jpg");
  EXPECT_EQ(output.path.substr(output.path.size() - 6), "/b.png");

  ASSERT_FALSE(readArguments(
      {"a.jpg", "b.png", "--point", "0.1", "0.2", "--crop", "--point", "0x1p-1", "-0"}));
  EXPECT_TRUE(crop);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->x, 0.5);
  EXPECT_EQ(point->y, 0.0);

  // A later run of the reader starts from a clean configuration.
  ASSERT_FALSE(readArguments({"/abs/in.jpg", "out.png"}));
  EXPECT_FALSE(crop);
  EXPECT_FALSE(point);
  EXPECT_EQ(input.path, "/abs/in.jpg");
}

}  // namespace
