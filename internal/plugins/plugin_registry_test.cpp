/*
 * Drives PluginRegistry with a fake plug-in that counts its Init and Shutdown calls, then
 * registers the built-in telemetry plug-in for real. Each fake shares a Calls record with its
 * test, because Register takes ownership and destroys a plug-in it refuses or replaces. Tests that
 * care about logging capture stderr around Register and compare the text, which shows whether a
 * plug-in was announced as loaded.
 */
#include "internal/plugins/plugin_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "internal/plugins/telemetry_plugin.h"

namespace tw::plugins {
namespace {

// What a FakePlugin saw; outlives the plug-in so the test can look after a replacement.
struct Calls {
  int init = 0;
  int shutdown = 0;
  types::AnyMap initConfig;
};

// Plug-in whose manifest and Init outcome are fixed by the test. Init counts the call and keeps a
// copy of the configuration before returning initResult, so a failing Init is still recorded.
class FakePlugin : public Plugin {
 public:
  FakePlugin(types::PluginManifest m, std::shared_ptr<Calls> calls, Status initResult = {})
      : manifest(std::move(m)), calls(std::move(calls)), initResult(std::move(initResult)) {}

  Result<types::AnyMap> Execute(std::string_view, const types::AnyMap&) override {
    return types::AnyMap{};
  }
  Status Init(const types::AnyMap& config) override {
    ++calls->init;
    calls->initConfig = config;
    return initResult;
  }
  types::PluginManifest Manifest() const override { return manifest; }
  Status Shutdown() override {
    ++calls->shutdown;
    return {};
  }

 private:
  types::PluginManifest manifest;
  std::shared_ptr<Calls> calls;
  Status initResult;
};

// Config stays unset here; a test that needs one assigns it to the result. Version and Type are
// fixed because the expected log lines contain "(telemetry, v2.0)".
types::PluginManifest manifestOf(std::string id, std::string name) {
  types::PluginManifest m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Version = "2.0";
  m.Type = "telemetry";
  return m;
}

TEST(PluginRegistryTest, EmptyIdRefusedWithoutInit) {
  PluginRegistry reg;
  auto calls = std::make_shared<Calls>();
  testing::internal::CaptureStderr();
  Status s = reg.Register(std::make_unique<FakePlugin>(manifestOf("", "Nameless"), calls));
  // A refused plug-in must leave no log line, so the captured text has to be empty.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "plugin manifest ID cannot be empty");
  EXPECT_EQ(calls->init, 0);
  EXPECT_EQ(reg.Find(""), nullptr);
}

TEST(PluginRegistryTest, InitFailureWrapsTheCauseAndRegistersNothing) {
  PluginRegistry reg;
  auto calls = std::make_shared<Calls>();
  testing::internal::CaptureStderr();
  Status s = reg.Register(std::make_unique<FakePlugin>(manifestOf("metrics-x", "X"), calls,
                                                       Fail("endpoint unreachable")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed initializing plugin metrics-x: endpoint unreachable");
  // The cause is asserted non-null first because the next line dereferences it; it must hold the
  // plug-in's own message without the prefix added by Register.
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "endpoint unreachable");
  EXPECT_EQ(calls->init, 1);
  EXPECT_EQ(reg.Find("metrics-x"), nullptr);
}

TEST(PluginRegistryTest, InitReceivesTheManifestConfig) {
  PluginRegistry reg;
  auto calls = std::make_shared<Calls>();
  auto m = manifestOf("p", "P");
  // The manifest passed to FakePlugin is what Register reads back through Manifest(), so this
  // entry must reach Init by that route.
  m.Config = types::AnyMap{{"interval", boost::json::value(10)}};
  ASSERT_TRUE(reg.Register(std::make_unique<FakePlugin>(m, calls)));
  ASSERT_EQ(calls->initConfig.size(), 1u);
  EXPECT_EQ(calls->initConfig.at("interval"), boost::json::value(10));
}

TEST(PluginRegistryTest, SameIdReplacesWithoutShutdown) {
  PluginRegistry reg;
  auto first = std::make_shared<Calls>();
  auto second = std::make_shared<Calls>();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(reg.Register(std::make_unique<FakePlugin>(manifestOf("dup", "First"), first)));
  ASSERT_TRUE(reg.Register(std::make_unique<FakePlugin>(manifestOf("dup", "Second"), second)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[PLUGIN] Successfully loaded plugin 'First' (telemetry, v2.0)\n"),
            std::string::npos);
  EXPECT_NE(err.find("[PLUGIN] Successfully loaded plugin 'Second' (telemetry, v2.0)\n"),
            std::string::npos);
  ASSERT_NE(reg.Find("dup"), nullptr);
  EXPECT_EQ(reg.Find("dup")->Manifest().Name, "Second");
  // The replaced plug-in is already destroyed at this point; the count is still readable through
  // the shared Calls record.
  EXPECT_EQ(first->shutdown, 0);
}

TEST(PluginRegistryTest, UnloadShutsDownAndForgets) {
  PluginRegistry reg;
  auto calls = std::make_shared<Calls>();
  ASSERT_TRUE(reg.Register(std::make_unique<FakePlugin>(manifestOf("u", "U"), calls)));
  ASSERT_TRUE(reg.UnloadPlugin("u"));
  EXPECT_EQ(calls->shutdown, 1);
  EXPECT_EQ(reg.Find("u"), nullptr);
  // The first unload erased the entry, so the same id now gives the not-found error and Shutdown
  // is not called again.
  Status again = reg.UnloadPlugin("u");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "plugin u not found");
}

TEST(TelemetryPluginTest, RegistersWithItsManifestAndLogLine) {
  auto plugin = std::make_unique<TarnwickTelemetryPlugin>();
  const types::PluginManifest m = plugin->Manifest();
  EXPECT_EQ(m.ID, "tarnwick-telemetry-datadog");
  EXPECT_EQ(m.Name, "DataDog Tarnwick Telemetry Plugin");
  EXPECT_EQ(m.Version, "1.0.0");
  EXPECT_EQ(m.Type, "telemetry");
  EXPECT_EQ(m.Description, "Exports real-time metrics to DataDog dashboard.");
  EXPECT_TRUE(m.Enabled);
  EXPECT_FALSE(m.Config.has_value());

  PluginRegistry reg;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(reg.Register(std::move(plugin)));
  const std::string err = testing::internal::GetCapturedStderr();
  // regex_match needs the whole captured text to fit: one timestamped line and nothing before or
  // after it. The dots of the version and the brackets are escaped to stand for themselves.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[PLUGIN\] Successfully loaded )"
                      R"(plugin 'DataDog Tarnwick Telemetry Plugin' \(telemetry, v1\.0\.0\)\n)")))
      << err;
  EXPECT_NE(reg.Find("tarnwick-telemetry-datadog"), nullptr);
}

}  // namespace
}  // namespace tw::plugins
