// Fuzz target: a weights file as the converter reads it. The bytes are parsed as safetensors and
// every tensor of a float dtype is read back as floats, whole and from an offset. Properties:
// nothing faults, hangs or throws whatever the bytes; every refusal is the reader's own error
// text; an accepted file's tensors lie inside its bytes, their sizes agree with their shapes, and
// reads outside a tensor are refused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/hub/safetensors.h"

namespace {

// Floats read per tensor at most, so that a valid file of large tensors stays quick.
constexpr uint64_t kMaxReadElements = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto file = tw::hub::SafetensorsFile::Parse(bytes);
  if (!file) {
    TW_FUZZ_CHECK_MSG(file.error().message().starts_with("invalid safetensors file: "),
                      "refused with an unexpected message: " + file.error().message());
    return 0;
  }
  for (const auto& t : (*file)->tensors()) {
    TW_FUZZ_CHECK(t.data.data() >= data && t.data.data() + t.data.size() <= data + size);
    TW_FUZZ_CHECK(t.data.size() == t.Elements() * tw::hub::DTypeBytes(t.dtype));
    TW_FUZZ_CHECK((*file)->Find(t.name) == &t);
    const bool isFloat = t.dtype == tw::hub::SafetensorsDType::F32 ||
                         t.dtype == tw::hub::SafetensorsDType::F16 ||
                         t.dtype == tw::hub::SafetensorsDType::BF16;
    const uint64_t n = t.Elements() < kMaxReadElements ? t.Elements() : kMaxReadElements;
    std::vector<float> out(n);
    auto read = tw::hub::ReadAsFloat(t, t.Elements() - n, out);
    TW_FUZZ_CHECK_MSG(read.has_value() == isFloat,
                      "a read of tensor " + t.name + " succeeded or failed against its dtype");
    // One element past the tensor's end is refused.
    std::vector<float> one(1);
    TW_FUZZ_CHECK(!tw::hub::ReadAsFloat(t, t.Elements(), one));
    if (n == t.Elements() && isFloat) {
      TW_FUZZ_CHECK(tw::hub::ReadAsFloat(t, out));
    }
  }
  return 0;
}
