#include "platform/net/ops/blocked.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/host/cpu_features.h"
#include "platform/host/work_pool.h"
#include "platform/net/ops/layouts.h"

namespace platform::net::blocked {
namespace {

using dnnl::memory;

// Output floats per piece of the window operators, elements per piece of the element-wise
// ones, bytes per piece of a copy: a few tens of microseconds of work each.
constexpr int64_t kWindowFloats = 16384;
constexpr int64_t kElements = 65536;
constexpr std::size_t kCopyBytes = std::size_t{1} << 20;
// Outputs of at least this much are stored past the caches (as the Winograd kernels' are).
constexpr std::size_t kStreamBytes = std::size_t{16} << 20;

float* data(const memory& m) { return static_cast<float*>(m.get_data_handle()); }
char* bytes(const memory& m) { return static_cast<char*>(m.get_data_handle()); }

// The element types activations are stored in: single precision, and bfloat16 (the upper half
// of a float; rounded to nearest even when narrowed).
using Bf16 = std::uint16_t;
inline float widen(float x) { return x; }
inline float widen(Bf16 x) { return std::bit_cast<float>(static_cast<std::uint32_t>(x) << 16); }
template <typename T>
inline T narrow(float x);
template <>
inline float narrow<float>(float x) {
  return x;
}
template <>
inline Bf16 narrow<Bf16>(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return static_cast<Bf16>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

#if defined(__x86_64__)
// GCC 12 reports its own AVX-512 intrinsics' undefined pass-through operands as possibly
// uninitialised once they are inlined (a false positive fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Sixteen bfloat16 lanes on AVX-512: widened exactly, narrowed rounding to nearest even, as
// widen() and narrow() do one at a time.
__attribute__((target("avx512f"))) inline __m512 widen16(const Bf16* p) {
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

__attribute__((target("avx512f"))) inline void narrow16(__m512 v, Bf16* p) {
  __m512i bits = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
  bits = _mm512_add_epi32(bits, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7fff)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                      _mm512_cvtepi32_epi16(_mm512_srli_epi32(bits, 16)));
}
#endif

// A tensor as planes of H × W pixels of `lanes` floats: plane p holds channels
// [p % (C / lanes) × lanes, + lanes) of image p / (C / lanes).
struct Planes {
  int64_t count = 0;  // N × C / lanes
  int64_t h = 0, w = 0;
  int64_t lanes = 1;
  int64_t floats() const { return h * w * lanes; }
};

// C must be a multiple of lanes, or the division drops channels. Dims (2, 64, 40, 40) with 16
// lanes give 2 × 4 = 8 planes of 25600 floats; with one lane, 128 planes of 1600.
Planes planesOf(const std::vector<int64_t>& dims, int lanes) {
  return {dims[0] * (dims[1] / lanes), dims[2], dims[3], lanes};
}

// Asks for one lane layout and element type for every input and the output: the output's own
// when it is one, else the inputs'; false when neither is.
bool agreeLanes(const Step& step, Layouts* io, int* lanes, memory::data_type* type,
                std::string* why) {
  int l = lanesOf(io->output, step.outputDims);
  memory::data_type t = io->output.data_type();
  for (std::size_t i = 0; i < io->inputs.size() && l == 0; ++i) {
    l = lanesOf(io->inputs[i], step.inputDims[i]);
    t = io->inputs[i].data_type();
  }
  if (l == 0) {
    *why = "neither nchw nor channel-blocked";
    return false;
  }
  for (std::size_t i = 0; i < io->inputs.size(); ++i) {
    if (step.inputDims[i].size() != 4 || step.inputDims[i][1] % l != 0) {
      *why = "the channels do not fill the blocks";
      return false;
    }
    io->inputs[i] = laneDesc(step.inputDims[i], l, t);
  }
  if (step.sum && (lanesOf(io->output, step.outputDims) != l || io->output.data_type() != t)) {
    *why = "the output's layout is fixed";
    return false;
  }
  io->output = laneDesc(step.outputDims, l, t);
  *lanes = l;
  *type = t;
  return true;
}

// Rows of output per piece of a window operator on planes of `out`.
int64_t rowsPerPiece(const Planes& out) {
  // A row of 80 pixels of 16 lanes is 1280 floats, so a piece gets 16384 / 1280 = 12 rows. A row
  // longer than kWindowFloats still makes a piece of one.
  return std::max<int64_t>(1, kWindowFloats / std::max<int64_t>(1, out.w * out.lanes));
}

// Runs body(plane, firstRow, lastRow) for every band of every plane of `out`.
template <typename Body>
void forEachBand(const Planes& out, int threads, Body body) {
  // Bands are numbered plane after plane. With 80 rows in bands of 12 a plane has 7 bands, so
  // piece 17 is band 3 of plane 2, rows 36 to 47, and a plane's last band is cut to rows 72 to 79.
  // No two bands share a row, so bodies can write theirs without locking.
  const int64_t rows = rowsPerPiece(out);
  const int64_t bands = (out.h + rows - 1) / rows;
  host::forEachPiece(static_cast<std::size_t>(out.count * bands), threads,
                     [&](std::size_t piece, int) {
                       const int64_t p = static_cast<int64_t>(piece) / bands;
                       const int64_t first = static_cast<int64_t>(piece) % bands * rows;
                       body(p, first, std::min(first + rows, out.h));
                     });
}

class Base : public Operator {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    step_ = step;
    threads_ = ctx.threads;
    if (step.outputDims.size() != 4) {
      *why = "not a 4-d tensor";
      return false;
    }
    return agreeLanes(step, io, &lanes_, &type_, why);
  }
  std::string describe() const override {
    return type_ == memory::data_type::bf16 ? "blocked bf16" : "blocked";
  }

 protected:
  bool bf16() const { return type_ == memory::data_type::bf16; }

  Step step_;
  int threads_ = 1;
  int lanes_ = 1;
  memory::data_type type_ = memory::data_type::f32;
};

// The largest value in each window, padding left out.
class MaxPool final : public Base {
 public:
  void forward(const std::vector<memory>& in, const memory& out, void*, dnnl::stream&) override {
    if (bf16()) {
      run(reinterpret_cast<const Bf16*>(bytes(in[0])), reinterpret_cast<Bf16*>(bytes(out)));
    } else {
      run(data(in[0]), data(out));
    }
  }

