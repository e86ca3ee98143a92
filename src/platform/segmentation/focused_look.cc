#include "platform/segmentation/focused_look.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <glib.h>

#include "platform/segmentation/instance_split.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

// The pixel the point falls on (as the search for the subject at a point takes it).
int pixelOf(double fraction, int size) {
  return std::min(size - 1, static_cast<int>(fraction * static_cast<double>(size)));
}

// True when `near(x, y)` holds for a pixel within kPointSlack of the point's.
template <typename Near>
bool anyNear(int width, int height, PicturePoint point, Near near) {
  if (width <= 0 || height <= 0) return false;
  const int cx = pixelOf(point.x, width), cy = pixelOf(point.y, height);
  for (int y = std::max(0, cy - kPointSlack); y <= std::min(height - 1, cy + kPointSlack); ++y) {
    for (int x = std::max(0, cx - kPointSlack); x <= std::min(width - 1, cx + kPointSlack); ++x) {
      if (near(x, y)) return true;
    }
  }
  return false;
}

std::size_t at(int x, int y, int width) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x);
}

// Each value of `v` (width × height) the mean of those within `radius` across, then down (a box
// filter; outside the plane counts as 0).
void boxFilter(std::vector<float>* v, int width, int height, int radius) {
  std::vector<float> across(v->size());
  const auto window = static_cast<double>(2 * radius + 1);
  // One line of `count` values `stride` apart from `from` into `to`.
  const auto line = [&](const float* from, float* to, int count, std::size_t stride) {
    double sum = 0;
    for (int i = 0; i < std::min(radius, count); ++i)
      sum += from[static_cast<std::size_t>(i) * stride];
    for (int i = 0; i < count; ++i) {
      if (i + radius < count) sum += from[static_cast<std::size_t>(i + radius) * stride];
      to[static_cast<std::size_t>(i) * stride] = static_cast<float>(sum / window);
      if (i - radius >= 0) sum -= from[static_cast<std::size_t>(i - radius) * stride];
    }
  };
  for (int y = 0; y < height; ++y) {
    line(v->data() + at(0, y, width), across.data() + at(0, y, width), width, 1);
  }
  for (int x = 0; x < width; ++x) {
    line(across.data() + x, v->data() + x, height, static_cast<std::size_t>(width));
  }
}

// The pixels of `input` that are `covered`, and those within kPaintedEdge of them (a subject's
// edge, the scaling's blend of it), painted out: each channel there the mean of the pixels
// around that are not, weighed by a smooth bell whose spread is a sixteenth of the long side
// (three box filters), or of all of them where none is near.
constexpr int kPaintedEdge = 2;
void paintOut(std::vector<std::uint8_t> covered, NetworkInput* input) {
  const int w = input->size.width, h = input->size.height;
  const std::size_t n = covered.size();
  for (int grow = 0; grow < kPaintedEdge; ++grow) {
    std::vector<std::uint8_t> grown = covered;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (!covered[at(x, y, w)]) continue;
        for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
          for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx)
            grown[at(xx, yy, w)] = 1;
      }
    }
    covered = std::move(grown);
  }
  const auto painted = static_cast<std::size_t>(std::count(covered.begin(), covered.end(), 1));
  if (painted == 0 || painted == n || input->planes.size() != 3 * n) return;
  const int radius = std::max(1, std::max(w, h) / 16);
  const auto smooth = [&](std::vector<float>* v) {
    for (int pass = 0; pass < 3; ++pass) boxFilter(v, w, h, radius);
  };
  std::vector<float> weight(n);
  for (std::size_t p = 0; p < n; ++p) weight[p] = covered[p] ? 0.0f : 1.0f;
  std::vector<float> around = weight;
  smooth(&around);
  std::vector<float> value(n);
  for (std::size_t c = 0; c < 3; ++c) {
    float* plane = input->planes.data() + c * n;
    double sum = 0;
    for (std::size_t p = 0; p < n; ++p) {
      value[p] = plane[p] * weight[p];
      sum += value[p];
    }
    const auto mean = static_cast<float>(sum / static_cast<double>(n - painted));
    smooth(&value);
    for (std::size_t p = 0; p < n; ++p) {
      if (covered[p]) plane[p] = around[p] > 1e-3f ? value[p] / around[p] : mean;
    }
  }
}

}  // namespace

bool nothingNear(const float* values, int width, int height, PicturePoint point, float level) {
  return !anyNear(width, height, point,
                  [&](int x, int y) { return values[at(x, y, width)] >= level; });
}

bool nothingNear(const std::uint8_t* labels, int width, int height, PicturePoint point) {
  return !anyNear(width, height, point, [&](int x, int y) { return labels[at(x, y, width)] != 0; });
}

