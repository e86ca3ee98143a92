// The foreground's split among detected people: on small mattes drawn here, and on a photo of two
// touching people with the detections the person detector gives for it.
#include "platform/segmentation/instance_split.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/imaging/network_input.h"
#include "platform/observation.h"
#include "platform/request.h"
#include "platform/request_handler.h"
#include "platform/segmentation/model_location.h"
#include "support/detector_output.h"
#include "support/needs_models.h"

namespace {

using platform::Detection;
using platform::InstanceLabels;

struct Rect {
  int x, y, w, h;
  std::uint8_t r = 128, g = 128, b = 128;  // its colour in the guide
};

// A matte of solid rectangles (1 inside, 0 elsewhere) and the guide that shows them in their
// colours over black.
struct Scene {
  int width, height;
  std::vector<Rect> rects;

  std::vector<float> matte() const {
    std::vector<float> m(static_cast<std::size_t>(width * height), 0.0f);
    for (const Rect& r : rects) {
      for (int y = r.y; y < r.y + r.h; ++y) {
        for (int x = r.x; x < r.x + r.w; ++x) m[static_cast<std::size_t>(y * width + x)] = 1.0f;
      }
    }
    return m;
  }
  std::vector<std::uint8_t> guide() const {
    std::vector<std::uint8_t> g(static_cast<std::size_t>(3 * width * height), 0);
    for (const Rect& r : rects) {
      for (int y = r.y; y < r.y + r.h; ++y) {
        for (int x = r.x; x < r.x + r.w; ++x) {
          std::uint8_t* p = &g[static_cast<std::size_t>(3 * (y * width + x))];
          p[0] = r.r;
          p[1] = r.g;
          p[2] = r.b;
        }
      }
    }
    return g;
  }
};

// A person standing in the box (pixels of a width × height mask), its keypoints where a standing
// person's are: head at the top, shoulders at a fifth of the height, hips at half, ankles at the
// bottom, left and right a quarter of the width from the middle.
Detection person(const Scene& s, float left, float top, float right, float bottom, float score) {
  Detection d;
  const float fw = static_cast<float>(s.width), fh = static_cast<float>(s.height);
  d.left = left / fw;
  d.top = top / fh;
  d.right = right / fw;
  d.bottom = bottom / fh;
  d.score = score;
  const float cx = (left + right) / 2, w = right - left, h = bottom - top;
  const float at[platform::kBodyPoints][2] = {
      {0, 0.08f},   {-0.05f, 0.06f}, {0.05f, 0.06f}, {-0.1f, 0.07f}, {0.1f, 0.07f}, {-0.3f, 0.2f},
      {0.3f, 0.2f}, {-0.35f, 0.35f}, {0.35f, 0.35f}, {-0.35f, 0.5f}, {0.35f, 0.5f}, {-0.2f, 0.5f},
      {0.2f, 0.5f}, {-0.2f, 0.72f},  {0.2f, 0.72f},  {-0.2f, 0.95f}, {0.2f, 0.95f}};
  for (const auto& p : at) {
    d.keypoints.push_back({(cx + p[0] * w) / fw, (top + p[1] * h) / fh, 0.8f});
  }
  return d;
}

// A subject found by another kind of detector: its box and no keypoints.
Detection boxOnly(const Scene& s, float left, float top, float right, float bottom, float score) {
  Detection d;
  d.left = left / static_cast<float>(s.width);
  d.top = top / static_cast<float>(s.height);
  d.right = right / static_cast<float>(s.width);
  d.bottom = bottom / static_cast<float>(s.height);
  d.score = score;
  return d;
}

// The share of the rectangle's pixels whose label is `label`.
double shareOf(const InstanceLabels& l, const Rect& r, int label) {
  int n = 0;
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      n += l.labels[static_cast<std::size_t>(y * l.width + x)] == label ? 1 : 0;
    }
  }
  return static_cast<double>(n) / (r.w * r.h);
}

