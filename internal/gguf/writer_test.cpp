// The writer against the reader: every value type and several tensor types come back as written,
// the streamed file equals the in-memory one, and a file is only ever replaced whole.

#include "internal/gguf/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/gguf/gguf.h"
#include "tests/support/temp_dir.h"

namespace tw::gguf {
namespace {

namespace fs = std::filesystem;

Value U(ValueType t, uint64_t v) { return Value{t, v}; }
Value I(ValueType t, int64_t v) { return Value{t, v}; }
Value F(ValueType t, double v) { return Value{t, v}; }
Value B(bool v) { return Value{ValueType::Bool, v}; }
Value S(std::string v) { return Value{ValueType::String, std::move(v)}; }
Value Arr(ValueType elem, std::vector<Value> items) {
  return Value{ValueType::Array, Array{elem, std::move(items)}};
}

// Values are equal when their types and held values are.
bool Same(const Value& a, const Value& b) {
  if (a.type != b.type || a.v.index() != b.v.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v);
        if constexpr (std::is_same_v<T, Array>) {
          if (x.elementType != y.elementType || x.items.size() != y.items.size()) return false;
          for (size_t i = 0; i < x.items.size(); ++i) {
            if (!Same(x.items[i], y.items[i])) return false;
          }
          return true;
        } else {
          return x == y;
        }
      },
      a.v);
}

std::vector<KeyValue> EveryValueType() {
  using VT = ValueType;
  return {
      {"u8", U(VT::UInt8, 255)},
      {"i8", I(VT::Int8, -128)},
      {"u16", U(VT::UInt16, 65535)},
      {"i16", I(VT::Int16, -32768)},
      {"u32", U(VT::UInt32, 4000000000u)},
      {"i32", I(VT::Int32, -2000000000)},
      {"u64", U(VT::UInt64, std::numeric_limits<uint64_t>::max())},
      {"i64", I(VT::Int64, std::numeric_limits<int64_t>::min())},
      {"f32", F(VT::Float32, -1.5)},
      {"f64", F(VT::Float64, 1e300)},
      {"true", B(true)},
      {"false", B(false)},
      {"string", S(std::string("h\xC3\xA9llo\0x", 8))},
      {"empty string", S("")},
      {"u8s", Arr(VT::UInt8, {U(VT::UInt8, 0), U(VT::UInt8, 200)})},
      {"i8s", Arr(VT::Int8, {I(VT::Int8, -1)})},
      {"u16s", Arr(VT::UInt16, {U(VT::UInt16, 1)})},
      {"i16s", Arr(VT::Int16, {I(VT::Int16, -300)})},
      {"u32s", Arr(VT::UInt32, {U(VT::UInt32, 7), U(VT::UInt32, 8)})},
      {"i32s", Arr(VT::Int32, {I(VT::Int32, -7)})},
      {"u64s", Arr(VT::UInt64, {U(VT::UInt64, uint64_t{1} << 40)})},
      {"i64s", Arr(VT::Int64, {I(VT::Int64, -(int64_t{1} << 40))})},
      {"f32s", Arr(VT::Float32, {F(VT::Float32, 0.25), F(VT::Float32, -2)})},
      {"f64s", Arr(VT::Float64, {F(VT::Float64, 1e-300)})},
      {"bools", Arr(VT::Bool, {B(true), B(false)})},
      {"strings", Arr(VT::String, {S("a"), S(""), S("<|im_end|>")})},
      {"empty", Arr(VT::UInt32, {})},
      {"nested",
       Arr(VT::Array, {Arr(VT::Int16, {I(VT::Int16, 1), I(VT::Int16, 2)}), Arr(VT::Int16, {})})},
  };
}

struct TensorPlan {
  std::string name;
  WeightType type;
  std::vector<uint64_t> dims;
};

const std::vector<TensorPlan> kTensors = {
    {"token_embd.weight", WeightType::Q8_0, {64, 3}},
    {"blk.0.attn_norm.weight", WeightType::F32, {7}},
    {"blk.0.ffn_down.weight", WeightType::Q4_K, {256, 2}},
    {"blk.0.ffn_up.weight", WeightType::Q6_K, {256, 1, 2}},
    {"f16", WeightType::F16, {5, 3}},
    {"bf16", WeightType::BF16, {3}},
    {"q4_0", WeightType::Q4_0, {32, 2, 1, 2}},
    {"q5_1", WeightType::Q5_1, {32}},
};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

uint64_t BytesOf(const TensorPlan& t) {
  uint64_t rows = 1;
  for (size_t i = 1; i < t.dims.size(); ++i) rows *= t.dims[i];
  return RowBytes(t.type, t.dims[0]) * rows;
}