 private:
#if defined(__x86_64__)
  // The largest of a window's pixels of 16 bfloat16 lanes.
  __attribute__((target("avx512f"))) static void maxOf16(const Bf16* plane, int64_t width,
                                                         int64_t y0, int64_t y1, int64_t x0,
                                                         int64_t x1, Bf16* to) {
    __m512 r = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t iy = y0; iy < y1; ++iy)
      for (int64_t ix = x0; ix < x1; ++ix)
        r = _mm512_max_ps(r, widen16(plane + (iy * width + ix) * 16));
    narrow16(r, to);
  }

  // The largest of a window's pixels of 8 single-precision lanes on AVX2, as std::max picks it
  // (the earlier of two equal values).
  __attribute__((target("avx2"))) static void maxOf8(const float* plane, int64_t width, int64_t y0,
                                                     int64_t y1, int64_t x0, int64_t x1,
                                                     float* to) {
    __m256 r = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t iy = y0; iy < y1; ++iy)
      for (int64_t ix = x0; ix < x1; ++ix)
        r = _mm256_max_ps(_mm256_loadu_ps(plane + (iy * width + ix) * 8), r);
    _mm256_storeu_ps(to, r);
  }
#endif

  // Every value is a T: the largest is one of them, exactly.
  template <typename T>
  void run(const T* src, T* dst) {
    const Planes x = planesOf(step_.inputDims[0], lanes_);
    const Planes y = planesOf(step_.outputDims, lanes_);
    const Window& win = *step_.window;
    const int64_t L = lanes_;
    [[maybe_unused]] const bool vector = L == 16 && host::cpuFeatures().avx512f;
    [[maybe_unused]] const bool vector8 = L == 8 && host::cpuFeatures().avx2Fma;
    forEachBand(y, threads_, [&](int64_t p, int64_t firstRow, int64_t lastRow) {
      const T* plane = src + p * x.floats();
      T* o = dst + p * y.floats();
      float r[16];
      for (int64_t oy = firstRow; oy < lastRow; ++oy) {
        const int64_t top = oy * win.strides[0] - win.pads[0];
        const int64_t y0 = std::max<int64_t>(top, 0);
        const int64_t y1 = std::min(top + win.kernel[0], x.h);
        for (int64_t ox = 0; ox < y.w; ++ox) {
          const int64_t left = ox * win.strides[1] - win.pads[1];
          const int64_t x0 = std::max<int64_t>(left, 0);
          const int64_t x1 = std::min(left + win.kernel[1], x.w);
          T* to = o + (oy * y.w + ox) * L;
#if defined(__x86_64__)
          if constexpr (std::is_same_v<T, Bf16>) {
            if (vector) {
              maxOf16(plane, x.w, y0, y1, x0, x1, to);
              continue;
            }
          } else {
            if (vector8) {
              maxOf8(plane, x.w, y0, y1, x0, x1, to);
              continue;
            }
          }
#endif
          for (int64_t l = 0; l < L; ++l) r[l] = -std::numeric_limits<float>::infinity();
          for (int64_t iy = y0; iy < y1; ++iy) {
            for (int64_t ix = x0; ix < x1; ++ix) {
              const T* v = plane + (iy * x.w + ix) * L;
              for (int64_t l = 0; l < L; ++l) r[l] = std::max(r[l], widen(v[l]));
            }
          }
          for (int64_t l = 0; l < L; ++l) to[l] = narrow<T>(r[l]);
        }
      }
    });
  }
};

