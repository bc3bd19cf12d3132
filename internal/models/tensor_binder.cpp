#include "internal/models/tensor_binder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

#include "internal/kernels/quant.h"

namespace tw::models {
namespace {

using gguf::TensorInfo;
using gguf::WeightType;

std::unexpected<Error> Invalid(std::string_view what) {
  return Fail(fmt::format("invalid model file: {}", what));
}

}  // namespace

Result<const TensorInfo*> TensorBinder::Find(const std::string& name, std::vector<uint64_t> dims,
                                             bool optional) {
  const TensorInfo* t = file_.FindTensor(name);
  if (t == nullptr) {
    if (optional) return nullptr;
    return Invalid(fmt::format("missing tensor {}", name));
  }
  if (t->dims != dims) {
    return Invalid(fmt::format("tensor {} has dims {{{}}}, expected {{{}}}", name,
                               fmt::join(t->dims, ", "), fmt::join(dims, ", ")));
  }
  const auto layout = gguf::LayoutOf(static_cast<uint32_t>(t->type));
  if (!layout) {
    return Invalid(
        fmt::format("tensor {} has unknown type {}", name, static_cast<uint32_t>(t->type)));
  }
  if (!layout->supported || kernels::KernelsFor(t->type) == nullptr) {
    return Fail(fmt::format("unsupported weight type {} in tensor {}", layout->name, name));
  }
  if (dims[0] % layout->blockElements != 0) {
    return Invalid(fmt::format("tensor {} rows of {} elements are not whole {} blocks", name,
                               dims[0], layout->name));
  }
  // Vector types read F32 rows as floats and F16/BF16 rows as halves: the data must be aligned
  // to its element (GGUF's alignment guarantees that unless a file declares a tiny one).
  const auto align = t->type == WeightType::F32 ? 4u : (layout->blockBytes % 2 == 0 ? 2u : 1u);
  if (reinterpret_cast<uintptr_t>(t->data) % align != 0) {
    return Invalid(fmt::format("tensor {} data is not aligned to {} bytes", name, align));
  }
  bytes_ += t->bytes;
  return t;
}

Result<kernels::WeightView> TensorBinder::Matrix(const std::string& name, int64_t cols,
                                                 int64_t rows) {
  auto t = Find(name, {static_cast<uint64_t>(cols), static_cast<uint64_t>(rows)});
  if (!t) return std::unexpected(std::move(t.error()));
  return kernels::WeightView{(*t)->type, (*t)->data, rows, cols};
}

Result<const float*> TensorBinder::Vector(const std::string& name, int64_t n, bool optional) {
  auto t = Find(name, {static_cast<uint64_t>(n)}, optional);
  if (!t) return std::unexpected(std::move(t.error()));
  if (*t == nullptr) return nullptr;
  if ((*t)->type != WeightType::F32) {
    return Invalid(
        fmt::format("tensor {} is {}, expected F32", name, gguf::LayoutOf((*t)->type).name));
  }
  return reinterpret_cast<const float*>((*t)->data);
}

}  // namespace tw::models
