/*
 * Adapts the reference loops to the plan's operator interface. prepare() settles on plain layouts
 * and keeps the step; forward(), which relies on that stored step, wraps each memory in a view and
 * hands the views to compute(), where each subclass passes on the step's fields its function
 * needs.
 */
#include "platform/net/ops/reference_operators.h"

#include "platform/net/ops/layouts.h"
#include "platform/net/ops/reference.h"

namespace platform::net::reference {
namespace {

// The plain nchw memory `m` holding a tensor of `dims`; a tensor of another rank is seen as
// one long row.
template <typename T>
NchwView<T> viewOf(const dnnl::memory& m, const std::vector<int64_t>& dims) {
  NchwView<T> v;
  v.data = static_cast<T*>(m.get_data_handle());
  if (dims.size() == 4) {
    v.n = dims[0];
    v.c = dims[1];
    v.h = dims[2];
    v.w = dims[3];
  } else {
    // The count stays right, which is enough for the elementwise operators; those that use
    // channels, height or width need rank 4.
    v.n = elementCount(dims);
    v.c = v.h = v.w = 1;
  }
  return v;
}

// Asks for plain inputs and output; false when the output's layout is fixed and not plain.
bool wantPlain(const Step& step, Layouts* io, std::string* why) {
  for (std::size_t i = 0; i < io->inputs.size(); ++i) {
    // An in-place part already lies in the output and concat() does not read it, so its layout is
    // left alone. The size test allows a step with fewer flags than inputs.
    if (i < step.inPlace.size() && step.inPlace[i]) continue;
    if (!isPlain(io->inputs[i], step.inputDims[i])) io->inputs[i] = plainDesc(step.inputDims[i]);
  }
  if (!isPlain(io->output, step.outputDims)) {
    // With a sum the output memory already holds the residual in its present layout, so naming
    // another layout would misread it.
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
    // The weights and bias are copied as pointers, so the tensors must outlive this operator.
    step_ = step;
    return wantPlain(step, io, why);
  }
  void forward(const std::vector<dnnl::memory>& in, const dnnl::memory& out, void*,
               dnnl::stream&) override {
    std::vector<Input> inputs;
    for (std::size_t i = 0; i < in.size(); ++i)
      inputs.push_back(viewOf<const float>(in[i], step_.inputDims[i]));
    compute(inputs, viewOf<float>(out, step_.outputDims));
  }
  std::string describe() const override { return "reference"; }

 protected:
  virtual void compute(const std::vector<Input>& in, Output out) const = 0;

  Step step_;
};

class Conv final : public Base {
  void compute(const std::vector<Input>& in, Output out) const override {
    // clipMax matters only when relu is set, and an infinite one leaves the ReLU unbounded. With a
    // sum, the residual is the second input.
    conv(in[0], *step_.weights, step_.bias, *step_.window, step_.group, step_.relu, step_.clipMax,
         step_.sum ? in[1].data : nullptr, out);
  }
};

class MaxPool final : public Base {
  void compute(const std::vector<Input>& in, Output out) const override {
    maxPool(in[0], *step_.window, out);
  }
};

class Resize final : public Base {
  void compute(const std::vector<Input>& in, Output out) const override { resize(in[0], out); }
};

class Concat final : public Base {
  void compute(const std::vector<Input>& in, Output out) const override {
    // concat() looks up a flag for each part, so this step needs one per input.
    concat(in, step_.inPlace, out);
  }
};

class Add final : public Base {
  // Elements are paired by index without broadcasting, so both inputs need the output's shape.
  void compute(const std::vector<Input>& in, Output out) const override { add(in[0], in[1], out); }
};

class Relu final : public Base {
  void compute(const std::vector<Input>& in, Output out) const override { relu(in[0], out); }
};

class LeakyRelu final : public Base {
  void compute(const std::vector<Input>& in, Output out) const override {
    leakyRelu(in[0], step_.alpha, out);
  }
};

class Sigmoid final : public Base {
  void compute(const std::vector<Input>& in, Output out) const override { sigmoid(in[0], out); }
};

class Clip final : public Base {
  void compute(const std::vector<Input>& in, Output out) const override {
    clip(in[0], step_.clipMin, step_.clipMax, out);
  }
};

}  // namespace

// Each factory returns a fresh operator with an empty step, so prepare() must succeed before
// forward() is called.
std::unique_ptr<Operator> makeConv() { return std::make_unique<Conv>(); }
std::unique_ptr<Operator> makeMaxPool() { return std::make_unique<MaxPool>(); }
std::unique_ptr<Operator> makeResize() { return std::make_unique<Resize>(); }
std::unique_ptr<Operator> makeConcat() { return std::make_unique<Concat>(); }
std::unique_ptr<Operator> makeAdd() { return std::make_unique<Add>(); }
std::unique_ptr<Operator> makeRelu() { return std::make_unique<Relu>(); }
std::unique_ptr<Operator> makeLeakyRelu() { return std::make_unique<LeakyRelu>(); }
std::unique_ptr<Operator> makeSigmoid() { return std::make_unique<Sigmoid>(); }
std::unique_ptr<Operator> makeClip() { return std::make_unique<Clip>(); }

}  // namespace platform::net::reference