// Linear interpolation with half-pixel centres (ONNX Resize's rule): output x reads the input
// at (x + 0.5) / scale - 0.5, clamped to the input.
class Resize final : public Base {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    // Goes first because it checks that both shapes have the four dimensions indexed below. The
    // taps depend on sizes alone, so they are worked out once here and reused by each forward.
    if (!Base::prepare(step, ctx, io, why)) return false;
    rows_ = taps(step.inputDims[0][2], step.outputDims[2]);
    columns_ = taps(step.inputDims[0][3], step.outputDims[3]);
    return true;
  }

  void forward(const std::vector<memory>& in, const memory& out, void*, dnnl::stream&) override {
    if (bf16()) {
      run(reinterpret_cast<const Bf16*>(bytes(in[0])), reinterpret_cast<Bf16*>(bytes(out)));
    } else {
      run(data(in[0]), data(out));
    }
  }

 private:
  struct Tap {
    int64_t low = 0, high = 0;
    float t = 0;
  };

#if defined(__x86_64__)
  // One output row of 16 bfloat16 lanes from input rows a and b: the arithmetic of the loop in
  // run(), sixteen lanes at a time.
  __attribute__((target("avx512f"))) static void row16(const Bf16* a, const Bf16* b,
                                                       const Tap* columns, int64_t width, float ty,
                                                       Bf16* out) {
    const __m512 wy = _mm512_set1_ps(ty), wy1 = _mm512_set1_ps(1 - ty);
    for (int64_t ox = 0; ox < width; ++ox) {
      const Tap& rx = columns[ox];
      const __m512 tx = _mm512_set1_ps(rx.t), tx1 = _mm512_set1_ps(1 - rx.t);
      const __m512 top = _mm512_add_ps(_mm512_mul_ps(widen16(a + rx.low * 16), tx1),
                                       _mm512_mul_ps(widen16(a + rx.high * 16), tx));
      const __m512 bottom = _mm512_add_ps(_mm512_mul_ps(widen16(b + rx.low * 16), tx1),
                                          _mm512_mul_ps(widen16(b + rx.high * 16), tx));
      narrow16(_mm512_add_ps(_mm512_mul_ps(top, wy1), _mm512_mul_ps(bottom, wy)), out + ox * 16);
    }
  }
  // One output row of 8 single-precision lanes on AVX2: the arithmetic of the loop in run(),
  // eight lanes at a time (products and sums apart, as there). With `stream`, stored past the
  // caches (the row aligned to 32 bytes), for an output larger than they hold.
  __attribute__((target("avx2"))) static void row8(const float* a, const float* b,
                                                   const Tap* columns, int64_t width, float ty,
                                                   float* out, bool stream) {
    const __m256 wy = _mm256_set1_ps(ty), wy1 = _mm256_set1_ps(1 - ty);
    for (int64_t ox = 0; ox < width; ++ox) {
      const Tap& rx = columns[ox];
      const __m256 tx = _mm256_set1_ps(rx.t), tx1 = _mm256_set1_ps(1 - rx.t);
      const __m256 top = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(a + rx.low * 8), tx1),
                                       _mm256_mul_ps(_mm256_loadu_ps(a + rx.high * 8), tx));
      const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(b + rx.low * 8), tx1),
                                          _mm256_mul_ps(_mm256_loadu_ps(b + rx.high * 8), tx));
      const __m256 r = _mm256_add_ps(_mm256_mul_ps(top, wy1), _mm256_mul_ps(bottom, wy));
      if (stream) {
        _mm256_stream_ps(out + ox * 8, r);
      } else {
        _mm256_storeu_ps(out + ox * 8, r);
      }
    }
    if (stream) _mm_sfence();
  }
