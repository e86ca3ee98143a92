// Hostile inputs and outputs against the built tool: whatever a file holds and whatever the two
// paths name, the run ends with the right status and one message line, nothing on standard
// output unless the PNG was written, no crash, no hang, memory within bounds, and no other file
// touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "hostile/fixtures.h"
#include "support/launch.h"
#include "support/report.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace hostile;
using support::launch;
using support::Outcome;

extern char** environ;

namespace {

const std::string kTool = TOOL_PATH;
const std::string kDamagedModelTool = DAMAGED_MODEL_TOOL_PATH;
const std::string kDamagedModel = DAMAGED_MODEL_PATH;
const std::string kModel = INSTALLED_MODEL_PATH;
// The tools whose detectors' folders hold a damaged person detector and a damaged object
// detector.
const std::string kDamagedDetectorTool = DAMAGED_DETECTOR_TOOL_PATH;
const std::string kDamagedDetectorDir = DAMAGED_DETECTOR_DIR;
const std::string kDamagedObjectsTool = DAMAGED_OBJECTS_TOOL_PATH;
const std::string kDamagedObjectsDir = DAMAGED_OBJECTS_DIR;
const std::string kDetectorGraph = DETECTOR_GRAPH, kDetectorWeights = DETECTOR_WEIGHTS;
const std::string kObjectsGraph = OBJECTS_GRAPH, kObjectsWeights = OBJECTS_WEIGHTS;
// The detectors' four files.
const std::string kDetectorFiles[] = {kDetectorGraph, kDetectorWeights, kObjectsGraph,
                                      kObjectsWeights};

const std::string kDetectorDir = DETECTOR_DIR;
const std::string kPhoto = SAMPLES_DIR "/chelsea.jpg";  // 451 × 300
const std::string kRegressions = REGRESSIONS_DIR;
const std::string kStrace = STRACE_PATH;

// The detectors' files in `folder`, `damaged` with bytes flipped in its middle, the others as
// installed. Each file takes its place whole and the folder stays, so that cases that run at
// once with the same folder each see it complete.
void damageDetector(const std::string& folder, const std::string& damaged) {
  fs::create_directories(folder);
  for (const std::string& f : kDetectorFiles) {
    const Bytes bytes = readFile(kDetectorDir + "/" + f);
    const std::string path = folder + "/" + f;
    const std::string whileWritten = path + "." + std::to_string(::getpid());
    writeFile(whileWritten, f == damaged ? flipped(bytes, bytes.size() / 2, 64) : bytes);
    fs::rename(whileWritten, path);
  }
}

#ifdef HOSTILE_SANITIZED
constexpr double kSlowdown = 6;      // the sanitizers' run time
constexpr long kRssAllowance = 400;  // their shadow memory and quarantine
#else
constexpr double kSlowdown = 1;
constexpr long kRssAllowance = 0;
#endif

// A hang guard, not a speed target: generous, since the whole suite runs in parallel.
constexpr double kRunSeconds = 120;
// A refusal made from the header or the file type comes long before this.
constexpr double kRefusalSeconds = 20;
// A bomb is refused before its pixels are decoded, so it costs no more than this.
constexpr long kBombMb = 300;
// Nothing the tool does should need more than this; beyond it the run is stopped.
constexpr long kAnyRunMb = 6000;

const std::string kRead = "couldn't read the image: ";
const std::string kWrite = "couldn't write the result: ";
const std::string kCut = "couldn't cut out the subject: ";

// One scratch directory per case, removed afterwards.
using Scratch = support::TempDir;

// Writes `bytes` as `name` in the scratch directory; its path.
std::string writeIn(const Scratch& s, const std::string& name, const Bytes& bytes) {
  writeFile(s.path(name), bytes);
  return s.path(name);
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// What a case hands to the tool. The output defaults to "out.png" in the scratch directory.
struct Invocation {
  std::string input;
  std::string output;
  std::vector<std::string> options;
};

// Any status with a message that the tool can give for a file it could not make sense of.
constexpr int kCleanEnd = -1;

struct Case {
  std::string name;
  std::function<Invocation(const Scratch&)> make;
  int status;              // or kCleanEnd
  std::string prefix;      // the message line starts with this (unused on success)
  std::string mentions;    // and, ignoring case, holds this
  long rssMb = kAnyRunMb;  // peak resident memory allowed
  double seconds = kRunSeconds;
  std::string program = kTool;
  bool permissionsApply = false;  // the tool cannot bypass file permissions, even as root
  long fileSizeLimit = 0;         // as if the disk filled up after this many bytes
  // Further checks on success: the report and the scratch directory.
  std::function<void(const Report&, const Invocation&)> then;
};

Invocation in(const Scratch& s, const std::string& name, const Bytes& bytes) {
  return {writeIn(s, name, bytes), s.path("out.png"), {}};
}

// The photo in a format, cut short or not.
std::function<Invocation(const Scratch&)> photoAs(const std::string& suffix, double keep = 1) {
  return [suffix, keep](const Scratch& s) {
    const Bytes bytes = encodedPhoto(kPhoto, suffix);
    const std::string name = "photo" + suffix.substr(0, suffix.find('['));
    return in(s, name,
              bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * keep)));
  };
}

