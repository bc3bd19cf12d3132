#include "internal/tokenizer/chat_template.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <utility>

namespace tw::tokenizer {
namespace {

constexpr std::string_view kChatMLStart = "<|im_start|>";
constexpr std::string_view kChatMLEnd = "<|im_end|>";
constexpr std::string_view kLlama3Header = "<|start_header_id|>";
constexpr std::string_view kLlama3HeaderEnd = "<|end_header_id|>";
constexpr std::string_view kLlama3Eot = "<|eot_id|>";
constexpr std::string_view kGemmaStart = "<start_of_turn>";
constexpr std::string_view kGemmaEnd = "<end_of_turn>";
constexpr std::string_view kPhi3End = "<|end|>";

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the string literal whose opening quote is at src[*pos]; leaves *pos after the closing
// quote. Escapes are decoded as Jinja decodes them (Python's unicode-escape); an unknown escape
// keeps its backslash. An unterminated literal ends at the end of the text.
std::string ReadLiteral(std::string_view src, size_t* pos) {
  const char quote = src[*pos];
  size_t i = *pos + 1;
  std::string out;
  while (i < src.size() && src[i] != quote) {
    if (src[i] != '\\' || i + 1 >= src.size()) {
      out += src[i++];
      continue;
    }
    const char e = src[i + 1];
    i += 2;
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t digits = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        uint32_t cp = 0;
        size_t n = 0;
        while (n < digits && i + n < src.size() && HexValue(src[i + n]) >= 0) {
          cp = cp * 16 + static_cast<uint32_t>(HexValue(src[i + n]));
          ++n;
        }
        if (n == digits && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
          AppendUtf8(out, cp);
          i += n;
        } else {
          out += '\\';
          out += e;
        }
        break;
      }
      default:
        out += '\\';
        out += e;
    }
  }
  *pos = i < src.size() ? i + 1 : i;
  return out;
}

// The string constants of the template's expressions and statements, with literals joined by
// `+` (and nothing else between them) read as one: `'<|im_start|>system\n' + 'Hi'` gives one
// constant. Text outside tags and comments is skipped.
std::vector<std::string> TemplateConstants(std::string_view src) {
  std::vector<std::string> constants;
  size_t i = 0;
  while (i < src.size()) {
    const size_t open = src.find('{', i);
    if (open == std::string_view::npos || open + 1 >= src.size()) break;
    const char kind = src[open + 1];
    if (kind == '#') {
      const size_t close = src.find("#}", open + 2);
      i = close == std::string_view::npos ? src.size() : close + 2;
      continue;
    }
    if (kind != '{' && kind != '%') {
      i = open + 1;
      continue;
    }
    const std::string_view closer = kind == '{' ? "}}" : "%}";
    size_t j = open + 2;
    bool joining = false;  // the last thing read was a literal, perhaps followed by `+`
    bool plusSeen = false;
    while (j < src.size()) {
      const char c = src[j];
      if (src.substr(j, 2) == closer) {
        j += 2;
        break;
      }
      if (c == '\'' || c == '"') {
        std::string lit = ReadLiteral(src, &j);
        if (joining && plusSeen) {
          constants.back() += lit;
        } else {
          constants.push_back(std::move(lit));
        }
        joining = true;
        plusSeen = false;
        continue;
      }
      if (c == '+' && joining && !plusSeen) {
        plusSeen = true;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        joining = false;
        plusSeen = false;
      }
      ++j;
    }
    i = j;
  }
  return constants;
}