#endif

  // In single precision, the result rounded to T.
  template <typename T>
  void run(const T* src, T* dst) {
    const Planes x = planesOf(step_.inputDims[0], lanes_);
    const Planes y = planesOf(step_.outputDims, lanes_);
    const int64_t L = lanes_;
    [[maybe_unused]] const bool vector = L == 16 && host::cpuFeatures().avx512f;
    [[maybe_unused]] const bool vector8 = L == 8 && host::cpuFeatures().avx2Fma;
    // An output larger than the caches is stored past them, where its rows are aligned.
    [[maybe_unused]] const bool stream =
        static_cast<std::size_t>(y.floats() * y.count) * sizeof(T) >= kStreamBytes &&
        reinterpret_cast<std::uintptr_t>(dst) % 32 == 0 &&
        static_cast<std::size_t>(y.w * L) * sizeof(T) % 32 == 0;
    forEachBand(y, threads_, [&](int64_t p, int64_t firstRow, int64_t lastRow) {
      const T* plane = src + p * x.floats();
      T* o = dst + p * y.floats();
      for (int64_t oy = firstRow; oy < lastRow; ++oy) {
        const Tap& ry = rows_[static_cast<std::size_t>(oy)];
        const T* a = plane + ry.low * x.w * L;
        const T* b = plane + ry.high * x.w * L;
#if defined(__x86_64__)
        if constexpr (std::is_same_v<T, Bf16>) {
          if (vector) {
            row16(a, b, columns_.data(), y.w, ry.t, o + oy * y.w * L);
            continue;
          }
        } else {
          if (vector8) {
            row8(a, b, columns_.data(), y.w, ry.t, o + oy * y.w * L, stream);
            continue;
          }
        }
#endif
        for (int64_t ox = 0; ox < y.w; ++ox) {
          const Tap& rx = columns_[static_cast<std::size_t>(ox)];
          const T* a0 = a + rx.low * L;
          const T* a1 = a + rx.high * L;
          const T* b0 = b + rx.low * L;
          const T* b1 = b + rx.high * L;
          T* r = o + (oy * y.w + ox) * L;
          for (int64_t l = 0; l < L; ++l) {
            const float top = widen(a0[l]) * (1 - rx.t) + widen(a1[l]) * rx.t;
            const float bottom = widen(b0[l]) * (1 - rx.t) + widen(b1[l]) * rx.t;
            r[l] = narrow<T>(top * (1 - ry.t) + bottom * ry.t);
          }
        }
      }
    });
  }

  // From size 2 to 4 the scale is 2 and the positions are -0.25, 0.25, 0.75 and 1.25, clamped to
  // 0, 0.25, 0.75 and 1. Output 1 gets low 0, high 1 and t 0.25; output 3 gets low 1, high 1 and t
  // 0.
  static std::vector<Tap> taps(int64_t inSize, int64_t outSize) {
    std::vector<Tap> result(static_cast<std::size_t>(outSize));
    const float scale = static_cast<float>(outSize) / static_cast<float>(inSize);
    for (int64_t o = 0; o < outSize; ++o) {
      float s = (static_cast<float>(o) + 0.5f) / scale - 0.5f;
      s = std::clamp(s, 0.0f, static_cast<float>(inSize - 1));
      Tap& tap = result[static_cast<std::size_t>(o)];
      // The clamp has removed negative positions, so the cast rounds down. Holding high at the
      // last index keeps forward inside the input.
      tap.low = static_cast<int64_t>(s);
      tap.high = std::min(tap.low + 1, inSize - 1);
      tap.t = s - static_cast<float>(tap.low);
    }
    return result;
  }
  std::vector<Tap> rows_, columns_;
};

