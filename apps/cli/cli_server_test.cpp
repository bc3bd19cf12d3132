// Commands that talk HTTP, against a recording fake server on 127.0.0.1 and against a closed
// port.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "apps/cli/cli_test_support.h"
#include "pkg/types/timestamp.h"

namespace tw::cli::testing {
namespace {

const std::string kRule(70, '-');

RunOptions at(const FakeUpstream& s) {
  RunOptions o;
  o.env["TARNWICK_HOST"] = s.URL();
  o.env["TARNWICK_CLOUD_HOST"] = s.URL();
  return o;
}

// ---- run ----

TEST(CliRunTest, SendsTheRequestAndPrintsTheReport) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) {
    return JsonReply(
        200, R"({"id":"x","model":"tarnwick-coder","choices":[],"choice":{"role":"assistant",)"
             R"("content":"Hello <world> & co"},"total_duration_ns":1999999,)"
             R"("tokens_per_sec":42.125,"vram_usage_mb":22000,"routing_reason":"coding intent"})"
             "\n{\"ignored\":true}");
  }));
  RunResult r = RunTw({"run", "tarnwick-coder", "Write", "a <b> & c"}, at(s));
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  EXPECT_EQ(r.out, "\n[Model: tarnwick-coder] [Routing: coding intent]\n" + kRule +
                       "\nHello <world> & co\n" + kRule +
                       "\nStats: 42.12 tokens/sec | Duration: 1 ms | VRAM: 22000 MB\n");
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("authorization"));
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"tarnwick-coder","prompt":"Write a \u003cb\u003e \u0026 c","stream":false})");
}

TEST(CliRunTest, PromptAssembly) {
  struct Case {
    std::vector<std::string> args;
    std::string banner;
    std::string body;
  } cases[] = {
      {{"run", "tarnwick-llama3"},
       "Interactive chat session started with model 'tarnwick-llama3'\nType 'exit' or 'quit' to "
       "stop.\n\n",
       R"({"model":"tarnwick-llama3","prompt":"Hello Tarnwick Engine!","stream":false})"},
      {{"run", "m", "a", "", "b"}, "", R"({"model":"m","prompt":"a  b","stream":false})"},
      {{"run", "m", ""},
       "Interactive chat session started with model 'm'\nType 'exit' or 'quit' to stop.\n\n",
       R"({"model":"m","prompt":"Hello Tarnwick Engine!","stream":false})"},
      {{"run", "", "hi"}, "", R"({"model":"","prompt":"hi","stream":false})"},
  };
  for (const auto& c : cases) {
    FakeUpstream s(FakeUpstream::Answer([](const Request&) { return JsonReply(200, "null"); }));
    RunResult r = RunTw(c.args, at(s));
    EXPECT_EQ(r.exitStatus, 0);
    // A "null" reply gives the report with empty texts and zero figures.
    EXPECT_EQ(r.out, c.banner + "\n[Model: ] [Routing: ]\n" + kRule + "\n\n" + kRule +
                         "\nStats: 0.00 tokens/sec | Duration: 0 ms | VRAM: 0 MB\n");
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.body) << ::testing::PrintToString(c.args);
  }
}

