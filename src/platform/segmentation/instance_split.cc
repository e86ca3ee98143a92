#include "platform/segmentation/instance_split.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

namespace platform {
namespace {

// How the split weighs what it sees.
struct Tuning {
  // Two detections are one person when at least kSameKeypoints of the keypoints both are sure
  // of, and half of them, lie within this share of the smaller one's size of each other.
  float sameKeypointDistance = 0.04f;
  // Two detections without keypoints are one subject when their boxes overlap this much
  // (intersection over union).
  float sameBoxOverlap = 0.7f;
  // A detection stands on the subject that fills most of its box, when that is at least this
  // share of the box and at least half of its sure keypoints lie on it.
  float minCoverage = 0.15f;
  // A step's cost: its length in units of the subject's size (the height of its box), times
  // 1 + colourWeight × the colour difference (0 to 1, the mean over the channels) + valleyWeight
  // × (1 - the matte), times outsideBox outside the subject's box and background in pixels of
  // no subject.
  float colourWeight = 20.0f;
  float valleyWeight = 4.0f;
  float outsideBox = 10.0f;
  float background = 8.0f;
  // The split is made on cells of reduction × reduction pixels.
  int reduction = 2;
  // A detection less sure than this claims nothing; a keypoint less sure than this is not used.
  float minScore = kMinDetectionScore;
  float minKeypoint = kMinKeypointScore;
};

const Tuning& tuning() {
  static const Tuning t;
  return t;
}

constexpr int kSameKeypoints = 2;
constexpr int kMinSureKeypoints = 4;

// The limbs of the skeleton, between keypoints in BodyPoint order; the torso's diagonals fill it.
constexpr std::array<std::array<int, 2>, 18> kLimbs{{
    {0, 1},
    {0, 2},
    {1, 3},
    {2, 4},  // head
    {5, 6},
    {5, 7},
    {7, 9},
    {6, 8},
    {8, 10},  // shoulders and arms
    {5, 11},
    {6, 12},
    {11, 12},
    {5, 12},
    {6, 11},  // torso
    {11, 13},
    {13, 15},
    {12, 14},
    {14, 16},  // legs
}};

// A detection in working pixels.
struct Subject {
  float left = 0, top = 0, right = 0, bottom = 0;
  float score = 0;
  std::vector<DetectedPoint> points;  // kBodyPoints, or none; score 0 for one not used
  int sure = 0;                       // points used
  std::uint8_t region = 0;            // the instance it stands on, 0 none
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
  return shared >= kSameKeypoints && 2 * close >= shared;
}

// The detections in working pixels that may claim a part of the foreground: sure enough, a box
// of some size, duplicates of a surer one left out.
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
        if (!(p.score >= t.minKeypoint) || !(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1)) {
          continue;
        }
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
    std::vector<std::size_t> count(static_cast<std::size_t>(instances.count) + 1, 0);
    const int x0 = std::max(0, static_cast<int>(s.left));
    const int x1 = std::min(w, static_cast<int>(std::ceil(s.right)));
    const int y0 = std::max(0, static_cast<int>(s.top));
    const int y1 = std::min(h, static_cast<int>(std::ceil(s.bottom)));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) ++count[at(x, y)];
    }
    std::size_t best = 1;
    for (std::size_t l = 2; l < count.size(); ++l) {
      if (count[l] > count[best]) best = l;
    }
    const double area = static_cast<double>(x1 - x0) * static_cast<double>(y1 - y0);
    if (count[best] == 0 || static_cast<double>(count[best]) < t.minCoverage * area) {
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

// The cells of one instance's bounding box, `reduction` × `reduction` pixels each: whether any
// of its pixels belongs to the instance, the highest matte among them, their mean colour.
struct Cells {
  int x0 = 0, y0 = 0;  // the window's top-left pixel
  int width = 0, height = 0;
  int reduction = 1;
  std::vector<std::uint8_t> inside;
  std::vector<float> matte;
  std::vector<std::array<float, 3>> colour;
};

constexpr std::int32_t kNone = -1;
constexpr float kDiagonal = 1.41421356f;
// Distances are counted in each subject's own size, but a subject many times smaller than the
// largest (a far-away passer-by) counts as this many times smaller.
constexpr float kMaxSizeRatio = 16;
constexpr std::int32_t kContested = -2;

// Marks the cells on the segment from (ax, ay) to (bx, by) (in pixels) that lie inside the
// instance as seeds of `owner`; a cell two subjects claim is nobody's.
void drawSeed(const Cells& c, float ax, float ay, float bx, float by, std::int32_t owner,
              std::vector<std::int32_t>* seed) {
  const float r = static_cast<float>(c.reduction);
  const float cax = ax / r - static_cast<float>(c.x0) / r,
              cay = ay / r - static_cast<float>(c.y0) / r;
  const float cbx = bx / r - static_cast<float>(c.x0) / r,
              cby = by / r - static_cast<float>(c.y0) / r;
  const int steps =
      std::max(1, static_cast<int>(std::ceil(std::max(std::abs(cbx - cax), std::abs(cby - cay)))));
  for (int i = 0; i <= steps; ++i) {
    const float f = static_cast<float>(i) / static_cast<float>(steps);
    const int x = static_cast<int>(std::floor(cax + (cbx - cax) * f));
    const int y = static_cast<int>(std::floor(cay + (cby - cay) * f));
    if (x < 0 || y < 0 || x >= c.width || y >= c.height) continue;
    const std::size_t q = static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) +
                          static_cast<std::size_t>(x);
    if (!c.inside[q]) continue;
    std::int32_t& s = (*seed)[q];
    if (s == kNone) {
      s = owner;
    } else if (s != owner) {
      s = kContested;
    }
  }
}

