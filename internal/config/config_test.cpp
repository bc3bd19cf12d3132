#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "pkg/types/json_writer.h"

namespace tw::config {
namespace {

namespace fs = std::filesystem;

const char* const kEnvNames[] = {"TW_HOST",     "TW_PORT",       "TW_MODEL_DIR", "TW_DEFAULT_MODEL",
                                 "TW_API_KEYS", "TW_JWT_SECRET", "TW_LOG_LEVEL"};

// A temporary HOME with every TW_* variable cleared and a 022 umask; restores all on exit.
class ConfigEnv : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    save("HOME");
    for (const char* n : kEnvNames) save(n);
    for (const char* n : kEnvNames) unsetenv(n);
    setenv("HOME", dir.c_str(), 1);
    oldMask = umask(022);
  }
  void TearDown() override {
    umask(oldMask);
    for (const auto& [name, value] : saved) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    fs::remove_all(dir);
  }
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir;
  std::map<std::string, std::optional<std::string>> saved;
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
         EXPECT_EQ(c.DefaultModel, "tarnwick-llama3");
         EXPECT_EQ(c.APIKeys, Keys{});
         EXPECT_EQ(c.JWTSecret, "");
         EXPECT_EQ(c.RateLimitRPS, 100);
         EXPECT_EQ(c.CORSHosts, Keys{"*"});
         EXPECT_EQ(c.LogLevel, "INFO");
         EXPECT_TRUE(c.EnableTelemetry);
         EXPECT_EQ(c.PluginDir, dir + "/.tarnwick/plugins");
         EXPECT_EQ(c.HotCacheModels, 3);
         EXPECT_EQ(c.Address(), "0.0.0.0:11434");
       }},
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
      {"port as a string is ignored, other keys apply",
       R"({"port":"8080","host":"h"})",
       {},
       [](const Config& c) { EXPECT_EQ(c.Address(), "h:11434"); }},
      {"wrong kinds keep defaults",
       R"({"port":80.5,"enable_telemetry":"yes","log_level":3,
         "api_keys":"k","cors_hosts":{},"rate_limit_rps":5})",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Port, 11434);
         EXPECT_TRUE(c.EnableTelemetry);
         EXPECT_EQ(c.LogLevel, "INFO");
         EXPECT_EQ(c.APIKeys, Keys{});
         EXPECT_EQ(c.CORSHosts, Keys{"*"});
         EXPECT_EQ(c.RateLimitRPS, 5);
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
      {"malformed file gives defaults",
       R"({"host":"x","port":)",
       {},
       [](const Config& c) { EXPECT_EQ(c.Address(), "0.0.0.0:11434"); }},
      {"non-object file gives defaults",
       R"(["host","x"])",
       {},
       [](const Config& c) { EXPECT_EQ(c.Host, "0.0.0.0"); }},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : kEnvNames) unsetenv(n);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    std::string path;
    if (c.file) path = c.file->empty() ? dir + "/absent.json" : writeFile("c.json", *c.file);
    auto cfg = LoadConfig(path);
    c.check(*cfg);
  }
}

TEST_F(ConfigEnv, LoadCreatesBothDirectories) {
  const std::string models = dir + "/deep/a/b/models";
  setenv("TW_MODEL_DIR", models.c_str(), 1);
  auto cfg = LoadConfig("");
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
  setenv("TW_MODEL_DIR", (dir + "/file/models").c_str(), 1);
  EXPECT_EQ(LoadConfig("")->ModelDir, dir + "/file/models");
}

TEST_F(ConfigEnv, DefaultConfigPrintsIndented) {
  setenv("HOME", "/home/u", 1);
  // The loader's environment is not read by the defaults.
  setenv("TW_PORT", "1", 1);
  auto cfg = DefaultConfig();
  types::JsonWriter w(types::JsonForm::kIndented);
  Write(w, *cfg);
  EXPECT_EQ(w.Finish(),
            "{\n"
            "  \"host\": \"0.0.0.0\",\n"
            "  \"port\": 11434,\n"
            "  \"model_dir\": \"/home/u/.tarnwick/models\",\n"
            "  \"max_vram_allocation_mb\": 0,\n"
            "  \"default_model\": \"tarnwick-llama3\",\n"
            "  \"api_keys\": [],\n"
            "  \"jwt_secret\": \"\",\n"
            "  \"rate_limit_rps\": 100,\n"
            "  \"cors_hosts\": [\n"
            "    \"*\"\n"
            "  ],\n"
            "  \"log_level\": \"INFO\",\n"
            "  \"enable_telemetry\": true,\n"
            "  \"plugin_dir\": \"/home/u/.tarnwick/plugins\",\n"
            "  \"hot_cache_models\": 3\n"
            "}");
}

TEST(PathsTest, JoinPath) {
  struct Case {
    std::string home, want;
  };
  for (const auto& c : std::vector<Case>{{"/home/u", "/home/u/.tarnwick/models"},
                                         {"/home/u/", "/home/u/.tarnwick/models"},
                                         {"", ".tarnwick/models"},
                                         {"/", "/.tarnwick/models"},
                                         {"/a/./b/../c", "/a/c/.tarnwick/models"},
                                         {"rel//x", "rel/x/.tarnwick/models"}}) {
    EXPECT_EQ(JoinPath({c.home, ".tarnwick", "models"}), c.want) << c.home;
  }
}

}  // namespace
}  // namespace tw::config
