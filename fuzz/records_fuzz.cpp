// Fuzz target: the JSON reader of the shared records, as the server reads request bodies and
// the catalogue, and the client reads replies.
//
// Input: one selector byte (which record), then the JSON text. Properties:
//  - reading never throws and never touches memory it does not own, whatever the text;
//  - whatever was read writes again in every writer form (the reader yields finite numbers
//    only, so the writer has nothing to refuse);
//  - what the writer wrote reads back without error and writes the same JSON value again
//    (reader and writer agree on escaping, numbers, timestamps and omitted fields), and from
//    then on the bytes are stable. The first pass may change spelling only: invalid UTF-8 is
//    written as the escape \ufffd and read back as the character (so map keys holding it may
//    come back in another order), and -0 reads back as 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/types/json_records.h"

namespace {

using namespace tw::types;

bool isNumber(const boost::json::value& v) {
  return v.is_int64() || v.is_uint64() || v.is_double();
}

// JSON value equality where numbers compare by numeric value, whatever their stored kind.
bool sameJSON(const boost::json::value& a, const boost::json::value& b) {
  if (isNumber(a) && isNumber(b)) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    if (a.kind() == b.kind()) return a == b;
    return false;  // int64 and uint64 hold one value in both only below 2^63, stored as int64
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!sameJSON(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    // Members compare by key, not by position: maps are written in key order, and a key holding
    // invalid UTF-8 sorts elsewhere once it has been respelled as U+FFFD.
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const auto* other = y.if_contains(m.key());
      if (other == nullptr || !sameJSON(m.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

template <class T>
std::string writeReadWrite(const std::string& written) {
  T record;
  auto reread = FromJSON(written, record);
  TW_FUZZ_CHECK_MSG(reread.has_value(), "the writer's output must read back: " + written);
  auto again = ToJSON(record, JsonForm::kCompact);
  TW_FUZZ_CHECK(again.has_value());
  return std::move(*again);
}

template <class T>
void roundTrip(std::string_view text) {
  T first;
  // Field errors leave fields unchanged and reading goes on, so a failed read still holds a
  // record worth writing; only text that is not JSON at all leaves nothing to check.
  auto parsed = ParseJSON(text);
  (void)FromJSON(text, first);
  if (!parsed) return;

  std::string written;
  for (JsonForm form : {JsonForm::kLine, JsonForm::kIndented, JsonForm::kCompact}) {
    auto out = ToJSON(first, form);
    TW_FUZZ_CHECK_MSG(out.has_value(), "a record read from JSON must write again");
    if (form == JsonForm::kCompact) written = std::move(*out);
  }

  const std::string second = writeReadWrite<T>(written);
  auto a = ParseJSON(written);
  auto b = ParseJSON(second);
  TW_FUZZ_CHECK(a.has_value() && b.has_value());
  TW_FUZZ_CHECK_MSG(sameJSON(*a, *b),
                    "read(write(x)) lost or changed a value:\n" + written + "\n" + second);
  const std::string third = writeReadWrite<T>(second);
  TW_FUZZ_CHECK_MSG(third == second, "writing is not stable:\n" + second + "\n" + third);
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    roundTrip<InferRequest>,   roundTrip<InferResponse>,   roundTrip<ChatMessage>,
    roundTrip<UsageMetrics>,   roundTrip<StreamChunk>,     roundTrip<APIError>,
    roundTrip<GGUFMetadata>,   roundTrip<BenchmarkResult>, roundTrip<ModelManifest>,
    roundTrip<LoadedModel>,    roundTrip<GPUStats>,        roundTrip<SystemStatus>,
    roundTrip<PluginManifest>, roundTrip<ClusterNode>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t which = data[0] % std::size(kReaders);
  kReaders[which](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
