// The closer look at a person the network left out of its matte: whether a point is on a
// subject, the person at a point, the crop the network sees and how its matte is read back at
// the working pixels, and the subject it shows there added as an instance.
#include "platform/segmentation/focused_look.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/segmentation/instance_split.h"

namespace {

using platform::Detection;
using platform::PicturePoint;

TEST(FocusedLook, ThePointIsOnASubjectWithinThreePixelsOfItsOwn) {
  // A 20 × 10 mask, one pixel set; the point falls on pixel (10, 5).
  const PicturePoint point{10.5 / 20, 5.5 / 10};
  struct Case {
    int x, y;
    bool near;
  };
  for (const Case& c : {Case{10, 5, true}, Case{13, 8, true}, Case{7, 2, true}, Case{14, 5, false},
                        Case{10, 9, false}, Case{6, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    std::vector<float> values(200, 0.0f);
    std::vector<std::uint8_t> labels(200, 0);
    values[static_cast<std::size_t>(c.y * 20 + c.x)] = 0.6f;
    labels[static_cast<std::size_t>(c.y * 20 + c.x)] = 2;
    EXPECT_EQ(platform::nothingNear(values.data(), 20, 10, point, 0.5f), !c.near);
    EXPECT_TRUE(platform::nothingNear(values.data(), 20, 10, point, 0.7f));
    EXPECT_EQ(platform::nothingNear(labels.data(), 20, 10, point), !c.near);
  }
  // The bottom-right corner: the window cut to the mask.
  std::vector<std::uint8_t> corner(200, 0);
  corner[199] = 1;
  EXPECT_FALSE(platform::nothingNear(corner.data(), 20, 10, {1.0, 1.0}));
  EXPECT_TRUE(platform::nothingNear(corner.data(), 20, 10, {0.0, 0.0}));
}

Detection box(float left, float top, float right, float bottom, float score) {
  Detection d;
  d.left = left;
  d.top = top;
  d.right = right;
  d.bottom = bottom;
  d.score = score;
  return d;
}

TEST(FocusedLook, ThePersonAtAPointIsTheOneWhoseBoxHoldsItAndWhoseBodyIsNearest) {
  // Two overlapping people; the point is on the second one's nose, inside both boxes.
  Detection first = box(0.1f, 0.1f, 0.6f, 0.9f, 0.7f);
  Detection second = box(0.4f, 0.2f, 0.9f, 0.9f, 0.4f);
  first.keypoints.assign(platform::kBodyPoints, {0.3f, 0.5f, 0.8f});
  second.keypoints.assign(platform::kBodyPoints, {0.65f, 0.5f, 0.1f});  // unsure but the nose
  second.keypoints[0] = {0.55f, 0.3f, 0.9f};
  const std::vector<Detection> people = {first, second};
  EXPECT_EQ(platform::personAtPoint(people, {0.55, 0.31}, nullptr, {}), 1);
  EXPECT_EQ(platform::personAtPoint(people, {0.45, 0.5}, nullptr, {}), 0);
  EXPECT_EQ(platform::personAtPoint(people, {0.95, 0.5}, nullptr, {}), -1);
  // A box alone, and a detection too unsure to claim anything.
  EXPECT_EQ(platform::personAtPoint({box(0.1f, 0.1f, 0.5f, 0.5f, 0.5f)}, {0.3, 0.3}, nullptr, {}),
            0);
  EXPECT_EQ(
      platform::personAtPoint({box(0.1f, 0.1f, 0.5f, 0.5f, platform::kMinDetectionScore * 0.5f)},
                              {0.3, 0.3}, nullptr, {}),
      -1);

  // With the matte: the first person a subject of it (their keypoints on it), the second not.
  // A point in both boxes nearer the first one's body is the second one's, whom the network
  // left out; unless the network shows both, or neither.
  const platform::WorkingSize size{10, 10};
  for (const int shown : {0, 1, 2}) {
    SCOPED_TRACE(shown);
    std::vector<float> matte(100, 0.0f);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        const bool onFirst = x == 3, onSecond = x >= 5;
        matte[static_cast<std::size_t>(y * 10 + x)] =
            (shown >= 1 && onFirst) || (shown == 2 && onSecond) ? 0.9f : 0.1f;
      }
    }
    EXPECT_EQ(platform::personAtPoint(people, {0.45, 0.5}, matte.data(), size), shown == 1 ? 1 : 0);
  }
}

// A grey picture of `width` × `height` with a white figure in [x0, x1) × [y0, y1).
platform::DecodedPicture picture(std::size_t width, std::size_t height, std::size_t x0,
                                 std::size_t y0, std::size_t x1, std::size_t y1) {
  platform::DecodedPicture p;
  p.width = width;
  p.height = height;
  p.pixels.reset(static_cast<std::uint8_t*>(g_malloc(4 * width * height)));
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
      std::uint8_t* px = p.pixels.get() + 4 * (y * width + x);
      px[0] = px[1] = px[2] = in ? 250 : 90;
      px[3] = 255;
    }
  }
  return p;
}