TEST(CliRunTest, Failures) {
  {
    FakeUpstream s(FakeUpstream::Answer([](const Request&) {
      return JsonReply(503,
                       "{\"code\":503,\"status\":\"Service Unavailable\",\"message\":\"busy\"}\n");
    }));
    RunResult r = RunTw({"run", "m", "hi"}, at(s));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out,
              "Server returned error (503): "
              "{\"code\":503,\"status\":\"Service Unavailable\",\"message\":\"busy\"}\n\n");
  }
  for (std::string body : {"not json", "", "{\"model\": 7}"}) {
    FakeUpstream s(FakeUpstream::Answer([body](const Request&) { return JsonReply(200, body); }));
    RunResult r = RunTw({"run", "m", "hi"}, at(s));
    EXPECT_EQ(r.exitStatus, 1) << body;
    EXPECT_TRUE(r.out.starts_with("Error parsing response: ")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  {
    std::string base = UnusedURL();
    RunOptions o;
    o.env["TARNWICK_HOST"] = base;
    RunResult r = RunTw({"run", "m", "hi"}, o);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(r.out.starts_with("Error contacting Tarnwick Engine server (" + base + "): "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\nIs 'tw serve' running?\n")) << r.out;
  }
}

TEST(CliRunTest, HostVariable) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) { return JsonReply(200, "{}"); }));
  RunOptions o = at(s);
  o.env["TARNWICK_HOST"] = s.URL() + "/";
  EXPECT_EQ(RunTw({"run", "m", "x"}, o).exitStatus, 0);
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_EQ(s.Requests()[0].target, "//v1/chat/completions");

  // Empty means the default address; nothing listens there in the test environment or, if
  // something does, the request does not come here.
  RunOptions empty = at(s);
  empty.env["TARNWICK_HOST"] = "";
  RunResult r = RunTw({"models"}, empty);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(s.Requests().size(), 1u);
}

// ---- models ----

const std::string kOfflineModels =
    "NAME                TAG      BACKEND    SIZE       QUANTIZATION   VRAM REQ   CAPABILITIES     "
    " "
    "    WEIGHTS\n"
    "tarnwick-llama3     latest   llamacpp   4.38 GB    Q4_K_M         5600 MB    "
    "general,coding,fast   catalogue only\n"
    "tarnwick-coder      34b-v1   llamacpp   18.16 GB   Q5_K_M         22000 MB   "
    "coding,reasoning      catalogue only\n"
    "tarnwick-reasoner   r1       llamacpp   8.57 GB    Q4_K_S         10500 MB   "
    "reasoning,math        catalogue only\n"
    "tarnwick-vision     v1       llamacpp   4.00 GB    Q4_K_M         5200 MB    "
    "vision,general        catalogue only\n";

// ---- API key ----

TEST(CliApiKeyTest, ServerCommandsSendTheKeyFromTheEnvironmentOnlyWhenSet) {
  const std::vector<std::vector<std::string>> commands = {{"run", "m", "hi"}, {"models"},
                                                          {"status"},         {"remove", "m"},
                                                          {"benchmark", "m"}, {"pull", "m"}};
  for (const auto& args : commands) {
    for (const char* key : {"", "k-1"}) {
      FakeUpstream s(FakeUpstream::Answer([](const Request&) { return JsonReply(200, "{}"); }));
      RunOptions o = at(s);
      if (*key) o.env["TARNWICK_API_KEY"] = key;
      RunTw(args, o);
      auto reqs = s.Requests();
      ASSERT_EQ(reqs.size(), 1u) << args[0];
      if (*key) {
        EXPECT_EQ(reqs[0].Header("authorization"), "Bearer k-1") << args[0];
      } else {
        EXPECT_FALSE(reqs[0].HasHeader("authorization")) << args[0];
      }
    }
  }
}

TEST(CliApiKeyTest, TheKeyNeverGoesToTheClusterControlPlane) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) { return JsonReply(200, "[]"); }));
  RunOptions o = at(s);
  o.env["TARNWICK_API_KEY"] = "k-1";
  RunTw({"nodes"}, o);
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_FALSE(s.Requests()[0].HasHeader("authorization"));
}

