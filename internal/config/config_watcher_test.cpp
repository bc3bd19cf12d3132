#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "tests/support/temp_dir.h"

namespace tw::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kInterval = 20ms;

// Collects the configurations handed to the reload callback.
class Reloads {
 public:
  std::function<void(std::unique_ptr<Config>)> callback() {
    return [this](std::unique_ptr<Config> c) {
      std::lock_guard lock(mu);
      got.push_back(std::move(c));
      cv.notify_all();
    };
  }
  // Waits (bounded) until at least `n` reloads arrived; returns how many there are.
  size_t waitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return got.size() >= n; });
    return got.size();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  const Config& at(size_t i) {
    std::lock_guard lock(mu);
    return *got.at(i);
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Config>> got;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { env.Set("HOME", dir); }
  // Replaces the file with one whose modification time is `mtimeSec` (seconds since the epoch),
  // so tests do not depend on the file system's timestamp granularity. The new file is prepared
  // aside and renamed into place, so the watcher never sees it half written.
  void writeConfig(const std::string& text, time_t mtimeSec) {
    const std::string tmp = path + ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    timespec times[2] = {{mtimeSec, 0}, {mtimeSec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
  }

  std::unique_ptr<Config> load() {
    auto cfg = LoadConfig(path);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    return cfg ? std::move(*cfg) : DefaultConfig();
  }

  tw::testing::TempDir home;
  const std::string dir = home.Path();
  const std::string path = dir + "/tw.json";
  tw::testing::ScopedEnv env;
};

TEST_F(WatcherTest, ReloadsWhenTheFileChanges) {
  writeConfig(R"({"port":1000})", 1'700'000'000);
  auto cfg = load();
  ASSERT_EQ(cfg->Port, 1000);
  Reloads reloads;
  ::testing::internal::CaptureStderr();
  auto watcher = std::make_unique<ConfigWatcher>(*cfg, reloads.callback(), kInterval);

  // Unchanged file: no reload.
  EXPECT_EQ(reloads.waitFor(1, 10 * kInterval), 0u);

  const std::string models = dir + "/reloaded/models";
  writeConfig(R"({"port":2000,"model_dir":")" + models + R"("})", 1'700'000'001);
  ASSERT_EQ(reloads.waitFor(1), 1u);
  EXPECT_EQ(reloads.at(0).Port, 2000);
  EXPECT_TRUE(fs::is_directory(models));  // the reloaded configuration's directories exist
  EXPECT_EQ(cfg->Port, 1000);             // the running configuration keeps its values

  // One reload per change.
  EXPECT_EQ(reloads.waitFor(2, 10 * kInterval), 1u);
  watcher.reset();  // stops and joins the watcher
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" [CONFIG] Configuration hot-reloaded from " + path + "\n"), std::string::npos)
      << err;
}

TEST_F(WatcherTest, FileCreatedAfterStartIsLoaded) {
  ::testing::internal::CaptureStderr();
  auto cfg = load();  // does not exist yet
  ::testing::internal::GetCapturedStderr();
  Reloads reloads;
  ::testing::internal::CaptureStderr();
  auto watcher = std::make_unique<ConfigWatcher>(*cfg, reloads.callback(), kInterval);
  EXPECT_EQ(reloads.waitFor(1, 5 * kInterval), 0u);
  // Any real modification time is later than "never seen", even a very old one.
  writeConfig(R"({"host":"created"})", 1);
  ASSERT_EQ(reloads.waitFor(1), 1u);
  EXPECT_EQ(reloads.at(0).Host, "created");
  watcher.reset();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(WatcherTest, OlderModificationTimeIsNotReloaded) {
  writeConfig(R"({"port":1000})", 1'700'000'000);
  auto cfg = load();
  Reloads reloads;
  ::testing::internal::CaptureStderr();
  auto watcher = std::make_unique<ConfigWatcher>(*cfg, reloads.callback(), kInterval);
  writeConfig(R"({"port":3000})", 1'600'000'000);
  EXPECT_EQ(reloads.waitFor(1, 10 * kInterval), 0u);
  // The watcher is still running: a later time is picked up.
  writeConfig(R"({"port":4000})", 1'700'000'000 + 60);
  ASSERT_EQ(reloads.waitFor(1), 1u);
  EXPECT_EQ(reloads.at(0).Port, 4000);
  watcher.reset();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(WatcherTest, ReloadsWithoutACallback) {
  writeConfig(R"({"port":1})", 1'700'000'000);
  auto cfg = load();
  auto watcher = std::make_unique<ConfigWatcher>(*cfg, nullptr, kInterval);
  // The reloaded configuration's model directory shows that the reload ran.
  const std::string models = dir + "/no-callback/models";
  writeConfig(R"({"model_dir":")" + models + R"("})", 1'700'000'100);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fs::is_directory(models) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kInterval);
  }
  EXPECT_TRUE(fs::is_directory(models));
}

// A file that cannot be loaded is skipped by the watcher, which keeps running and picks up the
// next good version.
TEST_F(WatcherTest, BrokenFileIsSkippedAndWatchingGoesOn) {
  writeConfig(R"({"port":1000})", 1'700'000'000);
  auto cfg = load();
  Reloads reloads;
  ::testing::internal::CaptureStderr();
  auto watcher = std::make_unique<ConfigWatcher>(*cfg, reloads.callback(), kInterval);
  writeConfig(R"({"port":"2000"})", 1'700'000'001);
  EXPECT_EQ(reloads.waitFor(1, 10 * kInterval), 0u);
  writeConfig(R"({"port":3000})", 1'700'000'002);
  ASSERT_EQ(reloads.waitFor(1), 1u);
  EXPECT_EQ(reloads.at(0).Port, 3000);
  watcher.reset();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tw::config