std::function<Invocation(const Scratch&)> bytesAs(const std::string& name,
                                                  std::function<Bytes()> make) {
  return [name, make](const Scratch& s) { return in(s, name, make()); };
}

// A picture in a format whose loader libvips does not trust; the fixture is first shown to be
// readable where nothing is blocked, so the refusal is the tool's doing.
std::function<Invocation(const Scratch&)> untrusted(const std::string& name,
                                                    std::function<Bytes()> make) {
  return [name, make](const Scratch& s) {
    const Invocation inv = in(s, name, make());
    std::string loader;
    EXPECT_TRUE(needsUntrustedLoader(inv.input, &loader))
        << name << " is read by " << (loader.empty() ? "no loader" : loader);
    return inv;
  };
}

std::function<Bytes()> photoBytes(const std::string& suffix) {
  return [suffix] { return encodedPhoto(kPhoto, suffix); };
}

Bytes minimalPdf() {
  return "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
         "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
         "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 8 8]>>endobj\n"
         "trailer<</Root 1 0 R>>\n%%EOF\n";
}

// A 1 × 1 BMP, a format only the ImageMagick loader reads.
Bytes tinyBmp() {
  return Bytes(
      "BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0"
      "\0\0\0\0\x04\0\0\0\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0\xff\x00\x00\x00",
      58);
}

void expectFullFrame(const Report& r, const Invocation&) {
  EXPECT_EQ(r.w, 451) << "not the first page or frame alone";
  EXPECT_EQ(r.h, 300) << "not the first page or frame alone";
}

using Maker = std::function<Invocation(const Scratch&)>;

// Status 1 with the prefix, soon after the start.
Case refusal(std::string name, Maker make, std::string prefix = kRead) {
  Case c;
  c.name = std::move(name);
  c.make = std::move(make);
  c.status = 1;
  c.prefix = std::move(prefix);
  c.seconds = kRefusalSeconds;
  return c;
}

// A header that declares more than the limits: refused as too large, with little memory.
Case bomb(std::string name, std::function<Bytes()> make, std::string file) {
  Case c = refusal(std::move(name), bytesAs(std::move(file), std::move(make)));
  c.mentions = "too large";
  c.rssMb = kBombMb;
  return c;
}

Case unwritable(std::string name, std::function<std::string(const Scratch&)> out) {
  Case c = refusal(
      std::move(name),
      [out](const Scratch& s) {
        return Invocation{writeIn(s, "photo.jpg", readFile(kPhoto)), out(s), {}};
      },
      kWrite);
  c.seconds = kRunSeconds;
  return c;
}

Case success(std::string name, Maker make,
             std::function<void(const Report&, const Invocation&)> then) {
  Case c;
  c.name = std::move(name);
  c.make = std::move(make);
  c.status = 0;
  c.then = std::move(then);
  return c;
}

// The input named by a path that the case makes.
Maker path(std::function<std::string(const Scratch&)> make) {
  return [make](const Scratch& s) { return Invocation{make(s), s.path("out.png"), {}}; };
}
Maker fixed(std::string input) {
  return [input](const Scratch& s) { return Invocation{input, s.path("out.png"), {}}; };
}

