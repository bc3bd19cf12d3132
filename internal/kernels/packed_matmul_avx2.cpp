// The AVX2 panel kernel: 6 activation rows x 16 panel columns in 12 registers, one broadcast and
// two loads per column step; and the interleaving of 8 full rows by 8 x 8 transposes. Compiled with
// AVX2 and FMA; entered only when the CPU has them.

#include <immintrin.h>

#include "internal/kernels/packed_matmul.h"

namespace tw::kernels::detail {

void PanelKernelAvx2(int64_t kc, const float* block, int mr, const float* panel,
                     int64_t /*panelStride*/, float* c, int64_t ldc, int nr, bool accumulate) {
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
    __m256 x = _mm256_broadcast_ss(block + k * 6 + 0);
    c00 = _mm256_fmadd_ps(x, b0, c00);
    c01 = _mm256_fmadd_ps(x, b1, c01);
    x = _mm256_broadcast_ss(block + k * 6 + 1);
    c10 = _mm256_fmadd_ps(x, b0, c10);
    c11 = _mm256_fmadd_ps(x, b1, c11);
    x = _mm256_broadcast_ss(block + k * 6 + 2);
    c20 = _mm256_fmadd_ps(x, b0, c20);
    c21 = _mm256_fmadd_ps(x, b1, c21);
    x = _mm256_broadcast_ss(block + k * 6 + 3);
    c30 = _mm256_fmadd_ps(x, b0, c30);
    c31 = _mm256_fmadd_ps(x, b1, c31);
    x = _mm256_broadcast_ss(block + k * 6 + 4);
    c40 = _mm256_fmadd_ps(x, b0, c40);
    c41 = _mm256_fmadd_ps(x, b1, c41);
    x = _mm256_broadcast_ss(block + k * 6 + 5);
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
}

void PackRows8Avx2(const float* x, int64_t xStride, int64_t cols, float* out) {
  int64_t k = 0;
  for (; k + 8 <= cols; k += 8) {
    // An 8 x 8 transpose: rows i of x's columns k..k+7 become out's groups k..k+7.
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(x + i * xStride + k);
    const __m256 a0 = _mm256_unpacklo_ps(r[0], r[1]), a1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 a2 = _mm256_unpacklo_ps(r[2], r[3]), a3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 a4 = _mm256_unpacklo_ps(r[4], r[5]), a5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 a6 = _mm256_unpacklo_ps(r[6], r[7]), a7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44), b1 = _mm256_shuffle_ps(a0, a2, 0xEE);
    const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44), b3 = _mm256_shuffle_ps(a1, a3, 0xEE);
    const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44), b5 = _mm256_shuffle_ps(a4, a6, 0xEE);
    const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44), b7 = _mm256_shuffle_ps(a5, a7, 0xEE);
    float* o = out + k * 8;
    _mm256_storeu_ps(o + 0, _mm256_permute2f128_ps(b0, b4, 0x20));
    _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(b1, b5, 0x20));
    _mm256_storeu_ps(o + 16, _mm256_permute2f128_ps(b2, b6, 0x20));
    _mm256_storeu_ps(o + 24, _mm256_permute2f128_ps(b3, b7, 0x20));
    _mm256_storeu_ps(o + 32, _mm256_permute2f128_ps(b0, b4, 0x31));
    _mm256_storeu_ps(o + 40, _mm256_permute2f128_ps(b1, b5, 0x31));
    _mm256_storeu_ps(o + 48, _mm256_permute2f128_ps(b2, b6, 0x31));
    _mm256_storeu_ps(o + 56, _mm256_permute2f128_ps(b3, b7, 0x31));
  }
  for (; k < cols; ++k) {
    for (int i = 0; i < 8; ++i) out[k * 8 + i] = x[i * xStride + k];
  }
}

}  // namespace tw::kernels::detail
