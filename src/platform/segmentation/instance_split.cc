#include "platform/segmentation/instance_split.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "platform/host/work_pool.h"

namespace platform {
namespace {

// How the split weighs what it sees.
struct Tuning {
  // Two detections are one person when at least kSameKeypoints of the keypoints both are sure
  // of lie within this share of the smaller one's size of each other: four in five of them
  // (the same person seen again, its box perhaps cut at the hips), or half of them where their
  // boxes overlap at least sameBodyOverlap (intersection over union). Two people one behind the
  // other share some of their keypoints too (the detector puts the one behind's hips or head on
  // the one in front), but their boxes overlap less.
  float sameKeypointDistance = 0.04f;
  float sameBodyOverlap = 0.5f;
  // Of two people, the nearer is the one whose feet are lower in the picture by this share of
  // the taller one's height.
  float nearerBy = 0.03f;
  // Two detections without keypoints are one subject when their boxes overlap this much
  // (intersection over union).
  float sameBoxOverlap = 0.7f;
  // A detection stands on the subject that fills most of its box, when that is at least this
  // share of the box and at least half of its sure keypoints lie on it.
  float minCoverage = 0.15f;
  // A step's cost: its length in units of the subject's size (the longer side of its box),
  // times 1 + colourWeight × the colour edge it steps onto (the largest difference to a
  // neighbour, 0 to 1, the mean over the channels) + valleyWeight × (1 - the matte), times
  // outsideBox outside the subject's box.
  float colourWeight = 80.0f;
  float valleyWeight = 4.0f;
  float outsideBox = 10.0f;
  // A subject's share grows only within its reach: its box and this share of its size on every
  // side. The instance's cells out of every subject's reach are the rest of the photo's, which
  // grows from them over the instance as a subject does, so that clutter touching a person (a
  // bin, a car, a crowd the detector did not pick out) stays apart from them, cut where its
  // colours and the matte part from theirs.
  float reachMargin = 0.1f;
  // What a person holds reaches this share of their size from their hands (a helmet, a bag).
  float handReach = 0.25f;
  // A person's body is this share of their size on either side of their skeleton.
  float bodyWidth = 0.06f;
  // A part of the rest smaller than this share of the instance is the person's that it touches.
  double minRestShare = 0.05;
  // The split is made on cells of reduction × reduction pixels.
  int reduction = 2;
  // A detection less sure than this claims nothing; a keypoint less sure than this is not used.
  float minScore = kMinDetectionScore;
  float minKeypoint = kMinKeypointScore;
};

constexpr Tuning kTuning{};

constexpr int kSameKeypoints = 2;
constexpr int kMinSureKeypoints = 4;

// The limbs of the skeleton, between keypoints in BodyPoint order; the torso's diagonals fill it.
// clang-format off
constexpr std::array<std::array<int, 2>, 18> kLimbs{{
    {0, 1}, {0, 2}, {1, 3}, {2, 4},                  // head
    {5, 6}, {5, 7}, {7, 9}, {6, 8}, {8, 10},         // shoulders and arms
    {5, 11}, {6, 12}, {11, 12}, {5, 12}, {6, 11},    // torso
    {11, 13}, {13, 15}, {12, 14}, {14, 16},          // legs
}};
// clang-format on

// A detection in working pixels.
struct Subject {
  float left = 0, top = 0, right = 0, bottom = 0;
  float score = 0;
  std::vector<DetectedPoint> points;  // kBodyPoints, or none; score 0 for one not used
  int sure = 0;                       // points used
  // The hands the detector places with some certainty (kMinDetectionScore), held things or not.
  std::vector<DetectedPoint> hands;
  std::uint8_t region = 0;  // the instance it stands on, 0 none
  float size() const { return std::max(right - left, bottom - top); }
};

float boxOverlap(const Subject& a, const Subject& b) {
  const float w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const float h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  if (w <= 0 || h <= 0) return 0;
  const float inter = w * h;
  const float areaA = (a.right - a.left) * (a.bottom - a.top);
  const float areaB = (b.right - b.left) * (b.bottom - b.top);
  return inter / (areaA + areaB - inter);
}

bool sameSubject(const Subject& a, const Subject& b, const Tuning& t) {
  if (a.sure == 0 || b.sure == 0) return boxOverlap(a, b) >= t.sameBoxOverlap;
  const float reach = t.sameKeypointDistance * std::min(a.size(), b.size());
  int shared = 0, close = 0;
  for (std::size_t k = 0; k < kBodyPoints; ++k) {
    if (a.points[k].score == 0 || b.points[k].score == 0) continue;
    ++shared;
    if (std::hypot(a.points[k].x - b.points[k].x, a.points[k].y - b.points[k].y) <= reach) ++close;
  }
  if (shared < kSameKeypoints) return false;
  return 5 * close >= 4 * shared || (2 * close >= shared && boxOverlap(a, b) >= t.sameBodyOverlap);
}

// Where the detector puts a keypoint on two people at once (within sameKeypointDistance of
// each other: one walking in front of another, whose hips or head it sees in the same place),
// it is the nearer one's: the one whose feet are lower in the picture, by nearerBy of the
// taller one's height. The one behind grows from what else it sees of them; one left with no
// keypoint is the nearer one seen again.
void giveSharedKeypointsToTheNearer(std::vector<Subject>* subjects, const Tuning& t) {
  const std::vector<Subject> seen = *subjects;
  for (std::size_t b = 0; b < subjects->size(); ++b) {
    Subject& behind = (*subjects)[b];
    for (std::size_t f = 0; f < seen.size() && behind.sure > 0; ++f) {
      const Subject& front = seen[f];
      if (f == b || front.sure == 0) continue;
      const float taller = std::max(front.bottom - front.top, behind.bottom - behind.top);
      if (front.bottom - behind.bottom < t.nearerBy * taller) continue;
      const float reach = t.sameKeypointDistance * std::min(front.size(), behind.size());
      for (std::size_t k = 0; k < kBodyPoints; ++k) {
        DetectedPoint& p = behind.points[k];
        const DetectedPoint& q = front.points[k];
        if (p.score == 0 || q.score == 0 || std::hypot(p.x - q.x, p.y - q.y) > reach) continue;
        std::erase_if(behind.hands,
                      [&](const DetectedPoint& h) { return h.x == p.x && h.y == p.y; });
        p.score = 0;
        --behind.sure;
      }
    }
  }
  std::erase_if(*subjects, [](const Subject& s) { return !s.points.empty() && s.sure == 0; });
}

// The detections in working pixels that may claim a part of the foreground: sure enough, a box
// of some size, duplicates of a surer one left out, the keypoints two of them share the nearer
// one's.
std::vector<Subject> subjectsOf(const std::vector<Detection>& detections, int width, int height,
                                const Tuning& t) {
  std::vector<Subject> candidates;
  const auto fw = static_cast<float>(width), fh = static_cast<float>(height);
  for (const Detection& d : detections) {
    if (!(d.score >= t.minScore)) continue;  // also a score that is no number
    Subject s;
    s.left = std::clamp(d.left, 0.0f, 1.0f) * fw;
    s.right = std::clamp(d.right, 0.0f, 1.0f) * fw;
    s.top = std::clamp(d.top, 0.0f, 1.0f) * fh;
    s.bottom = std::clamp(d.bottom, 0.0f, 1.0f) * fh;
    if (!(s.right - s.left >= 2 && s.bottom - s.top >= 2)) continue;
    s.score = d.score;
    if (d.keypoints.size() == kBodyPoints) {
      s.points.resize(kBodyPoints);
      for (std::size_t k = 0; k < kBodyPoints; ++k) {
        const DetectedPoint& p = d.keypoints[k];
        if (!(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1)) continue;
        const bool hand = k == static_cast<std::size_t>(BodyPoint::kLeftWrist) ||
                          k == static_cast<std::size_t>(BodyPoint::kRightWrist);
        if (hand && p.score >= t.minScore) s.hands.push_back({p.x * fw, p.y * fh, p.score});
        if (!(p.score >= t.minKeypoint)) continue;
        s.points[k] = {p.x * fw, p.y * fh, p.score};
        ++s.sure;
      }
      // A person the detector places so few keypoints on with any certainty is no person.
      if (s.sure < kMinSureKeypoints) continue;
    }
    candidates.push_back(std::move(s));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Subject& a, const Subject& b) { return a.score > b.score; });
  std::vector<Subject> kept;
  for (Subject& s : candidates) {
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const Subject& k) { return sameSubject(s, k, t); })) {
      kept.push_back(std::move(s));
    }
  }
  giveSharedKeypointsToTheNearer(&kept, t);
  return kept;
}

