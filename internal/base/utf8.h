#pragma once
// UTF-8 well-formedness, as the JSON writer, the audit log and name checks need it.

#include <cstddef>
#include <string_view>

namespace tw::utf8 {

// Length (2 to 4) of the well-formed UTF-8 sequence that starts at s[i], or 0 when s[i] is
// ASCII or does not start one. Overlong forms, surrogates and values above U+10FFFF are not
// well-formed. Requires i < s.size().
size_t SequenceLength(std::string_view s, size_t i);

// Whether every byte of `s` belongs to a well-formed UTF-8 sequence (ASCII included).
bool Valid(std::string_view s);

}  // namespace tw::utf8
