#include "internal/kernels/matmul.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/kernels/cpu.h"
#include "internal/kernels/quant_internal.h"

namespace tw::kernels {
namespace {

// Weight rows per cache block of the batch path: the block is revisited once per group of
// activation rows, so it should stay in the core's L2 (64 rows of 4864 Q8_0 columns are 330 KB).
constexpr int64_t kRowBlock = 64;
// When the weights are decoded, a row block is as many decoded tiles as fit in this many bytes:
// the block is reread once per group of activation rows, so it must stay in L2 beside them
// (F16 rows decoded to floats take twice their file size); more rows per block mean fewer
// passes over the activations.
constexpr size_t kDecodedBlockBytes = size_t{512} << 10;

bool Valid(const WeightView& w, const TypeKernels* k) {
  if (k == nullptr || w.data == nullptr || w.rows <= 0 || w.cols <= 0) return false;
  const uint32_t block = gguf::LayoutOf(w.type).blockElements;
  const uint32_t actBlock = gguf::LayoutOf(k->activationType).blockElements;
  return w.cols % block == 0 && w.cols % actBlock == 0;
}

// The activation rows in the form the weight type's dot reads: the floats themselves for the
// float types, else each row quantised once into `buffer`.
const uint8_t* PrepareActivations(ComputePool* pool, const TypeKernels& k, const float* x,
                                  int64_t batch, int64_t cols, std::vector<uint8_t>& buffer,
                                  size_t* rowBytes) {
  if (k.activationType == WeightType::F32) {
    *rowBytes = static_cast<size_t>(cols) * sizeof(float);
    return reinterpret_cast<const uint8_t*>(x);
  }
  const TypeKernels& act = *KernelsFor(k.activationType);
  *rowBytes = static_cast<size_t>(gguf::RowBytes(k.activationType, static_cast<uint64_t>(cols)));
  buffer.resize(*rowBytes * static_cast<size_t>(batch));
  uint8_t* out = buffer.data();
  const size_t stride = *rowBytes;
  auto quantise = [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      act.quantizeFast(x + b * cols, out + static_cast<size_t>(b) * stride, cols);
    }
  };
  if (pool != nullptr && batch > 1) {
    pool->ParallelFor(batch, 1, quantise);
  } else {
    quantise(0, batch);
  }
  return out;
}

// The activation rows in pairs, each packed by the tiles' `pack` (an odd last row is paired
// with itself), into `buffer`; sets the bytes of one pair.
const uint8_t* PackPairs(ComputePool& pool, const detail::VectorTiles& tiles, const uint8_t* act,
                         size_t aRowBytes, int64_t batch, int64_t cols,
                         std::vector<uint8_t>& buffer, size_t* pairBytes) {
  *pairBytes = tiles.packedBytes(cols);
  const int64_t pairs = (batch + 1) / 2;
  buffer.resize(*pairBytes * static_cast<size_t>(pairs));
  pool.ParallelFor(pairs, 1, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      const uint8_t* first = act + static_cast<size_t>(2 * p) * aRowBytes;
      const uint8_t* second = act + static_cast<size_t>(std::min(2 * p + 1, batch - 1)) * aRowBytes;
      tiles.pack(first, second, cols, buffer.data() + static_cast<size_t>(p) * *pairBytes);
    }
  });
  return buffer.data();
}

// The matrix tile for a group of `rows` activation rows (the rest of a batch): the first shape
// that covers them, else the widest.
const detail::Tile& MatrixTileFor(const detail::VectorTiles& tiles, int64_t rows) {
  int last = 0;
  for (int s = 0; s < detail::kMatrixShapes && tiles.matrix[s].fn != nullptr; ++s) {
    if (tiles.matrix[s].ra >= rows) return tiles.matrix[s];
    last = s;
  }
  return tiles.matrix[last];
}

