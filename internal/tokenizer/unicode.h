#pragma once
// The character data the tokenisers need beyond PCRE2: UTF-8 decoding that survives invalid
// bytes, and the WordPiece normaliser's classes and mappings (from unicode_tables.inc, generated
// by make_unicode_tables.py).

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::tokenizer::unicode {

inline constexpr uint32_t kInvalid = 0xFFFFFFFF;

// Decodes the character at s[i] (i < s.size()) into *cp and returns its length in bytes. A byte
// that does not start a well-formed sequence gives *cp = kInvalid and length 1.
size_t Decode(std::string_view s, size_t i, uint32_t* cp);
// Appends the UTF-8 form of `cp` (a scalar value).
void Append(std::string& out, uint32_t cp);

// General categories Cc, Cf, Co and Cs (control, format, private use, surrogate; not unassigned).
bool IsOther(uint32_t cp);
// General categories P*.
bool IsPunctuation(uint32_t cp);
// The White_Space property.
bool IsWhitespace(uint32_t cp);
// The CJK ideograph blocks the BERT normaliser puts spaces around.
bool IsCjkIdeograph(uint32_t cp);

// Appends `cp` lower-cased (full mapping: one character may become several).
void AppendLower(std::string& out, uint32_t cp);
// Appends `cp` with its canonical decomposition's non-spacing marks removed (a mark itself gives
// nothing; Hangul syllables give their conjoining jamo, as canonical decomposition does), each
// resulting character lower-cased when `lower`.
void AppendStripped(std::string& out, uint32_t cp, bool lower);

}  // namespace tw::tokenizer::unicode