// A writer holding every value type and kTensors, and each tensor's data.
std::vector<std::vector<uint8_t>> Fill(Writer& w) {
  for (const auto& kv : EveryValueType()) w.Set(kv.key, kv.value);
  std::vector<std::vector<uint8_t>> data;
  for (const auto& t : kTensors) {
    EXPECT_TRUE(w.AddTensor(t.name, t.type, t.dims));
    data.push_back(RandomBytes(BytesOf(t), static_cast<uint32_t>(data.size())));
  }
  return data;
}

void ExpectAsWritten(const File& f, const std::vector<std::vector<uint8_t>>& data) {
  EXPECT_EQ(f.version(), 3u);
  const auto want = EveryValueType();
  ASSERT_EQ(f.metadata().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f.metadata()[i].key, want[i].key);
    EXPECT_TRUE(Same(f.metadata()[i].value, want[i].value)) << want[i].key;
  }
  ASSERT_EQ(f.tensors().size(), kTensors.size());
  for (size_t i = 0; i < kTensors.size(); ++i) {
    const TensorInfo* t = f.FindTensor(kTensors[i].name);
    ASSERT_NE(t, nullptr) << kTensors[i].name;
    EXPECT_EQ(t, &f.tensors()[i]);
    EXPECT_EQ(t->type, kTensors[i].type);
    EXPECT_EQ(t->dims, kTensors[i].dims);
    EXPECT_EQ(t->offset % f.alignment(), 0u);
    EXPECT_EQ(static_cast<uint64_t>(t->data - f.bytes().data()) % f.alignment(), 0u);
    ASSERT_EQ(t->bytes, data[i].size());
    EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), t->data)) << kTensors[i].name;
  }
}

TEST(GgufWriter, EveryValueTypeAndTensorRoundTrips) {
  Writer w;
  auto data = Fill(w);
  auto bytes = w.ToBytes(data);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto f = File::Parse(*bytes);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ((*f)->alignment(), 32u);
  ExpectAsWritten(**f, data);
}

TEST(GgufWriter, ALargerAlignmentPlacesEveryTensor) {
  Writer w;
  auto data = Fill(w);
  w.SetUInt32("general.alignment", 256);
  auto bytes = w.ToBytes(data);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // Parse needs the data at the file's alignment in memory too: copy to an aligned buffer.
  std::vector<uint8_t> copy(bytes->size() + 256);
  auto* base =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(copy.data()) + 255) / 256 * 256);
  std::copy(bytes->begin(), bytes->end(), base);
  auto f = File::Parse({base, bytes->size()});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ((*f)->alignment(), 256u);
  for (const auto& t : (*f)->tensors()) {
    EXPECT_EQ(t.offset % 256, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 256, 0u);
  }
}

TEST(GgufWriter, AKeySetTwiceKeepsItsPlace) {
  Writer w;
  w.SetUInt32("a", 1);
  w.SetString("b", "x");
  w.SetUInt32("a", 2);
  auto bytes = w.ToBytes({});
  ASSERT_TRUE(bytes.has_value());
  auto f = File::Parse(*bytes);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ((*f)->metadata().size(), 2u);
  EXPECT_EQ((*f)->metadata()[0].key, "a");
  EXPECT_EQ((*f)->GetUInt("a"), 2u);
}

TEST(GgufWriter, StreamedFileEqualsTheInMemoryOne) {
  tw::testing::TempDir dir;
  const std::string path = dir.Join("model.gguf");
  Writer w;
  auto data = Fill(w);
  ASSERT_TRUE(w.Begin(path));
  for (const auto& d : data) ASSERT_TRUE(w.WriteTensorData(d));
  // Until Commit only the temporary file beside the target exists.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("model.gguf.tmp-", 0), 0u) << names[0];
  ASSERT_TRUE(w.Commit());

  names.clear();
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"model.gguf"});
  auto f = File::Open(path);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ExpectAsWritten(**f, data);
  auto bytes = w.ToBytes(data);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(std::ranges::equal((*f)->bytes(), *bytes));
}

