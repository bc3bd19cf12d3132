#pragma once
// Template definitions of json_reader.h.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <type_traits>

namespace tw::types {

template <class T>
void ReadValue(const boost::json::value& v, std::vector<T>& out, ReadErrors& errs,
               std::string_view path) {
  if (v.is_null()) return;
  if (!v.is_array()) return AddWrongKind(errs, path, "array", v);
  const auto& arr = v.get_array();
  std::vector<T> list(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    ReadValue(arr[i], list[i], errs, ElementPath(path, i));
  }
  out = std::move(list);
}

template <class T>
void ReadValue(const boost::json::value& v, std::optional<std::vector<T>>& out, ReadErrors& errs,
               std::string_view path) {
  if (v.is_null()) return;
  if (!v.is_array()) return AddWrongKind(errs, path, "array", v);
  std::vector<T> list;
  ReadValue(v, list, errs, path);
  out = std::move(list);
}

template <class T>
void ReadValue(const boost::json::value& v, std::optional<std::map<std::string, T>>& out,
               ReadErrors& errs, std::string_view path) {
  if (v.is_null()) return;
  if (!v.is_object()) return AddWrongKind(errs, path, "object", v);
  if (!out) out.emplace();
  for (const auto& kv : v.get_object()) {
    const std::string_view key(kv.key().data(), kv.key().size());
    ReadValue(kv.value(), (*out)[std::string(key)], errs, MemberPath(path, key));
  }
}

template <class T>
void ReadValue(const boost::json::value& v, std::optional<T>& out, ReadErrors& errs,
               std::string_view path) {
  if (v.is_null()) return;
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, boost::json::value>) {
    // An optional number, or any JSON value kept as sent: present once read.
    T value{};
    ReadErrors mine;
    ReadValue(v, value, mine, path);
    if (mine.ok()) {
      out = std::move(value);
    } else {
      errs.Add(mine.first());
    }
  } else {
    if (!v.is_object()) return AddWrongKind(errs, path, "object", v);
    if (!out) out.emplace();
    ReadValue(v, *out, errs, path);
  }
}

}  // namespace tw::types