// The result written over the input equals the result of the same run written elsewhere, made
// from the copy the case kept ("copy" + the input's extension, next to it).
void expectSameAsSeparateOutput(const Report& r, const Invocation& inv) {
  const fs::path input(inv.input);
  const fs::path original = input.parent_path() / ("copy" + input.extension().string());
  Scratch elsewhere;
  std::vector<std::string> argv{kTool, original.string(), elsewhere.path("out.png")};
  argv.insert(argv.end(), inv.options.begin(), inv.options.end());
  const Outcome reference = launch(
      {.argv = argv, .seconds = kRunSeconds * kSlowdown, .killAboveMb = kAnyRunMb + kRssAllowance});
  ASSERT_EQ(reference.status, 0) << reference.err;
  Report expected;
  ASSERT_TRUE(parseReport(reference.out, &expected));
  EXPECT_EQ(std::tie(r.w, r.h, r.x, r.y), std::tie(expected.w, expected.h, expected.x, expected.y));
  const vips::VImage written = vips::VImage::new_from_file(inv.output.c_str());
  const vips::VImage wanted = vips::VImage::new_from_file(elsewhere.path("out.png").c_str());
  EXPECT_EQ(std::string(written.get_string("vips-loader")), "pngload");
  ASSERT_EQ(written.width(), wanted.width());
  ASSERT_EQ(written.height(), wanted.height());
  ASSERT_EQ(written.bands(), 4);
  EXPECT_EQ((written - wanted).abs().max(), 0) << "the pixels differ";
}

// The photo in a format, named as both input and output, with a copy kept for comparison.
Maker sameFile(const std::string& name, const std::string& suffix) {
  return [name, suffix](const Scratch& s) {
    const Bytes bytes = encodedPhoto(kPhoto, suffix);
    writeIn(s, "copy" + suffix, bytes);
    const std::string p = writeIn(s, name, bytes);
    return Invocation{p, p, {"--crop"}};
  };
}

// The photo written by a saver that writes files only.
std::function<Bytes()> savedAs(const std::string& suffix) {
  return [suffix] {
    Scratch tmp;
    vips::VImage::new_from_file(kPhoto.c_str()).write_to_file(tmp.path("p" + suffix).c_str());
    return readFile(tmp.path("p" + suffix));
  };
}