// The length of the whitespace character (as Python's str.isspace knows it) at s[i], or 0.
size_t SpaceLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F)) return 1;
  if (b < 0xC2) return 0;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;              // U+0085, U+00A0
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                // U+1680
  if (b == 0xE2 && at(1) == 0x80) {                                         // U+2000..U+200A,
    const unsigned char c = at(2);                                          // U+2028, U+2029,
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) {  // U+202F
      return 3;
    }
  }
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Python's str.strip(): whitespace removed from both ends.
std::string Trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = SpaceLength(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Scan forward so that multi-byte spaces are recognised; remember where the last run of
  // whitespace started.
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    const size_t n = SpaceLength(s, i);
    if (n == 0) {
      ++i;
      end = i;
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
      i = end;
    } else {
      i += n;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

// The fixed system text of a ChatML template: the text of a constant that reads
// "<|im_start|>system\n<text><|im_end|>".
std::optional<std::string> ChatMLDefaultSystem(const std::vector<std::string>& constants) {
  const std::string head = std::string(kChatMLStart) + "system\n";
  for (const std::string& c : constants) {
    const size_t start = c.find(head);
    if (start == std::string::npos) continue;
    const size_t textStart = start + head.size();
    const size_t end = c.find(kChatMLEnd, textStart);
    if (end == std::string::npos || end == textStart) continue;
    return c.substr(textStart, end - textStart);
  }
  return std::nullopt;
}

// The value of `set date_string = "<value>"` in the template, or "".
std::string FixedDateString(std::string_view src) {
  size_t at = 0;
  while ((at = src.find("date_string", at)) != std::string_view::npos) {
    size_t i = at + std::string_view("date_string").size();
    at = i;
    while (i < src.size() && src[i] == ' ') ++i;
    if (i >= src.size() || src[i] != '=' || (i + 1 < src.size() && src[i + 1] == '=')) continue;
    ++i;
    while (i < src.size() && src[i] == ' ') ++i;
    if (i < src.size() && (src[i] == '"' || src[i] == '\'')) return ReadLiteral(src, &i);
  }
  return "";
}

// Today's local date as "%d %b %Y" prints it in the C locale ("05 Mar 2026").
std::string LocalDate() {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out;
  out += static_cast<char>('0' + tm.tm_mday / 10);
  out += static_cast<char>('0' + tm.tm_mday % 10);
  out += ' ';
  out += kMonths[static_cast<size_t>(tm.tm_mon) % 12];
  out += ' ';
  out += std::to_string(tm.tm_year + 1900);
  return out;
}

}  // namespace

ChatTemplate ChatTemplate::FromText(std::string_view jinja, std::string bosText,
                                    std::string eosText) {
  ChatTemplate t;
  t.bos_ = std::move(bosText);
  t.eos_ = std::move(eosText);
  t.recognized_ = true;
  if (Contains(jinja, kLlama3Header)) {
    t.family_ = Family::Llama3;
  } else if (Contains(jinja, kGemmaStart)) {
    t.family_ = Family::Gemma;
  } else if (Contains(jinja, kChatMLStart)) {
    t.family_ = Family::ChatML;
  } else if (Contains(jinja, "[INST]")) {
    t.family_ = Contains(jinja, "<<SYS>>") ? Family::Llama2 : Family::Mistral;
  } else if (Contains(jinja, "<|user|>")) {
    t.family_ = Contains(jinja, kPhi3End) ? Family::Phi3 : Family::Zephyr;
  } else {
    t.family_ = Family::ChatML;
    t.recognized_ = false;
    return t;
  }

  const std::vector<std::string> constants = TemplateConstants(jinja);
  switch (t.family_) {
    case Family::ChatML:
      t.defaultSystem_ = ChatMLDefaultSystem(constants);
      break;
    case Family::Llama3:
      for (const std::string& c : constants) {
        if (c.starts_with("Cutting Knowledge Date:")) {
          t.knowledgeHeader_ = true;
          t.knowledgeLine_ = c;
          break;
        }
      }
      if (t.knowledgeHeader_) {
        t.today_ = Contains(jinja, "strftime_now") ? "" : FixedDateString(jinja);
        if (t.today_.empty()) t.today_ = LocalDate();
      }
      break;
    case Family::Mistral:
      t.mistralAfterEos_ =
          Contains(jinja, "eos_token + ' '") || Contains(jinja, "eos_token + \" \"") ? " " : "";
      break;
    case Family::Phi3:
      t.phi3Bos_ = Contains(jinja, "bos_token");
      t.phi3SkipEmptySystem_ = Contains(jinja, "'system' and message['content']") ||
                               Contains(jinja, "\"system\" and message[\"content\"]");
      break;
    case Family::Llama2:
    case Family::Gemma:
    case Family::Zephyr:
      break;
  }
  return t;
}

std::string_view ChatTemplate::FamilyName() const {
  switch (family_) {
    case Family::ChatML:
      return "chatml";
    case Family::Llama3:
      return "llama3";
    case Family::Llama2:
      return "llama2";
    case Family::Mistral:
      return "mistral";
    case Family::Gemma:
      return "gemma";
    case Family::Phi3:
      return "phi3";
    case Family::Zephyr:
      return "zephyr";
  }
  return "chatml";
}

std::vector<std::string> ChatTemplate::StopTexts() const {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    if (s.empty()) return;
    for (const std::string& have : out) {
      if (have == s) return;
    }
    out.emplace_back(s);
  };
  switch (family_) {
    case Family::ChatML:
      add(kChatMLEnd);
      break;
    case Family::Llama3:
      add(kLlama3Eot);
      break;
    case Family::Gemma:
      add(kGemmaEnd);
      break;
    case Family::Phi3:
      add(kPhi3End);
      break;
    case Family::Llama2:
    case Family::Mistral:
    case Family::Zephyr:
      break;
  }
  add(eos_);
  return out;
}