int labelAt(const InstanceLabels& l, int x, int y) {
  return l.labels[static_cast<std::size_t>(y * l.width + x)];
}

// What every split keeps: the same foreground, labels 1..count by decreasing area, the areas
// where the areas say.
void expectSameForeground(const InstanceLabels& before, const InstanceLabels& after) {
  ASSERT_EQ(after.labels.size(), before.labels.size());
  EXPECT_EQ(after.width, before.width);
  EXPECT_EQ(after.height, before.height);
  for (std::size_t p = 0; p < before.labels.size(); ++p) {
    ASSERT_EQ(after.labels[p] != 0, before.labels[p] != 0) << "pixel " << p;
  }
  std::vector<std::size_t> counted(static_cast<std::size_t>(after.count), 0);
  for (const std::uint8_t label : after.labels) {
    if (label != 0) ++counted.at(label - 1u);
  }
  EXPECT_EQ(counted, after.areas);
  EXPECT_TRUE(std::is_sorted(after.areas.rbegin(), after.areas.rend()));
  EXPECT_TRUE(
      std::none_of(after.areas.begin(), after.areas.end(), [](std::size_t a) { return a == 0; }));
}

InstanceLabels split(const Scene& s, const std::vector<Detection>& detections,
                     bool withGuide = true) {
  const std::vector<float> matte = s.matte();
  const std::vector<std::uint8_t> guide = s.guide();
  const InstanceLabels found = platform::findInstances(matte.data(), s.width, s.height);
  InstanceLabels result = platform::splitAmongDetections(
      found, matte.data(), withGuide ? guide.data() : nullptr, detections);
  expectSameForeground(found, result);
  return result;
}

// Two people of the same colour shoulder to shoulder: one subject of the matte.
const Scene kSideBySide{120, 100, {{20, 10, 40, 85}, {60, 10, 40, 85}}};

TEST(InstanceSplit, TwoPeopleSideBySideAreSplitWhereTheyTouch) {
  for (const bool withGuide : {true, false}) {
    SCOPED_TRACE(withGuide ? "with the picture" : "without");
    const InstanceLabels l = split(
        kSideBySide,
        {person(kSideBySide, 20, 10, 60, 95, 0.6f), person(kSideBySide, 60, 10, 100, 95, 0.4f)},
        withGuide);
    ASSERT_EQ(l.count, 2);
    const int left = labelAt(l, 30, 50), right = labelAt(l, 90, 50);
    EXPECT_NE(left, right);
    EXPECT_GT(shareOf(l, kSideBySide.rects[0], left), 0.95);
    EXPECT_GT(shareOf(l, kSideBySide.rects[1], right), 0.95);
  }
}

