// The segmentation pipeline's own steps: the decode while the models load, and the subjects'
// task that its first question runs (with the subject a closer look adds).
#include "platform/segmentation/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace {

// Two groups of checks share this file. The first writes a small picture to a temporary folder and
// decodes it by path and from memory, comparing pixels, the reported size and the failure reasons.
// The second hands the subject finder mattes built by hand, so what it should find is known from
// the geometry alone. Most of those start from a fresh two-disc picture, which a test may then
// alter without touching another's.
TEST(DecodeWhileModelsLoad, TellsTheAcceptedSizeOnceAndFailsAsTheDecoderDoes) {
  const fixtures::TempDir dir;
  const std::string path = dir.path("cat.png");
  fixtures::cat().write_to_file(path.c_str());
  std::vector<std::uint64_t> told;
  std::string reason;
  const auto picture = platform::decodeWhileModelsLoad(
      path, nullptr, [&](std::uint64_t pixels) { told.push_back(pixels); }, &reason, false);
  ASSERT_TRUE(picture) << reason;
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], picture->width * picture->height);

  // Emptied so that the last check speaks of the failing call alone.
  told.clear();
  const std::string missing = dir.path("missing.jpg");
  // Starts at a value other than the expected one, so the check below passes only if the call
  // wrote it.
  platform::DecodeFailure why = platform::DecodeFailure::TooLarge;
  EXPECT_FALSE(platform::decodeWhileModelsLoad(
      missing, nullptr, [&](std::uint64_t pixels) { told.push_back(pixels); }, &reason, true,
      &why));
  EXPECT_EQ(reason, "No such file or directory: " + missing);
  EXPECT_EQ(why, platform::DecodeFailure::Unreadable);
  EXPECT_TRUE(told.empty());
}

// The same picture from its bytes in memory: the same pixels, the same size told; bytes that are
// no picture fail with the file's reason, which then names no file.
TEST(DecodeWhileModelsLoad, FromBytesAsFromTheFile) {
  const fixtures::TempDir dir;
  const std::string path = dir.path("cat.png");
  fixtures::cat().write_to_file(path.c_str());
  std::string reason;
  const auto fromFile = platform::decodeWhileModelsLoad(path, nullptr, nullptr, &reason, false);
  ASSERT_TRUE(fromFile) << reason;

  const std::vector<std::uint8_t> bytes = fixtures::readFile(path);
  std::vector<std::uint64_t> told;
  // The path is empty here: the picture comes from the bytes.
  const auto fromBytes = platform::decodeWhileModelsLoad(
      "", &bytes, [&](std::uint64_t pixels) { told.push_back(pixels); }, &reason, false);
  ASSERT_TRUE(fromBytes) << reason;
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], fromBytes->width * fromBytes->height);
  ASSERT_EQ(fromBytes->width, fromFile->width);
  ASSERT_EQ(fromBytes->height, fromFile->height);
  // Four bytes a pixel, in rows without padding. The sizes are asserted equal first, so the
  // comparison stays inside both buffers.
  EXPECT_EQ(0, std::memcmp(fromBytes->pixels.get(), fromFile->pixels.get(),
                           fromFile->width * fromFile->height * 4));

  const std::string text = dir.path("note.txt");
  fixtures::writeFile(text, {'n', 'o', 't', 'e'});
  const std::vector<std::uint8_t> note = fixtures::readFile(text);
  std::string fileReason, bytesReason;
  EXPECT_FALSE(platform::decodeWhileModelsLoad(text, nullptr, nullptr, &fileReason, false));
  EXPECT_FALSE(platform::decodeWhileModelsLoad("", &note, nullptr, &bytesReason, false));
  // The two reasons differ only by the file's suffix, a colon, a space and the path.
  EXPECT_EQ(fileReason, bytesReason + ": " + text);
}

// Two solid discs on an empty matte, 96 × 64.
std::shared_ptr<platform::SeenPicture> twoDiscs() {
  auto seen = std::make_shared<platform::SeenPicture>();
  seen->size = {96, 64};
  seen->matte.assign(96 * 64, 0.0f);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      // The left disc ends at column 37 and the right one starts at column 61, so columns 38 to 60
      // are empty in every row.
      const bool left = std::hypot(x - 24, y - 32) < 14, right = std::hypot(x - 70, y - 32) < 10;
      if (left || right) seen->matte[static_cast<std::size_t>(y * 96 + x)] = 1.0f;
    }
  }
  return seen;
}