TEST(CliApiKeyTest, A401TellsTheUserToSetTheVariable) {
  const std::string refused =
      "{\"code\":401,\"status\":\"Unauthorized\",\"message\":\"unauthorized or invalid API "
      "key\",\"type\":\"AuthError\"}\n";
  const std::string unset =
      "The server requires an API key: set TARNWICK_API_KEY to a key it accepts.\n";
  const std::string wrong =
      "The server refused the key in TARNWICK_API_KEY: set it to a key the server accepts.\n";
  for (const char* key : {"", "wrong"}) {
    FakeUpstream s(FakeUpstream::Answer([&](const Request&) { return JsonReply(401, refused); }));
    RunOptions o = at(s);
    if (*key) o.env["TARNWICK_API_KEY"] = key;
    const std::string& hint = *key ? wrong : unset;

    for (const std::vector<std::string>& args : {std::vector<std::string>{"run", "m", "hi"},
                                                 {"remove", "m"},
                                                 {"benchmark", "m"},
                                                 {"pull", "m"}}) {
      RunResult r = RunTw(args, o);
      EXPECT_EQ(r.exitStatus, 1) << args[0];
      EXPECT_TRUE(r.out.ends_with("Server returned error (401): " + refused + "\n" + hint))
          << args[0] << ": " << r.out;
    }
  }
  // Other refusals carry no hint.
  FakeUpstream busy(FakeUpstream::Answer([](const Request&) { return JsonReply(503, "{}"); }));
  EXPECT_EQ(RunTw({"run", "m", "hi"}, at(busy)).out, "Server returned error (503): {}\n");
}

TEST(CliModelsTest, ListsTheCatalogue) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) {
    return JsonReply(
        200,
        R"([{"name":"a","tag":"latest","backend":"llamacpp","size":1073741824,)"
        R"("quantization":"Q4_K_M","vram_required_mb":5000,"capabilities":["general","coding"]},)"
        R"(null,)"
        R"({"name":"much-longer-name","tag":"t","backend":"vllm","size":1610612736,)"
        R"("quantization":"F16","vram_required_mb":16000,"capabilities":null},)"
        R"({"name":"pulled","tag":"latest","backend":"llamacpp","size":144000000,)"
        R"("quantization":"Q8_0","vram_required_mb":229,"capabilities":["general"],)"
        R"("gguf":{"magic":"GGUF","version":3,"architecture":"llama"}}])");
  }));
  RunResult r = RunTw({"models", "ignored"}, at(s));
  EXPECT_EQ(r.exitStatus, 0);
  // An entry described from its GGUF file has its weights on disk; the others are catalogue-only.
  EXPECT_EQ(r.out,
            "NAME               TAG      BACKEND    SIZE      QUANTIZATION   VRAM REQ   "
            "CAPABILITIES     WEIGHTS\n"
            "a                  latest   llamacpp   1.00 GB   Q4_K_M         5000 MB    "
            "general,coding   catalogue only\n"
            "much-longer-name   t        vllm       1.50 GB   F16            16000 MB   "
            "                 catalogue only\n"
            "pulled             latest   llamacpp   0.13 GB   Q8_0           229 MB     "
            "general          on disk\n");
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_EQ(s.Requests()[0].method, "GET");
  EXPECT_EQ(s.Requests()[0].target, "/api/models");
}

TEST(CliModelsTest, EmptyCatalogueAndFallbacks) {
  struct Case {
    int status;
    std::string body;
    bool offline;
  } cases[] = {
      {200, "[]", false},
      {200, "null", false},
      {401, R"({"code":401,"status":"Unauthorized","message":"unauthorized or invalid API key"})",
       true},
      {200, "garbage", true},
      {200, R"([{"name":"a","size":"big"}])", true},
  };
  for (const auto& c : cases) {
    FakeUpstream s(
        FakeUpstream::Answer([&c](const Request&) { return JsonReply(c.status, c.body); }));
    RunResult r = RunTw({"models"}, at(s));
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, c.offline ? kOfflineModels
                               : "NAME   TAG   BACKEND   SIZE   QUANTIZATION   VRAM REQ   "
                                 "CAPABILITIES   WEIGHTS\n")
        << c.body;
  }
  RunResult offline = RunTw({"models"});  // nothing listening
  EXPECT_EQ(offline.exitStatus, 0);
  EXPECT_EQ(offline.out, kOfflineModels);
}

// ---- status ----