// However the writing stops short of Commit, the old file stays and nothing is left beside it.
TEST(GgufWriter, AnUnfinishedFileNeverReplacesTheTarget) {
  tw::testing::TempDir dir;
  const std::string path = dir.WriteFile("model.gguf", "old");
  auto onlyTheOldFile = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"model.gguf"});
    EXPECT_EQ(tw::testing::ReadFile(path), "old");
  };
  {
    Writer w;  // destroyed mid-way
    auto data = Fill(w);
    ASSERT_TRUE(w.Begin(path));
    ASSERT_TRUE(w.WriteTensorData(data[0]));
  }
  onlyTheOldFile();
  {
    Writer w;  // Commit with a tensor missing
    auto data = Fill(w);
    ASSERT_TRUE(w.Begin(path));
    for (size_t i = 0; i + 1 < data.size(); ++i) ASSERT_TRUE(w.WriteTensorData(data[i]));
    auto st = w.Commit();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("7 of 8 tensors written"), std::string::npos)
        << st.error().message();
    onlyTheOldFile();
    EXPECT_FALSE(w.WriteTensorData(data.back()).has_value());
    EXPECT_FALSE(w.Commit().has_value());
  }
  onlyTheOldFile();
  {
    Writer w;  // metadata changed after the header was written
    auto data = Fill(w);
    ASSERT_TRUE(w.Begin(path));
    w.SetUInt32("late", 1);
    auto st = w.WriteTensorData(data[0]);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("late set after the header"), std::string::npos)
        << st.error().message();
  }
  onlyTheOldFile();
}

TEST(GgufWriter, MisuseIsAnError) {
  Writer w;
  EXPECT_FALSE(w.AddTensor("q", WeightType::Q8_0, {33}).has_value());
  EXPECT_FALSE(w.AddTensor("q", WeightType::Q4_K, {32}).has_value());
  EXPECT_FALSE(w.AddTensor("z", WeightType::F32, {4, 0}).has_value());
  EXPECT_FALSE(w.AddTensor("d", WeightType::F32, {}).has_value());
  EXPECT_FALSE(w.AddTensor("d", WeightType::F32, {1, 1, 1, 1, 1}).has_value());
  EXPECT_FALSE(w.AddTensor("", WeightType::F32, {1}).has_value());
  EXPECT_FALSE(w.AddTensor("huge", WeightType::F32, {uint64_t{1} << 62}).has_value());
  ASSERT_TRUE(w.AddTensor("t", WeightType::F32, {2}));
  EXPECT_FALSE(w.AddTensor("t", WeightType::F32, {2}).has_value());

  EXPECT_FALSE(w.ToBytes({}).has_value());                               // data for no tensor
  EXPECT_FALSE(w.ToBytes({std::vector<uint8_t>(7)}).has_value());        // 7 bytes for 8
  EXPECT_FALSE(w.WriteTensorData(std::vector<uint8_t>(8)).has_value());  // before Begin
  EXPECT_FALSE(w.Commit().has_value());

  tw::testing::TempDir dir;
  auto st = w.Begin(dir.Join("missing/model.gguf"));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("failed creating model file"), std::string::npos);

  Writer v;
  ASSERT_TRUE(v.AddTensor("t", WeightType::F32, {2}));
  ASSERT_TRUE(v.Begin(dir.Join("m.gguf")));
  EXPECT_FALSE(v.WriteTensorData(std::vector<uint8_t>(7)).has_value());
  EXPECT_FALSE(v.AddTensor("late", WeightType::F32, {2}).has_value());
  ASSERT_TRUE(v.WriteTensorData(std::vector<uint8_t>(8)));
  EXPECT_FALSE(v.WriteTensorData(std::vector<uint8_t>(8)).has_value());  // one tensor only
  ASSERT_TRUE(v.Commit());
  EXPECT_TRUE(File::Open(dir.Join("m.gguf")).has_value());
}

TEST(GgufWriter, ValuesThatDoNotFitTheirTypeAreRefused) {
  const std::vector<std::pair<std::string, Value>> cases = {
      {"uint8 of 256", U(ValueType::UInt8, 256)},
      {"int8 of -129", I(ValueType::Int8, -129)},
      {"uint32 of -1", I(ValueType::UInt32, -1)},
      {"int64 of 2^63", U(ValueType::Int64, uint64_t{1} << 63)},
      {"string type holding a number", U(ValueType::String, 1)},
      {"bool type holding a string", Value{ValueType::Bool, std::string("yes")}},
      {"mixed array", Arr(ValueType::UInt32, {U(ValueType::UInt32, 1), S("x")})},
      {"unknown type", U(ValueType(42), 1)},
      {"alignment 48", U(ValueType::UInt32, 48)},
  };
  for (const auto& [what, value] : cases) {
    SCOPED_TRACE(what);
    Writer w;
    w.Set(what == "alignment 48" ? "general.alignment" : "k", value);
    EXPECT_FALSE(w.ToBytes({}).has_value());
  }
}

}  // namespace
}  // namespace tw::gguf
