// The AVX-512 panel kernel: 8 activation rows x 48 columns (three panels) in 24 registers, three
// loads and eight broadcasts (straight from the rows) per column step (fewer loads per multiply-add
// than 12 x 32, which measured slower); narrower calls (attention's) run on one or two panels.
// Compiled with AVX-512F; entered only when the CPU has it.

#include <immintrin.h>

#include <algorithm>

#include "internal/kernels/packed_matmul.h"

namespace tw::kernels::detail {
namespace {

constexpr int kRows = 8;

// The kernel on kPanels panels (1 to 3): a call with fewer columns than three panels does only
// the panels it needs.
template <int kPanels>
void Kernel(int64_t kc, const float* x, int64_t xStride, int mr, const float* panel,
            int64_t panelStride, float* c, int64_t ldc, int nr, bool accumulate,
            const TileAdds& adds) {
  // Rows past mr repeat row 0 (computed, never stored).
  const float* rowsOf[kRows];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) rowsOf[i] = x + (i < mr ? i : 0) * xStride;
  // Panel j holds columns 16j..16j+15; one past the output's columns is not read (its loads
  // repeat the first panel's) and not stored.
  const float* panels[kPanels];
  __mmask16 masks[kPanels];
#pragma GCC unroll 3
  for (int j = 0; j < kPanels; ++j) {
    const int n = std::min(16, std::max(0, nr - 16 * j));
    panels[j] = n > 0 ? panel + j * panelStride : panel;
    masks[j] = static_cast<__mmask16>((1u << n) - 1);
  }
  __m512 acc[kRows][kPanels];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i) {
#pragma GCC unroll 3
    for (int j = 0; j < kPanels; ++j) {
      acc[i][j] = accumulate && i < mr ? _mm512_maskz_loadu_ps(masks[j], c + i * ldc + 16 * j)
                                       : _mm512_setzero_ps();
    }
  }
  for (int64_t k = 0; k < kc; ++k) {
    __m512 b[kPanels];
#pragma GCC unroll 3
    for (int j = 0; j < kPanels; ++j) b[j] = _mm512_loadu_ps(panels[j] + k * 16);
#pragma GCC unroll 8
    for (int i = 0; i < kRows; ++i) {
      const __m512 a = _mm512_set1_ps(rowsOf[i][k]);
#pragma GCC unroll 3
      for (int j = 0; j < kPanels; ++j) acc[i][j] = _mm512_fmadd_ps(a, b[j], acc[i][j]);
    }
  }
  if (adds.bias != nullptr) {
#pragma GCC unroll 3
    for (int j = 0; j < kPanels; ++j) {
      const __m512 bias = _mm512_maskz_loadu_ps(masks[j], adds.bias + 16 * j);
#pragma GCC unroll 8
      for (int i = 0; i < kRows; ++i) acc[i][j] = _mm512_add_ps(acc[i][j], bias);
    }
  }
  for (int i = 0; i < mr; ++i) {
#pragma GCC unroll 3
    for (int j = 0; j < kPanels; ++j) {
      if (adds.residual != nullptr) {
        acc[i][j] = _mm512_add_ps(
            acc[i][j],
            _mm512_maskz_loadu_ps(masks[j], adds.residual + i * adds.residualStride + 16 * j));
      }
      if (masks[j] != 0) _mm512_mask_storeu_ps(c + i * ldc + 16 * j, masks[j], acc[i][j]);
    }
  }
}

}  // namespace

void PanelKernelAvx512(int64_t kc, const float* x, int64_t xStride, int mr, const float* panel,
                       int64_t panelStride, float* c, int64_t ldc, int nr, bool accumulate,
                       const TileAdds& adds) {
  if (nr <= 16)
    return Kernel<1>(kc, x, xStride, mr, panel, panelStride, c, ldc, nr, accumulate, adds);
  if (nr <= 32)
    return Kernel<2>(kc, x, xStride, mr, panel, panelStride, c, ldc, nr, accumulate, adds);
  Kernel<3>(kc, x, xStride, mr, panel, panelStride, c, ldc, nr, accumulate, adds);
}

}  // namespace tw::kernels::detail