int personAtPoint(const std::vector<Detection>& people, PicturePoint point, const float* matte,
                  WorkingSize matteSize) {
  // Most of a person's sure keypoints on a subject of the matte.
  const auto shown = [&](const Detection& d) {
    if (!matte || matteSize.width <= 0 || matteSize.height <= 0) return false;
    int sure = 0, on = 0;
    for (const DetectedPoint& k : d.keypoints) {
      if (!(k.score >= kMinKeypointScore) || !(k.x >= 0 && k.x <= 1 && k.y >= 0 && k.y <= 1)) {
        continue;
      }
      ++sure;
      const int x = pixelOf(k.x, matteSize.width), y = pixelOf(k.y, matteSize.height);
      on += matte[at(x, y, matteSize.width)] >= kMatteThreshold ? 1 : 0;
    }
    return 2 * on > sure;
  };
  int best = -1;
  bool bestShown = true;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < people.size(); ++i) {
    const Detection& d = people[i];
    if (!(d.score >= kMinDetectionScore) || !(point.x >= d.left && point.x <= d.right) ||
        !(point.y >= d.top && point.y <= d.bottom)) {
      continue;
    }
    // In the person's own size: the longer side of the box (the fractions of a picture's width
    // and height are not the same length, but a person's box is tall and this only ranks).
    const double size = std::max(d.right - d.left, d.bottom - d.top);
    double distance = std::numeric_limits<double>::max();  // below infinity: a box alone counts
    for (const DetectedPoint& k : d.keypoints) {
      if (!(k.score >= kMinKeypointScore)) continue;
      distance = std::min(distance, std::hypot(k.x - point.x, k.y - point.y) / size);
    }
    const bool isShown = shown(d);
    if ((bestShown && !isShown) || (isShown == bestShown && distance < bestDistance)) {
      bestDistance = distance;
      bestShown = isShown;
      best = static_cast<int>(i);
    }
  }
  return best;
}

bool lookCloser(const DecodedPicture& picture, WorkingSize working, const Detection& person,
                PicturePoint point, const float* firstMatte, const RunNetwork& run,
                FocusedLook* look, std::string* reason) {
  *look = FocusedLook();
  look->point = point;
  const auto pw = static_cast<double>(picture.width), ph = static_cast<double>(picture.height);
  if (!picture.pixels || working.width <= 0 || working.height <= 0) return true;
  // The crop in picture pixels: the box and its margin, within the picture.
  const double boxW = (person.right - person.left) * pw, boxH = (person.bottom - person.top) * ph;
  const double margin = kFocusMargin * std::max(boxW, boxH);
  // (Whole pixels: the fractions of a box carry single precision's noise.)
  const auto clampTo = [](double v, double limit) { return std::clamp(v, 0.0, limit); };
  const auto left = static_cast<std::size_t>(clampTo(std::round(person.left * pw - margin), pw));
  const auto top = static_cast<std::size_t>(clampTo(std::round(person.top * ph - margin), ph));
  const auto right = static_cast<std::size_t>(clampTo(std::round(person.right * pw + margin), pw));
  const auto bottom =
      static_cast<std::size_t>(clampTo(std::round(person.bottom * ph + margin), ph));
  if (right <= left + 1 || bottom <= top + 1) return true;

  // The working pixels whose centres fall in the crop.
  const auto firstPixel = [](std::size_t from, double scale) {
    return static_cast<int>(std::ceil(static_cast<double>(from) * scale - 0.5));
  };
  const double sx = working.width / pw, sy = working.height / ph;
  look->x0 = std::max(0, firstPixel(left, sx));
  look->y0 = std::max(0, firstPixel(top, sy));
  look->x1 = std::min(working.width, firstPixel(right, sx));
  look->y1 = std::min(working.height, firstPixel(bottom, sy));
  if (look->x1 <= look->x0 || look->y1 <= look->y0) {
    *look = FocusedLook();
    return true;
  }

  const Stage stage("focused look");
  DecodedPicture crop;
  crop.width = right - left;
  crop.height = bottom - top;
  crop.hasAlpha = picture.hasAlpha;
  crop.pixels.reset(static_cast<std::uint8_t*>(g_try_malloc(crop.bytesPerRow() * crop.height)));
  if (!crop.pixels) {
    *reason = "not enough memory to look closer at the picture";
    return false;
  }
  for (std::size_t y = 0; y < crop.height; ++y) {
    std::memcpy(crop.pixels.get() + y * crop.bytesPerRow(), picture.row(top + y) + 4 * left,
                crop.bytesPerRow());
  }
  const WorkingSize focus = aspectPreservingSize(crop.width, crop.height, kFocusSide);
  NetworkInput input;
  if (!makeNetworkInput(crop, focus, &input, reason)) return false;
  if (firstMatte) {
    // Each pixel the network sees at the focused size: on a subject of the first matte, where its
    // centre falls in the picture at the working size.
    const auto n = static_cast<std::size_t>(focus.width) * static_cast<std::size_t>(focus.height);
    std::vector<std::uint8_t> onSubject(n, 0);
    for (int y = 0; y < focus.height; ++y) {
      const double py =
          (y + 0.5) * static_cast<double>(crop.height) / focus.height + static_cast<double>(top);
      const int wy = std::clamp(static_cast<int>(py * sy), 0, working.height - 1);
      for (int x = 0; x < focus.width; ++x) {
        const double px =
            (x + 0.5) * static_cast<double>(crop.width) / focus.width + static_cast<double>(left);
        const int wx = std::clamp(static_cast<int>(px * sx), 0, working.width - 1);
        onSubject[at(x, y, focus.width)] = firstMatte[at(wx, wy, working.width)] >= kMatteThreshold;
      }
    }
    paintOut(std::move(onSubject), &input);
  }
  std::vector<float> seen(static_cast<std::size_t>(focus.width) *
                          static_cast<std::size_t>(focus.height));
  if (!run(input.planes.data(), focus.width, focus.height, seen.data(), reason)) return false;

  // The crop's matte at each working pixel's centre, bilinear between the look's pixel centres.
  const int w = look->x1 - look->x0, h = look->y1 - look->y0;
  look->matte.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  const double fx = focus.width / static_cast<double>(crop.width);
  const double fy = focus.height / static_cast<double>(crop.height);
  const auto tap = [](double v, int size, int* low, int* high, float* t) {
    v = std::clamp(v, 0.0, static_cast<double>(size - 1));
    *low = static_cast<int>(v);
    *high = std::min(size - 1, *low + 1);
    *t = static_cast<float>(v - *low);
  };
  for (int y = 0; y < h; ++y) {
    int y0 = 0, y1 = 0;
    float ty = 0;
    tap(((look->y0 + y + 0.5) / sy - static_cast<double>(top)) * fy - 0.5, focus.height, &y0, &y1,
        &ty);
    for (int x = 0; x < w; ++x) {
      int x0 = 0, x1 = 0;
      float tx = 0;
      tap(((look->x0 + x + 0.5) / sx - static_cast<double>(left)) * fx - 0.5, focus.width, &x0, &x1,
          &tx);
      const auto v = [&](int xx, int yy) { return seen[at(xx, yy, focus.width)]; };
      const float upper = v(x0, y0) + tx * (v(x1, y0) - v(x0, y0));
      const float lower = v(x0, y1) + tx * (v(x1, y1) - v(x0, y1));
      look->matte[at(x, y, w)] = upper + ty * (lower - upper);
    }
  }
  return true;
}

