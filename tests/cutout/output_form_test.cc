// The forms of a cut-out as people name them: the formats and colours every face of the tool
// takes, each spelling with what it means, and what is refused.

#include "cutout/output_form.h"

#include <gtest/gtest.h>

namespace {

using platform::ImageFileType;

TEST(OutputForm, FormatsInTheirUsualSpellings) {
  const struct {
    const char* text;
    std::optional<ImageFileType> type;
  } cases[] = {
      {"png", ImageFileType::PNG},   {"PNG", ImageFileType::PNG},
      {"webp", ImageFileType::WebP}, {"WebP", ImageFileType::WebP},
      {"jpeg", ImageFileType::JPEG}, {"jpg", ImageFileType::JPEG},
      {"JPG", ImageFileType::JPEG},  {"Jpeg", ImageFileType::JPEG},
      {"tiff", std::nullopt},        {"", std::nullopt},
      {" png", std::nullopt},        {"png ", std::nullopt},
      {".png", std::nullopt},        {"jpe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseImageFormat(c.text), c.type);
  }
  EXPECT_STREQ(formatName(ImageFileType::JPEG), "jpeg");
  EXPECT_STREQ(formatExtension(ImageFileType::JPEG), ".jpg");
  EXPECT_STREQ(formatExtension(ImageFileType::WebP), ".webp");
}

TEST(OutputForm, ColoursAsDigitsAndByName) {
  const struct {
    const char* text;
    std::optional<Colour> colour;
  } cases[] = {
      {"#3366ff", Colour{0x33, 0x66, 0xff}},
      {"#3366FF", Colour{0x33, 0x66, 0xff}},
      {"#36f", Colour{0x33, 0x66, 0xff}},  // each digit twice
      {"#FFF", Colour{255, 255, 255}},
      {"#000000", Colour{0, 0, 0}},
      {"white", Colour{255, 255, 255}},
      {"Black", Colour{0, 0, 0}},
      {"green", Colour{0, 0x80, 0}},  // CSS's green, not X11's
      {"grey", Colour{0x80, 0x80, 0x80}},
      {"gray", Colour{0x80, 0x80, 0x80}},
      {"SteelBlue", Colour{0x46, 0x82, 0xb4}},
      {"aliceblue", Colour{0xf0, 0xf8, 0xff}},    // the first name
      {"yellowgreen", Colour{0x9a, 0xcd, 0x32}},  // the last
      {"rebeccapurple", Colour{0x66, 0x33, 0x99}},
      {"#ffff", std::nullopt},
      {"#fffffff", std::nullopt},
      {"#12345g", std::nullopt},
      {"ffffff", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"transparent", std::nullopt},  // a cut-out laid over it would not be opaque
      {"whitesmoke ", std::nullopt},
      {"steel blue", std::nullopt},
      {"zzz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseColour(c.text), c.colour);
  }
  EXPECT_EQ(colourText(Colour{0x33, 0x66, 0xff}), "#3366ff");
}

}  // namespace