// The owner (an index into `subjects`) of every cell of the window, kNone where none reaches.
std::vector<std::int32_t> growFromSkeletons(const Cells& c,
                                            const std::vector<const Subject*>& subjects,
                                            const Tuning& t) {
  const std::size_t n = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
  std::vector<std::int32_t> seed(n, kNone);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const Subject& s = *subjects[i];
    const auto owner = static_cast<std::int32_t>(i);
    if (s.sure > 0) {
      for (const auto& limb : kLimbs) {
        const DetectedPoint& a = s.points[static_cast<std::size_t>(limb[0])];
        const DetectedPoint& b = s.points[static_cast<std::size_t>(limb[1])];
        if (a.score == 0 || b.score == 0) continue;
        drawSeed(c, a.x, a.y, b.x, b.y, owner, &seed);
      }
      for (const DetectedPoint& p : s.points) {
        if (p.score > 0) drawSeed(c, p.x, p.y, p.x, p.y, owner, &seed);
      }
    } else {
      // The box's two middle lines, from a sixth of its width and height in from its edges.
      const float cx = (s.left + s.right) / 2, cy = (s.top + s.bottom) / 2;
      const float hw = (s.right - s.left) / 3, hh = (s.bottom - s.top) / 3;
      drawSeed(c, cx - hw, cy, cx + hw, cy, owner, &seed);
      drawSeed(c, cx, cy - hh, cx, cy + hh, owner, &seed);
    }
  }

  // The cells' boxes per subject and the reciprocal of its size, in cells.
  const float r = static_cast<float>(c.reduction);
  struct CellBox {
    float left, top, right, bottom, perCell;
  };
  std::vector<CellBox> boxes;
  for (const Subject* s : subjects) {
    boxes.push_back({(s->left - static_cast<float>(c.x0)) / r,
                     (s->top - static_cast<float>(c.y0)) / r,
                     (s->right - static_cast<float>(c.x0)) / r,
                     (s->bottom - static_cast<float>(c.y0)) / r, r / std::max(1.0f, s->size())});
  }

  // Each subject's distances grow from its seeds over the instance's cells, the nearest subject
  // taking each cell (a competing Dijkstra search). Steps are whole units, so that the queue is a
  // ring of buckets, one per distance (Dial's algorithm): the shortest step of the largest
  // subject is kUnitsPerStep units.
  constexpr float kUnitsPerStep = 8;
  float smallest = std::numeric_limits<float>::infinity();
  for (const CellBox& box : boxes) smallest = std::min(smallest, box.perCell);
  std::vector<std::uint32_t> scale;  // units per cell of a step of cost 1, per subject
  std::uint32_t longest = 0;
  for (const CellBox& box : boxes) {
    const float units = kUnitsPerStep * std::min(box.perCell / smallest, kMaxSizeRatio);
    scale.push_back(static_cast<std::uint32_t>(std::lround(units)));
    longest = std::max(longest, scale.back());
  }
  // The longest step (the dearest cost of the smallest subject) stays within the ring.
  const float worstCost = (1 + t.colourWeight + t.valleyWeight) * t.outsideBox * kDiagonal;
  const auto ringSize =
      static_cast<std::size_t>(worstCost * static_cast<float>(longest) + 0.5f) + 2;
  std::vector<std::vector<std::uint32_t>> ring(ringSize);

  constexpr std::uint32_t kFar = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> dist(n, kFar);
  std::vector<std::int32_t> owner(n, kNone);
  std::size_t queued = 0;
  for (std::size_t q = 0; q < n; ++q) {
    if (seed[q] < 0) continue;
    dist[q] = 0;
    owner[q] = seed[q];
    ring[0].push_back(static_cast<std::uint32_t>(q));
    ++queued;
  }
  for (std::uint32_t d = 0; queued > 0; ++d) {
    std::vector<std::uint32_t>& bucket = ring[d % ringSize];
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      const std::uint32_t p = bucket[i];
      --queued;
      if (dist[p] != d) continue;  // reached sooner since it was queued
      const std::int32_t o = owner[p];
      const CellBox& box = boxes[static_cast<std::size_t>(o)];
      const auto units = static_cast<float>(scale[static_cast<std::size_t>(o)]);
      const int px = static_cast<int>(p % static_cast<std::uint32_t>(c.width));
      const int py = static_cast<int>(p / static_cast<std::uint32_t>(c.width));
      const auto& a = c.colour[p];
      for (int dy = -1; dy <= 1; ++dy) {
        const int y = py + dy;
        if (y < 0 || y >= c.height) continue;
        for (int dx = -1; dx <= 1; ++dx) {
          const int x = px + dx;
          if ((dx == 0 && dy == 0) || x < 0 || x >= c.width) continue;
          const std::size_t q = static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) +
                                static_cast<std::size_t>(x);
          if (!c.inside[q] || dist[q] <= d) continue;
          const auto& b = c.colour[q];
          const float colour =
              (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2])) /
              (3 * 255.0f);
          float cost = 1 + t.colourWeight * colour + t.valleyWeight * (1 - c.matte[q]);
          const float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
          if (fx < box.left || fx > box.right || fy < box.top || fy > box.bottom) {
            cost *= t.outsideBox;
          }
          if (dx != 0 && dy != 0) cost *= kDiagonal;
          const std::uint32_t nd =
              d + std::max<std::uint32_t>(1, static_cast<std::uint32_t>(cost * units + 0.5f));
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

  // Cells of the instance that no path inside it reaches (a loose part joined to it at a lower
  // matte) take the owner of the nearest cell that was reached.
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
        const std::size_t q = static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) +
                              static_cast<std::size_t>(x);
        if (owner[q] != kNone) continue;
        owner[q] = owner[p];
        front.push_back(static_cast<std::uint32_t>(q));
      }
    }
  }
  return owner;
}

}  // namespace

