/*
 * Computes each operator straight from its definition with scalar loops over dense nchw floats.
 * The functions share no state and allocate nothing: the caller owns the memory and has already
 * worked out y's shape. Shapes are not compared here, so they must agree before the call.
 */
#include "platform/net/ops/reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::net::reference {

void conv(Input x, const Tensor& weights, const Tensor* bias, const Window& win, int64_t group,
          bool relu, float reluMax, const float* residual, Output y) {
  const auto& wd = weights.dims;
  const float* src = x.data;
  const float* w = weights.values();
  float* dst = y.data;
  const int64_t N = x.n, H = x.h, W = x.w;
  const int64_t O = y.c, OH = y.h, OW = y.w, KH = wd[2], KW = wd[3];
  const int64_t C = x.c / group, outPerGroup = O / group;  // channels per group
  for (int64_t n = 0; n < N; ++n) {
    for (int64_t o = 0; o < O; ++o) {
      // The division comes first and picks the group: with 4 inputs, 4 outputs and 2 groups, C and
      // outPerGroup are 2, and output 3 starts at 3 / 2 * 2 = input 2.
      const int64_t first = o / outPerGroup * C;  // the group's first input channel
      for (int64_t oy = 0; oy < OH; ++oy) {
        for (int64_t ox = 0; ox < OW; ++ox) {
          float acc = bias ? bias->floats[o] : 0.0f;
          for (int64_t c = 0; c < C; ++c) {
            for (int64_t ky = 0; ky < KH; ++ky) {
              // A tap outside the input is skipped, which counts padding as zero. With stride 2,
              // pad 1 and dilation 1, output row 0 has its first tap at -1, skipped, and its
              // second at row 0.
              const int64_t iy = oy * win.strides[0] - win.pads[0] + ky * win.dilations[0];
              if (iy < 0 || iy >= H) continue;
              for (int64_t kx = 0; kx < KW; ++kx) {
                const int64_t ix = ox * win.strides[1] - win.pads[1] + kx * win.dilations[1];
                if (ix < 0 || ix >= W) continue;
                acc += src[((n * x.c + first + c) * H + iy) * W + ix] *
                       w[((o * C + c) * KH + ky) * KW + kx];
              }
            }
          }
          // The bound acts on the convolution alone; the residual comes afterwards, so the stored
          // sum may be negative or above reluMax.
          if (relu) acc = std::min(std::max(acc, 0.0f), reluMax);
          const int64_t at = ((n * O + o) * OH + oy) * OW + ox;
          // residual[at] is read before the same element is written and not needed again, which
          // lets residual be y's own memory.
          dst[at] = residual ? residual[at] + acc : acc;
        }
      }
    }
  }
}

void maxPool(Input x, const Window& win, Output y) {
  const float* src = x.data;
  float* dst = y.data;
  const int64_t H = x.h, W = x.w, OH = y.h, OW = y.w;
  for (int64_t p = 0; p < x.n * x.c; ++p) {
    for (int64_t oy = 0; oy < OH; ++oy) {
      for (int64_t ox = 0; ox < OW; ++ox) {
        // Minus infinity keeps padding from winning, even over negative inputs.
        float m = -std::numeric_limits<float>::infinity();
        for (int64_t ky = 0; ky < win.kernel[0]; ++ky) {
          const int64_t iy = oy * win.strides[0] - win.pads[0] + ky;
          if (iy < 0 || iy >= H) continue;
          for (int64_t kx = 0; kx < win.kernel[1]; ++kx) {
            const int64_t ix = ox * win.strides[1] - win.pads[1] + kx;
            if (ix >= 0 && ix < W) m = std::max(m, src[(p * H + iy) * W + ix]);
          }
        }
        dst[(p * OH + oy) * OW + ox] = m;
      }
    }
  }
}

// ONNX Resize's rule: the source coordinate of output x is (x + 0.5) / scale - 0.5, clamped
// to the input.
void resize(Input x, Output y) {
  const float* src = x.data;
  float* dst = y.data;
  const int64_t H = x.h, W = x.w, OH = y.h, OW = y.w;
  // Going from 2 to 4, scale is 2: output 1 lands on 1.5 / 2 - 0.5 = 0.25, a quarter of the way
  // from 0 to 1. Output 3 lands on 1.25, is clamped to 1, and gets i0 = i1 = 1 with t = 0.
  auto source = [](int64_t o, int64_t inSize, int64_t outSize, int64_t* i0, int64_t* i1, float* t) {
    const float scale = static_cast<float>(outSize) / static_cast<float>(inSize);
    float s = (static_cast<float>(o) + 0.5f) / scale - 0.5f;
    s = std::clamp(s, 0.0f, static_cast<float>(inSize - 1));
    *i0 = static_cast<int64_t>(s);
    *i1 = std::min(*i0 + 1, inSize - 1);
    *t = s - static_cast<float>(*i0);
  };
  for (int64_t p = 0; p < x.n * x.c; ++p) {
    const float* plane = src + p * H * W;
    for (int64_t oy = 0; oy < OH; ++oy) {
      int64_t y0, y1;
      float ty;
      source(oy, H, OH, &y0, &y1, &ty);
      for (int64_t ox = 0; ox < OW; ++ox) {
        int64_t x0, x1;
        float tx;
        source(ox, W, OW, &x0, &x1, &tx);
        const float top = plane[y0 * W + x0] * (1 - tx) + plane[y0 * W + x1] * tx;
        const float bottom = plane[y1 * W + x0] * (1 - tx) + plane[y1 * W + x1] * tx;
        dst[(p * OH + oy) * OW + ox] = top * (1 - ty) + bottom * ty;
      }
    }
  }
}

void concat(const std::vector<Input>& parts, const std::vector<char>& inPlace, Output y) {
  const int64_t plane = y.h * y.w;
  for (int64_t n = 0; n < y.n; ++n) {
    int64_t channel = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const int64_t c = parts[i].c;
      if (!inPlace[i]) {
        std::memcpy(y.data + (n * y.c + channel) * plane, parts[i].data + n * c * plane,
                    static_cast<std::size_t>(c * plane) * sizeof(float));
      }
      // Advanced for an in-place part too, since its channels still take up room in y.
      channel += c;
    }
  }
}

void add(Input a, Input b, Output y) {
  for (int64_t i = 0; i < y.count(); ++i) y.data[i] = a.data[i] + b.data[i];
}

void relu(Input x, Output y) {
  for (int64_t i = 0; i < y.count(); ++i) y.data[i] = std::max(x.data[i], 0.0f);
}

void leakyRelu(Input x, float alpha, Output y) {
  for (int64_t i = 0; i < y.count(); ++i) {
    const float v = x.data[i];
    y.data[i] = v > 0 ? v : alpha * v;
  }
}

void sigmoid(Input x, Output y) {
  for (int64_t i = 0; i < y.count(); ++i) y.data[i] = 1.0f / (1.0f + std::exp(-x.data[i]));
}

void clip(Input x, float low, float high, Output y) {
  // The upper bound is applied last, so it wins if low exceeds high.
  for (int64_t i = 0; i < y.count(); ++i) y.data[i] = std::min(std::max(x.data[i], low), high);
}

}  // namespace platform::net::reference
