#pragma once
// Per weight type: quantising a row of floats into the type's blocks, dequantising back, and the
// dot product of a weight row with an activation row quantised the way the type pairs best.
//
// Contract of every dot product: it sums in one fixed order that depends only on the row length
// (never on the batch or on which thread runs it), so the same inputs give the same bits
// wherever the product is computed. The vector version of each type may differ from the scalar
// version only by float rounding, within the tolerance its test states.

#include <cstddef>
#include <cstdint>

#include "internal/gguf/weight_type.h"

namespace tw::kernels {

using gguf::WeightType;

// quantize(src, dst, n): n floats into n / blockElements blocks of the type.
using QuantizeFn = void (*)(const float* src, void* dst, int64_t n);
// dequantize(src, dst, n): the inverse, n floats out.
using DequantizeFn = void (*)(const void* src, float* dst, int64_t n);
// dot(n, w, a): a weight row of n elements (of the weight type) times an activation row of n
// elements (of the activation type), as one float.
using DotFn = float (*)(int64_t n, const void* w, const void* a);

struct TypeKernels {
  WeightType type;
  // The type the activations are quantised into before a dot with a row of this type (Q8_0 for
  // the 32-element types, Q8_K for the 256-element ones, F32 for F32/F16/BF16).
  WeightType activationType;
  QuantizeFn quantize;  // scalar reference quantiser (used by the converter and tests)
  DequantizeFn dequantize;
  DotFn dotScalar;  // the plain reference
  DotFn dot;        // the best version this CPU runs (chosen once at start)
  // The best quantiser this CPU runs, writing exactly the bytes of `quantize` (the activations
  // of every product go through it).
  QuantizeFn quantizeFast;
};

// The kernels of a supported weight type (LayoutOf(t).supported, plus Q8_K as an activation
// type); nullptr for another type.
const TypeKernels* KernelsFor(WeightType t);

// Bytes of an activation row of n elements quantised for weights of type `t`.
size_t ActivationRowBytes(WeightType t, int64_t n);
// Quantises n floats for a dot with weights of type `t` (into ActivationRowBytes(t, n) bytes).
void QuantizeActivations(WeightType t, const float* src, void* dst, int64_t n);

}  // namespace tw::kernels