std::vector<Case> cases() {
  std::vector<Case> all = {
      // Headers that declare more than the limits, over tiny files.
      bomb(
          "PngDeclaring20000Square", [] { return pngDeclaring(20000, 20000); }, "bomb.png"),
      bomb(
          "PngDeclaring16384Square", [] { return pngDeclaring(16384, 16384); }, "bomb.png"),
      bomb(
          "PngWithASideOver65535", [] { return pngDeclaring(65536, 1); }, "wide.png"),
      bomb(
          "JpegDeclaring65500Square", [] { return jpegDeclaring(65500, 65500); }, "bomb.jpg"),
      bomb(
          "GifScreen65535Square", [] { return gifDeclaring(65535, 65535); }, "bomb.gif"),
      bomb(
          "TiffDeclaring70000Square", [] { return tiffDeclaring(70000, 70000); }, "bomb.tif"),
      bomb(
          "WebpCanvas16383Square", [] { return webpDeclaring(16383, 16383); }, "bomb.webp"),

      // Many pages or frames: the first alone is read (every one decoded would take gigabytes).
      success("TiffWithHugeLaterPages",
              bytesAs("pages.tif", [] { return tiffWithHugePages(kPhoto, 200, 4000); }),
              expectFullFrame),
      success("GifWithThousandsOfFrames",
              bytesAs("frames.gif", [] { return gifWithManyFrames(kPhoto, 3000); }),
              expectFullFrame),

      // Cut short or damaged, in the formats libvips writes here.
      refusal("TruncatedJpeg", photoAs(".jpg", 0.5)),
      refusal("TruncatedProgressiveJpeg", photoAs(".jpg[interlace]", 0.5)),
      refusal("TruncatedPng", photoAs(".png", 0.5)),
      refusal("TruncatedInterlacedPng", photoAs(".png[interlace]", 0.5)),
      refusal("TruncatedWebp", photoAs(".webp", 0.5)),
      refusal("TruncatedTiff", photoAs(".tif", 0.5)),
      refusal("TruncatedGif", photoAs(".gif", 0.5)),
      refusal("TruncatedHeic", photoAs(".heic", 0.5)),
      refusal("TruncatedAvif", photoAs(".avif", 0.5)),
      refusal("JpegHeaderOnly", photoAs(".jpg", 0.02)),
      refusal("PngSignatureOnly", photoAs(".png", 0.0001)),
      refusal("JpegWithoutItsEnd", bytesAs("end.jpg",
                                           [] {
                                             const Bytes jpeg = readFile(kPhoto);
                                             return jpeg.substr(0, jpeg.size() - 2);
                                           })),
      refusal("PngWithBadCrc",
              bytesAs("crc.png", [] { return pngWithBadCrc(encodedPhoto(kPhoto, ".png")); })),
      refusal("TextWithAPictureName",
              bytesAs("notes.jpg", [] { return Bytes("not a picture\n"); })),

      // Not pictures at all; some could block or never end.
      refusal("EmptyFile", bytesAs("empty.png", [] { return Bytes(); })),
      refusal("Directory", path([](const Scratch& s) { return s.dir(); })),
      refusal("Fifo", path([](const Scratch& s) {
                mkfifo(s.path("fifo").c_str(), 0644);
                return s.path("fifo");
              })),
      refusal("SymlinkLoop", path([](const Scratch& s) {
                fs::create_symlink(s.path("loop.jpg"), s.path("loop.jpg"));
                return s.path("loop.jpg");
              })),
      refusal("DevNull", fixed("/dev/null")),
      refusal("DevZero", fixed("/dev/zero")),
      refusal("DevUrandom", fixed("/dev/urandom")),
      refusal("MissingFile", path([](const Scratch& s) { return s.path("missing.jpg"); })),

      // Formats libvips marks as unsafe for untrusted input.
      refusal("PpmBlocked", untrusted("photo.ppm", photoBytes(".ppm"))),
      refusal("PfmBlocked", untrusted("photo.pfm", photoBytes(".pfm"))),
      refusal("VipsFormatBlocked", untrusted("photo.v", savedAs(".v"))),
      refusal("RadianceBlocked", untrusted("photo.hdr", photoBytes(".hdr"))),
      refusal("FitsBlocked", untrusted("photo.fits", savedAs(".fits"))),
      refusal("Jpeg2000Blocked", untrusted("photo.jp2", photoBytes(".jp2"))),
      refusal("JpegXlBlocked", untrusted("photo.jxl", photoBytes(".jxl"))),
      refusal(
          "SvgBlocked",
          untrusted("drawing.svg",
                    [] {
                      return Bytes(
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
                          "<circle cx=\"32\" cy=\"32\" r=\"20\"/></svg>");
                    })),
      refusal("PdfBlocked", untrusted("page.pdf", minimalPdf)),
      refusal("BmpThroughImageMagickBlocked", untrusted("tiny.bmp", tinyBmp)),

      // Outputs that cannot be written.
      unwritable("OutputIsADirectory",
                 [](const Scratch& s) {
                   fs::create_directory(s.path("dir.png"));
                   return s.path("dir.png");
                 }),
      unwritable("OutputInAMissingDirectory",
                 [](const Scratch& s) { return s.path("no/out.png"); }),
      unwritable("OutputUnderARegularFile",
                 [](const Scratch& s) {
                   writeFile(s.path("file"), "x");
                   return s.path("file/out.png");
                 }),
      unwritable("OutputOnAFullDevice", [](const Scratch&) { return std::string("/dev/full"); }),
      unwritable("OutputOnAFullDisk", [](const Scratch& s) { return s.path("out.png"); }),
      unwritable("OutputReadOnly",
                 [](const Scratch& s) {
                   writeFile(s.path("locked.png"), "keep");
                   chmod(s.path("locked.png").c_str(), 0444);
                   return s.path("locked.png");
                 }),

      // The input is the output: a PNG is replaced by its cut-out, whole, and nothing is lost
      // on the way; a photo of another kind is never replaced (a slip of the arguments).
      success("InputIsTheOutputPng", sameFile("photo.png", ".png"), expectSameAsSeparateOutput),
      [] {
        Case c = refusal("InputIsTheOutputJpeg", sameFile("photo.jpg", ".jpg"), kWrite);
        c.mentions = "not replacing a file that is not a PNG";
        c.seconds = kRunSeconds;
        return c;
      }(),

      // A model of the right size with bytes flipped in its middle.
      refusal("DamagedModel",
              [](const Scratch& s) {
                const Bytes model = readFile(kModel);
                writeFile(kDamagedModel, flipped(model, model.size() / 2, 64));
                return Invocation{writeIn(s, "photo.jpg", readFile(kPhoto)), s.path("out.png"), {}};
              }),
      // The person detector's graph, of the right size, with bytes flipped in its middle; the
      // object detector's weights.
      // They serve a point: a cut-out of the whole picture does not read them.
      refusal("DamagedDetector",
              [](const Scratch& s) {
                damageDetector(kDamagedDetectorDir, kDetectorGraph);
                return Invocation{writeIn(s, "photo.jpg", readFile(kPhoto)),
                                  s.path("out.png"),
                                  {"--point", "0.5", "0.5"}};
              }),
      refusal("DamagedObjectDetector",
              [](const Scratch& s) {
                damageDetector(kDamagedObjectsDir, kObjectsWeights);
                return Invocation{writeIn(s, "photo.jpg", readFile(kPhoto)),
                                  s.path("out.png"),
                                  {"--point", "0.5", "0.5"}};
              }),
      success(
          "DamagedDetectorUnreadForTheWholePicture",
          [](const Scratch& s) {
            damageDetector(kDamagedDetectorDir, kDetectorGraph);
            return Invocation{writeIn(s, "photo.jpg", readFile(kPhoto)), s.path("out.png"), {}};
          },
          [](const Report& r, const Invocation&) { EXPECT_GT(r.w, 0); }),
  };
  for (Case& c : all) {
    if (c.name == "TiffWithHugeLaterPages" || c.name == "GifWithThousandsOfFrames") c.rssMb = 1200;
    // An unreadable input or an unwritable output needs a run that permissions apply to.
    if (c.name == "OutputReadOnly") c.permissionsApply = true;
    if (c.name == "OutputOnAFullDisk") c.fileSizeLimit = 4096;
    if (c.name == "DamagedModel") {
      c.mentions = "model";
      c.seconds = kRunSeconds;
      c.program = kDamagedModelTool;
    }
    // As a damaged foreground model is: the segmentation model could not be loaded.
    if (c.name == "DamagedDetectorUnreadForTheWholePicture") {
      c.seconds = kRunSeconds;
      c.program = kDamagedDetectorTool;
    }
    if (c.name == "DamagedDetector" || c.name == "DamagedObjectDetector") {
      c.mentions = "the segmentation model could not be loaded: the detector file is damaged";
      c.seconds = kRunSeconds;
      c.program = c.name == "DamagedDetector" ? kDamagedDetectorTool : kDamagedObjectsTool;
    }
  }
  Case unreadable = refusal("UnreadableFile", [](const Scratch& s) {
    Invocation inv = in(s, "secret.jpg", readFile(kPhoto));
    chmod(inv.input.c_str(), 0);
    return inv;
  });
  unreadable.permissionsApply = true;
  all.push_back(unreadable);
  return all;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<Case> {};

void expectCleanEnd(const Case& c, const Outcome& r, const Invocation& inv) {
  ASSERT_FALSE(r.timedOut) << "still running after " << r.seconds << " s";
  ASSERT_FALSE(r.overMemory) << "stopped above " << kAnyRunMb << " MB";
  ASSERT_EQ(r.signal, 0) << "killed by signal " << r.signal << "\n" << r.err;
  const bool success = r.status == 0;
  if (c.status == kCleanEnd) {
    EXPECT_TRUE(r.status >= 0 && r.status <= 2) << r.status << ": " << r.err;
  } else {
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  if (success) {
    EXPECT_EQ(r.err, "");
    Report report;
    ASSERT_TRUE(parseReport(r.out, &report)) << "report line: " << r.out;
    if (c.then) c.then(report, inv);
    return;
  }
  EXPECT_EQ(r.out, "") << "standard output of a failed run";
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "not one line:\n" << r.err;
  std::vector<std::string> prefixes{c.prefix};
  if (c.status == kCleanEnd) prefixes = {kRead, kCut, "no subject found"};
  const bool known = std::any_of(prefixes.begin(), prefixes.end(),
                                 [&](const std::string& p) { return r.err.starts_with(p); });
  EXPECT_TRUE(known) << r.err;
  const std::string description = r.err.substr(std::min(c.prefix.size(), r.err.size()));
  if (!c.prefix.empty() && c.prefix.back() == ' ') {
    EXPECT_GT(description.size(), 1u) << "no description after the prefix";
  }
  if (!c.mentions.empty()) {
    EXPECT_NE(lower(r.err).find(lower(c.mentions)), std::string::npos)
        << "the message does not mention \"" << c.mentions << "\": " << r.err;
  }
}

TEST_P(Hostile, EndsCleanly) {
  const Case& c = GetParam();
  Scratch scratch;
  const Invocation inv = c.make(scratch);
  if (::testing::Test::HasFatalFailure()) return;
  std::set<std::string> before = listing(scratch.dir());
  before.erase(inv.output);

  std::vector<std::string> argv{c.program, inv.input, inv.output};
  argv.insert(argv.end(), inv.options.begin(), inv.options.end());
  const Outcome r = launch({.argv = argv,
                            .seconds = c.seconds * kSlowdown,
                            .killAboveMb = kAnyRunMb + kRssAllowance,
                            .permissionsApply = c.permissionsApply,
                            .fileSizeLimit = c.fileSizeLimit});
  SCOPED_TRACE(c.name + ": status " + std::to_string(r.status) + ", " + std::to_string(r.seconds) +
               " s, " + std::to_string(r.peakRssMb) + " MB");
  RecordProperty("exit_status", r.status);
  RecordProperty("seconds", std::to_string(r.seconds));
  RecordProperty("peak_rss_mb", static_cast<int>(r.peakRssMb));
  expectCleanEnd(c, r, inv);
  EXPECT_LE(r.peakRssMb, c.rssMb + kRssAllowance) << "peak resident memory";

  // Nothing but the output appears next to the input.
  std::set<std::string> after = listing(scratch.dir());
  after.erase(inv.output);
  EXPECT_EQ(after, before);
  if (c.program == kDamagedModelTool) fs::remove(kDamagedModel);
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// Where the files a run reads may lie, besides the models and the input: the dynamic loader's
// cache, the shared libraries and the libvips modules with the character-set tables (all
// under /lib and /usr/lib), the kernel's views of the process (/proc) and of the CPUs and
// memory nodes (/sys/devices/system, read by OpenMP and oneDNN), and GnuTLS's system-wide
// priority file, which that library (loaded with libvips's network loaders) reads when it is
// loaded, where the system has one. Nothing may be written but the output.
const std::vector<std::string> kSystemReads = {
    "/etc/ld.so.cache",   "/lib/", "/lib64/", "/usr/lib/", "/proc/", "/sys/devices/system/",
    "/sys/fs/cgroup/",  // the CPU quota
    "/etc/gnutls/config",
};

struct FileCall {
  std::string call;
  std::string path;
  std::string to;       // the second path, of a call that has one (link, rename)
  bool writes = false;  // opened for writing, or changes the file system
  bool failed = false;
};

// The quoted path at `quote` in strace's arguments, made absolute: relative to a directory
// descriptor that -y names just before it ("3</usr/lib>, \"x\""), or to the cwd. `end` is set
// past its closing quote.
std::string tracedPath(const std::string& args, std::size_t quote, const std::string& cwd,
                       std::size_t* end) {
  std::string path;
  std::size_t k = quote + 1;
  for (; k < args.size() && args[k] != '"'; ++k) {
    if (args[k] == '\\' && k + 1 < args.size()) ++k;
    path.push_back(args[k]);
  }
  *end = k + 1;
  if (!path.starts_with("/")) {
    std::string base = cwd;
    const std::size_t comma = args.rfind(", ", quote);
    const std::size_t from = comma == std::string::npos ? 0 : comma + 2;
    const std::size_t lt = args.find('<', from);
    if (lt != std::string::npos && lt < quote && lt > from &&
        std::all_of(args.begin() + static_cast<long>(from), args.begin() + static_cast<long>(lt),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      base = args.substr(lt + 1, args.find('>', lt) - lt - 1);
    } else if (lt != std::string::npos && lt < quote && args.compare(from, 9, "AT_FDCWD<") == 0) {
      base = args.substr(lt + 1, args.find('>', lt) - lt - 1);
    }
    path = base + "/" + path;
  }
  return fs::path(path).lexically_normal().string();
}

// The file calls of one strace -y log line ("openat(AT_FDCWD, \"/x\", O_RDONLY) = 3").
bool parseTraceLine(const std::string& line, const std::string& cwd, FileCall* call) {
  // strace pads the arguments with blanks before " = result".
  const std::size_t open = line.find('(');
  const std::size_t equals = line.rfind(" = ");
  if (open == std::string::npos || equals == std::string::npos || equals < open) return false;
  const std::size_t close = line.find_last_not_of(' ', equals);
  if (close == std::string::npos || line[close] != ')' || close <= open) return false;
  call->call = line.substr(0, open);
  const std::string args = line.substr(open + 1, close - open - 1);
  call->failed = line.compare(equals + 3, 2, "-1") == 0;
  // The first quoted argument is the path; strace escapes quotes inside it.
  const std::size_t quote = args.find('"');
  if (quote == std::string::npos) return false;
  std::size_t end = 0;
  call->path = tracedPath(args, quote, cwd, &end);
  const std::size_t second = args.find('"', end);
  call->to = second == std::string::npos ? "" : tracedPath(args, second, cwd, &end);
  static const std::set<std::string> opens = {"open", "openat", "openat2", "creat"};
  static const std::set<std::string> harmless = {
      "stat",      "lstat",     "newfstatat", "fstatat64",        "statx",
      "access",    "faccessat", "faccessat2", "readlink",         "readlinkat",
      "statfs",    "getcwd",    "chdir",      "execve",           "getxattr",
      "lgetxattr", "listxattr", "llistxattr", "inotify_add_watch"};
  if (opens.count(call->call)) {
    call->writes = call->call == "creat";
    for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"}) {
      call->writes = call->writes || args.find(flag) != std::string::npos;
    }
  } else {
    call->writes = !harmless.count(call->call);
  }
  return true;
}

TEST(FileAccess, OnlyTheModelsTheInputAndTheOutput) {
  ASSERT_FALSE(kStrace.empty()) << "strace is needed for this test";
  Scratch scratch;
  Scratch traces;
  // Larger than libvips' threshold for decoding to a temporary file (100 MB of pixels).
  const std::string input = scratch.path("large.jpg");
  vips::VImage::new_from_file(kPhoto.c_str()).resize(8000.0 / 451).write_to_file(input.c_str());
  const std::string output = scratch.path("out.png");
  const std::string outputFolder = scratch.dir();
  const std::string log = traces.path("trace");
  const std::string cwd = fs::current_path().string();

  // LeakSanitizer cannot work under a tracer: a sanitizer build's leak check is off for this
  // one run.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) environment.emplace_back(*e);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
  const Outcome r =
      launch({.argv = {kStrace, "-f", "-ff", "-qq", "-y", "-o", log, "-e", "trace=%file", kTool,
                       input, output, "--crop", "--point", "0.5", "0.5"},
              .seconds = kRunSeconds * 2 * kSlowdown,
              .killAboveMb = kAnyRunMb + kRssAllowance,
              .ownEnvironment = true,
              .environment = environment});
  ASSERT_FALSE(r.timedOut || r.overMemory);
  ASSERT_EQ(r.status, 0) << r.err;
  Report report;
  EXPECT_TRUE(parseReport(r.out, &report)) << r.out;

  std::set<std::string> problems;
  bool modelRead = false;
  int detectorFilesRead = 0;  // the detectors' graphs and weights, each once
  bool inputRead = false;
  bool outputWritten = false;
  int lines = 0;
  for (const auto& entry : fs::directory_iterator(traces.dir())) {
    std::ifstream trace(entry.path());
    for (std::string line; std::getline(trace, line);) {
      FileCall c;
      if (!parseTraceLine(line, cwd, &c)) continue;
      ++lines;
      const bool open = c.call.starts_with("open") || c.call == "creat";
      if (c.call == "execve") {
        if (c.path != fs::path(kTool).lexically_normal().string()) problems.insert(line);
        continue;
      }
      if (c.path == output) {
        outputWritten = outputWritten || (c.writes && !c.failed);
        continue;
      }
      // The output is written as an unnamed file in its folder and linked to its name once
      // complete.
      if (open && c.path == outputFolder && line.find("O_TMPFILE") != std::string::npos) continue;
      if (c.call == "linkat" && c.path.starts_with("/proc/self/fd/") && c.to == output) {
        outputWritten = outputWritten || !c.failed;
        continue;
      }
      // The null device takes what noisy codec libraries print; no data goes anywhere.
      if (c.path == "/dev/null") continue;
      if (c.writes) {
        problems.insert("writes: " + line);
        continue;
      }
      if (!open || c.failed) continue;
      if (c.path == fs::path(kModel).lexically_normal().string()) {
        modelRead = true;
      } else if (std::any_of(std::begin(kDetectorFiles), std::end(kDetectorFiles),
                             [&](const std::string& f) {
                               return c.path ==
                                      fs::path(kDetectorDir + "/" + f).lexically_normal().string();
                             })) {
        ++detectorFilesRead;
      } else if (c.path == input) {
        inputRead = true;
      } else if (std::none_of(kSystemReads.begin(), kSystemReads.end(),
                              [&](const std::string& p) { return c.path.starts_with(p); })) {
        problems.insert("reads: " + line);
      }
    }
  }
  EXPECT_GT(lines, 0) << "no trace was recorded";
  EXPECT_TRUE(modelRead && inputRead && outputWritten)
      << "model " << modelRead << ", input " << inputRead << ", output " << outputWritten;
  EXPECT_EQ(detectorFilesRead, 4) << "the detectors' files opened";
  std::string all;
  for (const std::string& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << all;
}

// Every file under regressions/ replays through the tool: pictures as the input, argument lists
// (entries split on NUL bytes, run in a scratch directory) as the command line. Each must end
// cleanly; a picture whose name starts with "refused-" must be refused as unreadable.
TEST(Regressions, ReplayThroughTheTool) {
  int count = 0;
  for (const char* kind : {"picture", "arguments"}) {
    const fs::path dir = fs::path(kRegressions) / kind;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
      SCOPED_TRACE(entry.path().string());
      Scratch scratch;
      Invocation inv{scratch.path("input"), scratch.path("out.png"), {}};
      std::vector<std::string> argv{kTool};
      if (std::string(kind) == "picture") {
        writeFile(inv.input, readFile(entry.path()));
        argv.insert(argv.end(), {inv.input, inv.output});
      } else {
        // Split as the argument harness splits: every NUL byte starts a new entry.
        const Bytes bytes = readFile(entry.path());
        std::vector<std::string> args;
        if (!bytes.empty()) args.emplace_back();
        for (const char ch : bytes) {
          if (ch == '\0') {
            args.emplace_back();
          } else {
            args.back().push_back(ch);
          }
        }
        for (const std::string& arg : args) {
          ASSERT_EQ(arg.find('/'), std::string::npos) << "argument regressions name no paths";
        }
        argv.insert(argv.end(), args.begin(), args.end());
      }
      const Outcome r = launch({.argv = argv,
                                .seconds = kRunSeconds * kSlowdown,
                                .killAboveMb = kAnyRunMb + kRssAllowance,
                                .cwd = scratch.dir()});
      ASSERT_FALSE(r.timedOut || r.overMemory);
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_TRUE(r.status >= 0 && r.status <= 4) << r.err;
      if (entry.path().filename().string().starts_with("refused-")) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(kRead)) << r.err;
      }
      if (r.status == 0) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      }
      ++count;
    }
  }
  RecordProperty("replayed", count);
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