TEST(FocusedLook, TheNetworkSeesTheCropAroundThePersonAndItsMatteLandsWhereTheCropIs) {
  // A 400 × 200 picture, its working size 800 × 400; a figure at columns 120-160, rows 40-160,
  // and the person's box around it.
  const platform::DecodedPicture pic = picture(400, 200, 120, 40, 160, 160);
  const Detection person = box(0.3f, 0.2f, 0.4f, 0.8f, 0.6f);
  int seenWidth = 0, seenHeight = 0;
  // The network of the test: the matte is 1 where the input is bright (the figure).
  const platform::RunNetwork run = [&](const float* planes, int width, int height, float* matte,
                                       std::string*) {
    seenWidth = width;
    seenHeight = height;
    const auto plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t p = 0; p < plane; ++p) matte[p] = planes[p] > 0.3f ? 1.0f : 0.0f;
    return true;
  };
  platform::FocusedLook look;
  std::string reason;
  ASSERT_TRUE(
      platform::lookCloser(pic, {800, 400}, person, {0.35, 0.5}, nullptr, run, &look, &reason))
      << reason;
  // The crop: the box (columns 120-160, rows 40-160) and 15 % of its height (18) on every side,
  // seen with its long side at 512.
  EXPECT_EQ(seenHeight, platform::kFocusSide);
  EXPECT_EQ(seenWidth, platform::aspectPreservingSize(76, 156, platform::kFocusSide).width);
  EXPECT_EQ(look.x0, 2 * 102);
  EXPECT_EQ(look.x1, 2 * 178);
  EXPECT_EQ(look.y0, 2 * 22);
  EXPECT_EQ(look.y1, 2 * 178);
  ASSERT_EQ(look.matte.size(), static_cast<std::size_t>((look.x1 - look.x0) * (look.y1 - look.y0)));
  // The figure at the working pixels it covers (columns 240-320, rows 80-320), the grey around.
  const auto at = [&](int x, int y) {
    return look.matte[static_cast<std::size_t>((y - look.y0) * (look.x1 - look.x0) + x - look.x0)];
  };
  EXPECT_GT(at(280, 200), 0.99f);
  EXPECT_GT(at(244, 84), 0.99f);
  EXPECT_LT(at(230, 200), 0.01f);
  EXPECT_LT(at(280, 60), 0.01f);
  EXPECT_LT(at(340, 330), 0.01f);

  // A network that fails fails the look.
  const platform::RunNetwork fails = [](const float*, int, int, float*, std::string* why) {
    *why = "the segmentation failed: out of memory";
    return false;
  };
  EXPECT_FALSE(
      platform::lookCloser(pic, {800, 400}, person, {0.35, 0.5}, nullptr, fails, &look, &reason));
  EXPECT_EQ(reason, "the segmentation failed: out of memory");
}

