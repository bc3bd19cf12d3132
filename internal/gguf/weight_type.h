#pragma once
// WeightType: the tensor element types of the GGUF format, numbered as the format numbers them,
// and the block layout of each (elements per block, bytes per block). A row of a quantised type
// is a whole number of blocks.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw::gguf {

enum class WeightType : uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  Q8_K = 15,
  BF16 = 30,
};

struct WeightLayout {
  WeightType type;
  std::string_view name;  // "F32", "Q4_K", ... as the format's tools print it
  uint32_t blockElements;
  uint32_t blockBytes;
  bool supported;  // the kernels run it (Q8_1 and Q8_K are activation-only, Q2_K/Q3_K are not run)
};

inline constexpr WeightLayout kWeightLayouts[] = {
    {WeightType::F32, "F32", 1, 4, true},       {WeightType::F16, "F16", 1, 2, true},
    {WeightType::Q4_0, "Q4_0", 32, 18, true},   {WeightType::Q4_1, "Q4_1", 32, 20, true},
    {WeightType::Q5_0, "Q5_0", 32, 22, true},   {WeightType::Q5_1, "Q5_1", 32, 24, true},
    {WeightType::Q8_0, "Q8_0", 32, 34, true},   {WeightType::Q8_1, "Q8_1", 32, 36, false},
    {WeightType::Q2_K, "Q2_K", 256, 84, false}, {WeightType::Q3_K, "Q3_K", 256, 110, false},
    {WeightType::Q4_K, "Q4_K", 256, 144, true}, {WeightType::Q5_K, "Q5_K", 256, 176, true},
    {WeightType::Q6_K, "Q6_K", 256, 210, true}, {WeightType::Q8_K, "Q8_K", 256, 292, false},
    {WeightType::BF16, "BF16", 1, 2, true},
};

// The layout of the type numbered `raw`, or nothing for a number the format does not define here.
constexpr std::optional<WeightLayout> LayoutOf(uint32_t raw) {
  for (const auto& l : kWeightLayouts) {
    if (static_cast<uint32_t>(l.type) == raw) return l;
  }
  return std::nullopt;
}
constexpr WeightLayout LayoutOf(WeightType t) { return *LayoutOf(static_cast<uint32_t>(t)); }

// Bytes of a row of `n` elements; `n` must be a multiple of the block size.
constexpr uint64_t RowBytes(WeightType t, uint64_t n) {
  const auto l = LayoutOf(t);
  return n / l.blockElements * l.blockBytes;
}

}  // namespace tw::gguf
