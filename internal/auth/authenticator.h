#pragma once
// Authenticator: the API key check and the audit log of the gateway middleware.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/auth/audit_writer.h"
#include "pkg/types/records.h"

namespace tw::auth {

// What the audit line needs from an HTTP request. The gateway fills it: the URL path without
// the query, the peer address "ip:port", and the first values of the "X-Forwarded-For" and
// "X-Tarnwick-Org" headers (empty when absent).
struct AuditRequest {
  std::string_view path;
  std::string_view peer;
  std::string_view forwardedFor;
  std::string_view org;
};

// Lets the key table be searched with a string_view, without building a string per check.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Thread safety: every method except construction and destruction may be called from any
// number of threads at once. The Authenticator holds no lock of its own: the key table, the JWT
// secret and the audit file descriptor are set by the constructor and only read after, and
// AuditLog and FlushAudit go through the AuditWriter, whose own mutex guards the pending lines.
class Authenticator {
 public:
  // Keys are trimmed; empty ones are dropped; every key gets role "admin". The audit file at
  // `auditFile` is opened for appending (its directory created first, mode 0755; the file
  // created with mode 0644); when that fails the audit log goes to the console only.
  Authenticator(const std::vector<std::string>& keys, const std::string& jwtSecret,
                const std::string& auditFile);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // With no keys configured every key (the empty one included) is accepted as "admin".
  // Otherwise an exact, byte-for-byte match returns its role; a miss returns {"", false}.
  std::pair<types::UserRole, bool> ValidateKey(std::string_view key) const;

  // Writes "[<local RFC 3339 time>] Path: <path> | Action: <action> | Client: <client> |
  // Org: <org> | Status: <status>" to the console (prefixed "[AUDIT] ") and, when the audit file
  // is open, appends it with its newline. The time is taken here; the writing is done by the
  // audit writer (audit_writer.h) within 10 ms, in call order, one whole line per call, and
  // everything is written by FlushAudit and before the Authenticator is destroyed. Client is the
  // X-Forwarded-For value when non-empty, else the peer; Org is the X-Tarnwick-Org value when
  // non-empty, else "default". Path, client and org are written through EscapeAuditField, so a line
  // never holds a raw control byte and every request gives exactly one line.
  void AuditLog(const AuditRequest& req, std::string_view action, int status);

  // Returns once every audit line logged before the call is on the console and in the file.
  void FlushAudit() { audit->Flush(); }

  // Whether the audit file is open (false means console-only audit lines).
  bool HasAuditFile() const { return auditFd >= 0; }

 private:
  // Filled by the constructor and never changed after, so key checks take no lock.
  std::unordered_map<std::string, types::UserRole, KeyHash, std::equal_to<>> apiKeys;
  std::string jwtSecret;  // kept, never read, never logged
  int auditFd = -1;
  std::unique_ptr<AuditWriter> audit;
};

// The text of an audit line field with every byte that could break the one-line-per-request
// form, or drive a terminal, written as "%XX" (upper-case hexadecimal): C0 controls, DEL, C1
// controls (U+0080..U+009F) and bytes that are not part of well-formed UTF-8. Everything else,
// '%' included, is copied as it is.
std::string EscapeAuditField(std::string_view s);

// The audit file under the user's home directory: <home>/.tarnwick/audit.log.
std::string DefaultAuditFile();

// An Authenticator whose audit file is DefaultAuditFile().
std::unique_ptr<Authenticator> NewAuthenticator(const std::vector<std::string>& keys,
                                                const std::string& jwtSecret);
// The same with an explicit audit file path.
std::unique_ptr<Authenticator> NewAuthenticator(const std::vector<std::string>& keys,
                                                const std::string& jwtSecret,
                                                const std::string& auditFile);

}  // namespace tw::auth