std::string ChatTemplate::Format(std::span<const ChatTurn> turns, bool addGenerationPrompt) const {
  switch (family_) {
    case Family::ChatML:
      return FormatChatML(turns, addGenerationPrompt);
    case Family::Llama3:
      return FormatLlama3(turns, addGenerationPrompt);
    case Family::Llama2:
    case Family::Mistral:
      return FormatInst(turns);
    case Family::Gemma:
      return FormatGemma(turns, addGenerationPrompt);
    case Family::Phi3:
      return FormatPhi3(turns, addGenerationPrompt);
    case Family::Zephyr:
      return FormatZephyr(turns, addGenerationPrompt);
  }
  return FormatChatML(turns, addGenerationPrompt);
}

std::string ChatTemplate::FormatChatML(std::span<const ChatTurn> turns,
                                       bool addGenerationPrompt) const {
  std::string out;
  for (const ChatTurn& t : turns) {
    out.append(kChatMLStart).append(t.role).append("\n").append(t.content);
    out.append(kChatMLEnd).append("\n");
  }
  if (addGenerationPrompt) out.append(kChatMLStart).append("assistant\n");
  return out;
}

std::string ChatTemplate::FormatLlama3(std::span<const ChatTurn> turns,
                                       bool addGenerationPrompt) const {
  auto header = [](std::string& out, std::string_view role) {
    out.append(kLlama3Header).append(role).append(kLlama3HeaderEnd).append("\n\n");
  };
  // The template writes BOS before the first turn (the Llama 3.1 form: before its system header).
  std::string out = knowledgeHeader_ || !turns.empty() ? bos_ : std::string();
  if (knowledgeHeader_) {
    // The system header is always written; the first turn's text goes into it when it is a
    // system turn.
    std::string system;
    if (!turns.empty() && turns.front().role == "system") {
      system = Trim(turns.front().content);
      turns = turns.subspan(1);
    }
    header(out, "system");
    out.append(knowledgeLine_).append("Today Date: ").append(today_).append("\n\n");
    out.append(system).append(kLlama3Eot);
  }
  for (const ChatTurn& t : turns) {
    header(out, t.role);
    out.append(Trim(t.content)).append(kLlama3Eot);
  }
  if (addGenerationPrompt) header(out, "assistant");
  return out;
}