// The weight rows a thread's share should be a multiple of: the most any of the tiles takes.
int64_t Grain(const detail::VectorTiles& tiles, int64_t batch) {
  if (batch == 1) return tiles.vector.rw;
  int64_t rw = 1;
  for (const detail::Tile& t : tiles.matrix) rw = std::max<int64_t>(rw, t.fn != nullptr ? t.rw : 1);
  return rw;
}

// Rows [r0, r1) of y for every batch row, with the vector tiles. `packed` holds the activation
// rows in pairs (PackPairs) when the tiles read them so (the matrix form; the vector tile too
// when vectorPacked), else it is null.
void RunTiles(const detail::VectorTiles& tiles, const WeightView& w, size_t wRowBytes,
              const uint8_t* act, size_t aRowBytes, const uint8_t* packed, size_t pairBytes,
              int64_t batch, float* y, int64_t r0, int64_t r1) {
  const uint8_t* wbase = static_cast<const uint8_t*>(w.data);
  const uint8_t* wp[detail::kMaxTileWeightRows];
  const uint8_t* ap[detail::kMaxTileRows];
  float out[detail::kMaxTileWeightRows * detail::kMaxTileRows];
  auto weightRow = [&](int64_t r) { return wbase + static_cast<size_t>(r) * wRowBytes; };
  auto actRow = [&](int64_t b) { return act + static_cast<size_t>(b) * aRowBytes; };

  if (batch == 1) {
    // Decoding: several weight rows per pass over the one activation row. Rows past the range
    // repeat its last row; their results are dropped.
    const detail::Tile& t = tiles.vector;
    ap[0] = packed != nullptr ? packed : actRow(0);
    for (int64_t r = r0; r < r1; r += t.rw) {
      for (int i = 0; i < t.rw; ++i) wp[i] = weightRow(std::min(r + i, r1 - 1));
      t.fn(w.cols, wp, ap, out);
      for (int i = 0; i < t.rw && r + i < r1; ++i) y[r + i] = out[i];
    }
    return;
  }

  // A tile's outputs into y, row by row of the batch (contiguous in y).
  auto store = [&](const detail::Tile& t, int64_t b, int64_t r, int64_t rEnd) {
    const int64_t count = std::min<int64_t>(t.rw, rEnd - r);
    for (int j = 0; j < t.ra && b + j < batch; ++j) {
      float* yb = y + (b + j) * w.rows + r;
      if (t.byActivationRow) {
        std::memcpy(yb, out + j * t.rw, static_cast<size_t>(count) * sizeof(float));
      } else {
        for (int64_t i = 0; i < count; ++i) yb[i] = out[i * t.ra + j];
      }
    }
  };
  // The activation rows of tile t from batch row b: packed pairs, or the rows themselves. Rows
  // past the batch repeat its last row; their results are dropped.
  auto setActivations = [&](const detail::Tile& t, int64_t b) {
    if (packed != nullptr) {
      const int64_t lastPair = (batch - 1) / 2;
      for (int j = 0; j < t.ra / 2; ++j) {
        ap[j] = packed + static_cast<size_t>(std::min(b / 2 + j, lastPair)) * pairBytes;
      }
    } else {
      for (int j = 0; j < t.ra; ++j) ap[j] = actRow(std::min(b + j, batch - 1));
    }
  };
  // Weights decoded once per row block when the batch needs more than one pass over them.
  const detail::Tile& widest = MatrixTileFor(tiles, batch);
  const bool decode = tiles.decode != nullptr && batch > widest.ra;
  thread_local std::vector<uint8_t> decodedBuffer;
  int64_t blockRows = kRowBlock;
  if (decode) {
    const int64_t tilesFit = static_cast<int64_t>(kDecodedBlockBytes / tiles.decodedBytes(w.cols));
    blockRows = std::max<int64_t>(tilesFit, 1) * tiles.decoded.rw;
  }

  for (int64_t rb = r0; rb < r1; rb += blockRows) {
    const int64_t rbEnd = std::min(rb + blockRows, r1);
    if (decode) {
      const detail::Tile& t = tiles.decoded;
      const size_t tileBytes = tiles.decodedBytes(w.cols);
      const int64_t count = (rbEnd - rb + t.rw - 1) / t.rw;
      decodedBuffer.resize(static_cast<size_t>(count) * tileBytes + 64);
      uint8_t* base =
          decodedBuffer.data() + (-reinterpret_cast<uintptr_t>(decodedBuffer.data()) & 63);
      for (int64_t k = 0; k < count; ++k) {
        for (int i = 0; i < t.rw; ++i) wp[i] = weightRow(std::min(rb + k * t.rw + i, rbEnd - 1));
        tiles.decode(w.cols, wp, base + static_cast<size_t>(k) * tileBytes);
      }
      for (int64_t b = 0; b < batch; b += t.ra) {
        setActivations(t, b);
        for (int64_t k = 0; k < count; ++k) {
          wp[0] = base + static_cast<size_t>(k) * tileBytes;
          t.fn(w.cols, wp, ap, out);
          store(t, b, rb + k * t.rw, rbEnd);
        }
      }
      continue;
    }
    for (int64_t b = 0; b < batch;) {
      const detail::Tile& t = MatrixTileFor(tiles, batch - b);
      setActivations(t, b);
      for (int64_t r = rb; r < rbEnd; r += t.rw) {
        for (int i = 0; i < t.rw; ++i) wp[i] = weightRow(std::min(r + i, rbEnd - 1));
        t.fn(w.cols, wp, ap, out);
        store(t, b, r, rbEnd);
      }
      b += t.ra;
    }
  }
}

