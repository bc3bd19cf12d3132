#include "internal/embeddings/local_embedding_provider.h"

#include <cmath>
#include <random>

namespace tw::embeddings {

Result<std::vector<double>> LocalEmbeddingProvider::GenerateEmbedding(const ContextPtr&,
                                                                      std::string_view text,
                                                                      int dimension) const {
  if (dimension < 1) dimension = kDefaultDimension;
  // Seeded by the byte length alone, so equal-length texts share a vector across runs.
  std::mt19937_64 source(static_cast<uint64_t>(text.size()));
  std::vector<double> v(static_cast<size_t>(dimension));
  double sum = 0;
  for (double& x : v) {
    double u;
    do {
      // A non-negative 63-bit integer scaled by 2^-63; rounding can give exactly 1: draw again.
      u = std::ldexp(static_cast<double>(source() >> 1), -63);
    } while (u == 1.0);
    x = u;
    sum = std::fma(u, u, sum);
  }
  const double norm = std::sqrt(sum);
  if (norm > 0) {
    for (double& x : v) x /= norm;
  }
  return v;
}

}  // namespace tw::embeddings
