#include "internal/kernels/ops.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "internal/kernels/ops_internal.h"
#include "internal/kernels/quant_internal.h"

namespace tw::kernels {
namespace {

// Every sum below runs from the first element to the last, one float accumulator.

void RmsNormScalar(const float* x, const float* w, float* y, int64_t n, float eps) {
  float ss = 0.0f;
  for (int64_t i = 0; i < n; ++i) ss += x[i] * x[i];
  const float scale = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  for (int64_t i = 0; i < n; ++i) y[i] = w ? x[i] * scale * w[i] : x[i] * scale;
}

void SoftmaxScalar(float* x, int64_t n) {
  if (n <= 0) return;
  float m = x[0];
  for (int64_t i = 1; i < n; ++i) m = std::fmax(m, x[i]);
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - m);
    sum += x[i];
  }
  const float inv = 1.0f / sum;
  for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

void SiluScalar(float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void SwigluScalar(float* gate, const float* up, int64_t n) {
  for (int64_t i = 0; i < n; ++i) gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

float DotF16Scalar(const uint16_t* h, const float* x, int64_t n) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += detail::HalfToFloatBits(h[i]) * x[i];
  return sum;
}

void AxpyF16Scalar(float a, const uint16_t* h, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * detail::HalfToFloatBits(h[i]);
}

void FloatToHalfRowScalar(const float* x, uint16_t* h, int64_t n) {
  for (int64_t i = 0; i < n; ++i) h[i] = detail::FloatToHalfBits(x[i]);
}

void GeluScalar(float* x, int64_t n) {
  constexpr float kInvSqrt2 = static_cast<float>(1.0 / std::numbers::sqrt2);
  for (int64_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kInvSqrt2));
}

void LayerNormScalar(const float* x, const float* w, const float* b, float* y, int64_t n,
                     float eps) {
  if (n <= 0) return;
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += x[i];
  const float mean = sum / static_cast<float>(n);
  float var = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const float d = x[i] - mean;
    var += d * d;
  }
  const float scale = 1.0f / std::sqrt(var / static_cast<float>(n) + eps);
  for (int64_t i = 0; i < n; ++i) {
    float v = (x[i] - mean) * scale;
    if (w) v *= w[i];
    if (b) v += b[i];
    y[i] = v;
  }
}

constexpr RowKernels kScalarKernels = {
    .rmsNorm = RmsNormScalar,
    .layerNorm = LayerNormScalar,
    .softmax = SoftmaxScalar,
    .silu = SiluScalar,
    .gelu = GeluScalar,
    .swiglu = SwigluScalar,
    .dotF16 = DotF16Scalar,
    .axpyF16 = AxpyF16Scalar,
    .floatToHalf = FloatToHalfRowScalar,
};

const RowKernels& Active() {
  static const RowKernels& k = RowKernelsFor(ActiveSimd());
  return k;
}

}  // namespace

const RowKernels& RowKernelsFor(SimdLevel level) {
  if (level == SimdLevel::Scalar) return kScalarKernels;
  return detail::Avx2RowKernels();
}

void RMSNorm(const float* x, const float* w, float* y, int64_t n, float eps) {
  Active().rmsNorm(x, w, y, n, eps);
}

void LayerNorm(const float* x, const float* w, const float* b, float* y, int64_t n, float eps) {
  Active().layerNorm(x, w, b, y, n, eps);
}

void RopeAngles(int64_t headDim, int64_t pos, float base, const float* freqFactors, float* cosines,
                float* sines) {
  for (int64_t i = 0; i < headDim / 2; ++i) {
    double theta = static_cast<double>(pos) *
                   std::pow(static_cast<double>(base),
                            -2.0 * static_cast<double>(i) / static_cast<double>(headDim));
    if (freqFactors) theta /= static_cast<double>(freqFactors[i]);
    cosines[i] = static_cast<float>(std::cos(theta));
    sines[i] = static_cast<float>(std::sin(theta));
  }
}

void RopeRotate(float* x, int64_t heads, int64_t headDim, RopeStyle style, const float* cosines,
                const float* sines) {
  const int64_t half = headDim / 2;
  for (int64_t h = 0; h < heads; ++h) {
    float* v = x + h * headDim;
    for (int64_t i = 0; i < half; ++i) {
      const int64_t a = style == RopeStyle::Interleaved ? 2 * i : i;
      const int64_t b = style == RopeStyle::Interleaved ? 2 * i + 1 : i + half;
      const float c = cosines[i], s = sines[i];
      const float x0 = v[a], x1 = v[b];
      v[a] = x0 * c - x1 * s;
      v[b] = x0 * s + x1 * c;
    }
  }
}

void Rope(float* x, int64_t heads, int64_t headDim, int64_t pos, float base, RopeStyle style,
          const float* freqFactors) {
  const int64_t half = headDim / 2;
  if (half <= 0) return;
  // The angles are the same for every head: computed once.
  thread_local std::vector<float> cosines, sines;
  cosines.resize(static_cast<size_t>(half));
  sines.resize(static_cast<size_t>(half));
  RopeAngles(headDim, pos, base, freqFactors, cosines.data(), sines.data());
  RopeRotate(x, heads, headDim, style, cosines.data(), sines.data());
}

void Softmax(float* x, int64_t n) { Active().softmax(x, n); }
void SiLU(float* x, int64_t n) { Active().silu(x, n); }

void GELU(float* x, int64_t n) { Active().gelu(x, n); }

void SwiGLU(float* gate, const float* up, int64_t n) { Active().swiglu(gate, up, n); }

void Add(float* y, const float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += x[i];
}

float DotF16(const uint16_t* h, const float* x, int64_t n) { return Active().dotF16(h, x, n); }
void AxpyF16(float a, const uint16_t* h, float* y, int64_t n) { Active().axpyF16(a, h, y, n); }
void FloatToHalf(const float* x, uint16_t* h, int64_t n) { Active().floatToHalf(x, h, n); }
float HalfToFloat(uint16_t h) { return detail::HalfToFloatBits(h); }
uint16_t FloatToHalfScalar(float x) { return detail::FloatToHalfBits(x); }

}  // namespace tw::kernels
