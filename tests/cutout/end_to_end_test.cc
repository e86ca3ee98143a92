// The built tool on real photos, with the installed model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <vips/vips8>

#include "support/report.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace {

const std::string kSamples = SAMPLES_DIR;

using support::TempDir;

// Runs the tool and expects success: the report line, nothing on standard error.
Report cutOut(const std::vector<std::string>& args) {
  const ToolResult r = runTool(TOOL_PATH, args, 300);
  Report report;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(parseReport(r.out, &report)) << r.out;
  return report;
}

// The decoded PNG as RGBA bytes, checking its form on the way.
std::vector<unsigned char> readRGBA(const std::string& path, int* w, int* h) {
  VImage png = VImage::new_from_file(path.c_str());
  EXPECT_EQ(png.bands(), 4);
  EXPECT_EQ(png.format(), VIPS_FORMAT_UCHAR);
  EXPECT_EQ(std::string(png.get_string("vips-loader")), "pngload");
  *w = png.width();
  *h = png.height();
  size_t size = 0;
  void* mem = png.write_to_memory(&size);
  std::vector<unsigned char> pixels(static_cast<unsigned char*>(mem),
                                    static_cast<unsigned char*>(mem) + size);
  g_free(mem);
  return pixels;
}

struct Box {
  int minX, maxX, minY, maxY;
  long visible;
};

