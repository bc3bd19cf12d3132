// The AVX2 panel kernel: 6 activation rows x 16 panel columns in 12 registers, one broadcast and
// two loads per column step. Compiled with
// AVX2 and FMA; entered only when the CPU has them.

#include <immintrin.h>

#include "internal/kernels/packed_matmul.h"

namespace tw::kernels::detail {

void PanelKernelAvx2(int64_t kc, const float* x, int64_t xStride, int mr, const float* panel,
                     int64_t /*panelStride*/, float* c, int64_t ldc, int nr, bool accumulate,
                     const TileAdds& adds) {
  // Rows past mr repeat row 0 (computed, never stored).
  const float* rows[6];
  for (int i = 0; i < 6; ++i) rows[i] = x + (i < mr ? i : 0) * xStride;
  // A partial chain continues from the output (its rows and columns past mr and nr from zero).
  alignas(32) float start[6][16] = {};
  if (accumulate) {
    for (int i = 0; i < mr; ++i) {
      for (int j = 0; j < nr; ++j) start[i][j] = c[i * ldc + j];
    }
  }
  __m256 c00 = _mm256_load_ps(start[0]), c01 = _mm256_load_ps(start[0] + 8);
  __m256 c10 = _mm256_load_ps(start[1]), c11 = _mm256_load_ps(start[1] + 8);
  __m256 c20 = _mm256_load_ps(start[2]), c21 = _mm256_load_ps(start[2] + 8);
  __m256 c30 = _mm256_load_ps(start[3]), c31 = _mm256_load_ps(start[3] + 8);
  __m256 c40 = _mm256_load_ps(start[4]), c41 = _mm256_load_ps(start[4] + 8);
  __m256 c50 = _mm256_load_ps(start[5]), c51 = _mm256_load_ps(start[5] + 8);
  for (int64_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * 16);
    const __m256 b1 = _mm256_loadu_ps(panel + k * 16 + 8);
    __m256 x = _mm256_broadcast_ss(rows[0] + k);
    c00 = _mm256_fmadd_ps(x, b0, c00);
    c01 = _mm256_fmadd_ps(x, b1, c01);
    x = _mm256_broadcast_ss(rows[1] + k);
    c10 = _mm256_fmadd_ps(x, b0, c10);
    c11 = _mm256_fmadd_ps(x, b1, c11);
    x = _mm256_broadcast_ss(rows[2] + k);
    c20 = _mm256_fmadd_ps(x, b0, c20);
    c21 = _mm256_fmadd_ps(x, b1, c21);
    x = _mm256_broadcast_ss(rows[3] + k);
    c30 = _mm256_fmadd_ps(x, b0, c30);
    c31 = _mm256_fmadd_ps(x, b1, c31);
    x = _mm256_broadcast_ss(rows[4] + k);
    c40 = _mm256_fmadd_ps(x, b0, c40);
    c41 = _mm256_fmadd_ps(x, b1, c41);
    x = _mm256_broadcast_ss(rows[5] + k);
    c50 = _mm256_fmadd_ps(x, b0, c50);
    c51 = _mm256_fmadd_ps(x, b1, c51);
  }
  const __m256 acc[6][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
  for (int i = 0; i < mr; ++i) {
    float* out = c + i * ldc;
    if (nr == 16) {
      _mm256_storeu_ps(out, acc[i][0]);
      _mm256_storeu_ps(out + 8, acc[i][1]);
    } else {
      alignas(32) float tmp[16];
      _mm256_store_ps(tmp, acc[i][0]);
      _mm256_store_ps(tmp + 8, acc[i][1]);
      for (int j = 0; j < nr; ++j) out[j] = tmp[j];
    }
  }
  for (int i = 0; i < mr; ++i) {
    float* out = c + i * ldc;
    if (adds.bias != nullptr) {
      for (int j = 0; j < nr; ++j) out[j] += adds.bias[j];
    }
    if (adds.residual != nullptr) {
      for (int j = 0; j < nr; ++j) out[j] += adds.residual[i * adds.residualStride + j];
    }
  }
}

}  // namespace tw::kernels::detail
