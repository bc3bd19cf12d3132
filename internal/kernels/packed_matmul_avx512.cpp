// The AVX-512 panel kernel: 8 activation rows x 32 columns (two adjacent panels) in 16
// registers, two loads and eight broadcasts per column step. Compiled with AVX-512F; entered only
// when the CPU has it.

#include <immintrin.h>

#include "internal/kernels/packed_matmul.h"

namespace tw::kernels::detail {

void PanelKernelAvx512(int64_t cols, const float* block, int mr, const float* panel, float* c,
                       int64_t ldc, int nr) {
  constexpr int kRows = 12;
  // The second panel follows the first; with nr <= 16 it is not read.
  const float* second = nr > 16 ? panel + 16 * cols : panel;
  __m512 lo[kRows], hi[kRows];
  for (int i = 0; i < kRows; ++i) lo[i] = hi[i] = _mm512_setzero_ps();
  for (int64_t k = 0; k < cols; ++k) {
    const __m512 b0 = _mm512_loadu_ps(panel + k * 16);
    const __m512 b1 = _mm512_loadu_ps(second + k * 16);
#pragma GCC unroll 12
    for (int i = 0; i < kRows; ++i) {
      const __m512 x = _mm512_set1_ps(block[k * kRows + i]);
      lo[i] = _mm512_fmadd_ps(x, b0, lo[i]);
      hi[i] = _mm512_fmadd_ps(x, b1, hi[i]);
    }
  }
  const int nlo = nr < 16 ? nr : 16;
  const int nhi = nr > 16 ? nr - 16 : 0;
  const __mmask16 maskLo = static_cast<__mmask16>((1u << nlo) - 1);
  const __mmask16 maskHi = static_cast<__mmask16>((1u << nhi) - 1);
  for (int i = 0; i < mr; ++i) {
    _mm512_mask_storeu_ps(c + i * ldc, maskLo, lo[i]);
    if (nhi > 0) _mm512_mask_storeu_ps(c + i * ldc + 16, maskHi, hi[i]);
  }
}

}  // namespace tw::kernels::detail