// Each input not already in its slice is copied there: with every input in the output's lane
// layout and slices on lane bounds, an input of one image is one run of planes.
class Concat final : public Base {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    // Inputs in place are the output's own memory: their layout is the output's.
    const int l = lanesOf(io->output, step.outputDims);
    if (l == 0) {
      *why = "neither nchw nor channel-blocked";
      return false;
    }
    const memory::data_type t = io->output.data_type();
    int64_t channel = 0;
    for (std::size_t i = 0; i < io->inputs.size(); ++i) {
      if (step.inputDims[i][1] % l != 0 || channel % l != 0) {
        *why = "a slice is not on block bounds";
        return false;
      }
      channel += step.inputDims[i][1];
      if (!step.inPlace[i]) io->inputs[i] = laneDesc(step.inputDims[i], l, t);
    }
    step_ = step;
    threads_ = ctx.threads;
    lanes_ = l;
    type_ = t;
    return true;
  }

  void forward(const std::vector<memory>& in, const memory& out, void*, dnnl::stream&) override {
    const auto& y = step_.outputDims;
    const int64_t plane = y[2] * y[3] * lanes_;
    struct Run {
      const char* from;
      char* to;
      std::size_t bytes;
    };
    const int64_t element = bf16() ? 2 : 4;
    std::vector<Run> runs;
    for (int64_t n = 0; n < y[0]; ++n) {
      int64_t channel = 0;
      for (std::size_t i = 0; i < in.size(); ++i) {
        const int64_t c = step_.inputDims[i][1];
        if (!step_.inPlace[i]) {
          runs.push_back({bytes(in[i]) + n * c / lanes_ * plane * element,
                          bytes(out) + (n * y[1] + channel) / lanes_ * plane * element,
                          static_cast<std::size_t>(c / lanes_ * plane * element)});
        }
        channel += c;
      }
    }
    // Pieces of at most kCopyBytes of each run.
    std::vector<Run> pieces;
    for (const Run& r : runs) {
      for (std::size_t at = 0; at < r.bytes; at += kCopyBytes) {
        pieces.push_back({r.from + at, r.to + at, std::min(kCopyBytes, r.bytes - at)});
      }
    }
    host::forEachPiece(pieces.size(), threads_, [&](std::size_t i, int) {
      std::memcpy(pieces[i].to, pieces[i].from, pieces[i].bytes);
    });
  }
};

