#include "internal/kernels/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "internal/kernels/ops.h"

namespace tw::kernels {
namespace {

// A kv head's keys and values for `positions` positions, as halves or floats, plus queries.
struct Fixture {
  KVElement type;
  int64_t d;
  int64_t positions;
  std::vector<uint16_t> halves[2];
  std::vector<float> floats[2];  // the stored values as floats (rounded to half when F16)

  Fixture(KVElement type, int64_t d, int64_t positions, int64_t run, uint32_t seed)
      : type(type), d(d), positions(positions), run(run) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (int side = 0; side < 2; ++side) {
      for (int64_t i = 0; i < positions * d; ++i) {
        float x = dist(rng);
        if (type == KVElement::F16) {
          halves[side].push_back(FloatToHalfScalar(x));
          x = HalfToFloat(halves[side].back());
        }
        floats[side].push_back(x);
      }
    }
  }

  // Positions lie together in runs of `run` (as in pages of a cache), the last one shorter.
  static const void* Rows(const void* context, int kv, int64_t t, int64_t* run) {
    const auto& f = *static_cast<const Fixture*>(context);
    EXPECT_LT(t, f.positions);
    *run = std::min(f.run - t % f.run, f.positions - t);
    if (f.type == KVElement::F16) return f.halves[kv].data() + t * f.d;
    return f.floats[kv].data() + t * f.d;
  }
  AttentionKV kv() const { return AttentionKV{type, &Fixture::Rows, this}; }
  int64_t run;
};

struct Case {
  KVElement type;
  int64_t d;
  int64_t heads;
  std::vector<int64_t> last;  // per row
  int64_t run;                // positions that lie together
};

// Blocks: fewer positions than a block, exactly one, ragged ends; head sizes with and without a
// tail beyond 8 and 32 floats; rows that end inside different blocks, in any order; positions
// one by one, in runs that cross the blocks' boundaries, and in runs of whole blocks (float rows
// read in place).
const std::vector<Case> kCases = {
    {KVElement::F16, 64, 3, {0, 1, 2, 3}, 64},
    {KVElement::F16, 64, 3, {60, 61, 62, 63, 64, 65}, 7},
    {KVElement::F16, 64, 1, {199}, 128},
    {KVElement::F16, 20, 2, {130, 5, 64, 0, 127}, 1},
    {KVElement::F16, 40, 4, {300, 301, 302}, 64},
    {KVElement::F32, 64, 3, {100, 101, 102, 103, 104}, 64},
    {KVElement::F32, 64, 2, {150, 7}, 48},
    {KVElement::F32, 12, 2, {70, 3}, 1},
    {KVElement::F16, 80, 7, {129, 2, 66}, 64},
    {KVElement::F32, 40, 5, {31, 32}, 5},
};

std::vector<SimdLevel> Levels() {
  std::vector<SimdLevel> levels{SimdLevel::Scalar};
  if (ActiveSimd() != SimdLevel::Scalar) levels.push_back(SimdLevel::AVX2);
  if (ActiveSimd() == SimdLevel::AVX512) levels.push_back(SimdLevel::AVX512);
  return levels;
}

int64_t Positions(const Case& c) {
  int64_t n = 0;
  for (int64_t l : c.last) n = std::max(n, l + 1);
  return n;
}

std::vector<float> RunTask(const Case& c, const Fixture& f, const std::vector<float>& q,
                           SimdLevel level) {
  const auto rows = static_cast<int64_t>(c.last.size());
  std::vector<float> out(q.size(), std::nanf(""));
  std::vector<float> workspace(
      static_cast<size_t>(AttentionWorkspace(rows, c.heads, Positions(c), c.d)));
  const AttentionQuery query{q.data(), out.data(), c.heads * c.d, c.last.data(),
                             rows,     c.heads,    c.d,           0.125f};
  Attention(query, f.kv(), workspace.data(), level);
  return out;
}

std::vector<float> Queries(const Case& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> q(c.last.size() * static_cast<size_t>(c.heads * c.d));
  for (float& x : q) x = dist(rng);
  return q;
}

// Against softmax(q.k * scale) . v computed in double on the stored values. The output is a
// weighted mean of values of size about 1; float sums of a few hundred terms stay within 2e-5.
TEST(Attention, MatchesDoubleReference) {
  for (size_t ci = 0; ci < kCases.size(); ++ci) {
    const Case& c = kCases[ci];
    const Fixture f(c.type, c.d, Positions(c), c.run, 11 + static_cast<uint32_t>(ci));
    const auto q = Queries(c, 101 + static_cast<uint32_t>(ci));
    for (SimdLevel level : Levels()) {
      SCOPED_TRACE(testing::Message() << "case " << ci << " level " << SimdName(level));
      const auto out = RunTask(c, f, q, level);
      for (size_t i = 0; i < c.last.size(); ++i) {
        const int64_t n = c.last[i] + 1;
        for (int64_t j = 0; j < c.heads; ++j) {
          const float* qh = q.data() + (static_cast<int64_t>(i) * c.heads + j) * c.d;
          std::vector<double> p(static_cast<size_t>(n));
          double top = -INFINITY, total = 0;
          for (int64_t t = 0; t < n; ++t) {
            double dot = 0;
            for (int64_t e = 0; e < c.d; ++e) dot += double{qh[e]} * f.floats[0][t * c.d + e];
            p[static_cast<size_t>(t)] = dot * 0.125;
            top = std::max(top, p[static_cast<size_t>(t)]);
          }
          for (double& x : p) total += x = std::exp(x - top);
          for (int64_t e = 0; e < c.d; ++e) {
            double want = 0;
            for (int64_t t = 0; t < n; ++t) {
              want += p[static_cast<size_t>(t)] / total * f.floats[1][t * c.d + e];
            }
            const size_t at = (i * static_cast<size_t>(c.heads) + static_cast<size_t>(j)) *
                                  static_cast<size_t>(c.d) +
                              static_cast<size_t>(e);
            ASSERT_NEAR(out[at], want, 2e-5) << "row " << i << " head " << j << " element " << e;
          }
        }
      }
    }
  }
}

// A row's result is bit for bit the same whatever else shares its task: each (row, head) run
// alone gives the task's bits. For halves it is also what DotF16, Softmax and AxpyF16 of the same
// level give position by position.
TEST(Attention, RowResultIndependentOfTask) {
  for (size_t ci = 0; ci < kCases.size(); ++ci) {
    const Case& c = kCases[ci];
    const Fixture f(c.type, c.d, Positions(c), c.run, 31 + static_cast<uint32_t>(ci));
    const auto q = Queries(c, 201 + static_cast<uint32_t>(ci));
    for (SimdLevel level : Levels()) {
      SCOPED_TRACE(testing::Message() << "case " << ci << " level " << SimdName(level));
      const auto out = RunTask(c, f, q, level);
      const RowKernels& rk = RowKernelsFor(level);
      for (size_t i = 0; i < c.last.size(); ++i) {
        for (int64_t j = 0; j < c.heads; ++j) {
          const size_t at = (i * static_cast<size_t>(c.heads) + static_cast<size_t>(j)) *
                            static_cast<size_t>(c.d);
          const Case solo{c.type, c.d, 1, {c.last[i]}, c.run};
          const std::vector<float> qs(q.begin() + static_cast<ptrdiff_t>(at),
                                      q.begin() + static_cast<ptrdiff_t>(at) + c.d);
          const auto alone = RunTask(solo, f, qs, level);
          ASSERT_EQ(0, std::memcmp(alone.data(), out.data() + at, alone.size() * sizeof(float)))
              << "row " << i << " head " << j;
          if (c.type != KVElement::F16) continue;
          const int64_t n = c.last[i] + 1;
          std::vector<float> s(static_cast<size_t>(n)), o(static_cast<size_t>(c.d), 0.0f);
          for (int64_t t = 0; t < n; ++t) {
            s[static_cast<size_t>(t)] =
                rk.dotF16(f.halves[0].data() + t * c.d, qs.data(), c.d) * 0.125f;
          }
          rk.softmax(s.data(), n);
          for (int64_t t = 0; t < n; ++t) {
            rk.axpyF16(s[static_cast<size_t>(t)], f.halves[1].data() + t * c.d, o.data(), c.d);
          }
          ASSERT_EQ(0, std::memcmp(o.data(), out.data() + at, o.size() * sizeof(float)))
              << "row " << i << " head " << j;
        }
      }
    }
  }
}

// Every vector level gives the AVX2 level's bits (AVX-512 holds two of its chains per register).
TEST(Attention, VectorLevelsAgreeBitForBit) {
  if (ActiveSimd() != SimdLevel::AVX512) GTEST_SKIP() << "one vector level on this CPU";
  for (size_t ci = 0; ci < kCases.size(); ++ci) {
    const Case& c = kCases[ci];
    const Fixture f(c.type, c.d, Positions(c), c.run, 51 + static_cast<uint32_t>(ci));
    const auto q = Queries(c, 301 + static_cast<uint32_t>(ci));
    const auto avx2 = RunTask(c, f, q, SimdLevel::AVX2);
    const auto avx512 = RunTask(c, f, q, SimdLevel::AVX512);
    ASSERT_EQ(0, std::memcmp(avx2.data(), avx512.data(), avx2.size() * sizeof(float)))
        << "case " << ci;
  }
}

}  // namespace
}  // namespace tw::kernels
