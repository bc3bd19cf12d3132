// POST /v1/import through the running tw-server: a GGUF file sent as the body is streamed to a
// temporary file, checked, published as <stem>.gguf and registered with its fields read from the
// file; anything else leaves nothing behind.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/gguf/writer.h"
#include "pkg/types/json_records.h"
#include "tests/support/http_calls.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kManifests = "manifests.json";

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// A GGUF file of a llama-shaped model holding one F32 matrix of `rows` rows of 256 (1 KiB each),
// filled with a pattern so that a reordered or dropped piece shows in the checksum.
std::string TinyGGUF(uint64_t rows) {
  gguf::Writer w;
  w.SetString("general.architecture", "llama");
  w.SetString("general.name", "Imported");
  w.SetUInt32("general.file_type", 0);
  w.SetUInt32("llama.block_count", 1);
  w.SetUInt32("llama.context_length", 2048);
  w.SetUInt32("llama.embedding_length", 256);
  w.SetUInt32("llama.attention.head_count", 4);
  EXPECT_TRUE(w.AddTensor("token_embd.weight", gguf::WeightType::F32, {256, rows}));
  std::vector<uint8_t> data(256 * 4 * rows);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  auto bytes = w.ToBytes({data});
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class ImportTest : public ServerTest {
 protected:
  std::string ModelDir() const { return srv_->Home() + "/.tarnwick/models"; }

  std::set<std::string> DirEntries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(ModelDir())) out.insert(e.path().filename());
    return out;
  }

  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  http::Response Import(std::string_view name, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req{.method = "POST",
                      .url = srv_->URL("/v1/import?name=" + http::QueryEscape(name)),
                      .headers = std::move(headers),
                      .body = std::move(body)};
    return MustDo(std::move(req), 60s);
  }

  // Sends `body` chunked on a raw connection and returns the reply.
  RawResponse ImportChunked(std::string_view name, const std::string& body) {
    auto conn = RawConn::Dial(srv_->Port());
    EXPECT_TRUE(conn.has_value());
    if (!conn) return {};
    std::string req = fmt::format(
        "POST /v1/import?name={} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", name);
    for (size_t at = 0; at < body.size(); at += 3000) {
      const std::string_view piece = std::string_view(body).substr(at, 3000);
      req += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    req += "0\r\n\r\n";
    (*conn)->Send(req);
    auto reply = (*conn)->ReadResponse(20s);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message());
    return reply ? *reply : RawResponse{};
  }
};

// A file larger than the 32 MiB body limit of every other route: the import has its own bound,
// and the body reaches the disk piece by piece.
TEST_F(ImportTest, RegistersTheFileWithItsFields) {
  Start();
  const std::set<std::string> before = DirEntries();
  const std::string file = TinyGGUF(34 * 1024);  // 34 MiB of weights
  auto reply = Import("org/imported", file);
  ASSERT_EQ(reply.status, 200) << reply.body;
  types::ModelManifest m;
  ASSERT_TRUE(types::FromJSONValue(*types::ParseJSON(reply.body), m)) << reply.body;
  EXPECT_EQ(m.Name, "imported");
  EXPECT_EQ(m.Size, static_cast<int64_t>(file.size()));
  EXPECT_EQ(m.ChecksumSHA256, Sha256Hex(file));
  EXPECT_EQ(m.Quantization, "F32");
  EXPECT_EQ(m.ContextWindow, 2048);
  ASSERT_TRUE(m.GGUF.has_value());
  EXPECT_EQ(m.GGUF->EmbeddingLen, 256u);

  EXPECT_EQ(ReadFile(ModelDir() + "/imported.gguf"), file);
  std::set<std::string> after = before;
  after.insert({"imported.gguf", std::string(kManifests)});
  EXPECT_EQ(DirEntries(), after);  // no temporary file left

  auto listed = MustDo({.url = srv_->URL("/api/models")});
  EXPECT_NE(listed.body.find(R"("name":"imported")"), std::string::npos);
}

TEST_F(ImportTest, RefusalsLeaveNothingBehind) {
  Start({.args = {"-config", "tw.json"}, .files = {{"tw.json", R"({"import_max_bytes": 65536})"}}});
  const std::set<std::string> before = DirEntries();
  const std::string good = TinyGGUF(4);
  std::string truncated = good.substr(0, good.size() - 10);
  struct Case {
    std::string what;
    std::string name;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not GGUF", "html", "<!doctype html><p>hello</p>", 400, "the file is not a GGUF model file"},
      {"truncated", "cut", truncated, 400,
       "invalid model file: tensor token_embd.weight extends past the end of the file"},
      {"no name", "", good, 400, "missing model name"},
      {"a name that leaves the folder", "..", good, 400, R"(invalid model name \"..\")"},
      {"past the bound", "big", TinyGGUF(64), 413, "request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = Import(c.name, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find("\"message\":\"" + c.message + "\""), std::string::npos)
        << reply.body;
    EXPECT_EQ(DirEntries(), before);
  }
  // A chunked body has no declared length: it is refused once it passes the bound.
  RawResponse chunked = ImportChunked("chunked", TinyGGUF(64));
  EXPECT_EQ(chunked.status, 413) << chunked.body;
  EXPECT_EQ(DirEntries(), before);
  // Within the bound, chunked works too.
  RawResponse small = ImportChunked("small", good);
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(ReadFile(ModelDir() + "/small.gguf"), good);
}

TEST_F(ImportTest, NeedsTheKey) {
  Start({.env = {{"TW_API_KEYS", "k1"}}});
  const std::set<std::string> before = DirEntries();
  const std::string file = TinyGGUF(4);
  auto refused = Import("keyed", file);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(DirEntries(), before);
  auto accepted = Import("keyed", file, {{"Authorization", "Bearer k1"}});
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(ReadFile(ModelDir() + "/keyed.gguf"), file);
}

}  // namespace
}  // namespace tw::testing
