/*
 * Clamps a tensor as one flat run of floats, split over the work pool. prepare() fixes the layout,
 * bounds and element count that forward() relies on, so it has to succeed first.
 */
#include "platform/net/ops/clip.h"

#include <algorithm>

#include "platform/host/work_pool.h"
#include "platform/net/ops/blocked.h"

namespace platform::net::clip {
namespace {

constexpr std::size_t kElements = 65536;  // per piece

class Clip final : public Operator {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    // Reads and writes one dense single-precision layout: the output's, or in a bfloat16 plan
    // its single-precision form (the plan converts).
    if (io->output.data_type() == dnnl::memory::data_type::bf16) {
      const int lanes = blocked::lanesOf(io->output, step.outputDims);
      if (lanes <= 0) {
        *why = "the output's layout is not channel blocks";
        return false;
      }
      // With the type left out, laneDesc defaults to float32, so the lanes stay and only the
      // element type changes.
      io->output = blocked::laneDesc(step.outputDims, lanes);
    }
    // Padding shows up as extra bytes: 10 channels in blocks of 8 occupy 16, more than
    // elementCount × 4 allows.
    if (io->output.get_size() != static_cast<std::size_t>(elementCount(step.outputDims)) * 4) {
      *why = "the output's layout is not dense";
      return false;
    }
    // Sharing one layout makes index i the same element in input and output.
    io->inputs[0] = io->output;
    low_ = step.clipMin;
    high_ = step.clipMax;
    threads_ = ctx.threads;
    count_ = static_cast<std::size_t>(elementCount(step.outputDims));
    return true;
  }

  void forward(const std::vector<dnnl::memory>& in, const dnnl::memory& out, void*,
               dnnl::stream& stream) override {
    // The loop below reads memory directly, outside the stream, so earlier work queued there must
    // finish first.
    stream.wait();
    const auto* x = static_cast<const float*>(in[0].get_data_handle());
    auto* y = static_cast<float*>(out.get_data_handle());
    host::forEachRange(count_, kElements, threads_, [&](std::size_t first, std::size_t last, int) {
      // A NaN input stays NaN, as both comparisons are false and return their first argument.
      for (std::size_t i = first; i < last; ++i) y[i] = std::min(std::max(x[i], low_), high_);
    });
  }

  std::string describe() const override { return "elementwise"; }

 private:
  float low_ = 0, high_ = 0;
  int threads_ = 1;
  std::size_t count_ = 0;
};

}  // namespace

std::unique_ptr<Operator> makeClip() { return std::make_unique<Clip>(); }

}  // namespace platform::net::clip
