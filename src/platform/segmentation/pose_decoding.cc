#include "platform/segmentation/pose_decoding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>

namespace platform {
namespace {

// The graph's constants, as its file holds them (float16 values).
constexpr float kPeakTolerance = 1.0132789611816406e-06f;  // a centre equal to its 5 × 5 max
constexpr int kPeakWindow = 5;
constexpr float kSpread = 0.300048828125f;  // of the distance weighing, times the shorter side
constexpr float kKeypointThreshold = 0.126953125f;  // scores counted in a person's

// The graph computes each step in float32 (TensorFlow.js in double, rounded to float32 after
// every operation); the steps here round where it does, so that near-ties fall the same way.
float f32(double v) { return static_cast<float>(v); }

struct Candidate {
  int row = 0, column = 0;
  float centre = 0;              // the peak's score
  std::array<float, 4> cells{};  // the box in cells, clipped to the map: top, left, bottom, right
  std::array<float, kBodyPoints> regressedY{}, regressedX{};
};

class Decoder {
 public:
  Decoder(const float* heads, int height, int width, int count)
      : heads_(heads),
        count_(static_cast<std::size_t>(count)),
        h_(height),
        w_(width),
        plane_(static_cast<std::size_t>(height) * static_cast<std::size_t>(width)),
        spread_(f32(double(std::min(height, width)) * kSpread)) {}

  std::vector<Detection> run() {
    const std::vector<std::pair<int, float>> peaks = topPeaks();
    candidates_.resize(peaks.size());
    for (std::size_t p = 0; p < peaks.size(); ++p) {
      candidate(peaks[p].first, &candidates_[p]);
      candidates_[p].centre = peaks[p].second;
    }
    std::vector<Detection> people;
    for (const Candidate& c : candidates_) people.push_back(person(c));
    return people;
  }

 private:
  float at(int channel, int row, int column) const {
    return heads_[static_cast<std::size_t>(channel) * plane_ +
                  static_cast<std::size_t>(row) * static_cast<std::size_t>(w_) +
                  static_cast<std::size_t>(column)];
  }

