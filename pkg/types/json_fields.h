#pragma once
// Field tables: the JSON form of a record, stated once. A record's table lists its fields in the
// order they are written, each as {JSON key, member, presence}:
//
//   constexpr auto kChatMessageFields = JsonFields(Field("role", &ChatMessage::Role), ...,
//                                                  Field("name", &ChatMessage::Name, kOmitEmpty));
//   void Write(JsonWriter& w, const ChatMessage& v) { WriteFields<kChatMessageFields>(w, v); }
//
// WriteFields writes the object of a record from its table; ReadFields reads an object into an
// existing record by the reading rules of json_reader.h (exact key match first, then without
// regard to letter case; unknown keys ignored; null, a wrong kind or a value out of range leave
// the field as it was; unmentioned fields keep their values).
//
// The table is a template argument, so every key, member and presence is a constant where the
// record is written and read: the generated code is the hand-written sequence of writer calls.
// Define the record's Write and ReadValue in one .cpp file over its table; callers see only
// those declarations and instantiate nothing.
//
// Member kinds: std::string, bool, signed and unsigned integers (written in plain decimal),
// double, Timestamp, boost::json::value, std::vector, std::map with string keys (keys ascending
// by bytes), std::optional of any of these (absent written null), and records with their own
// Write / ReadValue (found by argument-dependent lookup). std::unique_ptr members (absent written
// null) can be written, not read.

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/types/json_reader.h"
#include "pkg/types/json_writer.h"
#include "pkg/types/timestamp.h"

namespace tw::types {

// When a field is written.
enum class Presence {
  kAlways,     // always; an absent list, map or reference is written null
  kOmitEmpty,  // left out when empty: "", 0, 0.0, false, an absent reference, a list or map with
               // no elements (absent or present)
  kReadOnly,   // read, never written
};
inline constexpr Presence kAlways = Presence::kAlways;
inline constexpr Presence kOmitEmpty = Presence::kOmitEmpty;
inline constexpr Presence kReadOnly = Presence::kReadOnly;

template <class Record, class Member>
struct JsonField {
  std::string_view key;
  Member Record::*member;
  Presence presence;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> Field(std::string_view key, Member Record::*member,
                                          Presence presence = kAlways) {
  return {key, member, presence};
}

// The fields of one record in writing order, with their keys gathered for matching.
template <class... F>
struct JsonFieldTable {
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> keys;
};

template <class... F>
constexpr JsonFieldTable<F...> JsonFields(F... fields) {
  return {{fields...}, {fields.key...}};
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsReference : std::false_type {};
template <class T>
struct IsReference<std::optional<T>> : std::true_type {};
template <class T>
struct IsReference<std::unique_ptr<T>> : std::true_type {};

// Whether a field kind has an empty value that kOmitEmpty can leave out.
template <class T>
constexpr bool kHasEmptyValue =
    std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || IsVector<T>::value ||
    IsStringMap<T>::value || IsReference<T>::value;

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsReference<T>::value) {
    // A held list or map with no elements counts as empty; a held record never does.
    if (!v) return true;
    using Held = std::remove_cvref_t<decltype(*v)>;
    if constexpr (IsVector<Held>::value || IsStringMap<Held>::value) {
      return v->empty();
    } else {
      return false;
    }
  } else {
    return v.empty();
  }
}

template <class T>
void writeValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    w.Time(v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.Any(v);
  } else if constexpr (IsReference<T>::value) {
    if (v) {
      writeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) writeValue(w, item);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();  // std::map orders its keys by bytes already
    for (const auto& [key, item] : v) {
      w.Key(key);
      writeValue(w, item);
    }
    w.EndObject();
  } else {
    Write(w, v);  // a record, written by its own Write
  }
}

template <const auto& kTable, size_t I, class R>
void writeField(JsonWriter& w, const R& record) {
  constexpr auto field = std::get<I>(kTable.fields);
  if constexpr (field.presence != kReadOnly) {
    const auto& value = record.*field.member;
    if constexpr (field.presence == kOmitEmpty) {
      static_assert(kHasEmptyValue<std::remove_cvref_t<decltype(value)>>,
                    "kOmitEmpty needs a field kind with an empty value");
      if (isEmpty(value)) return;
    }
    w.Key(field.key);
    writeValue(w, value);
  }
}

// Reads `v` into the field kTable.fields[index]; `index` is below the table's size.
template <const auto& kTable, class R, size_t... I>
void readFieldAt(size_t index, const boost::json::value& v, R& record, ReadErrors& errs,
                 std::string_view path, std::index_sequence<I...>) {
  (void)((index == I &&
          (ReadValue(v, record.*(std::get<I>(kTable.fields).member), errs, path), true)) ||
         ...);
}

}  // namespace detail

// Writes the object of `record`: the keys of kTable in order, by their presence.
template <const auto& kTable, class R>
void WriteFields(JsonWriter& w, const R& record) {
  constexpr size_t n = std::tuple_size_v<decltype(kTable.fields)>;
  w.BeginObject();
  [&]<size_t... I>(std::index_sequence<I...>) { (detail::writeField<kTable, I>(w, record), ...); }
  (std::make_index_sequence<n>{});
  w.EndObject();
}

// Reads the members of `obj` into `record`, in document order. `path` names the record in error
// texts ("" at the top level, where a field is named by its key alone).
template <const auto& kTable, class R>
void ReadMembers(const boost::json::object& obj, R& record, ReadErrors& errs,
                 std::string_view path) {
  constexpr size_t n = std::tuple_size_v<decltype(kTable.fields)>;
  for (const auto& kv : obj) {
    const int index = MatchField(std::string_view(kv.key().data(), kv.key().size()), kTable.keys);
    if (index < 0) continue;
    const auto i = static_cast<size_t>(index);
    if (path.empty()) {
      detail::readFieldAt<kTable>(i, kv.value(), record, errs, kTable.keys[i],
                                  std::make_index_sequence<n>{});
    } else {
      detail::readFieldAt<kTable>(i, kv.value(), record, errs, MemberPath(path, kTable.keys[i]),
                                  std::make_index_sequence<n>{});
    }
  }
}

// Reads the object `j` into `record`. null leaves the record as it is; any other value that is
// not an object is an error.
template <const auto& kTable, class R>
void ReadFields(const boost::json::value& j, R& record, ReadErrors& errs, std::string_view path) {
  if (j.is_null()) return;
  if (!j.is_object()) return AddWrongKind(errs, path, "object", j);
  ReadMembers<kTable>(j.get_object(), record, errs, path);
}

}  // namespace tw::types

// Defines the Write and ReadValue of the record `T` (declared beside it) over its field table.
#define TW_RECORD_JSON_FROM_FIELDS(T, kTable)                                                    \
  void Write(::tw::types::JsonWriter& w, const T& v) { ::tw::types::WriteFields<kTable>(w, v); } \
  void ReadValue(const ::boost::json::value& j, T& out, ::tw::types::ReadErrors& errs,           \
                 std::string_view path) {                                                        \
    ::tw::types::ReadFields<kTable>(j, out, errs, path);                                         \
  }