TEST(CliStatusTest, OnlineReport) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) {
    return JsonReply(
        200,
        R"({"version":"1.0.0-tarnwick","uptime_seconds":42,"gpus":[)"
        R"({"device_id":0,"name":"RTX / CUDA","backend":"cuda","total_vram_mb":24564,)"
        R"("used_vram_mb":1000,"free_vram_mb":23564,"gpu_utilization_pct":3.25,"core_temp_celsius":35}],)"
        R"("total_ram_mb":32768,"used_ram_mb":3,"active_models":[)"
        R"({"name":"tarnwick-llama3","vram_usage_mb":5600,"loaded_at":"2025-03-01T21:41:07.5+02:00",)"
        R"("last_access_at":"2025-03-01T21:41:07+02:00","priority":1,"pinned":false},)"
        R"({"name":"p","vram_usage_mb":1,"loaded_at":"2025-03-01T00:05:00Z","pinned":true}],)"
        R"("active_requests":0,"queue_depth":0,"total_inferences":7})");
  }));
  RunResult r = RunTw({"status", "x"}, at(s));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(
      r.out,
      "Tarnwick Engine Version: 1.0.0-tarnwick\n"
      "System Uptime:           42 seconds\n"
      "Total Inferences:        7\n"
      "\nGPU HARDWARE STATUS:\n"
      "  [0] RTX / CUDA (Backend: cuda) | Temp: 35.0\u00B0C | Util: 3.2% | VRAM: 1000 / 24564 MB\n"
      "\nACTIVE RESIDENT MODELS IN VRAM:\n"
      "  \u2022 tarnwick-llama3 (5600 MB VRAM, loaded 9:41PM, Pinned: false)\n"
      "  \u2022 p (1 MB VRAM, loaded 12:05AM, Pinned: true)\n");
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_EQ(s.Requests()[0].target, "/api/status");
}

TEST(CliStatusTest, UndecodableReplyStillReports) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) {
    return JsonReply(401, R"({"code":401,"status":"Unauthorized","message":"no"})");
  }));
  RunResult r = RunTw({"status"}, at(s));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out,
            "Tarnwick Engine Version: \n"
            "System Uptime:           0 seconds\n"
            "Total Inferences:        0\n"
            "\nGPU HARDWARE STATUS:\n"
            "\nACTIVE RESIDENT MODELS IN VRAM:\n"
            "  (No models currently resident in VRAM)\n");
}

TEST(CliStatusTest, OfflineUsesTheLocalInspector) {
  // A fake nvidia-smi first on PATH decides what the local inspector sees.
  TempDir bin;
  bin.WriteFile("nvidia-smi", "#!/bin/sh\necho '0, Test GPU, 8192, 1024, 7168, 12, 51'\n", 0755);
  RunOptions o;
  o.env["PATH"] = bin.Path() + ":/usr/bin:/bin";
  RunResult r = RunTw({"status"}, o);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(
      r.out,
      "Server offline. Local hardware status:\n"
      "Tarnwick Engine Version: 1.0.0-tarnwick\n"
      "  [0] Test GPU / CUDA (Backend: cuda) | Temp: 51.0\u00B0C | Util: 12.0% | VRAM: 1024 / "
      "8192 MB\n");

  o.env["PATH"] = "/nonexistent";
  RunResult fallback = RunTw({"status"}, o);
  EXPECT_EQ(fallback.out,
            "Server offline. Local hardware status:\n"
            "Tarnwick Engine Version: 1.0.0-tarnwick\n"
            "  [0] Apple Metal Unified Memory Architecture (Backend: metal) | Temp: 42.0\u00B0C | "
            "Util: 15.0% | VRAM: 4096 / 16384 MB\n");
}

// ---- pull ----

std::string event(const std::string& json) { return "data: " + json + "\n\n"; }