// The instance each subject stands on: the one that fills most of its box, if it fills enough
// of it and holds at least half of the subject's sure keypoints (within a pixel or two).
void findRegions(std::vector<Subject>* subjects, const InstanceLabels& instances, const Tuning& t) {
  const int w = instances.width, h = instances.height;
  const auto at = [&](int x, int y) {
    return instances.labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                            static_cast<std::size_t>(x)];
  };
  for (Subject& s : *subjects) {
    // Counted on every other pixel of every other row.
    std::array<std::size_t, 256> count{};
    const int x0 = std::max(0, static_cast<int>(s.left));
    const int x1 = std::min(w, static_cast<int>(std::ceil(s.right)));
    const int y0 = std::max(0, static_cast<int>(s.top));
    const int y1 = std::min(h, static_cast<int>(std::ceil(s.bottom)));
    std::size_t counted = 0;
    for (int y = y0; y < y1; y += 2) {
      for (int x = x0; x < x1; x += 2) {
        ++count[at(x, y)];
        ++counted;
      }
    }
    std::size_t best = 1;
    for (std::size_t l = 2; l <= static_cast<std::size_t>(instances.count); ++l) {
      if (count[l] > count[best]) best = l;
    }
    if (count[best] == 0 ||
        static_cast<double>(count[best]) < t.minCoverage * static_cast<double>(counted)) {
      continue;
    }
    int on = 0;
    for (const DetectedPoint& p : s.points) {
      if (p.score == 0) continue;
      const int px = static_cast<int>(p.x), py = static_cast<int>(p.y);
      bool found = false;
      for (int dy = -2; dy <= 2 && !found; ++dy) {
        for (int dx = -2; dx <= 2 && !found; ++dx) {
          const int x = px + dx, y = py + dy;
          found = x >= 0 && y >= 0 && x < w && y < h && at(x, y) == best;
        }
      }
      on += found ? 1 : 0;
    }
    if (2 * on < s.sure) continue;
    s.region = static_cast<std::uint8_t>(best);
  }
}

