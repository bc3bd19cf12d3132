#pragma once
// Choosing the next token from a step's logits.
//
// The steps, in order:
//   1. Penalties, over the last `repeatLastN` ids of the history (prompt and generated ids; 0
//      means none of them, a negative value all of them). The repetition penalty (the CTRL
//      paper's, as Hugging Face applies it): a logit of a token in the window is divided by the
//      penalty when positive and multiplied by it otherwise, once per distinct token. Then the
//      frequency and presence penalties as the OpenAI API documents them:
//        logit[j] -= count[j] * frequencyPenalty + (count[j] > 0 ? presencePenalty : 0),
//      where count[j] is how often j occurs in the window.
//   2. At temperature 0 (or below): the token with the largest logit, the lowest id on ties.
//      Nothing is drawn and the other settings do not apply.
//   3. Otherwise top_k (topK <= 0 keeps every token), a softmax of logit / temperature, top_p
//      (the most likely tokens whose probabilities sum to at least topP), min_p (tokens at least
//      minP times as likely as the most likely one), and a draw from what is left.
// Candidates are ordered by logit, then by id, so every cut is deterministic on ties, and the
// draw uses the sampler's own PRNG and exponential, built from IEEE-754 basic operations only:
// the same seed and the same logits give the same tokens on every run, library and platform.
// A NaN logit counts as -infinity.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tw::models {

struct SamplingParams {
  double temperature = 0;
  int topK = 40;
  double topP = 1;
  double minP = 0;
  double repetitionPenalty = 1;
  double frequencyPenalty = 0;
  double presencePenalty = 0;
  int repeatLastN = 64;
  std::optional<uint64_t> seed;  // none: seeded from std::random_device
};

// xoshiro256** seeded through splitmix64: a small PRNG whose output is fixed by its seed.
class Rng {
 public:
  explicit Rng(uint64_t seed);
  uint64_t Next();
  // A uniform double in [0, 1) with 53 random bits.
  double NextDouble();

 private:
  uint64_t s_[4];
};

// e^x from basic operations only (Cody–Waite reduction and a polynomial), so its result is the
// same everywhere; relative error below 1e-15. Used for the softmax.
double DeterministicExp(double x);

// The id of the largest logit, the lowest id on ties, a NaN counting as -infinity (0 when every
// logit is -infinity or NaN, or none is given).
int32_t LargestLogit(std::span<const float> logits);

struct TokenProbability {
  int32_t id;
  double probability;
};

class Sampler {
 public:
  explicit Sampler(SamplingParams params);

  // The next token. `logits` (one per vocabulary entry) are modified by the penalties.
  // `history` is the prompt's ids followed by the ids generated so far; ids outside the
  // vocabulary are ignored. Returns -1 only when `logits` is empty.
  int32_t Sample(std::span<float> logits, std::span<const int32_t> history);

  // Steps 1 and 3: the tokens left after the cuts with their probabilities (summing to 1),
  // most likely first. At temperature 0, the greedy token alone. The span stays valid until the
  // next call.
  std::span<const TokenProbability> Distribution(std::span<float> logits,
                                                 std::span<const int32_t> history);

  // Step 1 alone.
  void ApplyPenalties(std::span<float> logits, std::span<const int32_t> history);

  const SamplingParams& params() const { return params_; }

 private:
  struct Candidate {
    int32_t id;
    float logit;
  };

  SamplingParams params_;
  Rng rng_;
  std::vector<Candidate> candidates_;
  std::vector<TokenProbability> kept_;
  std::vector<int32_t> window_;
};

}  // namespace tw::models
