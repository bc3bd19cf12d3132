// `tw import NAME PATH` against a fake server: the file goes as the body of POST /v1/import.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/cli/cli_test_support.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/temp_dir.h"

namespace tw::cli::testing {
namespace {

using tw::testing::FakeUpstream;
using tw::testing::JsonReply;
using tw::testing::TempDir;

constexpr char kEntry[] =
    R"({"name":"my-model","tag":"latest","backend":"llamacpp","size":1073741824,)"
    R"("quantization":"Q8_0","architecture":"llama","gguf":{"magic":"GGUF","version":3}})";

RunOptions At(const FakeUpstream& s) {
  RunOptions o;
  o.env["TARNWICK_HOST"] = s.URL();
  o.env["TARNWICK_API_KEY"] = "k1";
  return o;
}

TEST(CliImportTest, SendsTheFileAndReportsTheEntry) {
  FakeUpstream s(FakeUpstream::Answer([](const auto&) { return JsonReply(200, kEntry); }));
  TempDir dir;
  std::string content = "GGUF";
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>(i * 31));
  const std::string path = dir.WriteFile("m.gguf", content);
  RunResult r = RunTw({"import", "my model", path}, At(s));
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_EQ(r.out, "Importing " + path + " as my model...\n" +
                       "Imported model my-model (Q8_0, llama architecture, 1.00 GB)\n");
  const auto requests = s.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/import?name=my+model");
  EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(req.Header("Authorization"), "Bearer k1");
  EXPECT_EQ(req.body, content);
}

TEST(CliImportTest, RefusalsAndServerErrors) {
  FakeUpstream s(FakeUpstream::Answer([](const auto&) {
    return JsonReply(400, R"({"code":400,"message":"invalid model file: truncated"})");
  }));
  TempDir dir;
  const std::string html = dir.WriteFile("page.gguf", "<html></html>");
  const std::string folderless = dir.Join("missing.gguf");
  const std::string gguf = dir.WriteFile("cut.gguf", "GGUF\3\0\0\0");
  // A folder whose model the converter does not know is refused before anything is sent.
  dir.WriteFile("gpt2/config.json", R"({"architectures":["GPT2LMHeadModel"],"model_type":"gpt2"})");
  const std::string gpt2 = dir.Join("gpt2");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    size_t requests;  // the server's request count afterwards
  };
  const std::vector<Case> cases = {
      {{"import", "m", html}, "Error: " + html + " is not a GGUF model file\n", 0},
      {{"import", "m", folderless},
       "Error: " + folderless + " is not a readable file or folder\n",
       0},
      {{"import", "m", gpt2}, "Error: unsupported architecture GPT2LMHeadModel\n", 0},
      {{"import", "m", gguf},
       "Importing " + gguf + " as m...\nServer returned error (400): " +
           R"({"code":400,"message":"invalid model file: truncated"})" + "\n",
       1},
  };
  for (const Case& c : cases) {
    RunResult r = RunTw(c.args, At(s));
    EXPECT_EQ(r.exitStatus, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(s.Requests().size(), c.requests) << c.out;
  }
}

}  // namespace
}  // namespace tw::cli::testing