constexpr std::int32_t kNone = -1;
constexpr std::int32_t kContested = -2;
constexpr float kDiagonal = 1.41421356f;
// Distances are counted in each subject's own size, but a subject many times smaller than the
// largest (a far-away passer-by) counts as this many times smaller.
constexpr float kMaxSizeRatio = 16;
// Steps are whole units: the shortest step of the largest subject is this many.
constexpr float kUnitsPerStep = 8;
// Pieces of work for the pool.
constexpr std::size_t kRowsPerPiece = 16;
constexpr std::size_t kPixelsPerPiece = 1 << 16;

// An instance's bounding box in pixels, inclusive.
struct Bounds {
  int x0, y0, x1, y1;
};

// The cells of an instance's bounding box, `reduction` × `reduction` pixels each (fewer at its
// right and bottom edges): whether any of them belongs to the instance, and the cost of a step
// onto the cell for a subject whose box holds it.
struct Cells {
  int x0 = 0, y0 = 0;  // the window's top-left pixel
  int width = 0, height = 0;
  int reduction = 1;
  std::vector<std::uint8_t> inside;
  std::vector<float> cost;

  std::size_t at(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(x);
  }
};

// Each cell's pixels: whether one belongs to the instance, the highest matte, the mean colour;
// cell rows [first, last).
void gatherCells(const InstanceLabels& instances, std::uint8_t label, const Bounds& b,
                 const float* matte, const std::uint8_t* guide, std::size_t first, std::size_t last,
                 Cells* c, std::vector<float>* highest, std::vector<std::array<float, 3>>* colour) {
  const auto w = static_cast<std::size_t>(instances.width);
  for (int cy = static_cast<int>(first); cy < static_cast<int>(last); ++cy) {
    const int py0 = b.y0 + cy * c->reduction, py1 = std::min(b.y1 + 1, py0 + c->reduction);
    for (int cx = 0; cx < c->width; ++cx) {
      const int px0 = b.x0 + cx * c->reduction, px1 = std::min(b.x1 + 1, px0 + c->reduction);
      const std::size_t q = c->at(cx, cy);
      std::array<float, 3> sum{0, 0, 0};
      float high = 0;
      for (int py = py0; py < py1; ++py) {
        for (int px = px0; px < px1; ++px) {
          const std::size_t p = static_cast<std::size_t>(py) * w + static_cast<std::size_t>(px);
          if (instances.labels[p] == label) c->inside[q] = 1;
          high = std::max(high, std::clamp(matte[p], 0.0f, 1.0f));
          if (guide) {
            for (std::size_t k = 0; k < 3; ++k) sum[k] += guide[3 * p + k];
          }
        }
      }
      (*highest)[q] = high;
      const auto pixels = static_cast<float>((py1 - py0) * (px1 - px0));
      for (std::size_t k = 0; k < 3; ++k) (*colour)[q][k] = sum[k] / pixels;
    }
  }
}

float colourDifference(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2])) / (3 * 255.0f);
}

