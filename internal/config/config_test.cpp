#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/types/json_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testdata.h"

namespace tw::config {
namespace {

namespace fs = std::filesystem;

const char* const kEnvNames[] = {
    "TW_HOST",       "TW_PORT",      "TW_MODEL_DIR",  "TW_DEFAULT_MODEL", "TW_API_KEYS",
    "TW_JWT_SECRET", "TW_LOG_LEVEL", "TW_OLLAMA_URL", "TW_VLLM_URL",      "TW_EMBEDDING_MODEL"};

// A temporary HOME with every TW_* variable cleared and a 022 umask; restores all on exit.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kEnvNames) env.Unset(n);
    env.Set("HOME", dir);
    oldMask = umask(022);
  }
  void TearDown() override { umask(oldMask); }
  std::string writeFile(const std::string& name, const std::string& text) {
    return home.WriteFile(name, text);
  }

  tw::testing::TempDir home;
  const std::string dir = home.Path();
  tw::testing::ScopedEnv env;
  mode_t oldMask = 022;
};

using Keys = std::vector<std::string>;

TEST_F(ConfigEnv, Precedence) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no -config path
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
  };
  const std::string full =
      R"({"host":"127.0.0.1","port":9000,"model_dir":"/m","max_vram_allocation_mb":512,
    "default_model":"x","api_keys":["k1"," k2 "],"jwt_secret":"j","rate_limit_rps":7,"cors_hosts":[],
    "log_level":"DEBUG","enable_telemetry":false,"plugin_dir":"/p","hot_cache_models":5})";
  const std::vector<Case> cases = {
      {"defaults",
       std::nullopt,
       {},
       [&](const Config& c) {
         EXPECT_EQ(c.Host, "0.0.0.0");
         EXPECT_EQ(c.Port, 11434);
         EXPECT_EQ(c.ModelDir, dir + "/.tarnwick/models");
         EXPECT_EQ(c.MaxVRAMAllocation, 0);
         EXPECT_EQ(c.DefaultModel, "smollm2-135m-instruct");
         EXPECT_EQ(c.APIKeys, Keys{});
         EXPECT_EQ(c.JWTSecret, "");
         EXPECT_EQ(c.RateLimitRPS, 100);
         EXPECT_EQ(c.CORSHosts, Keys{"*"});
         EXPECT_EQ(c.LogLevel, "INFO");
         EXPECT_TRUE(c.EnableTelemetry);
         EXPECT_EQ(c.PluginDir, dir + "/.tarnwick/plugins");
         EXPECT_EQ(c.HotCacheModels, 3);
         EXPECT_EQ(c.Address(), "0.0.0.0:11434");
         EXPECT_EQ(c.MemoryMaxBytes, 64 << 20);
         EXPECT_EQ(c.MemoryIdleTimeoutSeconds, 3600);
         EXPECT_EQ(c.MaxConcurrentPulls, 2);
         EXPECT_EQ(c.PullStallTimeoutSeconds, 60);
         EXPECT_EQ(c.PullMaxBytes, 0);
       }},
      {"resource limits from the file",
       R"({"memory_max_bytes":1000,"Memory_Idle_Timeout_Seconds":5,"max_concurrent_pulls":1,
         "pull_stall_timeout_seconds":7,"pull_max_bytes":4096})",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.MemoryMaxBytes, 1000);
         EXPECT_EQ(c.MemoryIdleTimeoutSeconds, 5);
         EXPECT_EQ(c.MaxConcurrentPulls, 1);
         EXPECT_EQ(c.PullStallTimeoutSeconds, 7);
         EXPECT_EQ(c.PullMaxBytes, 4096);
       }},
      {"embedding model by default",
       "",
       {},
       [](const Config& c) { EXPECT_EQ(c.EmbeddingModel, "all-minilm-l6-v2"); }},
      {"embedding model from the file",
       R"({"Embedding_Model":"e5-small-v2"})",
       {},
       [](const Config& c) { EXPECT_EQ(c.EmbeddingModel, "e5-small-v2"); }},
      {"embedding model from the environment",
       R"({"embedding_model":"e5-small-v2"})",
       {{"TW_EMBEDDING_MODEL", "bge-small"}},
       [](const Config& c) { EXPECT_EQ(c.EmbeddingModel, "bge-small"); }},
      {"missing file gives defaults", "", {}, [](const Config& c) { EXPECT_EQ(c.Port, 11434); }},
      {"every key from the file",
       full,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Address(), "127.0.0.1:9000");
         EXPECT_EQ(c.ModelDir, "/m");
         EXPECT_EQ(c.MaxVRAMAllocation, 512);
         EXPECT_EQ(c.DefaultModel, "x");
         EXPECT_EQ(c.APIKeys, (Keys{"k1", " k2 "}));
         EXPECT_EQ(c.JWTSecret, "j");
         EXPECT_EQ(c.RateLimitRPS, 7);
         EXPECT_EQ(c.CORSHosts, Keys{});
         EXPECT_EQ(c.LogLevel, "DEBUG");
         EXPECT_FALSE(c.EnableTelemetry);
         EXPECT_EQ(c.PluginDir, "/p");
         EXPECT_EQ(c.HotCacheModels, 5);
       }},
      {"null keeps defaults",
       R"({"api_keys":null,"cors_hosts":null,"host":null,"port":null})",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.APIKeys, Keys{});
         EXPECT_EQ(c.CORSHosts, Keys{"*"});
         EXPECT_EQ(c.Address(), "0.0.0.0:11434");
       }},
      {"keys match ignoring case, unknown keys ignored",
       R"({"HOST":"a","Rate_Limit_RPS":7,"API_KEYS":["z"],"unknown":1})",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Host, "a");
         EXPECT_EQ(c.RateLimitRPS, 7);
         EXPECT_EQ(c.APIKeys, Keys{"z"});
       }},
      {"environment wins over the file",
       full,
       {{"TW_HOST", "10.1.1.1"},
        {"TW_PORT", "8080"},
        {"TW_MODEL_DIR", "/env/m"},
        {"TW_DEFAULT_MODEL", "env-model"},
        {"TW_API_KEYS", "e1,e2"},
        {"TW_JWT_SECRET", "ej"},
        {"TW_LOG_LEVEL", "WARN"}},
       [](const Config& c) {
         EXPECT_EQ(c.Address(), "10.1.1.1:8080");
         EXPECT_EQ(c.ModelDir, "/env/m");
         EXPECT_EQ(c.DefaultModel, "env-model");
         EXPECT_EQ(c.APIKeys, (Keys{"e1", "e2"}));
         EXPECT_EQ(c.JWTSecret, "ej");
         EXPECT_EQ(c.LogLevel, "WARN");
         EXPECT_EQ(c.PluginDir, "/p");  // no variable for it
       }},
      {"TW_PORT abc keeps the file's port",
       R"({"port":9000})",
       {{"TW_PORT", "abc"}},
       [](const Config& c) { EXPECT_EQ(c.Port, 9000); }},
      {"TW_PORT +80",
       std::nullopt,
       {{"TW_PORT", "+80"}},
       [](const Config& c) { EXPECT_EQ(c.Port, 80); }},
      {"TW_PORT -7",
       std::nullopt,
       {{"TW_PORT", "-7"}},
       [](const Config& c) { EXPECT_EQ(c.Port, -7); }},
      {"TW_PORT lone sign",
       std::nullopt,
       {{"TW_PORT", "-"}},
       [](const Config& c) { EXPECT_EQ(c.Port, 11434); }},
      {"TW_PORT with spaces",
       std::nullopt,
       {{"TW_PORT", " 80"}},
       [](const Config& c) { EXPECT_EQ(c.Port, 11434); }},
      {"TW_PORT out of range",
       std::nullopt,
       {{"TW_PORT", "99999999999999999999"}},
       [](const Config& c) { EXPECT_EQ(c.Port, 11434); }},
      {"empty TW_HOST does not replace",
       R"({"host":"filehost"})",
       {{"TW_HOST", ""}},
       [](const Config& c) { EXPECT_EQ(c.Host, "filehost"); }},
      {"TW_API_KEYS pieces unchanged",
       std::nullopt,
       {{"TW_API_KEYS", ", a , ,b"}},
       [](const Config& c) {
         EXPECT_EQ(c.APIKeys, (Keys{"", " a ", " ", "b"}));
       }},
      {"TW_API_KEYS lone comma",
       std::nullopt,
       {{"TW_API_KEYS", ","}},
       [](const Config& c) {
         EXPECT_EQ(c.APIKeys, (Keys{"", ""}));
       }},
      {"upstream addresses default to the local servers",
       std::nullopt,
       {},
       [](const Config& c) {
         EXPECT_EQ(c.OllamaURL, "http://localhost:11434");
         EXPECT_EQ(c.VLLMURL, "http://localhost:8000");
       }},
      {"upstream addresses from the file, keys ignoring case",
       R"({"OLLAMA_URL":"http://gpu-box:11434","vllm_url":"https://vllm.lan/v","port":1})",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.OllamaURL, "http://gpu-box:11434");
         EXPECT_EQ(c.VLLMURL, "https://vllm.lan/v");
       }},
      {"upstream variables win over the file; empty ones do not replace",
       R"({"ollama_url":"http://file:1","vllm_url":"http://file:2"})",
       {{"TW_OLLAMA_URL", "http://env:3"}, {"TW_VLLM_URL", ""}},
       [](const Config& c) {
         EXPECT_EQ(c.OllamaURL, "http://env:3");
         EXPECT_EQ(c.VLLMURL, "http://file:2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : kEnvNames) env.Unset(n);
    for (const auto& [k, v] : c.env) env.Set(k, v);
    std::string path;
    if (c.file) path = c.file->empty() ? dir + "/absent.json" : writeFile("c.json", *c.file);
    auto cfg = LoadConfig(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    c.check(**cfg);
  }
}

// A file that exists but cannot be used stops loading with an error naming the file and the
// problem; nothing of it applies.
TEST_F(ConfigEnv, UnusableFileIsAnError) {
  struct Case {
    std::string name, text, problem;
  };
  const std::vector<Case> cases = {
      {"malformed JSON", R"({"host":"x","port":)", "invalid JSON"},
      {"top level an array", R"(["host","x"])", "the configuration must be an object"},
      {"top level null", "null", "the configuration must be an object"},
      {"top level a number", "8080", "the configuration must be an object"},
      {"top level a string", R"("host")", "the configuration must be an object"},
      {"top level a flag", "true", "the configuration must be an object"},
      {"port as a string", R"({"port":"8080","host":"h"})", R"(cannot read "port")"},
      {"api_keys not a list", R"({"api_keys":"k"})", R"(cannot read "api_keys")"},
      {"api_keys element not a string", R"({"api_keys":["a",1]})", "api_keys"},
      {"fractional rate", R"({"rate_limit_rps":2.5})", "rate_limit_rps"},
      {"flag as text", R"({"enable_telemetry":"yes"})", "enable_telemetry"},
      {"limit as text", R"({"pull_max_bytes":"1G"})", "pull_max_bytes"},
      {"empty file", "", "invalid JSON"},
      {"over the size limit", "{\"host\":\"" + std::string(kMaxConfigFileBytes, 'a') + "\"}",
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeFile("bad.json", c.text);
    auto cfg = LoadConfig(path);
    ASSERT_FALSE(cfg.has_value());
    const std::string& msg = cfg.error().message();
    EXPECT_EQ(msg.rfind("configuration file " + path + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.problem), std::string::npos) << msg;
  }
}

// Only regular files are read: a FIFO would block start-up and a device never ends.
TEST_F(ConfigEnv, OnlyRegularFilesAreRead) {
  const std::string fifo = dir + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir + "/adir");
  const std::string unreadable = writeFile("secret.json", "{}");
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  struct Case {
    std::string path, problem;
  };
  std::vector<Case> cases = {{fifo, "not a regular file"},
                             {"/dev/zero", "not a regular file"},
                             {dir + "/adir", "not a regular file"},
                             {dir + "/secret.json/x", "Not a directory"}};
  if (geteuid() != 0) cases.push_back({unreadable, "Permission denied"});
  for (const auto& c : cases) {
    auto cfg = LoadConfig(c.path);
    ASSERT_FALSE(cfg.has_value()) << c.path;
    EXPECT_EQ(cfg.error().message(), "configuration file " + c.path + ": " + c.problem);
  }

  // A symbolic link to a regular file is followed.
  const std::string target = writeFile("real.json", R"({"port":9001})");
  fs::create_symlink(target, dir + "/link.json");
  auto linked = LoadConfig(dir + "/link.json");
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ((*linked)->Port, 9001);
}

TEST_F(ConfigEnv, MissingFileWarnsOnceAndContinues) {
  env.Set("TW_PORT", "8088");
  ::testing::internal::CaptureStderr();
  auto cfg = LoadConfig(dir + "/absent.json");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->Port, 8088);
  EXPECT_NE(err.find("[CONFIG] Configuration file " + dir +
                     "/absent.json not found; using defaults and environment\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(ConfigEnv, LoadCreatesBothDirectories) {
  const std::string models = dir + "/deep/a/b/models";
  env.Set("TW_MODEL_DIR", models);
  ASSERT_TRUE(LoadConfig("").has_value());
  struct stat st {};
  ASSERT_EQ(stat(models.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir + "/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir + "/.tarnwick/plugins").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A directory that cannot be created is ignored.
  std::ofstream(dir + "/file") << "x";
  env.Set("TW_MODEL_DIR", (dir + "/file/models"));
  EXPECT_EQ((*LoadConfig(""))->ModelDir, dir + "/file/models");
}

TEST_F(ConfigEnv, DefaultConfigPrintsIndented) {
  env.Set("HOME", "/home/u");
  // The loader's environment is not read by the defaults.
  env.Set("TW_PORT", "1");
  auto cfg = DefaultConfig();
  types::JsonWriter w(types::JsonForm::kIndented);
  Write(w, *cfg);
  // The printed form of `tw config` without its final line break.
  std::string want =
      tw::testing::ReplaceAll(tw::testing::TestData("default_config.json"), "@DIR@", "/home/u/");
  want.pop_back();
  EXPECT_EQ(w.Finish(), want);
}

}  // namespace
}  // namespace tw::config
