/*
 * Writes a list of records as a JSON array through the element type's own Write, and an absent
 * list as null.
 */
#pragma once
// Template definitions of json_records.h.

namespace tw::types {

template <class T>
void Write(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& item : list) Write(w, item);
  w.EndArray();
}

template <class T>
void Write(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  Write(w, *list);
}

}  // namespace tw::types
