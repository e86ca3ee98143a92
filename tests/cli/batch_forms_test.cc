// The batch's cut-outs in every form it writes, decoded back and held against its PNG, each with
// its record read back; each form's write whole or untouched (killed in the middle, failed, on
// a full file system, over a file of another kind); a full disk that stops the batch; and what
// a terminal shows while it runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "batch_helpers.h"
#include "cutout/batch_report.h"
#include "platform/file_url.h"
#include "platform/image_file.h"
#include "support/launch.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace batch_tests;

const std::string kPhoto = SAMPLES_DIR "/coffee.jpg";

struct Decoded {
  std::string loader;
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<std::uint8_t> pixels;  // row-major, every band
};

Decoded decode(const std::string& path) {
  static const bool started = VIPS_INIT("batch_forms_test") == 0;
  EXPECT_TRUE(started);
  const vips::VImage image = vips::VImage::new_from_file(path.c_str());
  Decoded d;
  d.loader = image.get_string("vips-loader");
  d.width = image.width();
  d.height = image.height();
  d.bands = image.bands();
  std::size_t size = 0;
  void* bytes = image.cast(VIPS_FORMAT_UCHAR).write_to_memory(&size);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  d.pixels.assign(p, p + size);
  g_free(bytes);
  return d;
}

// The RGBA cut-out laid over a colour: each channel a·c + (1 − a)·background, rounded.
std::vector<std::uint8_t> flattened(const Decoded& rgba, int r, int g, int b) {
  std::vector<std::uint8_t> out;
  const int background[3] = {r, g, b};
  for (std::size_t i = 0; i + 3 < rgba.pixels.size(); i += 4) {
    const int a = rgba.pixels[i + 3];
    for (int c = 0; c < 3; ++c) {
      out.push_back(static_cast<std::uint8_t>(
          (a * rgba.pixels[i + static_cast<std::size_t>(c)] + (255 - a) * background[c] + 127) /
          255));
    }
  }
  return out;
}

struct Difference {
  double mean = 0;
  int largest = 0;
};

Difference differenceOf(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  Difference d;
  if (a.size() != b.size() || a.empty()) return {1e9, 255};
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int diff = std::abs(int(a[i]) - int(b[i]));
    sum += diff;
    d.largest = std::max(d.largest, diff);
  }
  d.mean = sum / static_cast<double>(a.size());
  return d;
}

// One band of an interleaved picture.
std::vector<std::uint8_t> band(const Decoded& d, int which) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = static_cast<std::size_t>(which); i < d.pixels.size();
       i += static_cast<std::size_t>(d.bands)) {
    out.push_back(d.pixels[i]);
  }
  return out;
}

// The colour of the pixels the alpha leaves whole, from an RGBA or RGB picture.
std::vector<std::uint8_t> solidColour(const Decoded& d, const Decoded& alphaFrom) {
  std::vector<std::uint8_t> out;
  for (std::size_t p = 0; p < static_cast<std::size_t>(d.width * d.height); ++p) {
    if (alphaFrom.pixels[p * 4 + 3] != 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      out.push_back(d.pixels[p * static_cast<std::size_t>(d.bands) + c]);
    }
  }
  return out;
}

std::string batchLineFor(const std::vector<std::string>& options, const std::string& out,
                         std::string* err = nullptr) {
  std::vector<std::string> argv{kBatch, out, kPhoto, "--crop"};
  argv.insert(argv.end(), options.begin(), options.end());
  const support::Outcome r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  if (err) *err = r.err;
  return r.out;
}