TEST(CliPullTest, StreamsProgressAndCompletes) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) {
    CannedReply r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    r.contentLength = false;
    r.pieces = {
        event(
            R"({"downloaded":32768,"percent":50,"status":"downloading weight shards","total":65536})"),
        event(
            R"({"downloaded":65536,"percent":100,"status":"downloading weight shards","total":65536})"),
        event(R"({"message":"model pull complete","status":"success"})")};
    r.pause = std::chrono::milliseconds(20);
    return r;
  }));
  RunResult r = RunTw({"pull", "tarnwick-coder"}, at(s));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out,
            "Pulling manifest for tarnwick-coder...\n"
            "Downloading weight shards [========================>] 100%\n"
            "Verifying SHA256 checksum...\n"
            "Successfully pulled tarnwick-coder into local storage\n");
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/pull");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"name":"tarnwick-coder"})");
}

TEST(CliPullTest, RedrawsOneLineOnATerminal) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) {
    CannedReply r;
    r.contentLength = false;
    r.pieces = {
        event(
            R"({"downloaded":32768,"percent":50,"status":"downloading weight shards","total":65536})"),
        event(
            R"({"downloaded":65536,"percent":100,"status":"downloading weight shards","total":65536})"),
        event(R"({"message":"model pull complete","status":"success"})")};
    r.pause = std::chrono::milliseconds(20);
    return r;
  }));
  RunOptions o = at(s);
  o.terminal = true;
  RunResult r = RunTw({"pull", "m"}, o);
  EXPECT_EQ(r.exitStatus, 0);
  // Each event redraws the line in place; the final bar ends it.
  const std::string half =
      "\rDownloading weight shards [============>            ]  50% 32.0 KiB / 64.0 KiB  ";
  const std::string full =
      "\rDownloading weight shards [========================>] 100% 64.0 KiB / 64.0 KiB  ";
  size_t a = r.out.find(half);
  size_t b = r.out.find(full);
  ASSERT_NE(a, std::string::npos) << r.out;
  ASSERT_NE(b, std::string::npos) << r.out;
  EXPECT_LT(a, b);
  EXPECT_TRUE(r.out.starts_with("Pulling manifest for m...\n"));
  EXPECT_TRUE(
      r.out.ends_with("\rDownloading weight shards [========================>] 100%\x1b[K\n"
                      "Verifying SHA256 checksum...\nSuccessfully pulled m into local storage\n"))
      << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
}

std::string progressEvent(int64_t downloaded, int64_t total) {
  double percent =
      total > 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 100 : 0;
  return event(fmt::format(
      R"({{"downloaded":{},"percent":{},"status":"downloading weight shards","total":{}}})",
      downloaded, percent, total));
}

// The drawings of the live line, in order (the final bar line included): the texts after each
// carriage return up to the end of the line.
std::vector<std::string> drawings(const std::string& out) {
  std::vector<std::string> out_;
  size_t at = out.find('\r');
  if (at == std::string::npos) return out_;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  for (size_t i = 0; i < line.size();) {
    size_t next = line.find('\r', i + 1);
    if (next == std::string::npos) next = line.size();
    out_.push_back(line.substr(i + 1, next - i - 1));
    i = next;
  }
  return out_;
}