TEST(InstanceSplit, OnePersonIsNotCutByAnUnsureARepeatedOrABackgroundDetection) {
  const Scene one{120, 100, {{30, 30, 60, 65}}};
  const Detection sure = person(one, 30, 30, 90, 95, 0.6f);
  // The same person seen again from another centre: the keypoints on the same spots, the box a
  // little narrower.
  Detection again = person(one, 31, 30, 88, 95, 0.5f);
  for (std::size_t k = 0; k < again.keypoints.size(); ++k) {
    again.keypoints[k].x = sure.keypoints[k].x + 0.5f / 120;
    again.keypoints[k].y = sure.keypoints[k].y;
  }
  // And with its box ending at the hips, the keypoints where they were: the boxes overlap less
  // than half (intersection over union), the keypoints all on the same spots.
  Detection hips = person(one, 30, 30, 90, 62, 0.5f);
  hips.keypoints = sure.keypoints;
  Detection unsurePoints = person(one, 60, 30, 90, 95, 0.5f);
  for (auto& k : unsurePoints.keypoints) k.score = platform::kMinKeypointScore * 0.9f;
  struct Case {
    const char* name;
    std::vector<Detection> detections;
  };
  const std::vector<Case> cases = {
      {"a detection below the lowest score",
       {sure, person(one, 60, 30, 90, 95, platform::kMinDetectionScore * 0.9f)}},
      {"a repeated detection", {sure, again}},
      {"the same person seen again, the box cut at the hips", {sure, hips}},
      {"a person whose keypoints are all unsure", {sure, unsurePoints}},
      // Its box covers a quarter of the subject's top, its keypoints the background above.
      {"a person standing behind", {sure, person(one, 60, 0, 90, 40, 0.5f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(one, c.detections).count, 1);
  }
  // A second sure person in the other half does split it: the cases above are refused for
  // what they are.
  EXPECT_EQ(split(one, {sure, person(one, 60, 30, 90, 95, 0.5f)}).count, 2);
}

TEST(InstanceSplit, APersonBehindAnotherIsAPersonOfTheirOwn) {
  // One walking in front (grey) and one behind them, half hidden (another colour, seen on the
  // right, within the reach of the one in front), the two one subject of the matte. The
  // detector puts nine of the one behind's keypoints on the one in front (the left side and the
  // nose): half of the keypoints they share, which made them one person when only keypoints
  // counted; their boxes overlap by a quarter.
  const Scene s{120, 100, {{50, 14, 16, 76, 190, 150, 110}, {20, 20, 40, 75}}};
  const Detection front = person(s, 20, 20, 60, 95, 0.6f);
  Detection behind = person(s, 45, 14, 70, 90, 0.3f);
  for (const std::size_t k : {0, 1, 3, 5, 7, 9, 11, 13, 15})
    behind.keypoints[k] = front.keypoints[k];
  const InstanceLabels l = split(s, {front, behind});
  ASSERT_EQ(l.count, 2);
  const int near = labelAt(l, 30, 60), far = labelAt(l, 63, 40);
  EXPECT_NE(near, far);
  EXPECT_GT(shareOf(l, {61, 14, 5, 76}, far), 0.95);
  // The keypoints the two share are the nearer one's (the feet lower): the one behind's limbs
  // from them do not cross the one in front.
  EXPECT_GT(shareOf(l, s.rects[1], near), 0.98);
}

TEST(InstanceSplit, SubjectsThatNoneOrOnePersonStandsOnStayAsTheyWere) {
  // A person with a bag at its side, within reach of their hand (one subject), a dog apart, and
  // a person in the background that the matte does not show.
  const Scene s{160, 100, {{10, 10, 30, 85}, {40, 45, 10, 18}, {100, 70, 40, 20}}};
  const std::vector<float> matte = s.matte();
  const InstanceLabels found = platform::findInstances(matte.data(), s.width, s.height);
  ASSERT_EQ(found.count, 2);
  const std::vector<std::uint8_t> guide = s.guide();
  const InstanceLabels l = platform::splitAmongDetections(
      found, matte.data(), guide.data(),
      {person(s, 10, 10, 40, 95, 0.7f), person(s, 105, 30, 150, 85, 0.5f)});
  EXPECT_EQ(l.count, found.count);
  EXPECT_EQ(l.labels, found.labels);
  EXPECT_EQ(l.areas, found.areas);
  EXPECT_EQ(platform::splitAmongDetections(found, matte.data(), guide.data(), {}).labels,
            found.labels);
}

TEST(InstanceSplit, ABagAtAPersonsSideStaysWithThatPersonWhereItTouchesTheOther) {
  // Two people with a bag between them, touching both, hanging from the shoulder of the one who
  // carries it (its hands are elsewhere): the bag is in the carrier's box and outside the
  // other's.
  Scene s{140, 100, {{15, 10, 40, 85}, {55, 45, 16, 30}, {71, 10, 40, 85}}};
  s.rects[1].r = 200;
  s.rects[1].g = 60;
  s.rects[1].b = 40;
  Detection carrier = person(s, 15, 10, 55, 95, 0.6f);
  carrier.right = 72.0f / 140;
  const Detection other = person(s, 71, 10, 111, 95, 0.5f);
  for (const bool withGuide : {true, false}) {
    SCOPED_TRACE(withGuide ? "with the picture" : "without");
    const InstanceLabels l = split(s, {carrier, other}, withGuide);
    ASSERT_EQ(l.count, 2);
    const int mine = labelAt(l, 30, 50);
    EXPECT_GT(shareOf(l, s.rects[1], mine), 0.85);
    EXPECT_GT(shareOf(l, s.rects[2], labelAt(l, 95, 50)), 0.95);
  }
}

TEST(InstanceSplit, ClutterOutOfAPersonsReachStaysWithTheRestOfThePhoto) {
  // A person against the side of a car (another colour): one subject of the matte. And two
  // people side by side against a bin (another colour) that the detector does not pick out.
  const Scene car{200, 100, {{20, 10, 30, 85}, {50, 40, 120, 50, 40, 60, 200}}};
  const InstanceLabels one = split(car, {person(car, 20, 10, 50, 95, 0.6f)});
  ASSERT_EQ(one.count, 2);
  const int him = labelAt(one, 35, 30), it = labelAt(one, 150, 60);
  EXPECT_NE(him, it);
  EXPECT_GT(shareOf(one, car.rects[0], him), 0.95);
  EXPECT_GT(shareOf(one, car.rects[1], it), 0.95);

  Scene bin = kSideBySide;
  bin.width = 160;
  bin.rects.push_back({100, 50, 50, 45, 30, 200, 60});
  const InstanceLabels three =
      split(bin, {person(bin, 20, 10, 60, 95, 0.6f), person(bin, 60, 10, 100, 95, 0.4f)});
  ASSERT_EQ(three.count, 3);
  const int left = labelAt(three, 30, 50), right = labelAt(three, 90, 50);
  const int apart = labelAt(three, 140, 70);
  EXPECT_NE(left, right);
  EXPECT_NE(apart, right);
  EXPECT_NE(apart, left);
  EXPECT_GT(shareOf(three, bin.rects[1], right), 0.95);
  EXPECT_GT(shareOf(three, bin.rects[2], apart), 0.95);
}

TEST(InstanceSplit, ABoxWithoutKeypointsClaimsItsPart) {
  // A person and a dog at its feet, touching: the dog's detector gives a box alone.
  const Scene s{160, 100, {{20, 10, 30, 85}, {50, 70, 60, 20, 180, 140, 90}}};
  const InstanceLabels l =
      split(s, {person(s, 20, 10, 50, 95, 0.6f), boxOnly(s, 50, 68, 110, 92, 0.5f)});
  ASSERT_EQ(l.count, 2);
  EXPECT_GT(shareOf(l, s.rects[0], labelAt(l, 35, 40)), 0.95);
  EXPECT_GT(shareOf(l, s.rects[1], labelAt(l, 90, 80)), 0.9);
}

TEST(InstanceSplit, NeverMoreThan255Instances) {
  // 254 small subjects beside one that two people stand on: the split fits once (255), not
  // twice.
  InstanceLabels many;
  many.width = 200;
  many.height = 200;
  many.labels.assign(200 * 200, 0);
  for (int x = 10; x < 90; ++x) {
    for (int y = 10; y < 110; ++y) many.labels[static_cast<std::size_t>(y * 200 + x)] = 1;
  }
  many.areas.push_back(80 * 100);
  for (int i = 0; i < 254; ++i) {
    const int x = 100 + (i % 25) * 4, y = 120 + (i / 25) * 4;
    many.labels[static_cast<std::size_t>(y * 200 + x)] = static_cast<std::uint8_t>(i + 2);
    many.areas.push_back(1);
  }
  many.count = 255;
  const std::vector<float> matte(200 * 200, 1.0f);
  const Scene frame{200, 200, {}};
  const std::vector<Detection> two = {person(frame, 10, 10, 50, 110, 0.6f),
                                      person(frame, 50, 10, 90, 110, 0.6f)};
  const InstanceLabels full = platform::splitAmongDetections(many, matte.data(), nullptr, two);
  EXPECT_EQ(full.count, 255);
  EXPECT_EQ(full.labels, many.labels);

  many.count = 254;
  many.areas.pop_back();
  for (std::uint8_t& l : many.labels) l = l == 255 ? 0 : l;
  const InstanceLabels fits = platform::splitAmongDetections(many, matte.data(), nullptr, two);
  EXPECT_EQ(fits.count, 255);
  expectSameForeground(many, fits);
  EXPECT_NE(labelAt(fits, 20, 50), labelAt(fits, 80, 50));
}

// Whatever the detections (boxes reaching past the picture, keypoints on its edges, scores and
// coordinates that are no numbers, many people on few subjects), the foreground stays the same.
TEST(InstanceSplit, AnyDetectionsKeepTheForeground) {
  std::mt19937 random(20);
  const auto uniform = [&](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(random);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  int splits = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Scene s{static_cast<int>(uniform(8, 120)), static_cast<int>(uniform(8, 120)), {}};
    for (int i = static_cast<int>(uniform(1, 6)); i > 0; --i) {
      const int x = static_cast<int>(uniform(0, static_cast<float>(s.width - 1)));
      const int y = static_cast<int>(uniform(0, static_cast<float>(s.height - 1)));
      s.rects.push_back({x, y, static_cast<int>(uniform(1, static_cast<float>(s.width - x))),
                         static_cast<int>(uniform(1, static_cast<float>(s.height - y))),
                         static_cast<std::uint8_t>(uniform(0, 255)), 90, 200});
    }
    std::vector<Detection> detections;
    for (int i = static_cast<int>(uniform(0, 9)); i > 0; --i) {
      const float l = uniform(-0.2f, 1.0f), t = uniform(-0.2f, 1.0f);
      Detection d;
      if (uniform(0, 1) < 0.7f) {
        d = person(s, l * static_cast<float>(s.width), t * static_cast<float>(s.height),
                   (l + uniform(0.01f, 0.8f)) * static_cast<float>(s.width),
                   (t + uniform(0.01f, 0.8f)) * static_cast<float>(s.height), uniform(0, 1));
        for (auto& k : d.keypoints) {
          k.score = uniform(0, 1);
          if (uniform(0, 1) < 0.1f) k.x = uniform(0, 1) < 0.5f ? 0.0f : 1.0f;
          if (uniform(0, 1) < 0.05f) k.y = nan;
        }
      } else {
        d = boxOnly(s, l * static_cast<float>(s.width), t * static_cast<float>(s.height),
                    (l + uniform(-0.1f, 1.2f)) * static_cast<float>(s.width),
                    (t + uniform(-0.1f, 1.2f)) * static_cast<float>(s.height), uniform(0, 1));
      }
      if (uniform(0, 1) < 0.05f) d.score = nan;
      if (uniform(0, 1) < 0.05f) d.left = nan;
      detections.push_back(d);
    }
    const std::vector<float> matte = s.matte();
    const int before = platform::findInstances(matte.data(), s.width, s.height).count;
    const InstanceLabels l = split(s, detections, uniform(0, 1) < 0.5f);
    EXPECT_LE(l.count, platform::kMaxInstances);
    splits += l.count > before ? 1 : 0;
  }
  EXPECT_GE(splits, 10) << "too few of the scenes were split to tell anything";
}

// The observation splits its subjects among the detections it was made with.
TEST(InstanceSplit, TheObservationsInstancesAreThePeople) {
  const auto seen = [](std::vector<platform::Detection> people) {
    auto s = std::make_shared<platform::SeenPicture>();
    s->size = {kSideBySide.width, kSideBySide.height};
    s->matte = kSideBySide.matte();
    s->guide = kSideBySide.guide();
    s->people = std::move(people);
    return s;
  };
  const auto observationOf = [](std::shared_ptr<const platform::SeenPicture> s) {
    return platform::InstanceMaskObservation(platform::subjectsWhenAsked(s, nullptr), nullptr, s);
  };
  const platform::InstanceMaskObservation observation = observationOf(seen(
      {person(kSideBySide, 20, 10, 60, 95, 0.6f), person(kSideBySide, 60, 10, 100, 95, 0.4f)}));
  ASSERT_EQ(observation.allInstances().count(), 2u);
  const platform::PixelBuffer* mask = observation.instanceMask();
  ASSERT_TRUE(mask);
  const std::uint8_t left = mask->row(50)[30], right = mask->row(50)[90];
  EXPECT_TRUE(observation.allInstances().containsIndex(left));
  EXPECT_TRUE(observation.allInstances().containsIndex(right));
  EXPECT_NE(left, right);
  const platform::InstanceMaskObservation without = observationOf(seen({}));
  EXPECT_EQ(without.allInstances().count(), 1u);
}

// ---- A photo: two astronauts side by side, touching ----

TEST(InstanceSplit, TwoTouchingAstronautsInAPhotoAreTwoInstances) {
  struct stat st {};
  if (::stat(platform::installedModelPath(), &st) != 0)
    TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchModel);
  // The photo's refined matte and its subjects as the handler finds them, and the photo at the
  // matte's size.
  platform::ImageRequestHandler handler(
      platform::fileUrlWithPath(fixtures::dataPath("astronauts.jpg")), {});
  platform::ForegroundInstanceMaskRequest request;
  platform::Error error;
  ASSERT_TRUE(handler.performRequests({&request}, &error)) << error.localizedDescription;
  ASSERT_TRUE(request.results() && !request.results()->empty());
  const platform::InstanceMaskObservation& observation = *request.results()->front();
  const platform::PixelBuffer* mask = observation.instanceMask();
  ASSERT_TRUE(mask);
  const auto w = static_cast<int>(mask->width()), h = static_cast<int>(mask->height());
  const std::vector<float>& matte = observation.matte();
  platform::NetworkInput input;
  std::string reason;
  ASSERT_TRUE(platform::makeNetworkInput(*handler.picture(), {w, h}, &input, &reason)) << reason;
  const std::vector<std::uint8_t> guide = platform::inputPixels(input);

  const InstanceLabels alone = platform::findInstances(matte.data(), w, h);
  ASSERT_EQ(alone.count, 1) << "the two must touch for the split to matter";
  // What the person detector finds in the photo, stored beside it.
  const std::vector<Detection> people =
      support::readDetectorOutput(fixtures::dataPath("astronauts.people.json"));
  ASSERT_EQ(people.size(), 6u);
  const InstanceLabels l =
      platform::splitAmongDetections(alone, matte.data(), guide.data(), people);
  // The two, and the far ends of the helmets they hold low at their sides, beyond their boxes
  // and their hands' reach: the rest of the photo.
  ASSERT_EQ(l.count, 4);
  expectSameForeground(alone, l);

  const auto at = [&](double fx, double fy) {
    return labelAt(l, static_cast<int>(fx * w), static_cast<int>(fy * h));
  };
  // Faces, chests, and the arms beside the line where they touch.
  const int left = at(0.3, 0.2), right = at(0.7, 0.2);
  EXPECT_NE(left, right);
  for (const double fy : {0.45, 0.7, 0.9}) {
    EXPECT_EQ(at(0.3, fy), left) << fy;
    EXPECT_EQ(at(0.7, fy), right) << fy;
  }
  EXPECT_EQ(at(0.44, 0.75), left);
  EXPECT_EQ(at(0.54, 0.75), right);
  for (const double fx : {0.04, 0.96}) {
    EXPECT_NE(at(fx, 0.85), left) << fx;
    EXPECT_NE(at(fx, 0.85), right) << fx;
  }
}

}  // namespace
