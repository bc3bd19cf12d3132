// tw-server: parses the command line, loads the configuration, builds each server component once
// in start-up order, wires them together by reference and serves until the listener fails or
// SIGTERM/SIGINT asks it to stop: then it stops accepting, lets requests in flight finish for up
// to 10 seconds (streams end at once), logs one line and exits 0.

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/server/server_components.h"
#include "apps/server/server_flags.h"
#include "internal/base/logger.h"
#include "internal/config/config.h"

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

// A positive number from the environment variable `name`, or `fallback`.
template <class T>
T envNumber(const char* name, T fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view v(text);
  T n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return (ec == std::errc() && end == v.data() + v.size() && n > 0) ? n : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tw;
  // A client that hangs up must not end the process through a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by one waiting thread (below); every other thread inherits the
  // blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = server::ParseServerFlags(argc > 0 ? argv[0] : "tw-server", args);
  if (!parsed.flags) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exitCode;
  }

  log::Line("==================================================");
  log::Line("           Tarnwick Engine v1.0.0                 ");
  log::Line("   High-Performance Production AI Runtime Engine  ");
  log::Line("==================================================");

  auto loaded = config::LoadConfig(parsed.flags->configPath);
  if (!loaded) {
    // A configuration that cannot be trusted must not start a server that may lack its keys.
    log::Linef("Failed loading configuration: {}", loaded.error().message());
    std::_Exit(1);
  }
  auto cfg = std::move(*loaded);
  // A reloaded configuration reaches no component: the watcher only logs.
  config::ConfigWatcher watcher(*cfg, [](std::unique_ptr<config::Config>) {
    log::Line("[SERVER] Dynamic runtime configuration updated.");
  });

  server::ComponentOptions options;
  options.gateway.ioThreads = envNumber<unsigned>("TW_IO_THREADS", 0);
  options.gateway.maxConnections =
      envNumber<size_t>("TW_MAX_CONNECTIONS", options.gateway.maxConnections);
  options.gateway.maxConnectionsPerClient =
      envNumber<size_t>("TW_MAX_CONNECTIONS_PER_CLIENT", options.gateway.maxConnectionsPerClient);
  auto built = server::ServerComponents::Build(*cfg, std::move(options));
  if (!built) {
    log::Line(built.error().message());
    std::_Exit(1);
  }
  auto components = std::move(*built);
  gateway::Server& server = *components->gateway;

  std::atomic<bool> stopRequested{false};
  std::atomic<bool> exiting{false};
  std::jthread signalWaiter([&] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) != 0 || exiting) return;
    stopRequested = true;
    log::Linef("[SERVER] {} received: finishing requests in flight (up to {} s)",
               sig == SIGTERM ? "SIGTERM" : "SIGINT", kShutdownGrace.count());
    server.Stop(kShutdownGrace);
  });

  if (auto status = server.Start(); !status && !stopRequested) {
    log::Linef("Server startup failed: {}", status.error().message());
    std::_Exit(1);
  }
  std::fputs("Tarnwick Engine terminated.\n", stdout);
  std::fflush(stdout);
  // The signal waiter is joined before the components go: it may still be inside Stop, and a
  // late signal must not reach a server that no longer exists. Without a signal it is woken
  // with one of its own and returns at once.
  exiting = true;
  if (!stopRequested) pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  // Components are released in reverse order of construction: the gateway first (its workers
  // joined), so nothing still runs when the components it uses go.
  components.reset();
  return 0;
}