TEST(BatchForms, EachFormDecodesToTheCutOut) {
  const support::TempDir scratch;
  const std::string pngLine = batchLineFor({}, scratch.path("png"));
  const Decoded png = decode(scratch.path("png/coffee.png"));
  ASSERT_EQ(png.bands, 4);
  const std::string placement = pngLine.substr(pngLine.find(",\"w\":"));

  struct Form {
    const char* name;
    std::vector<std::string> options;
    const char* file;
    const char* loader;
    int bands;
    bool onColour;  // #3366ff
  };
  const Form forms[] = {
      {"webp", {"--format", "webp"}, "coffee.webp", "webpload", 4, false},
      {"jpeg", {"--format", "jpeg"}, "coffee.jpg", "jpegload", 3, false},
      {"mask", {"--mask"}, "coffee.png", "pngload", 1, false},
      {"png on a colour", {"--background", "#3366Ff"}, "coffee.png", "pngload", 3, true},
      {"webp on a colour",
       {"--format", "webp", "--background", "#3366ff"},
       "coffee.webp",
       "webpload",
       3,
       true},
      {"jpeg on a colour",
       {"--background", "#3366ff", "--format", "jpeg"},
       "coffee.jpg",
       "jpegload",
       3,
       true},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string out = scratch.path(f.name);
    const std::string line = batchLineFor(f.options, out);
    // The same placement, the output named with the format's extension.
    EXPECT_EQ(line, "{\"input\":" + jsonString(kPhoto) +
                        ",\"output\":" + jsonString(out + "/" + f.file) + placement);
    EXPECT_EQ(namesIn(out), std::set<std::string>{f.file});
    const Decoded d = decode(out + "/" + f.file);
    EXPECT_EQ(d.loader, f.loader);
    // The record of how it was made, read back from the file's own metadata.
    const std::optional<std::string> record =
        platform::imageFileRecord(platform::fileUrlWithPath(out + "/" + f.file));
    ASSERT_TRUE(record);
    const std::string format = std::string(f.loader).substr(0, std::strlen(f.loader) - 4);
    EXPECT_EQ(record->substr(record->find(';')),
              "; --format " + format + " --crop" + (f.onColour ? " --background #3366ff" : "") +
                  (std::string(f.name) == "mask" ? " --mask" : ""));
    ASSERT_EQ(d.width, png.width);
    ASSERT_EQ(d.height, png.height);
    ASSERT_EQ(d.bands, f.bands);
    const std::string name = f.name;
    if (name == "mask") {
      // The alpha, exactly, and no colour profile in a picture that holds no colour.
      EXPECT_TRUE(d.pixels == band(png, 3));
      EXPECT_EQ(contents(out + "/" + f.file).find("iCCP"), std::string::npos);
    } else if (name == "webp") {
      EXPECT_TRUE(band(d, 3) == band(png, 3)) << "the alpha is not lossless";
      const Difference colour = differenceOf(solidColour(d, png), solidColour(png, png));
      EXPECT_LT(colour.mean, 3.0) << "the colour is not of good quality";
    } else if (name == "png on a colour") {
      // Exact but for rounding.
      const Difference diff = differenceOf(d.pixels, flattened(png, 0x33, 0x66, 0xff));
      EXPECT_LE(diff.largest, 1);
    } else {
      const Difference diff = differenceOf(
          d.pixels, f.onColour ? flattened(png, 0x33, 0x66, 0xff) : flattened(png, 255, 255, 255));
      EXPECT_LT(diff.mean, 3.0) << "not the cut-out laid over its colour";
    }
  }
}

// Each form the batch writes, with the name of its output for the photo.
const std::vector<std::pair<std::vector<std::string>, std::string>> kForms = {
    {{}, "coffee.png"},
    {{"--format", "webp"}, "coffee.webp"},
    {{"--format", "jpeg"}, "coffee.jpg"},
    {{"--mask"}, "coffee.png"},
};

// An earlier cut-out of the kind a file name says, by its first bytes: one the batch replaces.
std::string earlierOfItsKind(const std::string& file) {
  const std::string kind = fs::path(file).extension().string();
  const std::string head = kind == ".webp"  ? std::string("RIFF\0\0\0\0WEBP", 12)
                           : kind == ".jpg" ? std::string("\xff\xd8\xff", 3)
                                            : std::string("\x89PNG\r\n\x1a\n", 8);
  return head + "an earlier cut-out";
}