void RunDots(DotFn dot, const WeightView& w, size_t wRowBytes, const uint8_t* act, size_t aRowBytes,
             int64_t batch, float* y, int64_t r0, int64_t r1) {
  const uint8_t* wbase = static_cast<const uint8_t*>(w.data);
  for (int64_t b = 0; b < batch; ++b) {
    const uint8_t* a = act + static_cast<size_t>(b) * aRowBytes;
    for (int64_t r = r0; r < r1; ++r) {
      y[b * w.rows + r] = dot(w.cols, wbase + static_cast<size_t>(r) * wRowBytes, a);
    }
  }
}

void FillNaN(float* y, int64_t count) {
  if (y == nullptr || count <= 0) return;
  std::fill(y, y + count, std::numeric_limits<float>::quiet_NaN());
}

}  // namespace

bool MatMulSupports(const WeightView& w) { return Valid(w, KernelsFor(w.type)); }

void MatMul(ComputePool& pool, const WeightView& w, const float* x, int64_t batch, float* y) {
  MatMulMany(pool, {&w, 1}, x, batch, {&y, 1});
}

void MatMulMany(ComputePool& pool, std::span<const WeightView> ws, const float* x, int64_t batch,
                std::span<float* const> ys) {
  if (batch <= 0 || ws.empty() || ys.size() != ws.size()) return;
  if (ws.size() > kMaxProducts) {
    MatMulMany(pool, ws.first(kMaxProducts), x, batch, ys.first(kMaxProducts));
    MatMulMany(pool, ws.subspan(kMaxProducts), x, batch, ys.subspan(kMaxProducts));
    return;
  }
  // One product's part, prepared before the pool runs. Products whose activations have the same
  // form share them: one quantisation per activation type, one packing per packing function.
  struct Part {
    const WeightView* w;
    const TypeKernels* k;
    const detail::VectorTiles* tiles;
    const uint8_t* act;
    size_t aRowBytes;
    const uint8_t* packed;
    size_t pairBytes;
    size_t wRowBytes;
    float* y;
    int64_t first;  // its first row in the rows of all the products together
  };
  thread_local std::vector<uint8_t> actBuffers[kMaxProducts], pairBuffers[kMaxProducts];
  Part parts[kMaxProducts];
  size_t count = 0;
  int64_t rows = 0, grain = 1;
  for (size_t i = 0; i < ws.size(); ++i) {
    const WeightView& w = ws[i];
    const TypeKernels* k = KernelsFor(w.type);
    if (!Valid(w, k) || (count > 0 && w.cols != parts[0].w->cols)) {
      FillNaN(ys[i], batch * std::max<int64_t>(w.rows, 0));
      continue;
    }
    Part& p = parts[count];
    p = Part{
        .w = &w,
        .k = k,
        .tiles = detail::BestTilesFor(w.type),
        .act = nullptr,
        .aRowBytes = 0,
        .packed = nullptr,
        .pairBytes = 0,
        .wRowBytes = static_cast<size_t>(gguf::RowBytes(w.type, static_cast<uint64_t>(w.cols))),
        .y = ys[i],
        .first = rows};
    for (size_t j = 0; j < count && p.act == nullptr; ++j) {
      if (parts[j].k->activationType == k->activationType) {
        p.act = parts[j].act;
        p.aRowBytes = parts[j].aRowBytes;
      }
    }
    if (p.act == nullptr) {
      p.act = PrepareActivations(&pool, *k, x, batch, w.cols, actBuffers[count], &p.aRowBytes);
    }
    if (p.tiles != nullptr && p.tiles->pack != nullptr && (batch > 1 || p.tiles->vectorPacked)) {
      for (size_t j = 0; j < count && p.packed == nullptr; ++j) {
        if (parts[j].act == p.act && parts[j].tiles->pack == p.tiles->pack) {
          p.packed = parts[j].packed;
          p.pairBytes = parts[j].pairBytes;
        }
      }
      if (p.packed == nullptr) {
        p.packed = PackPairs(pool, *p.tiles, p.act, p.aRowBytes, batch, w.cols, pairBuffers[count],
                             &p.pairBytes);
      }
    }
    if (p.tiles != nullptr) {
      grain = std::max<int64_t>(grain, Grain(*p.tiles, batch));
    }
    rows += w.rows;
    ++count;
  }
  if (count == 0) return;

  // The rows of all the products form one range, split across the pool; a thread's share may
  // span several products. Any split gives the same bits: every element is computed alone.
  pool.ParallelFor(rows, grain, [&](int64_t g0, int64_t g1) {
    for (size_t i = 0; i < count; ++i) {
      const Part& p = parts[i];
      const int64_t r0 = std::max(g0, p.first) - p.first;
      const int64_t r1 = std::min(g1, p.first + p.w->rows) - p.first;
      if (r0 >= r1) continue;
      if (p.tiles != nullptr) {
        RunTiles(*p.tiles, *p.w, p.wRowBytes, p.act, p.aRowBytes, p.packed, p.pairBytes, batch, p.y,
                 r0, r1);
      } else {
        RunDots(p.k->dot, *p.w, p.wRowBytes, p.act, p.aRowBytes, batch, p.y, r0, r1);
      }
    }
  });
}

void MatMulReference(const WeightView& w, const float* x, int64_t batch, float* y) {
  if (batch <= 0) return;
  const TypeKernels* k = KernelsFor(w.type);
  if (!Valid(w, k)) {
    FillNaN(y, batch * std::max<int64_t>(w.rows, 0));
    return;
  }
  std::vector<uint8_t> buffer;
  size_t aRowBytes = 0;
  const uint8_t* act = PrepareActivations(nullptr, *k, x, batch, w.cols, buffer, &aRowBytes);
  const size_t wRowBytes =
      static_cast<size_t>(gguf::RowBytes(w.type, static_cast<uint64_t>(w.cols)));
  RunDots(k->dotScalar, w, wRowBytes, act, aRowBytes, batch, y, 0, w.rows);
}

}  // namespace tw::kernels