TEST(CliPullTest, PacesRedrawsOnATerminalAndAlwaysShowsTheFinalState) {
  // A 64 MiB pull as fast as the server can send it: 2048 events of 32768 bytes, at once.
  constexpr int64_t kTotal = int64_t{64} << 20;
  struct Case {
    std::string name;
    int64_t total;     // declared to the events, or -1
    bool completes;    // the completion event follows
    std::string last;  // what the last live drawing shows
  } cases[] = {
      {"completes", kTotal, true, "[========================>] 100% 64.0 MiB / 64.0 MiB  "},
      {"breaks off without a length", -1, false, "[>                        ]   0% 32.0 MiB  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t upTo = c.completes ? kTotal : kTotal / 2;
    std::string stream;
    for (int64_t got = 32768; got <= upTo; got += 32768) stream += progressEvent(got, c.total);
    if (c.completes) stream += event(R"({"message":"model pull complete","status":"success"})");
    FakeUpstream s(FakeUpstream::Answer([&](const Request&) {
      CannedReply r;
      r.contentLength = false;
      r.pieces = {stream};
      return r;
    }));
    RunOptions o = at(s);
    o.terminal = true;
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunTw({"pull", "m"}, o);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_EQ(r.exitStatus, c.completes ? 0 : 1);

    std::vector<std::string> drawn = drawings(r.out);
    if (c.completes) {
      ASSERT_GE(drawn.size(), 2u) << r.out;
      EXPECT_EQ(drawn.back(), "Downloading weight shards [========================>] 100%\x1b[K");
      drawn.pop_back();
    }
    // The first event, at most one more per 100 ms, and the final state.
    EXPECT_LE(drawn.size(), static_cast<size_t>(2 + ms / 100)) << "in " << ms << " ms";
    ASSERT_FALSE(drawn.empty()) << r.out;
    EXPECT_TRUE(drawn.back().starts_with("Downloading weight shards " + c.last)) << drawn.back();
    // Only the drawing made once every byte was there reads 100%.
    for (size_t i = 0; i + 1 < drawn.size(); ++i) {
      EXPECT_EQ(drawn[i].find("100%"), std::string::npos) << drawn[i];
    }
  }
}

TEST(CliPullTest, SendsTheUrlWhenGiven) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) {
    CannedReply r;
    r.pieces = {event(R"({"message":"model pull complete","status":"success"})")};
    return r;
  }));
  RunResult r = RunTw({"pull", "org/m<1>", "http://127.0.0.1:1/w.gguf?a=1&b=2"}, at(s));
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_EQ(s.Requests()[0].body,
            R"({"name":"org/m\u003c1\u003e","url":"http://127.0.0.1:1/w.gguf?a=1\u0026b=2"})");
}

TEST(CliPullTest, Failures) {
  struct Case {
    const char* name;
    CannedReply reply;
    std::string wantTail;
  } cases[] = {
      {"error event",
       [] {
         CannedReply r;
         r.pieces = {
             event(
                 R"({"downloaded":3,"percent":0,"status":"downloading weight shards","total":-1})"),
             event(R"({"error":"download server returned HTTP 404","status":"error"})")};
         return r;
       }(),
       "Error pulling m: download server returned HTTP 404\n"},
      {"stream ends without completion",
       [] {
         CannedReply r;
         r.pieces = {event(
             R"({"downloaded":3,"percent":50,"status":"downloading weight shards","total":6})")};
         return r;
       }(),
       "Error pulling m: the download did not complete\n"},
      {"refused request", JsonReply(400, "{\"code\":400,\"message\":\"missing model name\"}\n"),
       "Server returned error (400): {\"code\":400,\"message\":\"missing model name\"}\n\n"},
  };
  for (auto& c : cases) {
    CannedReply reply = c.reply;
    FakeUpstream s(FakeUpstream::Answer([reply](const Request&) { return reply; }));
    RunResult r = RunTw({"pull", "m"}, at(s));
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.out, "Pulling manifest for m...\n" + c.wantTail) << c.name;
  }
  std::string base = UnusedURL();
  RunOptions o;
  o.env["TARNWICK_HOST"] = base;
  RunResult r = RunTw({"pull", "m"}, o);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(
      r.out.starts_with("Pulling manifest for m...\nError contacting Tarnwick Engine "
                        "server (" +
                        base + "): "))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nIs 'tw serve' running?\n"));
}

// ---- remove ----

