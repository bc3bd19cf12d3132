#include "internal/hub/hub_client_testing.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <string_view>
#include <vector>

#include "pkg/types/json_writer.h"

namespace tw::hub::testing {
namespace {

using tw::testing::Request;
using tw::testing::ResponseWriter;

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joinFrom(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

void reply(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

std::string FakeHub::Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

FakeHub::FakeHub() {
  hub_.SetHandler([this](ResponseWriter& w, Request& r) { serve(w, r, false); });
  storage_.SetHandler([this](ResponseWriter& w, Request& r) { serve(w, r, true); });
}

FakeHub::~FakeHub() = default;

void FakeHub::AddFile(const std::string& repo, const std::string& path, std::string content,
                      bool lfs) {
  std::lock_guard lock(mu_);
  repos_[repo][path] = File{std::move(content), lfs};
}
void FakeHub::SetListing(Listing listing) {
  std::lock_guard lock(mu_);
  listing_ = listing;
}
void FakeHub::Gate(const std::string& repo, const std::string& token) {
  std::lock_guard lock(mu_);
  gated_[repo] = token;
}
void FakeHub::CorruptChecksum(const std::string& path) {
  std::lock_guard lock(mu_);
  corrupt_.insert(path);
}
void FakeHub::CutOnce(const std::string& path, size_t bytes) {
  std::lock_guard lock(mu_);
  cutOnce_[path] = bytes;
}
void FakeHub::Stall(const std::string& path, size_t bytes) {
  std::lock_guard lock(mu_);
  stall_[path] = bytes;
}
void FakeHub::Unstall(const std::string& path) {
  std::lock_guard lock(mu_);
  stall_.erase(path);
}
void FakeHub::RedirectLFS(bool on) {
  std::lock_guard lock(mu_);
  redirectLFS_ = on;
}
void FakeHub::IgnoreRange(bool on) {
  std::lock_guard lock(mu_);
  ignoreRange_ = on;
}

void FakeHub::serve(ResponseWriter& w, Request& r, bool storage) {
  const auto parts = splitPath(r.path);
  std::unique_lock lock(mu_);
  // Storage: /lfs/<org>/<name>/<path...>
  if (storage) {
    if (parts.size() < 4 || parts[0] != "lfs") return reply(w, 404, "{}");
    const std::string repo = parts[1] + "/" + parts[2];
    const std::string path = joinFrom(parts, 3);
    auto it = repos_.find(repo);
    if (it == repos_.end() || !it->second.contains(path)) return reply(w, 404, "{}");
    const File f = it->second.at(path);
    lock.unlock();
    return serveFile(w, r, f, path);
  }
  const bool api = parts.size() >= 5 && parts[0] == "api" && parts[1] == "models";
  const bool resolve = parts.size() >= 5 && parts[2] == "resolve";
  if (!api && !resolve) return reply(w, 404, R"({"error":"not found"})");
  const std::string repo = api ? parts[2] + "/" + parts[3] : parts[0] + "/" + parts[1];
  auto it = repos_.find(repo);
  if (it == repos_.end()) return reply(w, 404, R"({"error":"Repository not found"})");
  if (auto g = gated_.find(repo); g != gated_.end()) {
    const std::string_view auth = r.Header("Authorization");
    if (auth.empty())
      return reply(w, 401, R"({"error":"Access to this repository is restricted"})");
    if (auth != "Bearer " + g->second) return reply(w, 403, R"({"error":"forbidden"})");
  }
  const auto& filesOfRepo = it->second;

  if (api) {
    const std::string& kind = parts[4];
    if ((kind == "tree" && listing_ != Listing::kTree) ||
        (kind == "revision" && listing_ != Listing::kRevision) ||
        (kind != "tree" && kind != "revision")) {
      return reply(w, 404, R"({"error":"not found"})");
    }
    types::JsonWriter jw;
    if (kind == "revision") {
      jw.BeginObject();
      jw.Key("id");
      jw.String(repo);
      jw.Key("siblings");
    }
    jw.BeginArray();
    std::set<std::string> dirs;
    for (const auto& [path, f] : filesOfRepo) {
      if (const size_t slash = path.rfind('/'); slash != std::string::npos && kind == "tree") {
        if (dirs.insert(path.substr(0, slash)).second) {
          jw.BeginObject();
          jw.Key("type");
          jw.String("directory");
          jw.Key("path");
          jw.String(path.substr(0, slash));
          jw.EndObject();
        }
      }
      const std::string sha = corrupt_.contains(path) ? std::string(64, 'a') : Sha256Hex(f.content);
      jw.BeginObject();
      if (kind == "tree") {
        jw.Key("type");
        jw.String("file");
        jw.Key("path");
      } else {
        jw.Key("rfilename");
      }
      jw.String(path);
      jw.Key("size");
      jw.Int(static_cast<int64_t>(f.content.size()));
      if (f.lfs) {
        jw.Key("lfs");
        jw.BeginObject();
        jw.Key(kind == "tree" ? "oid" : "sha256");
        jw.String(sha);
        jw.Key("size");
        jw.Int(static_cast<int64_t>(f.content.size()));
        jw.EndObject();
      }
      jw.EndObject();
    }
    jw.EndArray();
    if (kind == "revision") jw.EndObject();
    return reply(w, 200, jw.Finish());
  }

  // /<org>/<name>/resolve/<rev>/<path...>
  const std::string path = joinFrom(parts, 4);
  auto f = filesOfRepo.find(path);
  if (f == filesOfRepo.end()) return reply(w, 404, R"({"error":"Entry not found"})");
  const File file = f->second;
  if (file.lfs) {
    const std::string sha =
        corrupt_.contains(path) ? std::string(64, 'a') : Sha256Hex(file.content);
    w.Header().Set("X-Linked-Etag", "\"" + sha + "\"");
    w.Header().Set("X-Linked-Size", std::to_string(file.content.size()));
    if (redirectLFS_) {
      w.Header().Set("Location", fmt::format("{}/lfs/{}/{}", storage_.URL(), repo, path));
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(302);
      w.Flush();
      return;
    }
  } else {
    w.Header().Set("ETag", "\"0123456789abcdef0123456789abcdef01234567\"");
  }
  lock.unlock();
  serveFile(w, r, file, path);
}

void FakeHub::serveFile(ResponseWriter& w, Request& r, const File& f, const std::string& path) {
  if (r.method == "HEAD") {
    w.Header().Set("Content-Length", std::to_string(f.content.size()));
    w.Header().Set("Accept-Ranges", "bytes");
    w.WriteHeader(200);
    w.Flush();
    return;
  }
  size_t from = 0;
  std::unique_lock lock(mu_);
  const std::string_view range = r.Header("Range");
  if (!ignoreRange_ && range.starts_with("bytes=")) {
    from = std::stoull(std::string(range.substr(6)));
  }
  std::optional<size_t> cut;
  if (auto c = cutOnce_.find(path); c != cutOnce_.end() && from == 0) {
    cut = c->second;
    cutOnce_.erase(c);
  }
  std::optional<size_t> stall;
  if (auto s = stall_.find(path); s != stall_.end()) stall = s->second;
  lock.unlock();

  if (from > f.content.size()) {
    w.WriteHeader(416);
    return;
  }
  const std::string_view body = std::string_view(f.content).substr(from);
  std::string head = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += fmt::format("Content-Length: {}\r\n", body.size());
  if (from > 0) {
    head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, f.content.size() - 1,
                        f.content.size());
  }
  head += "Content-Type: application/octet-stream\r\n\r\n";
  if (cut || stall) {
    const size_t n = std::min(body.size(), cut ? *cut : *stall);
    w.WriteRaw(head + std::string(body.substr(0, n)));
    if (stall) r.ctx->Wait();
    return;
  }
  w.WriteRaw(head + std::string(body));
}

}  // namespace tw::hub::testing