  // The cells whose centre score is the largest in its 5 × 5 neighbourhood (the window cut to
  // the map), the count_ largest of them, ties to the first in row order, with their scores;
  // a cell that is no peak counts as 0, so a picture with fewer peaks fills the rest with other
  // cells, of score 0.
  std::vector<std::pair<int, float>> topPeaks() const {
    std::vector<float> peak(plane_);
    const int r = kPeakWindow / 2;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        float m = at(kCentre, y, x);
        for (int yy = std::max(0, y - r); yy <= std::min(h_ - 1, y + r); ++yy)
          for (int xx = std::max(0, x - r); xx <= std::min(w_ - 1, x + r); ++xx)
            m = std::max(m, at(kCentre, yy, xx));
        const float c = at(kCentre, y, x);
        peak[static_cast<std::size_t>(y) * w_ + x] =
            std::fabs(f32(double(c) - m)) < kPeakTolerance ? c : 0;
      }
    }
    std::vector<int> order(plane_);
    std::iota(order.begin(), order.end(), 0);
    const std::size_t count = std::min(count_, plane_);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count),
                      order.end(), [&](int a, int b) {
                        const float va = peak[static_cast<std::size_t>(a)];
                        const float vb = peak[static_cast<std::size_t>(b)];
                        return va > vb || (va == vb && a < b);
                      });
    std::vector<std::pair<int, float>> top;
    for (std::size_t i = 0; i < count; ++i)
      top.emplace_back(order[i], peak[static_cast<std::size_t>(order[i])]);
    return top;
  }

  void candidate(int index, Candidate* c) const {
    c->row = index / w_;
    c->column = index % w_;
    const int y = c->row, x = c->column;
    const float height = std::max(at(kBoxSize, y, x), 0.0f);
    const float width = std::max(at(kBoxSize + 1, y, x), 0.0f);
    const float cy = f32(double(y) + at(kBoxOffset, y, x));
    const float cx = f32(double(x) + at(kBoxOffset + 1, y, x));
    const float halfH = f32(height * 0.5), halfW = f32(width * 0.5);
    auto clip = [](float v, int limit) {
      return std::max(std::min(v, static_cast<float>(limit)), 0.0f);
    };
    c->cells = {clip(f32(double(cy) - halfH), h_), clip(f32(double(cx) - halfW), w_),
                clip(f32(double(cy) + halfH), h_), clip(f32(double(cx) + halfW), w_)};
    for (std::size_t k = 0; k < kBodyPoints; ++k) {
      const int channel = kKeypointRegression + 2 * static_cast<int>(k);
      c->regressedY[k] = f32(double(y) + at(channel, y, x));
      c->regressedX[k] = f32(double(x) + at(channel + 1, y, x));
    }
  }

  // Keypoint k's heat at a cell, weighed by its distance from candidate c's regressed place;
  // 0 outside c's box.
  float weighed(const Candidate& c, std::size_t k, int row, int column) const {
    const float y = static_cast<float>(row), x = static_cast<float>(column);
    if (!(y >= c.cells[0] && y < c.cells[2] && x >= c.cells[1] && x < c.cells[3])) return 0;
    const double dy = double(y) - c.regressedY[k], dx = double(x) - c.regressedX[k];
    const float distance = f32(double(f32(dy * dy)) + f32(dx * dx));
    const float exponent = f32(double(-distance) / spread_);
    const float weight = f32(std::exp(double(exponent)));
    return f32(double(at(kKeypointHeatmap + static_cast<int>(k), row, column)) * weight);
  }

  Detection person(const Candidate& c) const {
    Detection d;
    // The box in fractions of the input: cells × 4 / the input's size, held to [0, 1].
    const double inputH = double(h_) * kCellPixels, inputW = double(w_) * kCellPixels;
    auto fraction = [](float cells, double size) {
      return std::clamp(f32(double(f32(double(cells) * kCellPixels)) / size), 0.0f, 1.0f);
    };
    d.top = fraction(c.cells[0], inputH);
    d.left = fraction(c.cells[1], inputW);
    d.bottom = fraction(c.cells[2], inputH);
    d.right = fraction(c.cells[3], inputW);
    const float perCellY = f32(kCellPixels / inputH), perCellX = f32(kCellPixels / inputW);
    double sum = 0;
    int counted = 0;
    for (std::size_t k = 0; k < kBodyPoints; ++k) {
      // The first largest cell in row order: the box's cells, the rest being 0 (cell 0 when
      // none is above 0).
      float best = 0;
      int bestRow = 0, bestColumn = 0;
      const int top = std::max(0, static_cast<int>(std::ceil(c.cells[0])));
      const int left = std::max(0, static_cast<int>(std::ceil(c.cells[1])));
      for (int row = top; row < h_ && static_cast<float>(row) < c.cells[2]; ++row) {
        for (int column = left; column < w_ && static_cast<float>(column) < c.cells[3]; ++column) {
          const float v = weighed(c, k, row, column);
          if (v > best) {
            best = v;
            bestRow = row;
            bestColumn = column;
          }
        }
      }
      float score = 0;
      for (const Candidate& other : candidates_)
        score = std::max(score, weighed(other, k, bestRow, bestColumn));
      const int channel = kKeypointOffset + 2 * static_cast<int>(k);
      DetectedPoint point;
      point.y = f32(double(f32(double(bestRow) + at(channel, bestRow, bestColumn))) * perCellY);
      point.x =
          f32(double(f32(double(bestColumn) + at(channel + 1, bestRow, bestColumn))) * perCellX);
      point.score = score;
      d.keypoints.push_back(point);
      if (score > kKeypointThreshold) {
        sum += f32(double(c.centre) * score);
        ++counted;
      }
    }
    d.score = f32(double(f32(1.0 / std::max(counted, 1))) * f32(sum));
    return d;
  }

  const float* heads_;
  std::size_t count_;
  int h_, w_;
  std::size_t plane_;
  float spread_;
  std::vector<Candidate> candidates_;
};

}  // namespace

std::vector<Detection> decodePoses(const float* heads, int height, int width, int count) {
  if (!heads || height <= 0 || width <= 0 || count <= 0) return {};
  return Decoder(heads, height, width, count).run();
}

}  // namespace platform