// Each cell's cost (its colour edge being the largest difference to one of its four
// neighbours); cell rows [first, last).
void costCells(const std::vector<float>& highest, const std::vector<std::array<float, 3>>& colour,
               const Tuning& t, std::size_t first, std::size_t last, Cells* c) {
  for (int cy = static_cast<int>(first); cy < static_cast<int>(last); ++cy) {
    for (int cx = 0; cx < c->width; ++cx) {
      const std::size_t q = c->at(cx, cy);
      float edge = 0;
      if (cx > 0) edge = std::max(edge, colourDifference(colour[q], colour[q - 1]));
      if (cx + 1 < c->width) edge = std::max(edge, colourDifference(colour[q], colour[q + 1]));
      if (cy > 0) edge = std::max(edge, colourDifference(colour[q], colour[c->at(cx, cy - 1)]));
      if (cy + 1 < c->height) {
        edge = std::max(edge, colourDifference(colour[q], colour[c->at(cx, cy + 1)]));
      }
      c->cost[q] = 1 + t.colourWeight * edge + t.valleyWeight * (1 - highest[q]);
    }
  }
}

Cells cellsOf(const InstanceLabels& instances, std::uint8_t label, const Bounds& b,
              const float* matte, const std::uint8_t* guide, const Tuning& t) {
  Cells c;
  c.reduction = std::max(1, t.reduction);
  c.x0 = b.x0;
  c.y0 = b.y0;
  c.width = (b.x1 - b.x0) / c.reduction + 1;
  c.height = (b.y1 - b.y0) / c.reduction + 1;
  const std::size_t n = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
  c.inside.assign(n, 0);
  c.cost.assign(n, 0.0f);
  std::vector<float> highest(n);
  std::vector<std::array<float, 3>> colour(n);
  const auto rows = static_cast<std::size_t>(c.height);
  host::forEachRange(rows, kRowsPerPiece, 0, [&](std::size_t first, std::size_t last, int) {
    gatherCells(instances, label, b, matte, guide, first, last, &c, &highest, &colour);
  });
  host::forEachRange(rows, kRowsPerPiece, 0, [&](std::size_t first, std::size_t last, int) {
    costCells(highest, colour, t, first, last, &c);
  });
  return c;
}

// A segment of a subject's skeleton, in pixels.
struct Segment {
  float ax, ay, bx, by;
};

// The skeleton a subject's share grows from: its limbs between sure keypoints and the keypoints
// themselves, or for a subject with a box alone, the box's two middle lines from a sixth of its
// width and height in from its edges.
std::vector<Segment> segmentsOf(const Subject& s) {
  std::vector<Segment> out;
  if (s.sure > 0) {
    for (const auto& limb : kLimbs) {
      const DetectedPoint& a = s.points[static_cast<std::size_t>(limb[0])];
      const DetectedPoint& b = s.points[static_cast<std::size_t>(limb[1])];
      if (a.score > 0 && b.score > 0) out.push_back({a.x, a.y, b.x, b.y});
    }
    for (const DetectedPoint& p : s.points) {
      if (p.score > 0) out.push_back({p.x, p.y, p.x, p.y});
    }
  } else {
    const float cx = (s.left + s.right) / 2, cy = (s.top + s.bottom) / 2;
    const float hw = (s.right - s.left) / 3, hh = (s.bottom - s.top) / 3;
    out.push_back({cx - hw, cy, cx + hw, cy});
    out.push_back({cx, cy - hh, cx, cy + hh});
  }
  return out;
}

// Marks the cells on the segment that lie inside the instance as seeds of `owner`; a cell two
// subjects claim is nobody's.
void drawSeed(const Cells& c, const Segment& g, std::int32_t owner,
              std::vector<std::int32_t>* seed) {
  const float r = static_cast<float>(c.reduction);
  const float cax = (g.ax - static_cast<float>(c.x0)) / r,
              cay = (g.ay - static_cast<float>(c.y0)) / r;
  const float cbx = (g.bx - static_cast<float>(c.x0)) / r,
              cby = (g.by - static_cast<float>(c.y0)) / r;
  const int steps =
      std::max(1, static_cast<int>(std::ceil(std::max(std::abs(cbx - cax), std::abs(cby - cay)))));
  for (int i = 0; i <= steps; ++i) {
    const float f = static_cast<float>(i) / static_cast<float>(steps);
    const int x = static_cast<int>(std::floor(cax + (cbx - cax) * f));
    const int y = static_cast<int>(std::floor(cay + (cby - cay) * f));
    if (x < 0 || y < 0 || x >= c.width || y >= c.height) continue;
    const std::size_t q = c.at(x, y);
    if (!c.inside[q]) continue;
    std::int32_t& s = (*seed)[q];
    if (s == kNone) {
      s = owner;
    } else if (s != owner) {
      s = kContested;
    }
  }
}

