#pragma once
// The JSON form of every shared record: Write emits the record's object with the key order and
// omission rules; ReadValue reads an object into an existing record by the reading rules. Both
// are defined over one field table per record (json_fields.h).
//
// Convenience entry points:
//   ToJSON(record, form)          -> the text, or an error when a float is not finite
//   FromJSON(text, record)        -> reads into `record`; fails on malformed JSON, and reports
//                                    (after reading everything it could) the first wrong-kind
//                                    field
//   FromJSONValue(value, record)  -> the same for an already parsed boost::json value

#include <boost/json/monotonic_resource.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "pkg/types/json_fields.h"
#include "pkg/types/json_reader.h"
#include "pkg/types/json_writer.h"
#include "pkg/types/records.h"

namespace tw::types {

#define TW_RECORD_JSON(T)                \
  void Write(JsonWriter& w, const T& v); \
  void ReadValue(const boost::json::value& j, T& out, ReadErrors& errs, std::string_view path);

TW_RECORD_JSON(ChatMessage)
TW_RECORD_JSON(UsageMetrics)
TW_RECORD_JSON(InferRequest)
TW_RECORD_JSON(InferResponse)
TW_RECORD_JSON(StreamChunk)
TW_RECORD_JSON(APIError)
TW_RECORD_JSON(GGUFMetadata)
TW_RECORD_JSON(BenchmarkResult)
TW_RECORD_JSON(ModelManifest)
TW_RECORD_JSON(LoadedModel)
TW_RECORD_JSON(GPUStats)
TW_RECORD_JSON(SystemStatus)
TW_RECORD_JSON(PluginManifest)
TW_RECORD_JSON(ClusterNode)
#undef TW_RECORD_JSON

// Lists of records (for example the catalogue file and the model list replies); absent lists
// are written null.
template <class T>
void Write(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  detail::writeValue(w, list);
}
template <class T>
void Write(JsonWriter& w, const std::vector<T>& list) {
  detail::writeValue(w, list);
}

template <class T>
Result<std::string> ToJSON(const T& value, JsonForm form = JsonForm::kCompact) {
  JsonWriter w(form);
  Write(w, value);
  if (!w.ok()) return Fail("cannot write JSON: non-finite float");
  return w.Finish();
}

template <class T>
Status FromJSONValue(const boost::json::value& j, T& out) {
  ReadErrors errs;
  ReadValue(j, out, errs, "");
  if (!errs.ok()) return Fail(errs.first());
  return {};
}

template <class T>
Status FromJSON(std::string_view text, T& out) {
  // The tree lives only while the record is read from it, so its nodes are taken from a buffer
  // on the stack (and the heap beyond it) and released all at once.
  unsigned char scratch[2048];
  boost::json::monotonic_resource nodes(scratch, sizeof scratch);
  auto parsed = ParseJSON(text, &nodes);
  if (!parsed) return Fail(parsed.error());
  return FromJSONValue(*parsed, out);
}

}  // namespace tw::types