TEST(BatchForms, AKilledOrFailedWriteLeavesTheEarlierFile) {
  for (const auto& [options, file] : kForms) {
    SCOPED_TRACE(file + (options.empty() ? "" : " " + options.back()));
    const support::TempDir out;
    const std::string earlier = earlierOfItsKind(file);
    writeFile(out.path(file), earlier);
    std::vector<std::string> argv{kBatch, out.dir(), kPhoto, "--crop"};
    argv.insert(argv.end(), options.begin(), options.end());
    // Killed by the kernel as its write passes 4 KB, a part of the way through.
    support::Launch what{.seconds = 600};
    what.fileSizeLimit = 4096;
    what.fileSizeLimitKills = true;
    const support::Outcome killed = run(argv, what);
    EXPECT_EQ(killed.signal, SIGXFSZ) << killed.status << ": " << killed.err;
    EXPECT_EQ(contents(out.path(file)), earlier);
    EXPECT_EQ(namesIn(out.dir()), std::set<std::string>{file}) << "a part is left";
    // The write fails instead: the picture's line says so.
    what.fileSizeLimitKills = false;
    const support::Outcome failed = run(argv, what);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out,
              batchFailureLine(kPhoto, 1,
                               "couldn't write the result: File too large: " + out.path(file)));
    EXPECT_EQ(contents(out.path(file)), earlier);
    EXPECT_EQ(namesIn(out.dir()), std::set<std::string>{file});
    // A file of another kind under the cut-out's name (a photo named so by mistake) is never
    // replaced.
    const std::string other = file.ends_with(".jpg") ? "coffee.png" : "coffee.jpg";
    writeFile(out.path(file), earlierOfItsKind(other));
    what.fileSizeLimit = 0;
    const std::string kind = file.ends_with(".webp")  ? "WebP"
                             : file.ends_with(".jpg") ? "JPEG"
                                                      : "PNG";
    EXPECT_EQ(run(argv, what).out,
              batchFailureLine(kPhoto, 1,
                               "couldn't write the result: not replacing a file that is not a " +
                                   kind + ": " + out.path(file)));
    EXPECT_EQ(contents(out.path(file)), earlierOfItsKind(other));
  }
}

TEST(BatchForms, AFullFileSystemLeavesWhatItHeld) {
  const support::TempDir out;
  const support::SmallFilesystem disk(out.dir(), 96 << 10);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system to fill: " << disk.why();
  // An earlier cut-out that leaves a few kilobytes free, fewer than any form of the new one.
  const std::string earlier = earlierOfItsKind("coffee.png") + std::string(88 << 10, 'e');
  writeFile(out.path("coffee.png"), earlier);
  for (const auto& [options, file] : kForms) {
    SCOPED_TRACE(file + (options.empty() ? "" : " " + options.back()));
    std::vector<std::string> argv{kBatch, out.dir(), kPhoto};
    argv.insert(argv.end(), options.begin(), options.end());
    const support::Outcome r = run(argv);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, batchFailureLine(
                         kPhoto, 1,
                         "couldn't write the result: No space left on device: " + out.path(file)));
    EXPECT_EQ(r.err,
              "stopped: No space left on device: " + out.path(file) + "; 0 of 1 photos left\n");
    EXPECT_TRUE(contents(out.path("coffee.png")) == earlier);
    EXPECT_EQ(namesIn(out.dir()), std::set<std::string>{"coffee.png"});
  }
}

// A disk that fills up stops the batch after the photo whose cut-out did not fit: its line says
// why, one line on standard error says so with the count left, no later photo is read, and
// what was written stays whole.
TEST(BatchForms, AFullDiskStopsTheBatchAfterThatPhoto) {
  const support::TempDir out, scratch;
  // Two cut-outs of the cat (about 250 KB each) fit, a third does not.
  const support::SmallFilesystem disk(out.dir(), 640 << 10);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system to fill: " << disk.why();
  std::vector<std::string> argv{kBatch, out.dir()};
  for (int i = 0; i < 6; ++i) {
    argv.push_back(scratch.path("photo-" + std::to_string(i) + ".jpg"));
    if (i < 5) fs::copy_file(kSamples + "/chelsea.jpg", argv.back());
  }
  // The last is a pipe, which a read would wait on for ever: the batch must not get to it.
  ASSERT_EQ(::mkfifo(argv.back().c_str(), 0644), 0);
  const support::Outcome r = run(argv, support::Launch{.seconds = 120});
  EXPECT_FALSE(r.timedOut) << "a photo after the full disk was read";
  EXPECT_EQ(r.status, 5) << "a full disk is told apart from failed photos and from a signal";
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 3u) << r.out;
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(got[i].find("\"w\":"), std::string::npos) << got[i];
  }
  EXPECT_EQ(got[2] + "\n", batchFailureLine(argv[4], 1,
                                            "couldn't write the result: No space left on device: " +
                                                out.path("photo-2.png")));
  EXPECT_EQ(r.err, "stopped: No space left on device: " + out.path("photo-2.png") +
                       "; 3 of 6 photos left\n");
  EXPECT_EQ(namesIn(out.dir()), (std::set<std::string>{"photo-0.png", "photo-1.png"}));
  for (const char* name : {"photo-0.png", "photo-1.png"}) {
    EXPECT_EQ(decode(out.path(name)).width, 451) << name << " is not whole";
  }
}