// Each connected part (8-neighbours) of the cells that `rest` owns an owner of its own, rest,
// rest + 1, ...; but a part smaller than t.minRestShare of the instance's cells is the subject's
// that touches it most (a hand or a bag a little out of reach), when one does. Returns the
// number of owners, subjects and parts.
std::size_t partTheRest(const Cells& c, std::int32_t rest, const Tuning& t,
                        std::vector<std::int32_t>* owner) {
  const auto cells = static_cast<double>(std::count(c.inside.begin(), c.inside.end(), 1));
  std::int32_t next = rest;
  std::vector<std::uint32_t> front;
  std::vector<std::size_t> touching(static_cast<std::size_t>(rest));
  for (std::size_t start = 0; start < owner->size(); ++start) {
    if ((*owner)[start] != rest) continue;
    // A new part: its cells are marked with -3 - its number while it is filled, then given it.
    const std::int32_t mark = -3 - (next - rest);
    front.assign(1, static_cast<std::uint32_t>(start));
    (*owner)[start] = mark;
    std::fill(touching.begin(), touching.end(), 0);
    for (std::size_t i = 0; i < front.size(); ++i) {
      const int px = static_cast<int>(front[i] % static_cast<std::uint32_t>(c.width));
      const int py = static_cast<int>(front[i] / static_cast<std::uint32_t>(c.width));
      for (int y = std::max(0, py - 1); y <= std::min(c.height - 1, py + 1); ++y) {
        for (int x = std::max(0, px - 1); x <= std::min(c.width - 1, px + 1); ++x) {
          const std::size_t q = c.at(x, y);
          const std::int32_t o = (*owner)[q];
          if (o >= 0 && o < rest) ++touching[static_cast<std::size_t>(o)];
          if (o != rest) continue;
          (*owner)[q] = mark;
          front.push_back(static_cast<std::uint32_t>(q));
        }
      }
    }
    const auto most = std::max_element(touching.begin(), touching.end());
    const bool small = static_cast<double>(front.size()) < t.minRestShare * cells;
    const std::int32_t to = small && most != touching.end() && *most > 0
                                ? static_cast<std::int32_t>(most - touching.begin())
                                : next++;
    for (const std::uint32_t q : front) (*owner)[q] = to;
  }
  return static_cast<std::size_t>(next);
}

float distanceToSegment(float x, float y, const Segment& g) {
  const float dx = g.bx - g.ax, dy = g.by - g.ay;
  const float length = dx * dx + dy * dy;
  const float f =
      length > 0 ? std::clamp(((x - g.ax) * dx + (y - g.ay) * dy) / length, 0.0f, 1.0f) : 0.0f;
  return std::hypot(x - (g.ax + f * dx), y - (g.ay + f * dy));
}

// The middle lines of a box alone are a guess at where its subject is; where they cross a
// person's skeleton (within t.bodyWidth of the person's size: a person before a car, beside a
// bicycle), the cell is the person's to grow from, not the box's.
void dropBoxSeedsOnPeople(const Cells& c, const std::vector<const Subject*>& subjects,
                          const std::vector<std::vector<Segment>>& skeletons, const Tuning& t,
                          std::vector<std::int32_t>* owner) {
  const float r = static_cast<float>(c.reduction);
  const auto width = static_cast<std::size_t>(c.width);
  for (std::size_t q = 0; q < owner->size(); ++q) {
    const std::int32_t o = (*owner)[q];
    if (o < 0 || subjects[static_cast<std::size_t>(o)]->sure > 0) continue;
    const float x = static_cast<float>(c.x0) + (static_cast<float>(q % width) + 0.5f) * r;
    const float y = static_cast<float>(c.y0) + (static_cast<float>(q / width) + 0.5f) * r;
    for (std::size_t p = 0; p < subjects.size() && (*owner)[q] == o; ++p) {
      if (subjects[p]->sure == 0) continue;
      const float body = t.bodyWidth * subjects[p]->size();
      for (const Segment& g : skeletons[p]) {
        if (distanceToSegment(x, y, g) <= body) {
          (*owner)[q] = kNone;
          break;
        }
      }
    }
  }
}

