#pragma once
// Helpers shared by the record readers and writers (json_records*.cpp only).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/types/json_reader.h"
#include "pkg/types/json_writer.h"
#include "pkg/types/records.h"

namespace tw::types::detail {

namespace json = boost::json;

// Writing helpers for the field kinds that are not records.

inline void writeStrings(JsonWriter& w, const OptList<std::string>& list) {
  if (!list) return w.Null();
  w.BeginArray();
  for (const auto& s : *list) w.String(s);
  w.EndArray();
}

inline void writeStringMap(JsonWriter& w, const std::optional<StringMap>& map) {
  if (!map) return w.Null();
  w.BeginObject();  // std::map orders keys by bytes already
  for (const auto& [k, v] : *map) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

inline void writeAnyMap(JsonWriter& w, const std::optional<AnyMap>& map) {
  if (!map) return w.Null();
  w.BeginObject();
  for (const auto& [k, v] : *map) {
    w.Key(k);
    w.Any(v);
  }
  w.EndObject();
}

template <class L>
bool hasElements(const std::optional<L>& l) {
  return l && !l->empty();
}

// Reads the object `j` field by field: `field(index, value, path)` is called for every key that
// selects the field keys[index], in document order. null leaves the record as it is; any other
// non-object value is an error.
template <size_t N, class F>
void readObject(const json::value& j, ReadErrors& errs, std::string_view path,
                const std::array<std::string_view, N>& keys, F&& field) {
  if (j.is_null()) return;
  if (!j.is_object()) return AddWrongKind(errs, path, "object", j);
  for (const auto& kv : j.get_object()) {
    const int idx = MatchField(std::string_view(kv.key().data(), kv.key().size()), keys);
    if (idx < 0) continue;
    if (path.empty()) {
      field(idx, kv.value(), keys[static_cast<size_t>(idx)]);
    } else {
      field(idx, kv.value(), MemberPath(path, keys[static_cast<size_t>(idx)]));
    }
  }
}

}  // namespace tw::types::detail
