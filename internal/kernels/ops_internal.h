#pragma once
// The vector row kernels, defined in ops_avx2.cpp (built with AVX2/FMA/F16C) and reached only
// through RowKernelsFor(SimdLevel::AVX2).

#include "internal/kernels/ops.h"

namespace tw::kernels::detail {

const RowKernels& Avx2RowKernels();

}  // namespace tw::kernels::detail