Box alphaBox(const std::vector<unsigned char>& rgba, int w, int h) {
  Box b{w, -1, h, -1, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (rgba[(static_cast<size_t>(y) * w + x) * 4 + 3] != 0) {
        b.minX = std::min(b.minX, x);
        b.maxX = std::max(b.maxX, x);
        b.minY = std::min(b.minY, y);
        b.maxY = std::max(b.maxY, y);
        ++b.visible;
      }
  return b;
}

// Mean absolute difference of the colour of pixels that are clearly visible in the cut-out,
// against a reference sRGB picture of the same size.
double colourError(const std::vector<unsigned char>& rgba, const std::string& referencePath) {
  VImage ref = VImage::new_from_file(referencePath.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
  size_t size = 0;
  auto* mem = static_cast<unsigned char*>(ref.write_to_memory(&size));
  const int bands = ref.bands();
  double sum = 0;
  double n = 0;
  for (size_t i = 0; i < size / bands; ++i) {
    if (rgba[i * 4 + 3] < 200) continue;
    for (int c = 0; c < 3; ++c) sum += std::abs(int(rgba[i * 4 + c]) - int(mem[i * bands + c]));
    n += 3;
  }
  g_free(mem);
  return n > 0 ? sum / n : 1e9;
}

TEST(EndToEnd, FullFrameAndCrop) {
  TempDir dir;
  const std::string full = dir.path("full.png"), cropped = dir.path("cropped.png");
  const Report f = cutOut({kSamples + "/chelsea.jpg", full});
  EXPECT_EQ(f.w, 451);
  EXPECT_EQ(f.h, 300);
  EXPECT_EQ(f.x, 0);
  EXPECT_EQ(f.y, 0);
  int w = 0, h = 0;
  const std::vector<unsigned char> rgba = readRGBA(full, &w, &h);
  ASSERT_EQ(w, 451);
  ASSERT_EQ(h, 300);
  const Box box = alphaBox(rgba, w, h);
  // The cat fills a good part of the frame, and not all of it.
  EXPECT_GT(box.visible, w * h / 5);
  EXPECT_LT(box.visible, w * h * 9 / 10);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    if (rgba[i + 3] == 0) {
      ASSERT_EQ(rgba[i] | rgba[i + 1] | rgba[i + 2], 0) << "colour kept under alpha 0 at " << i / 4;
    }
  }
  EXPECT_LT(colourError(rgba, kSamples + "/chelsea.jpg"), 1.0);

  const Report c = cutOut({kSamples + "/chelsea.jpg", cropped, "--crop"});
  EXPECT_EQ(c.x, box.minX);
  EXPECT_EQ(c.y, box.minY);
  EXPECT_EQ(c.w, box.maxX - box.minX + 1);
  EXPECT_EQ(c.h, box.maxY - box.minY + 1);
  int cw = 0, ch = 0;
  const std::vector<unsigned char> crgba = readRGBA(cropped, &cw, &ch);
  ASSERT_EQ(cw, c.w);
  ASSERT_EQ(ch, c.h);
  // The cropped picture is the same pixels as the box of the full one.
  for (int y = 0; y < ch; ++y) {
    ASSERT_EQ(0, std::memcmp(&crgba[static_cast<size_t>(y) * cw * 4],
                             &rgba[((static_cast<size_t>(y) + c.y) * w + c.x) * 4],
                             static_cast<size_t>(cw) * 4))
        << "row " << y;
  }
}

// Stored sideways with an EXIF orientation, shown upright: the cut-out is the upright one.
TEST(EndToEnd, ExifOrientation) {
  TempDir dir;
  VImage upright = VImage::new_from_file((kSamples + "/chelsea.jpg").c_str());
  upright.write_to_file(dir.path("upright.png").c_str());
  VImage stored = upright.rot(VIPS_ANGLE_D270).copy();
  stored.set("orientation", 6);  // "rotate 90° clockwise to show"
  stored.write_to_file(dir.path("sideways.jpg").c_str(), VImage::option()->set("Q", 95));
  ASSERT_EQ(VImage::new_from_file(dir.path("sideways.jpg").c_str()).width(), 300);

  const Report a = cutOut({dir.path("upright.png"), dir.path("a.png")});
  const Report b = cutOut({dir.path("sideways.jpg"), dir.path("b.png")});
  EXPECT_EQ(b.w, a.w);
  EXPECT_EQ(b.h, a.h);
  int w = 0, h = 0;
  const auto pa = readRGBA(dir.path("a.png"), &w, &h);
  const auto pb = readRGBA(dir.path("b.png"), &w, &h);
  ASSERT_EQ(pa.size(), pb.size());
  double diff = 0;
  for (size_t i = 3; i < pa.size(); i += 4) diff += std::abs(int(pa[i]) - int(pb[i]));
  EXPECT_LT(diff / static_cast<double>(pa.size() / 4), 8.0) << "mean alpha difference";
}

// Colour managed input ends as sRGB: a CMYK JPEG and a Display P3 PNG of the same photo.
TEST(EndToEnd, ColourProfilesEndAsSRGB) {
  TempDir dir;
  VImage photo = VImage::new_from_file((kSamples + "/chelsea.jpg").c_str());
  photo.write_to_file(dir.path("srgb.png").c_str());
  photo.icc_export(VImage::option()->set("output_profile", "cmyk"))
      .write_to_file(dir.path("cmyk.jpg").c_str(), VImage::option()->set("Q", 95));
  photo.icc_export(VImage::option()->set("output_profile", "p3"))
      .write_to_file(dir.path("p3.png").c_str());
  ASSERT_EQ(VImage::new_from_file(dir.path("cmyk.jpg").c_str()).bands(), 4);

  struct Case {
    const char* file;
    double maxError;
  };
  for (const Case& c : {Case{"cmyk.jpg", 8.0}, Case{"p3.png", 3.0}}) {
    SCOPED_TRACE(c.file);
    cutOut({dir.path(c.file), dir.path("out.png")});
    int w = 0, h = 0;
    const auto rgba = readRGBA(dir.path("out.png"), &w, &h);
    EXPECT_LT(colourError(rgba, dir.path("srgb.png")), c.maxError);
  }
}

// A pixel transparent in the input stays transparent.
TEST(EndToEnd, InputTransparencyKept) {
  TempDir dir;
  VImage photo = VImage::new_from_file((kSamples + "/chelsea.jpg").c_str());
  // Opaque except a transparent band across the cat's chest.
  constexpr int kBandTop = 250, kBandRows = 20;
  VImage alpha =
      (VImage::black(photo.width(), photo.height()) + 255).cast(VIPS_FORMAT_UCHAR).copy_memory();
  alpha.draw_rect({0.0}, 0, kBandTop, photo.width(), kBandRows,
                  VImage::option()->set("fill", true));
  photo.bandjoin(alpha).cast(VIPS_FORMAT_UCHAR).write_to_file(dir.path("holes.png").c_str());

  cutOut({dir.path("holes.png"), dir.path("out.png")});
  int w = 0, h = 0;
  const auto rgba = readRGBA(dir.path("out.png"), &w, &h);
  long visibleElsewhere = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char a = rgba[(static_cast<size_t>(y) * w + x) * 4 + 3];
      if (y >= kBandTop && y < kBandTop + kBandRows) {
        ASSERT_EQ(a, 0) << x << "," << y;
      } else if (a != 0) {
        ++visibleElsewhere;
      }
    }
  EXPECT_GT(visibleElsewhere, w * h / 10);
}

// The sum of the alpha of an RGBA picture over columns [x0, x1).
double alphaSum(const std::vector<unsigned char>& rgba, int w, int h, int x0, int x1) {
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = x0; x < x1; ++x) sum += rgba[(static_cast<size_t>(y) * w + x) * 4 + 3];
  return sum;
}

