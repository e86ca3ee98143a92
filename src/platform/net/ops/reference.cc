#include "platform/net/ops/reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::net::reference {
namespace {

float* data(const dnnl::memory& m) { return static_cast<float*>(m.get_data_handle()); }

// Asks for plain inputs and output; false when the output's layout is fixed and not plain.
bool wantPlain(const Step& step, Layouts* io, std::string* why) {
  for (std::size_t i = 0; i < io->inputs.size(); ++i) {
    if (i < step.inPlace.size() && step.inPlace[i]) continue;
    if (!isPlain(io->inputs[i], step.inputDims[i])) io->inputs[i] = plainDesc(step.inputDims[i]);
  }
  if (!isPlain(io->output, step.outputDims)) {
    if (step.sum) {
      *why = "the reference operators write nchw only";
      return false;
    }
    io->output = plainDesc(step.outputDims);
  }
  return true;
}

class Base : public Operator {
 public:
  bool prepare(const Step& step, const Context&, Layouts* io, std::string* why) override {
    step_ = step;
    return wantPlain(step, io, why);
  }
  std::string describe() const override { return "reference"; }

 protected:
  Step step_;
};

class Conv final : public Base {
 public:
  void forward(const std::vector<dnnl::memory>& in, const dnnl::memory& out, void*,
               dnnl::stream&) override {
    const auto& x = step_.inputDims[0];
    const auto& y = step_.outputDims;
    const Window& win = *step_.window;
    const auto& wd = step_.weights->dims;
    const float* src = data(in[0]);
    const float* w = step_.weights->floats.data();
    float* dst = data(out);
    const float* residual = step_.sum ? data(in[1]) : nullptr;  // may be dst itself
    const int64_t N = x[0], C = x[1], H = x[2], W = x[3];
    const int64_t O = y[1], OH = y[2], OW = y[3], KH = wd[2], KW = wd[3];
    for (int64_t n = 0; n < N; ++n) {
      for (int64_t o = 0; o < O; ++o) {
        for (int64_t oy = 0; oy < OH; ++oy) {
          for (int64_t ox = 0; ox < OW; ++ox) {
            float acc = step_.bias ? step_.bias->floats[o] : 0.0f;
            for (int64_t c = 0; c < C; ++c) {
              for (int64_t ky = 0; ky < KH; ++ky) {
                const int64_t iy = oy * win.strides[0] - win.pads[0] + ky * win.dilations[0];
                if (iy < 0 || iy >= H) continue;
                for (int64_t kx = 0; kx < KW; ++kx) {
                  const int64_t ix = ox * win.strides[1] - win.pads[1] + kx * win.dilations[1];
                  if (ix < 0 || ix >= W) continue;
                  acc +=
                      src[((n * C + c) * H + iy) * W + ix] * w[((o * C + c) * KH + ky) * KW + kx];
                }
              }
            }
            if (step_.relu) acc = std::max(acc, 0.0f);
            const int64_t at = ((n * O + o) * OH + oy) * OW + ox;
            dst[at] = residual ? residual[at] + acc : acc;
          }
        }
      }
    }
  }
};

class MaxPool final : public Base {
 public:
  void forward(const std::vector<dnnl::memory>& in, const dnnl::memory& out, void*,
               dnnl::stream&) override {
    const auto& x = step_.inputDims[0];
    const auto& y = step_.outputDims;
    const Window& win = *step_.window;
    const float* src = data(in[0]);
    float* dst = data(out);
    const int64_t H = x[2], W = x[3], OH = y[2], OW = y[3];
    for (int64_t p = 0; p < x[0] * x[1]; ++p) {
      for (int64_t oy = 0; oy < OH; ++oy) {
        for (int64_t ox = 0; ox < OW; ++ox) {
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
};

// Linear interpolation with half-pixel centres, ONNX Resize's rule: the source coordinate of
// output x is (x + 0.5) / scale - 0.5, clamped to the input.
class Resize final : public Base {
 public:
  void forward(const std::vector<dnnl::memory>& in, const dnnl::memory& out, void*,
               dnnl::stream&) override {
    const auto& x = step_.inputDims[0];
    const auto& y = step_.outputDims;
    const float* src = data(in[0]);
    float* dst = data(out);
    const int64_t H = x[2], W = x[3], OH = y[2], OW = y[3];
    auto source = [](int64_t o, int64_t inSize, int64_t outSize, int64_t* i0, int64_t* i1,
                     float* t) {
      const float scale = static_cast<float>(outSize) / static_cast<float>(inSize);
      float s = (static_cast<float>(o) + 0.5f) / scale - 0.5f;
      s = std::clamp(s, 0.0f, static_cast<float>(inSize - 1));
      *i0 = static_cast<int64_t>(s);
      *i1 = std::min(*i0 + 1, inSize - 1);
      *t = s - static_cast<float>(*i0);
    };
    for (int64_t p = 0; p < x[0] * x[1]; ++p) {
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
};

class Concat final : public Base {
 public:
  void forward(const std::vector<dnnl::memory>& in, const dnnl::memory& out, void*,
               dnnl::stream&) override {
    const auto& y = step_.outputDims;
    const int64_t plane = y[2] * y[3];
    float* dst = data(out);
    for (int64_t n = 0; n < y[0]; ++n) {
      int64_t channel = 0;
      for (std::size_t i = 0; i < in.size(); ++i) {
        const int64_t c = step_.inputDims[i][1];
        if (!step_.inPlace[i]) {
          std::memcpy(dst + (n * y[1] + channel) * plane, data(in[i]) + n * c * plane,
                      static_cast<std::size_t>(c * plane) * sizeof(float));
        }
        channel += c;
      }
    }
  }
};

int64_t count(const std::vector<int64_t>& dims) { return elementCount(dims); }

class Add final : public Base {
 public:
  void forward(const std::vector<dnnl::memory>& in, const dnnl::memory& out, void*,
               dnnl::stream&) override {
    const float* a = data(in[0]);
    const float* b = data(in[1]);
    float* dst = data(out);
    for (int64_t i = 0; i < count(step_.outputDims); ++i) dst[i] = a[i] + b[i];
  }
};

class Relu final : public Base {
 public:
  void forward(const std::vector<dnnl::memory>& in, const dnnl::memory& out, void*,
               dnnl::stream&) override {
    const float* a = data(in[0]);
    float* dst = data(out);
    for (int64_t i = 0; i < count(step_.outputDims); ++i) dst[i] = std::max(a[i], 0.0f);
  }
};

class Sigmoid final : public Base {
 public:
  void forward(const std::vector<dnnl::memory>& in, const dnnl::memory& out, void*,
               dnnl::stream&) override {
    const float* a = data(in[0]);
    float* dst = data(out);
    for (int64_t i = 0; i < count(step_.outputDims); ++i) dst[i] = 1.0f / (1.0f + std::exp(-a[i]));
  }
};

}  // namespace

std::unique_ptr<Operator> makeConv() { return std::make_unique<Conv>(); }
std::unique_ptr<Operator> makeMaxPool() { return std::make_unique<MaxPool>(); }
std::unique_ptr<Operator> makeResize() { return std::make_unique<Resize>(); }
std::unique_ptr<Operator> makeConcat() { return std::make_unique<Concat>(); }
std::unique_ptr<Operator> makeAdd() { return std::make_unique<Add>(); }
std::unique_ptr<Operator> makeRelu() { return std::make_unique<Relu>(); }
std::unique_ptr<Operator> makeSigmoid() { return std::make_unique<Sigmoid>(); }

}  // namespace platform::net::reference
