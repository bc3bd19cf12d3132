#pragma once
// FakeHub: a model hub on 127.0.0.1 for tests, serving the listing shapes, the resolve URLs and
// the LFS checksums of the files a test puts into it.
//
//   FakeHub hub;
//   hub.AddFile("org/tiny", "config.json", R"({"architectures":["LlamaForCausalLM"]})", false);
//   hub.AddFile("org/tiny", "model.safetensors", bytes);          // an LFS file
//   HubClient client({hub.URL(), ""});
//
// Knobs: which listing it serves (tree, revision siblings, none), a repository that needs a
// token (401 without it, 403 with a wrong one), a file whose listed checksum is wrong, a file
// whose first GET breaks after some bytes, a file whose GET stalls after some bytes until the
// client goes away, and LFS downloads redirected to a second server ("storage"), as the real
// hub redirects to its CDN. Every request is recorded by the underlying FakeUpstream.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tests/support/fake_upstream.h"

namespace tw::hub::testing {

class FakeHub {
 public:
  enum class Listing { kTree, kRevision, kNone };

  FakeHub();
  ~FakeHub();

  std::string URL() const { return hub_.URL(); }
  tw::testing::FakeUpstream& Server() { return hub_; }
  tw::testing::FakeUpstream& Storage() { return storage_; }

  void AddFile(const std::string& repo, const std::string& path, std::string content,
               bool lfs = true);
  void SetListing(Listing listing);
  // Answers the repository's requests with 401 without "Authorization: Bearer <token>", 403 with
  // another token.
  void Gate(const std::string& repo, const std::string& token);
  // The listing (and X-Linked-Etag) gives a checksum that does not match the content.
  void CorruptChecksum(const std::string& path);
  // The next GET of `path` that starts at byte 0 sends `bytes` bytes of it and then closes.
  void CutOnce(const std::string& path, size_t bytes);
  // Every GET of `path` sends `bytes` bytes and then waits until the client goes away.
  void Stall(const std::string& path, size_t bytes);
  // Later GETs of `path` are served whole again (one already stalled stays so).
  void Unstall(const std::string& path);
  // LFS files are served by a 302 to the storage server (like the hub's CDN).
  void RedirectLFS(bool on);
  // Ignore Range requests: always answer 200 with the whole file.
  void IgnoreRange(bool on);

  static std::string Sha256Hex(std::string_view data);

 private:
  struct File {
    std::string content;
    bool lfs = true;
  };
  void serve(tw::testing::ResponseWriter& w, tw::testing::Request& r, bool storage);
  void serveFile(tw::testing::ResponseWriter& w, tw::testing::Request& r, const File& f,
                 const std::string& path);

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, File>> repos_;
  std::map<std::string, std::string> gated_;
  std::set<std::string> corrupt_;
  std::map<std::string, size_t> cutOnce_;
  std::map<std::string, size_t> stall_;
  Listing listing_ = Listing::kTree;
  bool redirectLFS_ = false;
  bool ignoreRange_ = false;
  tw::testing::FakeUpstream hub_;
  tw::testing::FakeUpstream storage_;
};

}  // namespace tw::hub::testing