TEST(CliRemoveTest, DeletesThroughTheServer) {
  FakeUpstream s(FakeUpstream::Answer([](const Request& req) {
    if (req.target == "/v1/models/tarnwick-coder") {
      return JsonReply(200, "{\"deleted\":true,\"id\":\"tarnwick-coder\",\"object\":\"model\"}\n");
    }
    return JsonReply(404, "{\"code\":404,\"message\":\"model x not found\"}\n");
  }));
  RunResult ok = RunTw({"remove", "tarnwick-coder", "extra"}, at(s));
  EXPECT_EQ(ok.exitStatus, 0);
  EXPECT_EQ(ok.out, "Removed model asset tarnwick-coder from local storage\n");

  RunResult missing = RunTw({"remove", "../x y"}, at(s));
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.out,
            "Server returned error (404): {\"code\":404,\"message\":\"model x not found\"}\n\n");
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/v1/models/..%2Fx%20y");

  RunOptions o;
  o.env["TARNWICK_HOST"] = UnusedURL();
  RunResult down = RunTw({"remove", "m"}, o);
  EXPECT_EQ(down.exitStatus, 1);
  EXPECT_TRUE(down.out.starts_with("Error contacting Tarnwick Engine server (")) << down.out;
}

// ---- benchmark ----

TEST(CliBenchmarkTest, PrintsTheServersFigures) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) {
    return JsonReply(
        200,
        R"({"id":"bench-1","model":"tarnwick-llama3","concurrency":1,"total_prompts":3,)"
        R"("time_to_first_token_ms":12.4,"tokens_per_second":84.5,"average_latency_ms":245.104,)"
        R"("p95_latency_ms":280,"peak_vram_mb":5600,"executed_at":"2025-03-01T10:00:00Z"})"
        "\n");
  }));
  const std::string want =
      "BENCHMARK RESULTS FOR tarnwick-llama3:\n"
      "  \u2022 Time to First Token (TTFT): 12.40 ms\n"
      "  \u2022 Throughput:                84.50 tokens/sec\n"
      "  \u2022 Average Latency:           245.10 ms\n"
      "  \u2022 P95 Latency:               280.00 ms\n"
      "  \u2022 Peak VRAM Usage:           5600 MB\n";
  RunResult def = RunTw({"benchmark"}, at(s));
  RunResult named = RunTw({"benchmark", "tarnwick-llama3"}, at(s));
  EXPECT_EQ(def.exitStatus, 0);
  EXPECT_EQ(def.out, want);
  EXPECT_EQ(named.out, want);
  RunTw({"benchmark", "a b&c"}, at(s));
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/benchmark?model=tarnwick-llama3");
  EXPECT_EQ(reqs[2].target, "/api/benchmark?model=a+b%26c");
}

TEST(CliBenchmarkTest, Failures) {
  FakeUpstream s(FakeUpstream::Answer([](const Request&) {
    return JsonReply(
        500, "{\"code\":500,\"message\":\"model x not found\",\"type\":\"BenchmarkError\"}\n");
  }));
  RunResult r = RunTw({"benchmark", "x"}, at(s));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out,
            "Server returned error (500): "
            "{\"code\":500,\"message\":\"model x not found\",\"type\":\"BenchmarkError\"}\n\n");
  RunOptions o;
  o.env["TARNWICK_HOST"] = UnusedURL();
  RunResult down = RunTw({"benchmark"}, o);
  EXPECT_EQ(down.exitStatus, 1);
  EXPECT_TRUE(down.out.starts_with("Error contacting Tarnwick Engine server (")) << down.out;
}

// ---- doctor ----