InstanceLabels splitAmongDetections(const InstanceLabels& instances, const float* matte,
                                    const std::uint8_t* guide,
                                    const std::vector<Detection>& detections) {
  const Tuning& t = tuning();
  const int w = instances.width, h = instances.height;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (instances.count == 0 || instances.labels.size() != n) return instances;
  std::vector<Subject> subjects = subjectsOf(detections, w, h, t);
  findRegions(&subjects, instances, t);

  // The subjects on each instance; only an instance with two or more is split.
  const auto count = static_cast<std::size_t>(instances.count);
  std::vector<std::vector<const Subject*>> on(count + 1);
  for (const Subject& s : subjects) {
    if (s.region != 0) on[s.region].push_back(&s);
  }
  // The new instances: first every old one (parts of a split one that no person takes keep
  // its number), then one per person of a split instance.
  std::vector<std::uint32_t> part(n);
  for (std::size_t p = 0; p < n; ++p) part[p] = instances.labels[p];
  std::uint32_t parts = static_cast<std::uint32_t>(count) + 1;
  bool split = false;

  // Each instance's bounding box.
  std::vector<std::array<int, 4>> bounds(count + 1, {w, h, -1, -1});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t l =
          instances.labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                           static_cast<std::size_t>(x)];
      if (l == 0) continue;
      auto& b = bounds[l];
      b[0] = std::min(b[0], x);
      b[1] = std::min(b[1], y);
      b[2] = std::max(b[2], x);
      b[3] = std::max(b[3], y);
    }
  }

  for (std::size_t label = 1; label <= count; ++label) {
    if (on[label].size() < 2) continue;
    const auto& b = bounds[label];
    Cells c;
    c.reduction = std::max(1, t.reduction);
    c.x0 = b[0];
    c.y0 = b[1];
    c.width = (b[2] - b[0]) / c.reduction + 1;
    c.height = (b[3] - b[1]) / c.reduction + 1;
    const std::size_t cells =
        static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
    c.inside.assign(cells, 0);
    c.matte.assign(cells, 0.0f);
    c.colour.assign(cells, {0, 0, 0});
    std::vector<float> pixels(cells, 0.0f);
    for (int y = b[1]; y <= b[3]; ++y) {
      for (int x = b[0]; x <= b[2]; ++x) {
        const std::size_t p =
            static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        const std::size_t q =
            static_cast<std::size_t>((y - b[1]) / c.reduction) * static_cast<std::size_t>(c.width) +
            static_cast<std::size_t>((x - b[0]) / c.reduction);
        if (instances.labels[p] == label) c.inside[q] = 1;
        c.matte[q] = std::max(c.matte[q], std::clamp(matte[p], 0.0f, 1.0f));
        if (guide) {
          for (std::size_t k = 0; k < 3; ++k) c.colour[q][k] += guide[3 * p + k];
        }
        pixels[q] += 1;
      }
    }
    for (std::size_t q = 0; q < cells; ++q) {
      for (std::size_t k = 0; k < 3; ++k) c.colour[q][k] /= pixels[q];
    }
    const std::vector<std::int32_t> owner = growFromSkeletons(c, on[label], t);
    for (int y = b[1]; y <= b[3]; ++y) {
      for (int x = b[0]; x <= b[2]; ++x) {
        const std::size_t p =
            static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        if (instances.labels[p] != label) continue;
        const std::size_t q =
            static_cast<std::size_t>((y - b[1]) / c.reduction) * static_cast<std::size_t>(c.width) +
            static_cast<std::size_t>((x - b[0]) / c.reduction);
        if (owner[q] >= 0) part[p] = parts + static_cast<std::uint32_t>(owner[q]);
      }
    }
    parts += static_cast<std::uint32_t>(on[label].size());
    split = true;
  }
  if (!split) return instances;

  // Labels by decreasing area (equal areas in the order of the parts).
  std::vector<std::size_t> area(parts, 0);
  for (std::size_t p = 0; p < n; ++p) {
    if (part[p] != 0) ++area[part[p]];
  }
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 1; i < parts; ++i) {
    if (area[i] > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b2) { return area[a] > area[b2]; });
  if (order.size() > static_cast<std::size_t>(kMaxInstances)) return instances;
  std::vector<std::uint8_t> relabel(parts, 0);
  InstanceLabels result;
  result.width = w;
  result.height = h;
  result.count = static_cast<int>(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    relabel[order[i]] = static_cast<std::uint8_t>(i + 1);
    result.areas.push_back(area[order[i]]);
  }
  result.labels.resize(n);
  for (std::size_t p = 0; p < n; ++p) result.labels[p] = relabel[part[p]];
  return result;
}

}  // namespace platform