bool addFocusedSubject(const FocusedLook& look, InstanceLabels* instances,
                       std::vector<float>* matte) {
  const int w = look.x1 - look.x0, h = look.y1 - look.y0;
  const int width = instances->width, height = instances->height;
  if (w <= 0 || h <= 0 || look.matte.size() != static_cast<std::size_t>(w) * h || look.x0 < 0 ||
      look.y0 < 0 || look.x1 > width || look.y1 > height || instances->count >= kMaxInstances ||
      matte->size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return false;
  }
  // The look's subjects, sure (the matte's threshold) and with their soft edge (the fragments'
  // threshold), in the crop's pixels.
  std::vector<std::size_t> areas;
  const std::vector<std::int32_t> sure =
      componentsAtLeast(look.matte.data(), kMatteThreshold, w, h, &areas);
  const std::vector<std::int32_t> loose =
      componentsAtLeast(look.matte.data(), kFragmentThreshold, w, h, &areas);
  // The sure subject near the point, the first in the order the search for the subject at a
  // point reads the window (rows from the top, columns from the left) of the smallest radius.
  const int cx = pixelOf(look.point.x, width) - look.x0,
            cy = pixelOf(look.point.y, height) - look.y0;
  std::int32_t chosen = -1;
  for (int r = 0; r <= kPointSlack && chosen < 0; ++r) {
    for (int y = cy - r; y <= cy + r && chosen < 0; ++y) {
      for (int x = cx - r; x <= cx + r && chosen < 0; ++x) {
        if (x >= 0 && y >= 0 && x < w && y < h) chosen = sure[at(x, y, w)];
      }
    }
  }
  if (chosen < 0) return false;
  // Its soft edge: the looser component that holds it.
  std::int32_t edge = -1;
  for (std::size_t p = 0; p < sure.size() && edge < 0; ++p) {
    if (sure[p] == chosen) edge = loose[p];
  }
  // body(pixel of the crop, pixel of the frame) for each of the edge's pixels no instance has.
  const auto forEachFree = [&](auto body) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::size_t q = at(x, y, w), p = at(look.x0 + x, look.y0 + y, width);
        if (loose[q] == edge && instances->labels[p] == 0) body(q, p);
      }
    }
  };
  std::size_t area = 0;
  forEachFree([&](std::size_t q, std::size_t) { area += sure[q] == chosen ? 1 : 0; });
  if (area == 0) return false;
  const auto label = static_cast<std::uint8_t>(instances->count + 1);
  forEachFree([&](std::size_t q, std::size_t p) {
    (*matte)[p] = std::max((*matte)[p], look.matte[q]);
    if (sure[q] == chosen) instances->labels[p] = label;
  });
  instances->count += 1;
  instances->areas.push_back(area);
  return true;
}

}  // namespace platform
