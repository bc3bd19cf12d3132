#pragma once
// TensorBinder: finds a model's tensors by name in a GGUF file and checks each against the shape
// the architecture expects, before any forward pass reads it. A tensor is accepted when it is
// present (or optional and absent), has exactly the expected dims, is of a type the kernels run,
// holds whole blocks per row and is aligned for the vector kernels. Views point into the file's
// mapping; nothing is copied.
//
// Errors read "invalid model file: <what>", or "unsupported weight type <T> in tensor <name>".

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/gguf/gguf.h"
#include "internal/kernels/matmul.h"

namespace tw::models {

class TensorBinder {
 public:
  explicit TensorBinder(const gguf::File& file) : file_(file) {}

  // Bytes of every tensor bound so far.
  uint64_t bytes() const { return bytes_; }

  // The tensor `name` with exactly `dims`; nullptr without error when absent and optional.
  Result<const gguf::TensorInfo*> Find(const std::string& name, std::vector<uint64_t> dims,
                                       bool optional = false);
  // A weight matrix of `rows` rows of `cols` elements (GGUF dims {cols, rows}).
  Result<kernels::WeightView> Matrix(const std::string& name, int64_t cols, int64_t rows);
  // A vector of `n` F32 values (norm weights, biases, RoPE factors); nullptr when absent and
  // optional.
  Result<const float*> Vector(const std::string& name, int64_t n, bool optional = false);

 private:
  const gguf::File& file_;
  uint64_t bytes_ = 0;
};

}  // namespace tw::models
