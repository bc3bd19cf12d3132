#include "internal/hub/fetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "internal/base/files.h"
#include "internal/hub/hub_names.h"
#include "internal/storage/part_file.h"
#include "internal/storage/sha256.h"

namespace tw::hub {
namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The byte where a 206 answer's "Content-Range: bytes <first>-<last>/<size>" starts, or -1.
int64_t rangeStart(std::string_view contentRange) {
  if (!contentRange.starts_with("bytes ")) return -1;
  contentRange.remove_prefix(6);
  int64_t v = 0;
  size_t i = 0;
  for (; i < contentRange.size() && contentRange[i] >= '0' && contentRange[i] <= '9'; ++i) {
    if (v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (contentRange[i] - '0');
  }
  return (i > 0 && i < contentRange.size() && contentRange[i] == '-') ? v : -1;
}

// Shared across the files of one FetchFiles call.
struct Totals {
  int64_t done = 0;
  int64_t total = -1;
  const FetchOptions* options = nullptr;
  void report() const {
    if (options->progress) options->progress(done, total);
  }
};

// Downloads one file to `dest` with resume; see FetchFiles.
Status fetchOne(const HubClient& client, std::string_view repo, std::string_view revision,
                const RepoFile& file, const std::string& dest, Totals& totals) {
  const FetchOptions& opts = *totals.options;
  if (auto st = files::MakeDirs(parentOf(dest)); !st) return Fail(st.error());
  // "<dir>/.<name>.part-<random>" beside the destination; removed unless published.
  storage::PartFile part;
  const size_t slash = dest.rfind('/');
  if (auto st =
          part.Create(parentOf(dest), slash == std::string::npos ? dest : dest.substr(slash + 1));
      !st) {
    return Fail(st.error());
  }
  storage::Sha256 digest;
  int64_t have = 0;
  int fruitless = 0;
  for (;;) {
    if (opts.ctx && opts.ctx->Done()) return Fail(opts.ctx->ErrText());
    http::Request req;
    req.url = client.ResolveURL(repo, revision, file.path);
    req.ctx = opts.ctx;
    req.stall_timeout = opts.stallTimeout;
    if (have > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", have));
    long status = 0;
    bool badRange = false;
    std::optional<Error> stop;
    const int64_t before = have;
    req.on_head = [&](const http::Response& head) {
      status = head.status;
      if (status == 200 && have > 0) {
        // The whole file again: start it over.
        if (auto st = part.Truncate(); !st) {
          stop = st.error();
          return false;
        }
        digest = storage::Sha256();
        totals.done -= have;
        have = 0;
      } else if (status == 206) {
        if (have == 0 || rangeStart(head.Header("Content-Range")) != have) {
          badRange = true;
          return false;
        }
      } else if (status != 200) {
        return false;
      }
      if (file.size >= 0 && head.content_length >= 0 && have + head.content_length != file.size) {
        stop = Error(fmt::format("size mismatch: the hub lists {} bytes, the server sends {}",
                                 file.size, have + head.content_length));
        return false;
      }
      return true;
    };
    req.on_data = [&](std::string_view piece) {
      const int64_t n = static_cast<int64_t>(piece.size());
      if (file.size >= 0 && have + n > file.size) {
        stop = Error(
            fmt::format("size mismatch: more than the {} bytes the hub lists arrived", file.size));
        return false;
      }
      if (opts.maxBytes > 0 && totals.done + n > opts.maxBytes) {
        stop =
            Error(fmt::format("the download exceeds the maximum size of {} bytes", opts.maxBytes));
        return false;
      }
      if (auto st = part.Write(piece); !st) {
        stop = st.error();
        return false;
      }
      digest.Update(piece);
      have += n;
      totals.done += n;
      totals.report();
      return true;
    };
    auto resp = client.Exchange(std::move(req));
    if (stop) return Fail(*stop);
    if (opts.ctx && opts.ctx->Done()) return Fail(opts.ctx->ErrText());
    if (status == 401 || status == 403) return Fail(client.AccessError(repo, status));
    if (status == 404) return Fail("not found on the hub");
    if (status == 416 && file.size >= 0 && have == file.size) break;  // nothing was left to send
    if (badRange) return Fail("the server answered a resumed download with a wrong range");
    if (status != 0 && status != 200 && status != 206) {
      return Fail(fmt::format("the hub answered HTTP {}", status));
    }
    if (resp) {
      if (file.size < 0 || have == file.size) break;
      // The body ended early without an error: resume like a broken connection.
    }
    fruitless = have > before ? 1 : fruitless + 1;
    if (fruitless >= opts.maxAttempts) {
      if (!resp) return Fail(resp.error());
      return Fail(
          fmt::format("size mismatch: the hub lists {} bytes, {} arrived", file.size, have));
    }
    // A short pause before trying again, cut short by a cancel.
    if (opts.ctx && opts.ctx->WaitFor(std::chrono::milliseconds(200 * fruitless))) {
      return Fail(opts.ctx->ErrText());
    }
  }
  if (file.size >= 0 && have != file.size) {
    return Fail(fmt::format("size mismatch: the hub lists {} bytes, {} arrived", file.size, have));
  }
  if (!file.sha256.empty()) {
    auto got = digest.HexDigest();
    if (!got) return Fail(got.error());
    if (*got != file.sha256) {
      return Fail(fmt::format("checksum mismatch: the hub lists sha256 {}, the download has {}",
                              file.sha256, *got));
    }
  }
  if (auto st = part.SyncAndClose(); !st) return Fail(st.error());
  return part.Publish(dest);
}

bool hasSuffixIgnoreCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    char b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool isWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the file name (without folders and ".gguf") holds `type` between separators.
bool nameHoldsType(std::string_view path, std::string_view type) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  name.remove_suffix(5);  // ".gguf"
  const std::string n = upper(name);
  const std::string t = upper(type);
  for (size_t pos = n.find(t); pos != std::string::npos; pos = n.find(t, pos + 1)) {
    const bool before = pos == 0 || !isWordByte(n[pos - 1]);
    const bool after = pos + t.size() == n.size() || !isWordByte(n[pos + t.size()]);
    if (before && after) return true;
  }
  return false;
}

bool isSplitGGUF(std::string_view path) {
  // "<name>-00001-of-00003.gguf"
  const size_t of = path.rfind("-of-");
  return of != std::string_view::npos && of >= 6 && path[of - 6] == '-';
}

const RepoFile* findFile(const RepoListing& l, std::string_view path) {
  for (const auto& f : l.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

int64_t sumSizes(const std::vector<RepoFile>& files) {
  int64_t sum = 0;
  for (const auto& f : files) {
    if (f.size < 0) return -1;
    sum += f.size;
  }
  return sum;
}

std::string listTypes(const std::vector<const RepoFile*>& ggufs) {
  std::string out;
  for (size_t i = 0; i < ggufs.size() && i < 12; ++i) {
    if (i > 0) out += ", ";
    out += ggufs[i]->path;
  }
  if (ggufs.size() > 12) out += ", ...";
  return out;
}

}  // namespace

Status FetchFiles(const HubClient& client, std::string_view repo, std::string_view revision,
                  const std::vector<RepoFile>& files, const std::string& dir,
                  const FetchOptions& options) {
  Totals totals;
  totals.total = sumSizes(files);
  totals.options = &options;
  if (options.maxBytes > 0 && totals.total > options.maxBytes) {
    return Fail(fmt::format("the download of {} bytes exceeds the maximum size of {} bytes",
                            totals.total, options.maxBytes));
  }
  std::vector<std::string> written;
  for (const RepoFile& f : files) {
    Status checked = CheckRepoPath(f.path);
    const std::string dest = dir + "/" + f.path;
    Status st = checked ? fetchOne(client, repo, revision, f, dest, totals) : checked;
    if (!st) {
      for (const auto& w : written) ::unlink(w.c_str());
      return Fail(Error::Wrap(fmt::format("failed downloading {}", f.path), st.error()));
    }
    written.push_back(dest);
  }
  return {};
}

std::vector<std::string_view> KnownFileNames() {
  return {"config.json",
          "tokenizer.json",
          "tokenizer_config.json",
          "model.safetensors",
          "model.safetensors.index.json",
          "modules.json",
          "sentence_bert_config.json",
          "1_Pooling/config.json"};
}

Result<FetchPlan> PlanFetch(const RepoListing& listing, std::string_view type,
                            std::string_view file) {
  FetchPlan plan;
  if (!file.empty()) {
    const RepoFile* f = findFile(listing, file);
    if (f == nullptr) return Fail(fmt::format("the repository has no file {}", file));
    if (!hasSuffixIgnoreCase(file, ".gguf")) {
      return Fail(
          fmt::format("{} is not a GGUF file (a file pulled by name must end in .gguf)", file));
    }
    if (isSplitGGUF(file))
      return Fail(fmt::format("{} is one part of a split GGUF file, which is not supported", file));
    plan.kind = RepoKind::kGGUF;
    plan.ggufFile = f->path;
    plan.files = {*f};
    plan.totalBytes = sumSizes(plan.files);
    return plan;
  }

  std::vector<const RepoFile*> weights;
  for (const auto& f : listing.files) {
    if (f.path.find('/') == std::string::npos && hasSuffixIgnoreCase(f.path, ".safetensors")) {
      weights.push_back(&f);
    }
  }
  const RepoFile* config = findFile(listing, "config.json");
  if (config != nullptr && !weights.empty()) {
    if (!type.empty() && !ConversionType(type)) {
      return Fail(fmt::format(
          "type {} is not a conversion type: a repository of safetensors weights is converted to "
          "f32, f16, q8_0 or q4_0",
          type));
    }
    plan.kind = RepoKind::kSafetensors;
    plan.files.push_back(*config);
    const RepoFile* tok = findFile(listing, "tokenizer.json");
    if (tok == nullptr) return Fail("the repository has no tokenizer.json");
    plan.files.push_back(*tok);
    if (const RepoFile* tc = findFile(listing, "tokenizer_config.json")) plan.files.push_back(*tc);
    if (const RepoFile* idx = findFile(listing, "model.safetensors.index.json")) {
      // Sharded weights: every top-level shard named <stem>-<i>-of-<n>.safetensors.
      plan.files.push_back(*idx);
      bool any = false;
      for (const RepoFile* w : weights) {
        if (w->path.rfind("-of-") != std::string::npos) {
          plan.files.push_back(*w);
          any = true;
        }
      }
      if (!any)
        return Fail("the repository's model.safetensors.index.json names no shard it lists");
    } else if (const RepoFile* single = findFile(listing, "model.safetensors")) {
      plan.files.push_back(*single);
    } else {
      for (const RepoFile* w : weights) plan.files.push_back(*w);
    }
    if (const RepoFile* modules = findFile(listing, "modules.json")) {
      plan.sentenceTransformers = true;
      plan.files.push_back(*modules);
      for (std::string_view extra : {"sentence_bert_config.json", "1_Pooling/config.json"}) {
        if (const RepoFile* e = findFile(listing, extra)) plan.files.push_back(*e);
      }
    }
    plan.totalBytes = sumSizes(plan.files);
    return plan;
  }

  std::vector<const RepoFile*> ggufs;
  for (const auto& f : listing.files) {
    if (hasSuffixIgnoreCase(f.path, ".gguf") && !isSplitGGUF(f.path)) ggufs.push_back(&f);
  }
  if (ggufs.empty()) {
    if (config == nullptr) return Fail("the repository has neither config.json nor a GGUF file");
    return Fail("the repository has config.json but no safetensors weights");
  }
  std::vector<const RepoFile*> chosen;
  if (!type.empty()) {
    for (const RepoFile* g : ggufs) {
      if (nameHoldsType(g->path, type)) chosen.push_back(g);
    }
    if (chosen.empty()) {
      return Fail(fmt::format("the repository has no GGUF file of type {}; it has {}", type,
                              listTypes(ggufs)));
    }
  } else if (ggufs.size() == 1) {
    chosen = ggufs;
  } else {
    for (const RepoFile* g : ggufs) {
      if (nameHoldsType(g->path, "Q4_K_M")) chosen.push_back(g);
    }
    if (chosen.empty()) {
      return Fail(fmt::format("the repository has several GGUF files; choose one with :<type> ({})",
                              listTypes(ggufs)));
    }
  }
  if (chosen.size() > 1) {
    return Fail(
        fmt::format("several GGUF files match; name one with \"file\" ({})", listTypes(chosen)));
  }
  plan.kind = RepoKind::kGGUF;
  plan.ggufFile = chosen[0]->path;
  plan.files = {*chosen[0]};
  plan.totalBytes = sumSizes(plan.files);
  return plan;
}

std::string CacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') return files::JoinPath({xdg, "tarnwick"});
  return files::JoinPath({files::HomeDirFromEnv(), ".cache", "tarnwick"});
}

Result<std::string> CacheFolder(std::string_view repo, std::string_view revision) {
  if (auto st = CheckRepoId(repo); !st) return Fail(st.error());
  if (auto st = CheckRevision(revision); !st) return Fail(st.error());
  std::string folderName(repo);
  folderName.replace(folderName.find('/'), 1, "--");
  std::string rev(revision);
  for (size_t p = rev.find('/'); p != std::string::npos; p = rev.find('/')) rev.replace(p, 1, "--");
  return files::JoinPath({CacheDir(), "hub", folderName, rev});
}

Status FetchMissing(const HubClient& client, std::string_view repo, std::string_view revision,
                    const std::vector<RepoFile>& files, const std::string& dir,
                    const FetchOptions& options) {
  std::vector<RepoFile> missing;
  for (const auto& f : files) {
    struct stat sb {};
    const std::string path = dir + "/" + f.path;
    const bool present = ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
                         (f.size < 0 || sb.st_size == f.size);
    if (!present) missing.push_back(f);
  }
  if (missing.empty()) return {};
  return FetchFiles(client, repo, revision, missing, dir, options);
}

Status FetchFileTo(const HubClient& client, std::string_view repo, std::string_view revision,
                   const RepoFile& file, const std::string& destPath, const FetchOptions& options) {
  Totals totals;
  totals.total = file.size;
  totals.options = &options;
  if (options.maxBytes > 0 && file.size > options.maxBytes) {
    return Fail(fmt::format("the download of {} bytes exceeds the maximum size of {} bytes",
                            file.size, options.maxBytes));
  }
  Status st = CheckRepoPath(file.path);
  if (st) st = fetchOne(client, repo, revision, file, destPath, totals);
  if (!st) return Fail(Error::Wrap(fmt::format("failed downloading {}", file.path), st.error()));
  return {};
}

Result<std::string> FetchToCache(const HubClient& client, std::string_view repo,
                                 const CacheFetchOptions& options) {
  auto dir = CacheFolder(repo, options.revision);
  if (!dir) return Fail(dir.error());

  const auto known = KnownFileNames();
  auto listing = client.List(repo, options.revision, known, options.fetch.ctx);
  if (!listing) return Fail(listing.error());
  std::vector<RepoFile> wanted;
  if (!options.only.empty()) {
    for (const auto& name : options.only) {
      const RepoFile* f = findFile(*listing, name);
      if (f == nullptr && listing->probed) {
        auto probed = client.Probe(repo, options.revision, name, options.fetch.ctx);
        if (!probed) return Fail(probed.error());
        if (*probed) {
          wanted.push_back(**probed);
          continue;
        }
      }
      if (f == nullptr) return Fail(fmt::format("repository {} has no file {}", repo, name));
      wanted.push_back(*f);
    }
  } else {
    auto plan = PlanFetch(*listing, options.type, "");
    if (!plan) return Fail(Error::Wrap(fmt::format("repository {}", repo), plan.error()));
    wanted = std::move(plan->files);
  }
  if (auto st = FetchMissing(client, repo, options.revision, wanted, *dir, options.fetch); !st) {
    return Fail(st.error());
  }
  return *dir;
}

}  // namespace tw::hub
