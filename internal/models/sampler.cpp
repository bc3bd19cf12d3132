#include "internal/models/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tw::models {
namespace {

uint64_t SplitMix64(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t RandomSeed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(device());
}

float Sanitised(float logit) {
  return std::isnan(logit) ? -std::numeric_limits<float>::infinity() : logit;
}

// The candidate order: larger logit first, then lower id. A strict total order, so sorting and
// selecting give the same result with any library.
bool Before(int32_t idA, float a, int32_t idB, float b) {
  if (a != b) return a > b;
  return idA < idB;
}

}  // namespace

Rng::Rng(uint64_t seed) {
  uint64_t state = seed;
  for (uint64_t& word : s_) word = SplitMix64(&state);
}

uint64_t Rng::Next() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

double Rng::NextDouble() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

double DeterministicExp(double x) {
  if (std::isnan(x)) return x;
  if (x > 709.0) return std::numeric_limits<double>::infinity();
  if (x < -745.2) return 0.0;
  // x = k ln2 + r with |r| <= ln2 / 2; ln2 split so that k * kLn2Hi is exact.
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kInvLn2 = 1.44269504088896338700e+00;
  const double k = std::round(x * kInvLn2);
  const double r = (x - k * kLn2Hi) - k * kLn2Lo;
  // Taylor series of e^r to r^13 (the next term is below 2^-56 relative for |r| <= 0.347).
  double p = 1.0 / 6227020800.0;  // 1/13!
  constexpr double kInverseFactorials[] = {
      1.0 / 479001600.0,  // 1/12!
      1.0 / 39916800.0,  1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0,
      1.0 / 120.0,       1.0 / 24.0,      1.0 / 6.0,      0.5,           1.0,          1.0};
  for (const double c : kInverseFactorials) p = p * r + c;
  return std::ldexp(p, static_cast<int>(k));
}

int32_t LargestLogit(std::span<const float> logits) {
  const size_t n = logits.size();
  if (n == 0) return 0;
  // The largest value first (a NaN never wins a max), then the first id holding it.
  float top = -std::numeric_limits<float>::infinity();
  size_t i = 0;
#if defined(__x86_64__)
  __m128 a = _mm_set1_ps(top), b = a;
  for (; i + 8 <= n; i += 8) {
    // maxps gives its second operand when either is NaN: the NaN is the first.
    a = _mm_max_ps(_mm_loadu_ps(logits.data() + i), a);
    b = _mm_max_ps(_mm_loadu_ps(logits.data() + i + 4), b);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(a, b));
  for (const float l : lanes) top = std::max(top, l);
#endif
  for (; i < n; ++i) {
    if (logits[i] > top) top = logits[i];
  }
  for (size_t j = 0; j < n; ++j) {
    if (logits[j] == top) return static_cast<int32_t>(j);
  }
  return 0;  // every logit is NaN
}

Sampler::Sampler(SamplingParams params)
    : params_(params), rng_(params.seed ? *params.seed : RandomSeed()) {}

void Sampler::ApplyPenalties(std::span<float> logits, std::span<const int32_t> history) {
  const bool repetition = params_.repetitionPenalty != 1.0 && params_.repetitionPenalty > 0;
  const bool additive = params_.frequencyPenalty != 0 || params_.presencePenalty != 0;
  if ((!repetition && !additive) || params_.repeatLastN == 0 || history.empty()) return;
  size_t n = history.size();
  if (params_.repeatLastN > 0) n = std::min(n, static_cast<size_t>(params_.repeatLastN));
  window_.assign(history.end() - static_cast<std::ptrdiff_t>(n), history.end());
  std::sort(window_.begin(), window_.end());
  const auto vocab = static_cast<int64_t>(logits.size());
  for (size_t i = 0; i < window_.size();) {
    const int32_t id = window_[i];
    size_t j = i;
    while (j < window_.size() && window_[j] == id) ++j;
    const auto count = static_cast<double>(j - i);
    i = j;
    if (id < 0 || id >= vocab) continue;
    double logit = logits[static_cast<size_t>(id)];
    if (repetition) {
      logit = logit > 0 ? logit / params_.repetitionPenalty : logit * params_.repetitionPenalty;
    }
    logit -= count * params_.frequencyPenalty + params_.presencePenalty;
    logits[static_cast<size_t>(id)] = static_cast<float>(logit);
  }
}

std::span<const TokenProbability> Sampler::Distribution(std::span<float> logits,
                                                        std::span<const int32_t> history) {
  kept_.clear();
  if (logits.empty()) return kept_;
  ApplyPenalties(logits, history);

  if (!(params_.temperature > 0)) {
    kept_.push_back({LargestLogit(logits), 1.0});
    return kept_;
  }

  candidates_.resize(logits.size());
  for (size_t i = 0; i < logits.size(); ++i) {
    candidates_[i] = {static_cast<int32_t>(i), Sanitised(logits[i])};
  }
  auto before = [](const Candidate& a, const Candidate& b) {
    return Before(a.id, a.logit, b.id, b.logit);
  };
  size_t keep = candidates_.size();
  if (params_.topK > 0 && static_cast<size_t>(params_.topK) < keep) {
    keep = static_cast<size_t>(params_.topK);
    std::nth_element(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(keep),
                     candidates_.end(), before);
  }
  std::sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(keep), before);

  const float top = candidates_[0].logit;
  if (std::isinf(top)) {
    // Every logit is -infinity, or some are +infinity: the first of them takes all the mass.
    kept_.push_back({candidates_[0].id, 1.0});
    return kept_;
  }
  // Weights relative to the most likely token (whose weight is 1), in candidate order.
  double total = 0;
  for (size_t i = 0; i < keep; ++i) {
    const double w =
        DeterministicExp((static_cast<double>(candidates_[i].logit) - top) / params_.temperature);
    kept_.push_back({candidates_[i].id, w});
    total += w;
  }
  size_t n = kept_.size();
  if (params_.topP < 1.0) {
    const double target = params_.topP * total;
    double sum = 0;
    size_t i = 0;
    while (i < n) {
      sum += kept_[i].probability;
      ++i;
      if (sum >= target) break;
    }
    n = i;
  }
  if (params_.minP > 0) {
    size_t i = 1;
    while (i < n && kept_[i].probability >= params_.minP) ++i;
    n = i;
  }
  kept_.resize(n);
  double keptTotal = 0;
  for (const TokenProbability& t : kept_) keptTotal += t.probability;
  for (TokenProbability& t : kept_) t.probability /= keptTotal;
  return kept_;
}

int32_t Sampler::Sample(std::span<float> logits, std::span<const int32_t> history) {
  const std::span<const TokenProbability> dist = Distribution(logits, history);
  if (dist.empty()) return -1;
  if (dist.size() == 1) return dist[0].id;
  const double u = rng_.NextDouble();
  double sum = 0;
  for (const TokenProbability& t : dist) {
    sum += t.probability;
    if (u < sum) return t.id;
  }
  return dist.back().id;  // u fell in the rounding gap below 1
}

}  // namespace tw::models