// The owner of every cell of the window that holds a pixel of the instance: an index into
// `subjects`, or from subjects.size() on one of the parts of the rest of the photo; `owners` is
// set to the number of owners. None when no subject has a seed on it.
std::vector<std::int32_t> growFromSkeletons(const Cells& c,
                                            const std::vector<const Subject*>& subjects,
                                            const Tuning& t, std::size_t* owners) {
  const std::size_t n = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
  std::vector<std::int32_t> owner(n, kNone);
  std::vector<std::vector<Segment>> skeletons;
  for (const Subject* s : subjects) skeletons.push_back(segmentsOf(*s));
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const auto o = static_cast<std::int32_t>(i);
    for (const Segment& g : skeletons[i]) {
      drawSeed(c, g, o, &owner);
    }
  }
  dropBoxSeedsOnPeople(c, subjects, skeletons, t, &owner);

  // Each subject's box and reach in cells, and its units per cell for a step of cost 1.
  struct Reach {
    int left, top, right, bottom;  // cells inside the box, inclusive
    int reachLeft, reachTop, reachRight, reachBottom;
    float units;
    // The hands (cells), and how far what they hold reaches from them (cells, squared).
    std::vector<std::array<float, 2>> hands;
    float handReach2 = 0;
    bool holds(int x, int y) const {
      if (x >= reachLeft && x <= reachRight && y >= reachTop && y <= reachBottom) return true;
      return std::any_of(hands.begin(), hands.end(), [&](const std::array<float, 2>& h) {
        const float dx = static_cast<float>(x) + 0.5f - h[0];
        const float dy = static_cast<float>(y) + 0.5f - h[1];
        return dx * dx + dy * dy <= handReach2;
      });
    }
  };
  const float r = static_cast<float>(c.reduction);
  float largest = 0;
  for (const Subject* s : subjects) largest = std::max(largest, s->size());
  std::vector<Reach> reach;
  float longest = 0;
  for (const Subject* s : subjects) {
    const auto cell = [&](float v, int origin) {
      return static_cast<int>(std::floor((v - static_cast<float>(origin)) / r));
    };
    const float units =
        std::round(kUnitsPerStep * std::min(largest / std::max(1.0f, s->size()), kMaxSizeRatio));
    // The reach holds the sure keypoints too (a box may end below the head).
    float left = s->left, top = s->top, right = s->right, bottom = s->bottom;
    for (const DetectedPoint& p : s->points) {
      if (p.score == 0) continue;
      left = std::min(left, p.x);
      top = std::min(top, p.y);
      right = std::max(right, p.x);
      bottom = std::max(bottom, p.y);
    }
    const float margin = t.reachMargin * s->size();
    reach.push_back({cell(s->left, c.x0),
                     cell(s->top, c.y0),
                     cell(s->right, c.x0),
                     cell(s->bottom, c.y0),
                     cell(left - margin, c.x0),
                     cell(top - margin, c.y0),
                     cell(right + margin, c.x0),
                     cell(bottom + margin, c.y0),
                     units,
                     {},
                     0});
    // What a person holds reaches out of the box around their hands.
    for (const DetectedPoint& p : s->hands) {
      reach.back().hands.push_back(
          {(p.x - static_cast<float>(c.x0)) / r, (p.y - static_cast<float>(c.y0)) / r});
    }
    const float hand = t.handReach * s->size() / r;
    reach.back().handReach2 = hand * hand;
    longest = std::max(longest, units);
  }
  // The rest of the photo: every cell its own box and reach, at the largest subject's units.
  const auto rest = static_cast<std::int32_t>(subjects.size());
  reach.push_back(
      {0, 0, c.width - 1, c.height - 1, 0, 0, c.width - 1, c.height - 1, kUnitsPerStep, {}, 0});
  longest = std::max(longest, kUnitsPerStep);

  // The subjects' distances grow from their seeds over the instance's cells, the nearest subject
  // taking each cell (competing Dijkstra searches). The queue is a ring of buckets, one per
  // distance (Dial's algorithm): it holds distances up to the longest step ahead.
  float dearest = 0;
  for (std::size_t q = 0; q < n; ++q) {
    if (c.inside[q]) dearest = std::max(dearest, c.cost[q]);
  }
  const auto ringSize =
      static_cast<std::size_t>(dearest * t.outsideBox * kDiagonal * longest + 0.5f) + 2;
  std::vector<std::vector<std::uint32_t>> ring(ringSize);
  constexpr std::uint32_t kFar = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> dist(n, kFar);
  // The cells some subject's reach holds: the rest of the photo grows from the instance's
  // others.
  std::vector<std::uint8_t> inReach(n, 0);
  for (std::size_t q = 0; q < n; ++q) {
    const int x = static_cast<int>(q % static_cast<std::size_t>(c.width));
    const int y = static_cast<int>(q / static_cast<std::size_t>(c.width));
    inReach[q] = c.inside[q] && std::any_of(reach.begin(), reach.end() - 1,
                                            [&](const Reach& other) { return other.holds(x, y); });
  }
  std::size_t queued = 0, seeded = 0;
  for (std::size_t q = 0; q < n; ++q) {
    if (owner[q] == kContested) owner[q] = kNone;
    const int x = static_cast<int>(q % static_cast<std::size_t>(c.width));
    const int y = static_cast<int>(q / static_cast<std::size_t>(c.width));
    if (owner[q] >= 0 && !reach[static_cast<std::size_t>(owner[q])].holds(x, y)) owner[q] = kNone;
    if (c.inside[q] && !inReach[q]) owner[q] = rest;
    if (owner[q] < 0) continue;
    dist[q] = 0;
    ring[0].push_back(static_cast<std::uint32_t>(q));
    ++queued;
    seeded += owner[q] != rest ? 1 : 0;
  }
  if (seeded == 0) return {};
  // (A distance near the counter's end, which no instance of a picture reaches, ends the search;
  // the cells then keep the owner that reached them first.)
  const std::uint32_t last = kFar - static_cast<std::uint32_t>(ringSize);
  for (std::uint32_t d = 0; queued > 0 && d < last; ++d) {
    std::vector<std::uint32_t>& bucket = ring[d % ringSize];
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      const std::uint32_t p = bucket[i];
      --queued;
      if (dist[p] != d) continue;  // reached sooner since it was queued
      const std::int32_t o = owner[p];
      const Reach& box = reach[static_cast<std::size_t>(o)];
      const int px = static_cast<int>(p % static_cast<std::uint32_t>(c.width));
      const int py = static_cast<int>(p / static_cast<std::uint32_t>(c.width));
      for (int y = std::max(0, py - 1); y <= std::min(c.height - 1, py + 1); ++y) {
        const bool rowInBox = y >= box.top && y <= box.bottom;
        for (int x = std::max(0, px - 1); x <= std::min(c.width - 1, px + 1); ++x) {
          const std::size_t q = c.at(x, y);
          if (!c.inside[q] || dist[q] <= d || !box.holds(x, y)) continue;
          float step = c.cost[q] * box.units;
          if (!rowInBox || x < box.left || x > box.right) step *= t.outsideBox;
          if (x != px && y != py) step *= kDiagonal;
          const std::uint32_t nd =
              d + std::max<std::uint32_t>(1, static_cast<std::uint32_t>(step + 0.5f));
          if (nd < dist[q]) {
            dist[q] = nd;
            owner[q] = o;
            ring[nd % ringSize].push_back(static_cast<std::uint32_t>(q));
            ++queued;
          }
        }
      }
    }
    bucket.clear();
  }

  // Cells that no path inside the instance reaches (a loose part joined to it at a lower matte)
  // take the owner of the nearest cell that was reached.
  bool unreached = false;
  for (std::size_t q = 0; q < n && !unreached; ++q) unreached = c.inside[q] && owner[q] == kNone;
  if (!unreached) {
    *owners = partTheRest(c, rest, t, &owner);
    return owner;
  }
  std::vector<std::uint32_t> front;
  for (std::size_t q = 0; q < n; ++q) {
    if (owner[q] >= 0) front.push_back(static_cast<std::uint32_t>(q));
  }
  for (std::size_t i = 0; i < front.size(); ++i) {
    const std::uint32_t p = front[i];
    const int px = static_cast<int>(p % static_cast<std::uint32_t>(c.width));
    const int py = static_cast<int>(p / static_cast<std::uint32_t>(c.width));
    for (int y = std::max(0, py - 1); y <= std::min(c.height - 1, py + 1); ++y) {
      for (int x = std::max(0, px - 1); x <= std::min(c.width - 1, px + 1); ++x) {
        const std::size_t q = c.at(x, y);
        if (owner[q] != kNone) continue;
        owner[q] = owner[p];
        front.push_back(static_cast<std::uint32_t>(q));
      }
    }
  }
  *owners = partTheRest(c, rest, t, &owner);
  return owner;
}