// A run with standard error on a terminal, and standard output too or into a pipe.
struct TerminalRun {
  int status = -1;
  std::string terminal;  // every byte the terminal got
  std::string piped;     // standard output, when it was not the terminal
};

TerminalRun onTerminal(const std::vector<std::string>& argv, bool outputThere) {
  TerminalRun result;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return result;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outputThere ? slave : pipeFds[1], 1) < 0 ||
        ::dup2(slave, 2) < 0) {
      _exit(126);
    }
    ::close(master);
    ::close(pipeFds[0]);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(slave);
  ::close(pipeFds[1]);
  pollfd fds[2] = {{master, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.terminal, &result.piped};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {  // the end, or EIO once the terminal has no process left
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

// What a line of the terminal shows: what follows its last carriage return and erase.
std::string shown(std::string line) {
  while (!line.empty() && line.back() == '\r') line.pop_back();
  const auto erase = line.rfind("\r\033[K");
  return erase == std::string::npos ? line : line.substr(erase + 4);
}

TEST(BatchForms, OnATerminalTheProgressGivesWayToEachLineAndASummaryEnds) {
  const support::TempDir scratch;
  const std::string out = scratch.path("out");
  // The photo's cut-out there already, made with these options.
  ASSERT_EQ(run({kBatch, out, kPhoto}).status, 0);
  const std::vector<std::string> argv{
      kBatch,           out, scratch.path("missing.jpg"), kSamples + "/chelsea.jpg", kPhoto,
      "--skip-existing"};
  // "1 done, 1 failed, 1 skipped in 2.3 s"
  const auto isSummary = [](const std::string& line) {
    double seconds = -1;
    char unit = 0;
    return std::sscanf(line.c_str(), "1 done, 1 failed, 1 skipped in %lf %c", &seconds, &unit) ==
               2 &&
           seconds >= 0 && unit == 's' && line.size() >= 2 &&
           line.compare(line.size() - 2, 2, " s") == 0;
  };
  for (const bool outputThere : {true, false}) {
    SCOPED_TRACE(outputThere ? "report lines on the terminal" : "report lines in a pipe");
    fs::remove(out + "/chelsea.png");
    const TerminalRun r = onTerminal(argv, outputThere);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> reports;
    std::vector<std::string> screen = lines(r.terminal);
    ASSERT_FALSE(screen.empty());
    for (const std::string& line : screen) {
      const auto at = line.find("{\"input\":");
      if (at == std::string::npos) continue;
      // Nothing of the progress line is left in front of it.
      EXPECT_EQ(shown(line), line.substr(at, line.find_last_not_of('\r') + 1 - at)) << line;
      reports.push_back(shown(line));
    }
    EXPECT_TRUE(isSummary(shown(screen.back()))) << shown(screen.back());
    EXPECT_NE(r.terminal.find(" photos"), std::string::npos) << "no progress was shown";
    if (outputThere) {
      EXPECT_EQ(r.piped, "");
    } else {
      EXPECT_TRUE(reports.empty()) << "report lines on the terminal";
      reports = lines(r.piped);
      EXPECT_EQ(r.piped.find('\033'), std::string::npos) << "the pipe got the terminal's codes";
    }
    ASSERT_EQ(reports.size(), 3u) << r.terminal;
    EXPECT_EQ(reports[0].rfind("{\"input\":" + jsonString(scratch.path("missing.jpg")), 0), 0u);
    EXPECT_NE(reports[1].find("\"output\":" + jsonString(out + "/chelsea.png") + ",\"w\":"),
              std::string::npos);
    EXPECT_EQ(reports[2] + "\n", batchSkippedLine(kPhoto, out + "/coffee.png"));
  }
}

}  // namespace