TEST(CliDoctorTest, ChecksForReal) {
  const std::string head = std::string(50, '=') +
                           "\n      Tarnwick Platform Diagnostics               \n" +
                           std::string(50, '=') + "\n";
  RunOptions o;
  o.env["PATH"] = "/nonexistent";
  {
    FakeUpstream s(FakeUpstream::Answer([](const Request&) {
      return JsonReply(
          200,
          R"({"engine":"tarnwick-engine","gpus_available":1,"models_resident":0,"status":"ok","uptime_seconds":1})");
    }));
    o.env["TARNWICK_HOST"] = s.URL();
    RunResult r = RunTw({"doctor", "extra"}, o);
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(head + "  [\u2713] OS Environment:      linux ")) << r.out;
    EXPECT_NE(r.out.find("  [\u2713] GPU Driver:          no NVIDIA GPU found; unified-memory "
                         "fallback (Apple Metal Unified Memory Architecture)\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("  [\u2713] Gateway Port:        " + s.URL() +
                                " Ready\n\nAll diagnostic checks passed! Tarnwick Engine & "
                                "Cluster operational.\n"))
        << r.out;
    ASSERT_EQ(s.Requests().size(), 1u);
    EXPECT_EQ(s.Requests()[0].target, "/health");
  }
  std::string base = UnusedURL();
  o.env["TARNWICK_HOST"] = base;
  RunResult down = RunTw({"doctor"}, o);
  EXPECT_EQ(down.exitStatus, 1);
  EXPECT_NE(down.out.find("  [\u2717] Gateway Port:        " + base + " unreachable ("),
            std::string::npos)
      << down.out;
  EXPECT_TRUE(down.out.ends_with("\n\nDiagnostic checks failed: Gateway Port.\n")) << down.out;
  EXPECT_EQ(down.out.find("All diagnostic checks passed"), std::string::npos);
}

// ---- cluster ----

TEST(CliClusterTest, BuiltInTableWhenNoControlPlane) {
  const std::string want =
      "Tarnwick Cluster Control Plane Topology:\n"
      "NODE ID          ADDRESS                     STATUS   GPUs           FREE VRAM   LAST "
      "HEARTBEAT\n"
      "node-us-east-1   http://192.168.1.50:11434   active   1 (RTX 4090)   18432 MB    5s ago\n"
      "node-eu-west-1   http://192.168.1.51:11434   active   2 (A100)       32768 MB    2s ago\n";
  RunResult cluster = RunTw({"cluster", "a", "b"});
  RunResult nodes = RunTw({"nodes", "a", "b"});
  EXPECT_EQ(cluster.exitStatus, 0);
  EXPECT_EQ(cluster.out, want);
  EXPECT_EQ(nodes.out, want);
}

TEST(CliClusterTest, ListsTheControlPlanesNodes) {
  types::Timestamp now = types::Timestamp::Now();
  types::Timestamp hb = now;
  hb.unix_seconds -= 3605;
  FakeUpstream s(FakeUpstream::Answer([&](const Request&) {
    return JsonReply(
        500, R"([{"id":"n1","address":"http://node-1.test:11434","status":"ready","gpus":[)"
             R"({"free_vram_mb":1234},{"free_vram_mb":99}],"last_heartbeat":")" +
                 hb.RFC3339Nano() + R"("},null,7,)" +
                 R"({"id":"n2","address":"a","status":"down","gpus":null,"last_heartbeat":")" +
                 now.RFC3339Nano() + R"(","total_ram_mb":"oops"}])");
  }));
  RunResult r = RunTw({"nodes"}, at(s));
  EXPECT_EQ(r.exitStatus, 0);
  // The ages count from the client's own clock, so a slow run may add seconds; the exact rows
  // are pinned against a fixed clock in ClusterNodesTableTest.
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(
          R"(NODE ID   ADDRESS                    STATUS   GPUs   FREE VRAM   LAST HEARTBEAT\n)"
          R"(n1        http://node-1\.test:11434   ready    2      1234 MB     1h[0-9]+m[0-9]+s ago\n)"
          R"(n2        a                          down     0      0 MB        [0-9]+s ago\n)")))
      << r.out;
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_EQ(s.Requests()[0].target, "/cluster/nodes");

  FakeUpstream bad(
      FakeUpstream::Answer([](const Request&) { return JsonReply(200, "{\"oops\":1}"); }));
  RunResult header = RunTw({"cluster"}, at(bad));
  EXPECT_EQ(header.out, "NODE ID   ADDRESS   STATUS   GPUs   FREE VRAM   LAST HEARTBEAT\n");
}

}  // namespace
}  // namespace tw::cli::testing