// The cut-out's alpha is the picture's own times the subject's: with the right half of the cat
// at 30 % opacity, the cut-out keeps its cat there at about 30 % (within a third of it) and the
// opaque half whole. The network sees the faint half in its own colours, so the cat is not hidden.
TEST(EndToEnd, APartlyTransparentHalfKeepsItsSubjectAtItsOpacity) {
  TempDir dir;
  VImage photo = VImage::new_from_file((kSamples + "/chelsea.jpg").c_str());
  const int half = photo.width() / 2;
  VImage alpha =
      (VImage::black(photo.width(), photo.height()) + 255).cast(VIPS_FORMAT_UCHAR).copy_memory();
  alpha.draw_rect({77.0}, half, 0, photo.width() - half, photo.height(),
                  VImage::option()->set("fill", true));
  photo.bandjoin(alpha).cast(VIPS_FORMAT_UCHAR).write_to_file(dir.path("half.png").c_str());

  cutOut({kSamples + "/chelsea.jpg", dir.path("plain.png")});
  cutOut({dir.path("half.png"), dir.path("half-out.png")});
  int w = 0, h = 0;
  const auto plain = readRGBA(dir.path("plain.png"), &w, &h);
  const auto halved = readRGBA(dir.path("half-out.png"), &w, &h);
  const double opaque = alphaSum(halved, w, h, 0, half) / alphaSum(plain, w, h, 0, half);
  const double faint = alphaSum(halved, w, h, half, w) / alphaSum(plain, w, h, half, w);
  EXPECT_GT(opaque, 0.97);
  EXPECT_LT(opaque, 1.03);
  EXPECT_GT(faint, 0.30 * 2 / 3);
  EXPECT_LT(faint, 0.30 * 4 / 3);
}

// A cut-out cut out again keeps its subject: the second cut-out's alpha is the first's times
// what the network sees of the subject in it, which must be nearly all of it.
TEST(EndToEnd, ACutOutCutOutAgainKeepsItsSubject) {
  TempDir dir;
  for (const char* sample : {"chelsea.jpg", "coffee.jpg"}) {
    cutOut({kSamples + "/" + sample, dir.path("first.png")});
    cutOut({dir.path("first.png"), dir.path("second.png")});
    int w = 0, h = 0;
    const auto first = readRGBA(dir.path("first.png"), &w, &h);
    const auto second = readRGBA(dir.path("second.png"), &w, &h);
    EXPECT_GT(alphaSum(second, w, h, 0, w), 0.99 * alphaSum(first, w, h, 0, w)) << sample;
  }
}