TEST(FocusedLook, TheSubjectsOfTheFirstLookArePaintedOutOfTheCrop) {
  // A 400 × 200 picture (working size 800 × 400): a white figure in front (columns 120-160, rows
  // 40-160), which the first look shows, and a dimmer one beside it (columns 160-190), whom the
  // person's box holds and the first look left out.
  platform::DecodedPicture pic = picture(400, 200, 120, 40, 160, 160);
  for (std::size_t y = 50; y < 160; ++y) {
    for (std::size_t x = 160; x < 190; ++x) {
      std::uint8_t* px = pic.pixels.get() + 4 * (y * 400 + x);
      px[0] = px[1] = px[2] = 170;
    }
  }
  std::vector<float> first(800 * 400, 0.0f);
  for (int y = 80; y < 320; ++y)
    for (int x = 240; x < 320; ++x) first[static_cast<std::size_t>(y * 800 + x)] = 1.0f;
  const Detection behind = box(0.4f, 0.25f, 0.475f, 0.8f, 0.3f);
  // The network of the test keeps the brightest value of each plane it is shown, and the
  // bottom row's mean (the background below both figures).
  std::vector<float> brightest, bottom;
  const platform::RunNetwork run = [&](const float* planes, int width, int height, float* matte,
                                       std::string*) {
    const auto plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    brightest.clear();
    bottom.clear();
    for (std::size_t c = 0; c < 3; ++c) {
      brightest.push_back(*std::max_element(planes + c * plane, planes + (c + 1) * plane));
      float sum = 0;
      for (int x = 0; x < width; ++x) sum += planes[c * plane + plane - 1 - x];
      bottom.push_back(sum / static_cast<float>(width));
    }
    std::fill(matte, matte + plane, 0.0f);
    return true;
  };
  platform::FocusedLook look;
  std::string reason;
  // Seen as it is, the crop holds the white figure's side (250 is 0.48 to the network).
  ASSERT_TRUE(
      platform::lookCloser(pic, {800, 400}, behind, {0.44, 0.5}, nullptr, run, &look, &reason));
  for (const float b : brightest) EXPECT_GT(b, 0.45f);
  // With the first look's subject painted out, the brightest is the dimmer figure (170 is 0.16;
  // its side next to where the white one was holds a little of its light, the scaling's blend),
  // the background as it was (90 is -0.15).
  ASSERT_TRUE(platform::lookCloser(pic, {800, 400}, behind, {0.44, 0.5}, first.data(), run, &look,
                                   &reason));
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_LT(brightest[c], 0.27f);
    EXPECT_GT(brightest[c], 0.15f);
    EXPECT_NEAR(bottom[c], -0.148f, 0.01f);
  }
}

TEST(FocusedLook, TheSubjectUnderThePointIsAnInstanceOfItsOwnWhereNoOtherIs) {
  // A 60 × 40 frame with one instance on the left (columns 0-19); the look covers columns 10-49
  // and shows a subject at columns 15-39, rows 5-34, soft for two pixels on its right.
  platform::InstanceLabels instances;
  instances.width = 60;
  instances.height = 40;
  instances.labels.assign(60 * 40, 0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 20; ++x) instances.labels[static_cast<std::size_t>(y * 60 + x)] = 1;
  instances.count = 1;
  instances.areas = {800};
  std::vector<float> matte(60 * 40, 0.0f);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 20; ++x) matte[static_cast<std::size_t>(y * 60 + x)] = 1.0f;
  platform::FocusedLook look;
  look.x0 = 10;
  look.x1 = 50;
  look.y0 = 0;
  look.y1 = 40;
  look.matte.assign(40 * 40, 0.0f);
  for (int y = 5; y < 35; ++y) {
    for (int x = 15; x < 42; ++x) {
      look.matte[static_cast<std::size_t>(y * 40 + x - 10)] = x < 40 ? 0.9f : 0.3f;
    }
  }
  look.point = {30.5 / 60, 20.5 / 40};

  platform::InstanceLabels added = instances;
  std::vector<float> raised = matte;
  ASSERT_TRUE(platform::addFocusedSubject(look, &added, &raised));
  ASSERT_EQ(added.count, 2);
  ASSERT_EQ(added.areas, (std::vector<std::size_t>{800, 20 * 30}));
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 60; ++x) {
      const auto p = static_cast<std::size_t>(y * 60 + x);
      const bool subject = x >= 20 && x < 40 && y >= 5 && y < 35;
      const bool edge = x >= 40 && x < 42 && y >= 5 && y < 35;
      ASSERT_EQ(added.labels[p], x < 20 ? 1 : subject ? 2 : 0) << x << ", " << y;
      ASSERT_FLOAT_EQ(raised[p], x < 20    ? 1.0f
                                 : subject ? 0.9f
                                 : edge    ? 0.3f
                                           : 0.0f)
          << x << ", " << y;
    }
  }

  // A point the look shows nothing near, and no label left: nothing changes.
  for (const bool full : {false, true}) {
    platform::FocusedLook off = look;
    platform::InstanceLabels same = instances;
    if (full) {
      same.count = platform::kMaxInstances;
    } else {
      off.point = {46.5 / 60, 20.5 / 40};
    }
    std::vector<float> unchanged = matte;
    EXPECT_FALSE(platform::addFocusedSubject(off, &same, &unchanged));
    EXPECT_EQ(same.labels, instances.labels);
    EXPECT_EQ(unchanged, matte);
  }
}

}  // namespace
