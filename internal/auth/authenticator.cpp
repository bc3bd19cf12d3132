#include "internal/auth/authenticator.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

#include "internal/base/files.h"
#include "internal/base/logger.h"
#include "internal/base/utf8.h"
#include "pkg/types/timestamp.h"

namespace tw::auth {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string parentDir(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

bool needsEscape(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return true;  // bytes >= 0x80 get the full check in the escaper
  }
  return false;
}

}  // namespace

std::string EscapeAuditField(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  auto escapeByte = [&](unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escapeByte(c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const size_t len = utf8::SequenceLength(s, i);
    if (len == 0) {
      escapeByte(c);
      ++i;
      continue;
    }
    // U+0080..U+009F (C1 controls, encoded C2 80..C2 9F) are read as escape sequences by some
    // terminals, so they are escaped like the C0 controls.
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    for (size_t k = 0; k < len; ++k) {
      if (c1) {
        escapeByte(static_cast<unsigned char>(s[i + k]));
      } else {
        out.push_back(s[i + k]);
      }
    }
    i += len;
  }
  return out;
}

Authenticator::Authenticator(const std::vector<std::string>& keys, const std::string& secret,
                             const std::string& auditFile)
    : jwtSecret(secret) {
  for (const auto& key : keys) {
    std::string_view k = trim(key);
    if (!k.empty()) apiKeys.emplace(std::string(k), "admin");
  }
  // Not essential: without the directory the audit file stays closed and lines go to the log.
  (void)files::MakeDirs(parentDir(auditFile), 0755);
  auditFd = ::open(auditFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  audit = std::make_unique<AuditWriter>(log::WriteLines,
                                        auditFd >= 0 ? FdSink(auditFd) : AuditWriter::Sink{});
}

Authenticator::~Authenticator() {
  audit.reset();  // writes what is pending while the file is still open
  if (auditFd >= 0) ::close(auditFd);
}

std::pair<types::UserRole, bool> Authenticator::ValidateKey(std::string_view key) const {
  if (apiKeys.empty()) return {"admin", true};
  auto it = apiKeys.find(key);
  if (it == apiKeys.end()) return {"", false};
  return {it->second, true};
}

namespace {

// The texts of one second that every audit line of that second repeats: the console's logger
// prefix and the line's RFC 3339 timestamp. Formatted once a second per thread.
struct SecondTexts {
  std::time_t second = -1;
  std::string prefix;
  std::string stamp;
};

const SecondTexts& secondTexts(std::time_t now) {
  thread_local SecondTexts t;
  if (t.second != now) {
    t.second = now;
    t.prefix = log::Prefix(now);
    t.stamp = types::Timestamp::FromUnixNanos(int64_t{now} * 1'000'000'000).RFC3339();
  }
  return t;
}

}  // namespace

void Authenticator::AuditLog(const AuditRequest& req, std::string_view action, int status) {
  const std::string_view client = req.forwardedFor.empty() ? req.peer : req.forwardedFor;
  const std::string_view org = req.org.empty() ? std::string_view("default") : req.org;
  // Escaped copies are made only for fields that need them; clean fields are written in place.
  std::string scratch[3];
  auto safe = [&](std::string_view field, std::string& buf) -> std::string_view {
    if (!needsEscape(field)) return field;
    buf = EscapeAuditField(field);
    return buf;
  };
  const SecondTexts& now = secondTexts(std::time(nullptr));
  // The console copy is the logger's prefix, the tag and the file's line (which starts with '['
  // and ends with its newline, so it needs no trimming): one buffer holds both.
  char statusText[16];
  const auto statusEnd = std::to_chars(statusText, statusText + sizeof statusText, status).ptr;
  std::string console;
  console.reserve(160);
  console.append(now.prefix).append("[AUDIT] ");
  const size_t lineStart = console.size();
  console.append("[")
      .append(now.stamp)
      .append("] Path: ")
      .append(safe(req.path, scratch[0]))
      .append(" | Action: ")
      .append(action)
      .append(" | Client: ")
      .append(safe(client, scratch[1]))
      .append(" | Org: ")
      .append(safe(org, scratch[2]))
      .append(" | Status: ")
      .append(statusText, statusEnd)
      .append("\n");
  // One whole line per request, whatever the sinks' speed; see AuditWriter.
  audit->Append(console, std::string_view(console).substr(lineStart));
}

std::string DefaultAuditFile() {
  return files::JoinPath({files::UserHomeDir(), ".tarnwick", "audit.log"});
}

std::unique_ptr<Authenticator> NewAuthenticator(const std::vector<std::string>& keys,
                                                const std::string& jwtSecret) {
  return NewAuthenticator(keys, jwtSecret, DefaultAuditFile());
}

std::unique_ptr<Authenticator> NewAuthenticator(const std::vector<std::string>& keys,
                                                const std::string& jwtSecret,
                                                const std::string& auditFile) {
  return std::make_unique<Authenticator>(keys, jwtSecret, auditFile);
}

}  // namespace tw::auth