TEST(EndToEnd, Failures) {
  TempDir dir;
  VImage photo = VImage::new_from_file((kSamples + "/chelsea.jpg").c_str());
  // Uniform grey: nothing stands out.
  (VImage::black(400, 300, VImage::option()->set("bands", 3)) + 128)
      .cast(VIPS_FORMAT_UCHAR)
      .write_to_file(dir.path("grey.jpg").c_str());
  std::ofstream(dir.path("notes.txt")) << "not a picture\n";
  {
    std::ifstream in(kSamples + "/chelsea.jpg", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(dir.path("truncated.jpg"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  // A PNG whose header promises 70000 × 10 pixels.
  VImage::black(8, 8).cast(VIPS_FORMAT_UCHAR).write_to_file(dir.path("small.png").c_str());
  {
    std::fstream f(dir.path("small.png"), std::ios::in | std::ios::out | std::ios::binary);
    unsigned char ihdr[17];  // chunk type and data, which the CRC covers
    f.seekg(12);
    f.read(reinterpret_cast<char*>(ihdr), 17);
    const unsigned char wide[4] = {0x00, 0x01, 0x11, 0x70};  // 70000
    std::memcpy(ihdr + 4, wide, 4);
    const auto crc = static_cast<std::uint32_t>(::crc32(0L, ihdr, sizeof ihdr));
    const unsigned char crcBytes[4] = {
        static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
        static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    f.seekp(12);
    f.write(reinterpret_cast<const char*>(ihdr), 17);
    f.write(reinterpret_cast<const char*>(crcBytes), 4);
  }

  struct Case {
    const char* name;
    std::string in, out;
    int status;
    std::string err;  // exact, or a prefix when it ends in ": "
    std::string mentions = "";
  };
  const std::string fine = dir.path("out.png");
  const std::vector<Case> cases = {
      {"missing file", dir.path("missing.jpg"), fine, 1, "couldn't read the image: "},
      {"text file", dir.path("notes.txt"), fine, 1, "couldn't read the image: "},
      {"truncated jpeg", dir.path("truncated.jpg"), fine, 1, "couldn't read the image: "},
      {"too large by its header", dir.path("small.png"), fine, 1,
       "couldn't read the image: ", "too large"},
      {"output in a missing directory", kSamples + "/chelsea.jpg", dir.path("none/out.png"), 1,
       "couldn't write the result: "},
      {"uniform grey", dir.path("grey.jpg"), fine, 2, "no subject found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = runTool(TOOL_PATH, {c.in, c.out}, 300);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err.size() > 2 && c.err.substr(c.err.size() - 2) == ": ") {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_GT(r.err.size(), c.err.size() + 1) << "a description follows: " << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    if (c.out == fine) {
      EXPECT_FALSE(fs::exists(fine));
    }
  }
}

// Two subjects apart on a plain background: a point on either keeps that one alone.
TEST(EndToEnd, SubjectAtPoint) {
  TempDir dir;
  const std::string photo = std::string(TEST_DATA_DIR) + "/two-subjects.jpg";  // 1000 × 420
  struct Case {
    const char* name;
    std::string px, py;
    int keptMinX, keptMaxX;  // the columns the kept subject lies in
  };
  for (const Case& c : {Case{"the cat on the left", "0.2", "0.55", 0, 499},
                        Case{"the astronaut on the right", "0.75", "0.6", 500, 999}}) {
    SCOPED_TRACE(c.name);
    const Report full = cutOut({photo, dir.path("full.png"), "--point", c.px, c.py});
    EXPECT_EQ(full.w, 1000);
    int w = 0, h = 0;
    const auto rgba = readRGBA(dir.path("full.png"), &w, &h);
    const Box box = alphaBox(rgba, w, h);
    EXPECT_GT(box.visible, 10000);
    EXPECT_GE(box.minX, c.keptMinX);
    EXPECT_LE(box.maxX, c.keptMaxX) << "the other subject is fully transparent";

    const Report cropped = cutOut({photo, dir.path("crop.png"), "--crop", "--point", c.px, c.py});
    EXPECT_EQ(cropped.x, box.minX);
    EXPECT_EQ(cropped.y, box.minY);
    EXPECT_EQ(cropped.w, box.maxX - box.minX + 1);
    EXPECT_EQ(cropped.h, box.maxY - box.minY + 1);
  }

  const ToolResult r =
      runTool(TOOL_PATH, {photo, dir.path("none.png"), "--point", "0.5", "0.1"}, 300);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "no subject at that point\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir.path("none.png")));
}

// Two subjects touching side by side: the detectors tell them apart, so a point on either (a
// quarter and three quarters across, half way down) keeps that one alone, while the whole photo
// keeps both.
struct Apart {
  const char* photo;          // in the test data
  int wholeLeft, wholeRight;  // the whole photo's cut-out reaches these columns
  int leftMax, rightMin;      // the left one's columns end by leftMax, the right one's begin
  int minWidth, maxWidth;     // each one's width
};

void expectApart(const Apart& a) {
  TempDir dir;
  const std::string photo = std::string(TEST_DATA_DIR) + "/platform/" + a.photo;
  const Report both = cutOut({photo, dir.path("both.png"), "--crop"});
  EXPECT_LE(both.x, a.wholeLeft);
  EXPECT_GE(both.x + both.w, a.wholeRight);
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "the one on the left" : "the one on the right");
    const Report one =
        cutOut({photo, dir.path("one.png"), "--crop", "--point", left ? "0.25" : "0.75", "0.5"});
    if (left) {
      EXPECT_LE(one.x + one.w - 1, a.leftMax) << "the other one is fully transparent";
    } else {
      EXPECT_GE(one.x, a.rightMin) << "the other one is fully transparent";
    }
    EXPECT_GT(one.w, a.minWidth);
    EXPECT_LT(one.w, a.maxWidth);
  }
}

// Two people (476 × 256, their arms overlapping near the middle), apart by the person detector;
// each whole (the one on the left without the far end of the helmet she holds low at her side,
// out of her reach).
TEST(EndToEnd, TouchingPeopleApart) { expectApart({"astronauts.jpg", 5, 470, 260, 216, 165, 300}); }

// Two cats (440 × 200, the sample cat and its mirror image), apart by the object detector.
TEST(EndToEnd, TouchingCatsApart) { expectApart({"two-cats.jpg", 35, 390, 225, 200, 160, 230}); }

// A build of the tool whose model is missing stands for a system without the service.
TEST(EndToEnd, ServiceUnavailable) {
  const ToolResult bad = runTool(TOOL_WITHOUT_MODEL_PATH, {"a.jpg", "b.png", "--bad"});
  EXPECT_EQ(bad.status, 1) << "argument errors come first";
  EXPECT_EQ(bad.err, "unknown argument --bad\n");
  // Without the foreground model, and without only the person detector.
  for (const char* tool : {TOOL_WITHOUT_MODEL_PATH, TOOL_WITHOUT_DETECTOR_PATH}) {
    SCOPED_TRACE(tool);
    const ToolResult r = runTool(tool, {kSamples + "/chelsea.jpg", "/tmp/x.png"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "needs macOS 14 or later\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  vips_cache_set_max(0);  // files are rewritten between reads
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
