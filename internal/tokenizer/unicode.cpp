#include "internal/tokenizer/unicode.h"

#include <algorithm>
#include <span>

#include "internal/base/utf8.h"

namespace tw::tokenizer::unicode {

namespace {

struct CodeRange {
  uint32_t lo;
  uint32_t hi;
};
struct CodeMapping {
  uint32_t cp;
  uint32_t offset;  // into the table's byte pool
  uint32_t length;
};

#include "internal/tokenizer/unicode_tables.inc"

bool inRanges(std::span<const CodeRange> ranges, uint32_t cp) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](uint32_t v, const CodeRange& r) { return v < r.lo; });
  return it != ranges.begin() && cp <= std::prev(it)->hi;
}

// The mapping's bytes for `cp`, or nullptr when `cp` maps to itself.
const CodeMapping* findMapping(std::span<const CodeMapping> table, uint32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const CodeMapping& m, uint32_t v) { return m.cp < v; });
  return it != table.end() && it->cp == cp ? &*it : nullptr;
}

constexpr uint32_t kHangulBase = 0xAC00;
constexpr uint32_t kHangulCount = 11172;
constexpr uint32_t kJamoL = 0x1100;
constexpr uint32_t kJamoV = 0x1161;
constexpr uint32_t kJamoT = 0x11A7;
constexpr uint32_t kVCount = 21;
constexpr uint32_t kTCount = 28;

}  // namespace

size_t Decode(std::string_view s, size_t i, uint32_t* cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  const size_t len = utf8::SequenceLength(s, i);
  if (len == 0) {
    *cp = kInvalid;
    return 1;
  }
  uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *cp = v;
  return len;
}

void Append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsOther(uint32_t cp) { return inRanges(kOtherRanges, cp); }

bool IsPunctuation(uint32_t cp) { return inRanges(kPunctuationRanges, cp); }

bool IsWhitespace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool IsCjkIdeograph(uint32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
         (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

void AppendLower(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    return;
  }
  if (const CodeMapping* m = findMapping(kLower, cp)) {
    out.append(reinterpret_cast<const char*>(kLowerBytes) + m->offset, m->length);
    return;
  }
  Append(out, cp);
}

void AppendStripped(std::string& out, uint32_t cp, bool lower) {
  if (cp < 0x80) {
    if (lower) {
      AppendLower(out, cp);
    } else {
      out.push_back(static_cast<char>(cp));
    }
    return;
  }
  if (cp >= kHangulBase && cp < kHangulBase + kHangulCount) {
    // Conjoining jamo have no case and are not marks.
    const uint32_t s = cp - kHangulBase;
    Append(out, kJamoL + s / (kVCount * kTCount));
    Append(out, kJamoV + (s % (kVCount * kTCount)) / kTCount);
    if (s % kTCount != 0) Append(out, kJamoT + s % kTCount);
    return;
  }
  const CodeMapping* m = findMapping(kStrip, cp);
  if (m == nullptr) {
    if (lower) {
      AppendLower(out, cp);
    } else {
      Append(out, cp);
    }
    return;
  }
  std::string_view stripped(reinterpret_cast<const char*>(kStripBytes) + m->offset, m->length);
  if (!lower) {
    out.append(stripped);
    return;
  }
  for (size_t i = 0; i < stripped.size();) {
    uint32_t c = 0;
    i += Decode(stripped, i, &c);
    AppendLower(out, c);
  }
}

}  // namespace tw::tokenizer::unicode