// An instance split among the subjects on it: the owner of each of its cells.
struct SplitInstance {
  std::uint8_t label = 0;
  Bounds bounds{};
  Cells cells;
  std::vector<std::int32_t> owner;
  std::vector<std::size_t> areas;  // per owner: the subjects, then the parts of the rest
};

// body(pixel, cell) for every pixel of the split instance's bounding box (a frame `width` pixels
// wide), cell by cell.
template <typename Body>
void forEachPixel(const SplitInstance& s, int width, Body&& body) {
  const Cells& c = s.cells;
  const auto w = static_cast<std::size_t>(width);
  for (int cy = 0; cy < c.height; ++cy) {
    const int y0 = c.y0 + cy * c.reduction, y1 = std::min(s.bounds.y1 + 1, y0 + c.reduction);
    for (int y = y0; y < y1; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * w;
      std::size_t q = c.at(0, cy);
      for (int x0 = c.x0; x0 <= s.bounds.x1; x0 += c.reduction, ++q) {
        const int x1 = std::min(s.bounds.x1 + 1, x0 + c.reduction);
        for (int x = x0; x < x1; ++x) body(row + static_cast<std::size_t>(x), q);
      }
    }
  }
}

}  // namespace

InstanceLabels splitAmongDetections(const InstanceLabels& instances, const float* matte,
                                    const std::uint8_t* guide,
                                    const std::vector<Detection>& detections) {
  const Tuning& t = kTuning;
  const int w = instances.width, h = instances.height;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const auto count = static_cast<std::size_t>(instances.count);
  if (count == 0 || instances.labels.size() != n || instances.areas.size() != count) {
    return instances;
  }
  std::vector<Subject> subjects = subjectsOf(detections, w, h, t);
  findRegions(&subjects, instances, t);

  // The subjects on each instance; an instance that none stands on is not split.
  std::vector<std::vector<const Subject*>> on(256);
  for (const Subject& s : subjects) {
    if (s.region != 0) on[s.region].push_back(&s);
  }
  if (std::none_of(on.begin(), on.end(), [](const auto& v) { return !v.empty(); })) {
    return instances;
  }
  std::vector<Bounds> bounds(256, Bounds{w, h, -1, -1});
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row =
        instances.labels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    for (int x = 0; x < w; ++x) {
      if (row[x] == 0 || on[row[x]].empty()) continue;
      Bounds& b = bounds[row[x]];
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
    }
  }

  std::vector<SplitInstance> splits;
  for (std::size_t label = 1; label <= count; ++label) {
    if (on[label].empty()) continue;
    SplitInstance s;
    s.label = static_cast<std::uint8_t>(label);
    s.bounds = bounds[label];
    s.cells = cellsOf(instances, s.label, s.bounds, matte, guide, t);
    std::size_t owners = 0;
    s.owner = growFromSkeletons(s.cells, on[label], t, &owners);
    if (s.owner.empty()) continue;  // no subject has a seed on it
    s.areas.assign(owners, 0);
    forEachPixel(s, w, [&](std::size_t p, std::size_t q) {
      if (instances.labels[p] == s.label) ++s.areas[static_cast<std::size_t>(s.owner[q])];
    });
    splits.push_back(std::move(s));
  }
  if (splits.empty()) return instances;

  // Labels by decreasing area: the instances not split, then the parts of those split, equal
  // areas in that order.
  struct Part {
    std::size_t area;
    std::size_t split;  // index into splits + 1, or 0 for an instance not split
    std::size_t index;  // the instance's label, or the subject's index
  };
  std::vector<Part> parts;
  std::vector<bool> isSplit(256, false);
  for (const SplitInstance& s : splits) isSplit[s.label] = true;
  for (std::size_t label = 1; label <= count; ++label) {
    if (!isSplit[label]) parts.push_back({instances.areas[label - 1], 0, label});
  }
  for (std::size_t i = 0; i < splits.size(); ++i) {
    for (std::size_t o = 0; o < splits[i].areas.size(); ++o) {
      if (splits[i].areas[o] > 0) parts.push_back({splits[i].areas[o], i + 1, o});
    }
  }
  if (parts.size() > static_cast<std::size_t>(kMaxInstances)) return instances;
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Part& a, const Part& b) { return a.area > b.area; });
  std::array<std::uint8_t, 256> relabel{};
  std::vector<std::vector<std::uint8_t>> partLabel(splits.size());
  for (std::size_t i = 0; i < splits.size(); ++i) partLabel[i].assign(splits[i].areas.size(), 0);
  InstanceLabels result;
  result.width = w;
  result.height = h;
  result.count = static_cast<int>(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto label = static_cast<std::uint8_t>(i + 1);
    if (parts[i].split == 0) {
      relabel[parts[i].index] = label;
    } else {
      partLabel[parts[i].split - 1][parts[i].index] = label;
    }
    result.areas.push_back(parts[i].area);
  }
  result.labels.resize(n);
  host::forEachRange(n, kPixelsPerPiece, 0, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t p = first; p < last; ++p) result.labels[p] = relabel[instances.labels[p]];
  });
  for (std::size_t i = 0; i < splits.size(); ++i) {
    const SplitInstance& s = splits[i];
    forEachPixel(s, w, [&](std::size_t p, std::size_t q) {
      if (instances.labels[p] == s.label) {
        result.labels[p] = partLabel[i][static_cast<std::size_t>(s.owner[q])];
      }
    });
  }
  return result;
}

}  // namespace platform