// The values 0.49 and 0.5 bracket the level: the first must not count, the second must.
TEST(Subjects, AnyAtAllNeedsOnePixelAtTheSubjectsLevel) {
  platform::SeenPicture seen;
  seen.size = {4, 1};
  seen.matte = {0.0f, 0.2f, 0.49f, 0.3f};
  EXPECT_FALSE(platform::holdsAnySubject(seen));
  seen.matte[3] = 0.5f;
  EXPECT_TRUE(platform::holdsAnySubject(seen));
}

TEST(Subjects, AreFoundOnceForEveryoneWhoAsksAtOnce) {
  const auto seen = twoDiscs();
  const platform::FoundSubjects direct = platform::findSubjects(*seen, nullptr);
  ASSERT_EQ(direct.allInstances.count(), 2u);
  ASSERT_TRUE(direct.instanceMask);
  ASSERT_EQ(direct.matte.size(), seen->matte.size());

  const std::shared_future<platform::FoundSubjects> task =
      platform::subjectsWhenAsked(seen, nullptr);
  const platform::FoundSubjects* asked[2] = {nullptr, nullptr};
  std::thread other([&] { asked[1] = &task.get(); });
  asked[0] = &task.get();
  // The other thread writes asked[1], so it is read only after the join.
  other.join();
  // A shared future's get returns a reference to its one stored result, so equal addresses mean
  // both askers got the same object, not two equal ones.
  ASSERT_EQ(asked[0], asked[1]);
  const platform::FoundSubjects& found = *asked[0];
  EXPECT_EQ(found.allInstances.count(), 2u);
  EXPECT_EQ(found.matte, direct.matte);
  ASSERT_TRUE(found.instanceMask);
  for (std::size_t y = 0; y < 64; ++y) {
    for (std::size_t x = 0; x < 96; ++x) {
      ASSERT_EQ(found.instanceMask->row(y)[x], direct.instanceMask->row(y)[x]) << x << ", " << y;
    }
  }
  // The larger disc is the first label.
  EXPECT_EQ(found.instanceMask->row(32)[24], 1);
  EXPECT_EQ(found.instanceMask->row(32)[70], 2);
  EXPECT_EQ(found.instanceMask->row(2)[2], 0);
}

TEST(Subjects, TheCloserLookAddsTheSubjectItShowsAtAPointOnNoneElse) {
  // The closer look at a person between the discs (columns 40-55) shows one at its point.
  const auto seen = twoDiscs();
  // The end columns and rows are exclusive: 56 - 40 = 16 wide and 60 - 10 = 50 high, the size of
  // the focus matte.
  seen->focus.x0 = 40;
  seen->focus.x1 = 56;
  seen->focus.y0 = 10;
  seen->focus.y1 = 60;
  seen->focus.matte.assign(16 * 50, 0.0f);
  // In the picture this block covers columns 44 to 51 and rows 15 to 54, inside the gap, so it
  // touches neither disc.
  for (int y = 5; y < 45; ++y) {
    for (int x = 4; x < 12; ++x) seen->focus.matte[static_cast<std::size_t>(y * 16 + x)] = 0.8f;
  }
  // The centre of pixel (48, 32) as fractions of the picture; in the focus matte that is column 8,
  // row 22, inside the block.
  seen->focus.point = {48.5 / 96, 32.5 / 64};
  const platform::FoundSubjects found = platform::findSubjects(*seen, nullptr);
  ASSERT_EQ(found.allInstances.count(), 3u);
  ASSERT_TRUE(found.instanceMask);
  EXPECT_EQ(found.instanceMask->row(32)[48], 3);
  EXPECT_EQ(found.instanceMask->row(32)[24], 1);
  EXPECT_FLOAT_EQ(found.matte[32 * 96 + 48], 0.8f);
  // A point that is on a subject after all keeps the subjects as they were.
  seen->focus.point = {30.5 / 96, 32.5 / 64};
  // Column 30 is 6 from the left disc's centre, within its radius of 14, so the focus matte,
  // though still set, adds no third subject.
  EXPECT_EQ(platform::findSubjects(*seen, nullptr).allInstances.count(), 2u);
}

TEST(Subjects, AMatteOfTheWrongSizeHoldsNone) {
  auto seen = twoDiscs();
  // The matte still holds 96 × 64 = 6144 values, while this size calls for 95 × 64 = 6080.
  seen->size = {95, 64};
  const platform::FoundSubjects found = platform::findSubjects(*seen, nullptr);
  EXPECT_EQ(found.allInstances.count(), 0u);
  EXPECT_FALSE(found.instanceMask);
  EXPECT_TRUE(found.matte.empty());
}

}  // namespace