std::string ChatTemplate::FormatInst(std::span<const ChatTurn> turns) const {
  std::optional<std::string> system;
  if (!turns.empty() && turns.front().role == "system") {
    system = turns.front().content;
    turns = turns.subspan(1);
  }
  std::string out;
  if (family_ == Family::Mistral) out = bos_;
  for (size_t i = 0; i < turns.size(); ++i) {
    const ChatTurn& t = turns[i];
    std::string content = t.content;
    if (i == 0 && system) {
      content = family_ == Family::Llama2 ? "<<SYS>>\n" + *system + "\n<</SYS>>\n\n" + content
                                          : *system + "\n\n" + content;
    }
    const bool assistant = t.role == "assistant";
    if (family_ == Family::Llama2) {
      if (assistant) {
        out.append(" ").append(Trim(content)).append(" ").append(eos_);
      } else {
        out.append(bos_).append("[INST] ").append(Trim(content)).append(" [/INST]");
      }
    } else if (assistant) {
      out.append(content).append(eos_).append(mistralAfterEos_);
    } else {
      out.append("[INST] ").append(content).append(" [/INST]");
    }
  }
  // A conversation of a system turn alone still shows the system text.
  if (turns.empty() && system) {
    if (family_ == Family::Llama2) {
      out.append(bos_).append("[INST] ").append(Trim("<<SYS>>\n" + *system + "\n<</SYS>>\n\n"));
      out.append(" [/INST]");
    } else {
      out.append("[INST] ").append(*system).append("\n\n [/INST]");
    }
  }
  return out;
}

std::string ChatTemplate::FormatGemma(std::span<const ChatTurn> turns,
                                      bool addGenerationPrompt) const {
  std::string prefix;
  bool hasSystem = false;
  if (!turns.empty() && turns.front().role == "system") {
    prefix = turns.front().content + "\n\n";
    hasSystem = true;
    turns = turns.subspan(1);
  }
  std::string out = bos_;
  for (size_t i = 0; i < turns.size(); ++i) {
    const ChatTurn& t = turns[i];
    out.append(kGemmaStart).append(t.role == "assistant" ? "model" : "user").append("\n");
    if (i == 0) out.append(prefix);
    out.append(Trim(t.content)).append(kGemmaEnd).append("\n");
  }
  if (turns.empty() && hasSystem) {
    out.append(kGemmaStart).append("user\n").append(prefix).append(kGemmaEnd).append("\n");
  }
  if (addGenerationPrompt) out.append(kGemmaStart).append("model\n");
  return out;
}

std::string ChatTemplate::FormatPhi3(std::span<const ChatTurn> turns,
                                     bool addGenerationPrompt) const {
  std::string out = phi3Bos_ ? bos_ : std::string();
  for (const ChatTurn& t : turns) {
    std::string_view role = "user";
    if (t.role == "system") {
      if (phi3SkipEmptySystem_ && t.content.empty()) continue;
      role = "system";
    } else if (t.role == "assistant") {
      role = "assistant";
    }
    out.append("<|").append(role).append("|>\n").append(t.content).append(kPhi3End).append("\n");
  }
  if (addGenerationPrompt) {
    out.append("<|assistant|>\n");
  } else {
    out.append(eos_);
  }
  return out;
}

std::string ChatTemplate::FormatZephyr(std::span<const ChatTurn> turns,
                                       bool addGenerationPrompt) const {
  std::string out;
  for (const ChatTurn& t : turns) {
    std::string_view role = "user";
    if (t.role == "system" || t.role == "assistant") role = t.role;
    out.append("<|").append(role).append("|>\n").append(t.content).append(eos_).append("\n");
  }
  if (addGenerationPrompt && !turns.empty()) out.append("<|assistant|>\n");
  return out;
}

}  // namespace tw::tokenizer
