// The AVX-512 panel kernel: 12 activation rows x 16 panel columns in 12 registers, one load and
// twelve broadcasts per column step. Compiled with AVX-512F; entered only when the CPU has it.

#include <immintrin.h>

#include "internal/kernels/packed_matmul.h"

namespace tw::kernels::detail {

void PanelKernelAvx512(int64_t cols, const float* block, int mr, const float* panel, float* c,
                       int64_t ldc, int nr) {
  constexpr int kRows = 12;
  __m512 acc[kRows];
  for (int i = 0; i < kRows; ++i) acc[i] = _mm512_setzero_ps();
  for (int64_t k = 0; k < cols; ++k) {
    const __m512 b = _mm512_loadu_ps(panel + k * 16);
#pragma GCC unroll 12
    for (int i = 0; i < kRows; ++i)
      acc[i] = _mm512_fmadd_ps(_mm512_set1_ps(block[k * kRows + i]), b, acc[i]);
  }
  const __mmask16 mask = static_cast<__mmask16>((1u << nr) - 1);
  for (int i = 0; i < mr; ++i) _mm512_mask_storeu_ps(c + i * ldc, mask, acc[i]);
}

}  // namespace tw::kernels::detail
