// Hostile and truncated files: each gives an "invalid model file:" error naming what is wrong,
// and no count in a file makes the reader allocate beyond what the file's bytes warrant.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/gguf/gguf.h"
#include "internal/gguf/raw_gguf_test.h"
#include "internal/gguf/writer.h"

// The largest single allocation while a watch is on. Sanitizer builds keep their own allocator.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TW_GGUF_WATCH_ALLOCATIONS 1
namespace {
std::atomic<bool> gWatching{false};
std::atomic<size_t> gLargest{0};
}  // namespace
void* operator new(size_t n) {
  if (gWatching.load(std::memory_order_relaxed)) {
    size_t prev = gLargest.load(std::memory_order_relaxed);
    while (n > prev && !gLargest.compare_exchange_weak(prev, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace tw::gguf {
namespace {

using fixture::Raw;

constexpr uint32_t kF32 = 0;
constexpr uint32_t kQ8_0 = 8;

struct Case {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string want;  // a part of the error after "invalid model file: "
};

// Parses an exact-size copy of `bytes`, so that a read past the end is a heap overflow that the
// sanitizer build reports.
Result<std::shared_ptr<const File>> ParseCopy(const std::vector<uint8_t>& bytes) {
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return File::Parse({copy.get(), bytes.size()});
}

std::vector<uint8_t> Nested(int depth) {
  Raw r;
  r.Header(0, 1).Key("a", ValueType::Array);
  for (int i = 1; i < depth; ++i) r.U32(static_cast<uint32_t>(ValueType::Array)).U64(1);
  r.U32(static_cast<uint32_t>(ValueType::UInt8)).U64(1).Put<uint8_t>(7);
  return r.bytes();
}

// One tensor "w" described by the arguments, in a file with `dataBytes` of data.
std::vector<uint8_t> OneTensor(std::vector<uint64_t> dims, uint32_t type, uint64_t offset,
                               size_t dataBytes) {
  return Raw()
      .Header(1, 0)
      .Tensor("w", std::move(dims), type, offset)
      .Pad()
      .Zeros(dataBytes)
      .bytes();
}

std::vector<Case> Cases() {
  const auto A = ValueType::Array;
  const auto U8 = static_cast<uint32_t>(ValueType::UInt8);
  const auto U32 = static_cast<uint32_t>(ValueType::UInt32);
  const auto Str = static_cast<uint32_t>(ValueType::String);
  return {
      {"empty", {}, "the file is empty"},
      {"short magic", {'G', 'G'}, "truncated at byte 0 reading magic"},
      {"magic", Raw().U32(0x46554748).U32(3).U64(0).U64(0).bytes(), "not a GGUF file"},
      {"no version", Raw().U32(kMagic).bytes(), "reading version"},
      {"version 1", Raw().Header(0, 0, 1).bytes(), "GGUF version 1 is not supported"},
      {"version 4", Raw().Header(0, 0, 4).bytes(), "unsupported GGUF version 4"},
      {"big-endian", Raw().Header(0, 0, 0x03000000).bytes(), "big-endian"},
      {"no tensor count", Raw().U32(kMagic).U32(3).U32(0).bytes(), "reading tensor count"},
      {"no metadata count", Raw().U32(kMagic).U32(3).U64(0).bytes(), "reading metadata count"},
      {"tensor count", Raw().Header(uint64_t{1} << 40, 0).bytes(),
       "tensor count 1099511627776 does not fit"},
      {"metadata count", Raw().Header(0, uint64_t{1} << 40).bytes(),
       "metadata count 1099511627776 does not fit"},
      {"metadata count past the entries", Raw().Header(0, 3).KeyU32("a", 1).Zeros(40).bytes(),
       "empty metadata key"},
      {"key length", Raw().Header(0, 1).U64(uint64_t{1} << 62).Zeros(8).bytes(),
       "metadata key at byte 24 is 4611686018427387904 bytes long"},
      {"key past the end", Raw().Header(0, 1).U64(30).Zeros(20).bytes(),
       "truncated at byte 32 reading metadata key"},
      {"empty key", Raw().Header(0, 1).Str("").U32(U32).U32(0).bytes(),
       "empty metadata key at byte 24"},
      {"no value type", Raw().Header(0, 1).Str("abc").Zeros(2).bytes(),
       "reading value type of abc"},
      {"value type", Raw().Header(0, 1).Key("a", ValueType(13)).Zeros(8).bytes(),
       "key a has unknown value type 13"},
      {"value truncated", Raw().Header(0, 1).Key("a", ValueType::UInt64).Zeros(4).bytes(),
       "reading value of a"},
      {"bool", Raw().Header(0, 1).Key("a", ValueType::Bool).Put<uint8_t>(2).bytes(),
       "key a holds a bool of 2"},
      {"string length",
       Raw().Header(0, 1).Key("a", ValueType::String).U64(uint64_t{1} << 62).bytes(),
       "truncated at byte 45 reading string value of a"},
      {"string past the end", Raw().Header(0, 1).Key("a", ValueType::String).U64(50).bytes(),
       "truncated at byte 45 reading string value of a"},
      {"array type", Raw().Header(0, 1).Key("a", A).U32(99).U64(0).bytes(),
       "key a has an array of unknown type 99"},
      {"array length", Raw().Header(0, 1).Key("a", A).U32(U32).U64(uint64_t{1} << 61).bytes(),
       "key a has an array of 2305843009213693952 values, more than the 0 bytes left"},
      {"array length past the end", Raw().Header(0, 1).Key("a", A).U32(U32).U64(3).U32(1).bytes(),
       "key a has an array of 3 values, more than the 4 bytes left"},
      {"array item past the end",
       Raw().Header(0, 1).Key("a", A).U32(Str).U64(2).Str("x").U64(5).Zeros(1).bytes(),
       "string value of a"},
      {"array of arrays too deep", Nested(9), "key a nests arrays more than 8 deep"},
      {"too many values",
       Raw()
           .Header(0, 1)
           .Key("a", A)
           .U32(U8)
           .U64((uint64_t{1} << 22) + 1)
           .Zeros((1 << 22) + 1)
           .bytes(),
       "the metadata holds more than 4194304 values"},
      {"duplicate key", Raw().Header(0, 2).KeyU32("a", 1).KeyU32("a", 2).bytes(),
       "duplicate metadata key a"},
      {"alignment 0", Raw().Header(0, 1).KeyU32("general.alignment", 0).bytes(),
       "general.alignment is 0, not a power of two"},
      {"alignment 48", Raw().Header(0, 1).KeyU32("general.alignment", 48).bytes(),
       "general.alignment is 48, not a power of two"},
      {"alignment 2^33",
       Raw()
           .Header(0, 1)
           .Key("general.alignment", ValueType::UInt64)
           .U64(uint64_t{1} << 33)
           .bytes(),
       "general.alignment is 8589934592, not a power of two up to 2^31"},
      {"alignment string", Raw().Header(0, 1).KeyStr("general.alignment", "32").bytes(),
       "general.alignment is not an unsigned integer"},
      {"tensor name length", Raw().Header(1, 0).U64(uint64_t{1} << 40).Zeros(40).bytes(),
       "tensor name at byte 24 is 1099511627776 bytes long"},
      {"empty tensor name", Raw().Header(1, 0).Tensor("", {32}, kF32, 0).Pad().Zeros(128).bytes(),
       "empty tensor name at byte 24"},
      {"no dimensions", OneTensor({}, kF32, 0, 128), "tensor w has 0 dimensions (1 to 4 allowed)"},
      {"five dimensions", OneTensor({32, 1, 1, 1, 1}, kF32, 0, 128),
       "tensor w has 5 dimensions (1 to 4 allowed)"},
      {"dimension 0", OneTensor({32, 0}, kF32, 0, 128), "tensor w has a dimension of 0"},
      {"dimensions overflow", OneTensor({uint64_t{1} << 32, uint64_t{1} << 32}, kF32, 0, 128),
       "tensor w has more elements than can be counted"},
      {"elements past int64", OneTensor({uint64_t{1} << 63}, kF32, 0, 128),
       "tensor w has more elements than can be counted"},
      {"bytes overflow", OneTensor({uint64_t{1} << 62}, kF32, 0, 128),
       "tensor w has more bytes than can be counted"},
      {"dimensions truncated",
       Raw().Header(1, 0).Str("blk.0.attn_q.weight").U32(2).U64(32).Zeros(4).bytes(),
       "reading dimensions of blk.0.attn_q.weight"},
      {"unsupported type", OneTensor({256}, 16, 0, 128), "tensor w has unsupported type IQ2_XXS"},
      {"undefined type", OneTensor({32}, 1000, 0, 128), "tensor w has unsupported type 1000"},
      {"partial block", OneTensor({33}, kQ8_0, 0, 128),
       "tensor w has rows of 33 elements, not a multiple of the Q8_0 block of 32"},
      {"misaligned offset", OneTensor({8}, kF32, 4, 128),
       "tensor w is at offset 4, not a multiple of the alignment 32"},
      {"data past the end", OneTensor({32, 2}, kF32, 0, 255),
       "tensor w extends past the end of the file"},
      {"offset past the end", OneTensor({8}, kF32, uint64_t{1} << 40, 128),
       "tensor w extends past the end of the file"},
      {"offset near 2^64", OneTensor({8}, kF32, ~uint64_t{31}, 128),
       "tensor w extends past the end of the file"},
      {"data section missing", Raw().Header(1, 0).Tensor("w", {8}, kF32, 0).bytes(),
       "tensor w extends past the end of the file"},
      {"duplicate tensor",
       Raw()
           .Header(2, 0)
           .Tensor("w", {8}, kF32, 0)
           .Tensor("w", {8}, kF32, 32)
           .Pad()
           .Zeros(64)
           .bytes(),
       "duplicate tensor name w"},
      {"overlapping tensors",
       Raw()
           .Header(2, 0)
           .Tensor("a", {32}, kF32, 0)
           .Tensor("b", {8}, kF32, 96)
           .Pad()
           .Zeros(256)
           .bytes(),
       "tensors a and b overlap"},
      {"tensor count past the infos",
       Raw().Header(2, 0).Tensor("w", {8}, kF32, 0).Zeros(40).bytes(), "empty tensor name"},
      {"alignment applies to offsets",
       Raw()
           .Header(1, 1)
           .KeyU32("general.alignment", 64)
           .Tensor("w", {8}, kF32, 32)
           .Pad(64)
           .Zeros(128)
           .bytes(),
       "tensor w is at offset 32, not a multiple of the alignment 64"},
  };
}

TEST(GgufMalformed, EachFieldGivesItsError) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto f = ParseCopy(c.bytes);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message().rfind("invalid model file: ", 0), 0u) << f.error().message();
    EXPECT_NE(f.error().message().find(c.want), std::string::npos) << f.error().message();
  }
}

TEST(GgufMalformed, NestedArraysWithinTheDepthRead) {
  auto f = ParseCopy(Nested(8));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  const Value* v = (*f)->Find("a");
  ASSERT_NE(v, nullptr);
  for (int i = 0; i < 7; ++i) {
    ASSERT_NE(v->AsArray(), nullptr);
    ASSERT_EQ(v->AsArray()->items.size(), 1u);
    v = &v->AsArray()->items[0];
  }
  ASSERT_NE(v->AsArray(), nullptr);
  EXPECT_EQ(v->AsArray()->items.at(0).AsUInt(), 7u);
}

// Every cut of a valid file short of its end is an error: headers, metadata of every kind,
// tensor index and data.
TEST(GgufMalformed, EveryTruncationIsAnError) {
  Writer w;
  w.SetString("general.architecture", "llama");
  w.SetUInt32("llama.block_count", 2);
  w.SetFloat32("llama.rope.freq_base", 10000.f);
  w.SetBool("tokenizer.ggml.add_bos_token", true);
  w.SetStringArray("tokenizer.ggml.tokens", {"a", "bc", ""});
  w.SetInt32Array("tokenizer.ggml.token_type", {1, 2, 3});
  w.Set("nested",
        Value{ValueType::Array,
              Array{ValueType::Array, {Value{ValueType::Array, Array{ValueType::Int8, {}}}}}});
  ASSERT_TRUE(w.AddTensor("a", WeightType::F32, {8, 2}));
  ASSERT_TRUE(w.AddTensor("b", WeightType::Q8_0, {32}));
  auto bytes = w.ToBytes({std::vector<uint8_t>(64, 1), std::vector<uint8_t>(34, 2)});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  ASSERT_TRUE(ParseCopy(*bytes).has_value());
  for (size_t n = 0; n < bytes->size(); ++n) {
    std::vector<uint8_t> cut(bytes->begin(), bytes->begin() + static_cast<ptrdiff_t>(n));
    auto f = ParseCopy(cut);
    ASSERT_FALSE(f.has_value()) << "a cut at byte " << n << " parsed";
    ASSERT_EQ(f.error().message().rfind("invalid model file: ", 0), 0u) << f.error().message();
  }
}

// A count that claims more than the file holds fails before anything is reserved for it, and a
// count the file could hold reserves only a bounded start: memory follows the entries actually
// read.
TEST(GgufMalformed, HostileCountsDoNotAllocate) {
  constexpr size_t kBody = 1 << 20;
  const auto U8 = static_cast<uint32_t>(ValueType::UInt8);
  const auto Str = static_cast<uint32_t>(ValueType::String);
  const auto A = ValueType::Array;
  const std::vector<Case> cases = {
      {"metadata count", Raw().Header(0, ~uint64_t{0} >> 1).Zeros(kBody).bytes(), "metadata count"},
      {"metadata count within the file", Raw().Header(0, kBody / 13).Zeros(kBody).bytes(),
       "empty metadata key"},
      {"tensor count", Raw().Header(~uint64_t{0} >> 1, 0).Zeros(kBody).bytes(), "tensor count"},
      {"tensor count within the file", Raw().Header(kBody / 32, 0).Zeros(kBody).bytes(),
       "empty tensor name"},
      {"array length",
       Raw().Header(0, 1).Key("a", A).U32(U8).U64(~uint64_t{0}).Zeros(kBody).bytes(),
       "more than the"},
      {"array of strings within the file",
       Raw()
           .Header(0, 1)
           .Key("a", A)
           .U32(Str)
           .U64(kBody / 8)
           .U64(~uint64_t{0})
           .Zeros(kBody)
           .bytes(),
       "string value of a"},
      {"string length",
       Raw().Header(0, 1).Key("a", ValueType::String).U64(~uint64_t{0}).Zeros(kBody).bytes(),
       "string value of a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef TW_GGUF_WATCH_ALLOCATIONS
    gLargest = 0;
    gWatching = true;
#endif
    auto f = File::Parse(c.bytes);
#ifdef TW_GGUF_WATCH_ALLOCATIONS
    gWatching = false;
    EXPECT_LT(gLargest.load(), size_t{512} << 10);
#endif
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().message().find(c.want), std::string::npos) << f.error().message();
  }
}

}  // namespace
}  // namespace tw::gguf