// oneDNN's element-wise primitives on the tensors seen as one run of elements (every input in
// the output's layout), in pieces of kElements: one primitive for the full pieces, one for the
// last.
class Elementwise : public Base {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    if (!Base::prepare(step, ctx, io, why)) return false;
    total_ = elementCount(step.outputDims);
    if (total_ <= 0) {
      *why = "an empty tensor";
      return false;
    }
    try {
      // make builds on engine_, so this assignment comes before it. last_ is built only for a
      // short tail: 150000 elements make pieces of 65536, 65536 and 18928, while 131072 need full_
      // alone.
      engine_ = ctx.engine;
      full_ = make(std::min(total_, kElements));
      if (total_ > kElements && total_ % kElements != 0) last_ = make(total_ % kElements);
      // One stream per slot, so pieces that run at once don't share one.
      for (int t = 0; t < threads_; ++t) streams_.emplace_back(engine_);
    } catch (const dnnl::error& e) {
      *why = std::string("oneDNN: ") + e.what();
      return false;
    }
    return true;
  }

  void forward(const std::vector<memory>& in, const memory& out, void*, dnnl::stream&) override {
    const std::size_t pieces = static_cast<std::size_t>((total_ + kElements - 1) / kElements);
    const int64_t element = bf16() ? 2 : 4;
    host::forEachPiece(pieces, threads_, [&](std::size_t i, int slot) {
      const int64_t first = static_cast<int64_t>(i) * kElements;
      const int64_t n = std::min(kElements, total_ - first);
      const dnnl::primitive& p = n == std::min(total_, kElements) ? full_ : last_;
      const memory::desc d({n}, type_, memory::format_tag::a);
      std::unordered_map<int, memory> args;
      args.emplace(DNNL_ARG_DST, memory(d, engine_, bytes(out) + first * element));
      for (std::size_t k = 0; k < in.size(); ++k) {
        args.emplace(in.size() == 1 ? DNNL_ARG_SRC : DNNL_ARG_SRC_0 + static_cast<int>(k),
                     memory(d, engine_, bytes(in[k]) + first * element));
      }
      dnnl::stream& stream = streams_[static_cast<std::size_t>(slot)];
      p.execute(stream, args);
      stream.wait();
    });
  }

  std::string describe() const override { return Base::describe() + " onednn " + impl_; }

 protected:
  // Builds the primitive for n elements on engine_ and sets impl_ for describe.
  virtual dnnl::primitive make(int64_t n) = 0;

  dnnl::engine engine_;
  std::string impl_;

 private:
  int64_t total_ = 0;
  dnnl::primitive full_, last_;
  std::vector<dnnl::stream> streams_;
};

class Eltwise final : public Elementwise {
 public:
  explicit Eltwise(dnnl::algorithm alg) : alg_(alg) {}

 private:
  dnnl::primitive make(int64_t n) override {
    const memory::desc d({n}, type_, memory::format_tag::a);
    const dnnl::eltwise_forward::primitive_desc pd(
        dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, alg_, d, 0.0f, 0.0f),
        engine_);
    impl_ = pd.impl_info_str();
    return dnnl::eltwise_forward(pd);
  }
  dnnl::algorithm alg_;
};

class Add final : public Elementwise {
 private:
  dnnl::primitive make(int64_t n) override {
    const memory::desc d({n}, type_, memory::format_tag::a);
    const dnnl::binary::primitive_desc pd(dnnl::binary::desc(dnnl::algorithm::binary_add, d, d, d),
                                          engine_);
    impl_ = pd.impl_info_str();
    return dnnl::binary(pd);
  }
};

}  // namespace

int lanesOf(const memory::desc& desc, const std::vector<int64_t>& dims) {
  if (dims.size() != 4) return 0;
  const memory::data_type type = desc.data_type();
  if (type != memory::data_type::f32 && type != memory::data_type::bf16) return 0;
  for (int lanes : {1, 16, 8}) {
    if (dims[1] % lanes == 0 && desc == laneDesc(dims, lanes, type)) return lanes;
  }
  return 0;
}

memory::desc laneDesc(const std::vector<int64_t>& dims, int lanes, memory::data_type type) {
  using tag = memory::format_tag;
  return memory::desc(toDims(dims), type,
                      lanes == 1    ? tag::abcd
                      : lanes == 16 ? tag::aBcd16b
                                    : tag::aBcd8b);
}

std::unique_ptr<Operator> makeMaxPool() { return std::make_unique<MaxPool>(); }
std::unique_ptr<Operator> makeResize() { return std::make_unique<Resize>(); }
std::unique_ptr<Operator> makeConcat() { return std::make_unique<Concat>(); }
std::unique_ptr<Operator> makeAdd() { return std::make_unique<Add>(); }
std::unique_ptr<Operator> makeRelu() {
  return std::make_unique<Eltwise>(dnnl::algorithm::eltwise_relu);
}
std::unique_ptr<Operator> makeSigmoid() {
  return std::make_unique<Eltwise>(dnnl::algorithm::eltwise_logistic);
}

}  // namespace platform::net::blocked
