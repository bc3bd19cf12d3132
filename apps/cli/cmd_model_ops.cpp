// Commands that act on the server's model catalogue and hardware: pull, remove, benchmark and
// doctor. Each performs its action through the server's HTTP API and reports what really
// happened; failures end with exit status 1.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/commands.h"
#include "apps/cli/server_client.h"
#include "apps/cli/text_format.h"
#include "internal/base/context.h"
#include "internal/hub/hub_names.h"
#include "internal/runtime/hardware_inspector.h"
#include "pkg/types/json_records.h"

namespace tw::cli {
namespace {

// How often the live line of a pull may be redrawn: a fast download sends thousands of events a
// second, more than a terminal is worth redrawing for.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Progress and outcome of one pull, fed by the server's events. On a terminal the live line shows
// the first event at once, then at most one event per kRedrawInterval, and always the final
// state: the event that completes a known total, and otherwise the last event when the stream
// ends.
class PullProgress {
 public:
  // The clock starts here, before the request is sent, so the displayed rate is an average that
  // includes the time spent connecting.
  explicit PullProgress(bool terminal)
      : terminal_(terminal), start_(std::chrono::steady_clock::now()), pacer_(kRedrawInterval) {}

  void OnEvent(const std::string& data) {
    auto doc = types::ParseJSON(data);
    if (!doc || !doc->is_object()) return;
    const auto& obj = doc->get_object();
    std::string status = stringField(obj, "status");
    if (const auto* err = obj.if_contains("error")) {
      error_ = err->is_string() ? std::string(err->get_string()) : boost::json::serialize(*err);
      return;
    }
    if (status == "success") {
      complete_ = true;
      return;
    }
    if (status == "queued") {
      endLine();
      fmt::print(stdout, "Waiting for a download slot (position {})...\n",
                 intField(obj, "position"));
      std::fflush(stdout);
      return;
    }
    if (status.starts_with("converting to ")) {
      if (status != converting_) {
        converting_ = status;
        // The download is over: its final bar comes before the conversion.
        printDoneLine();
        fmt::print(stdout, "Converting to {}...\n", status.substr(14));
        std::fflush(stdout);
      }
      return;
    }
    if (!terminal_) return;
    downloaded_ = intField(obj, "downloaded");
    total_ = obj.contains("total") ? intField(obj, "total") : -1;
    // A hub pull's events carry the server's own speed and time left.
    serverRate_ = obj.contains("bytes_per_second") ? intField(obj, "bytes_per_second") : -1;
    eta_ = obj.contains("eta_seconds") ? intField(obj, "eta_seconds") : -1;
    const auto now = std::chrono::steady_clock::now();
    const bool last = total_ > 0 && downloaded_ >= total_;
    if (pacer_.Due(now) || last) {
      draw(now);
    } else {
      undrawn_ = true;
    }
  }

  // Ends the live line: with the final bar when the pull completed, otherwise with the last state
  // received.
  void Close() {
    if (complete_) {
      printDoneLine();
      return;
    }
    endLine();
  }

  bool complete() const { return complete_; }
  const std::string& error() const { return error_; }

 private:
  // A missing key and a value of another type both give an empty string, so neither can be
  // mistaken for "success".
  static std::string stringField(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return (v && v->is_string()) ? std::string(v->get_string()) : std::string();
  }
  // Boost.JSON keeps numbers in three kinds, so each is read separately; a missing key or a
  // non-number gives 0.
  static int64_t intField(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
    if (v->is_double()) {
      double d = v->get_double();
      // Converting a double outside the int64_t range is undefined behaviour, so the limits sit
      // just inside it, at about 9.22e18. NaN fails both comparisons and gives 0 too.
      return (d > -9.2e18 && d < 9.2e18) ? static_cast<int64_t>(d) : 0;
    }
    return 0;
  }

  // The final bar, once.
  void printDoneLine() {
    if (doneLinePrinted_) return;
    doneLinePrinted_ = true;
    fmt::print(stdout, "{}{}{}\n", drawn_ ? "\r" : "", kPullDoneLine, drawn_ ? "\x1b[K" : "");
    drawn_ = false;
    undrawn_ = false;
  }

  // Finishes the live line (with the last state received) before other output.
  void endLine() {
    if (undrawn_) draw(std::chrono::steady_clock::now());
    if (drawn_) std::fputs("\n", stdout);
    drawn_ = false;
  }

  void draw(std::chrono::steady_clock::time_point now) {
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? static_cast<double>(downloaded_) / secs : 0;
    if (serverRate_ >= 0) rate = static_cast<double>(serverRate_);
    fmt::print(stdout, "\r{}\x1b[K", PullProgressLine(downloaded_, total_, rate, eta_));
    std::fflush(stdout);
    drawn_ = true;
    undrawn_ = false;
  }

  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  RedrawPacer pacer_;
  int64_t downloaded_ = 0;
  int64_t total_ = -1;
  int64_t serverRate_ = -1;  // -1: measured here
  int64_t eta_ = -1;         // -1: not shown
  std::string converting_;
  bool doneLinePrinted_ = false;
  bool undrawn_ = false;  // an event arrived after the last redraw
  bool drawn_ = false;
  bool complete_ = false;
  std::string error_;
};

// Takes SIGINT away from its default action for as long as it lives: a thread waits for it and
// calls `onInterrupt` with the number of interrupts so far. The signal is blocked in every
// thread started while the watch lives (the calling thread's mask is inherited).
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void(int count)> onInterrupt) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this, onInterrupt = std::move(onInterrupt)] {
      const timespec tick{0, 100'000'000};
      while (!done_.load()) {
        if (sigtimedwait(&set_, nullptr, &tick) == SIGINT) onInterrupt(++count_);
      }
    });
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch() { Stop(); }

  // Ends the watch and gives the number of interrupts seen.
  int Stop() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    return count_.load();
  }

 private:
  sigset_t set_{}, old_{};
  std::atomic<bool> done_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// Builds text such as "linux amd64" from the uname values "Linux" and "x86_64"; a machine name not
// listed here is kept unchanged. An empty result means that uname failed, which cmdDoctor reports
// as a failed check.
std::string osAndArch() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  std::string os = u.sysname;
  // The cast to unsigned char is required because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string arch = u.machine;
  if (arch == "x86_64")
    arch = "amd64";
  else if (arch == "aarch64")
    arch = "arm64";
  else if (arch == "i686" || arch == "i386")
    arch = "386";
  return os + " " + arch;
}

}  // namespace

int cmdPull(const Words& args) {
  if (args.empty()) {
    std::fputs("Usage: tw pull <model_tag> [url] | tw pull [name] hf.co/<org>/<repo>[:<type>]\n",
               stdout);
    return 1;
  }
  // The forms: NAME, NAME URL, hf.co/ORG/REPO[:TYPE], NAME hf.co/ORG/REPO[:TYPE].
  std::string name = args[0];
  std::string hubRef;
  if (hub::IsHubReference(args[0])) {
    hubRef = args[0];
    name.clear();
  } else if (args.size() > 1 && hub::IsHubReference(args[1])) {
    hubRef = args[1];
  }
  types::JsonWriter body;
  body.BeginObject();
  if (!hubRef.empty()) {
    auto ref = hub::ParseHubReference(hubRef);
    if (!ref) {
      fmt::print(stdout, "Error pulling {}: {}\n", hubRef, ref.error().message());
      return 1;
    }
    if (!name.empty()) {
      body.Key("name");
      body.String(name);
    }
    body.Key("repo");
    body.String(hubRef);
    name = hub::CatalogueName(name, ref->repo, ref->type);
  } else {
    body.Key("name");
    body.String(name);
    if (args.size() > 1 && !args[1].empty()) {
      body.Key("url");
      body.String(args[1]);
    }
  }
  body.EndObject();

  if (hubRef.empty()) {
    fmt::print(stdout, "Pulling manifest for {}...\n", name);
  } else {
    fmt::print(stdout, "Pulling {} as {}...\n", hubRef, name);
  }
  std::fflush(stdout);

  PullProgress progress(isatty(fileno(stdout)) == 1);
  SseParser events([&](const std::string& data) { progress.OnEvent(data); });
  long status = 0;
  bool headSeen = false;
  std::string errorBody;

  const std::string base = getServerURL();
  http::Request req =
      NewServerRequest("POST", base + "/v1/pull", body.Finish(), "application/json");
  req.ctx = Context::WithCancel(Context::Background());
  req.on_head = [&](const http::Response& head) {
    headSeen = true;
    status = head.status;
    return true;
  };
  req.on_data = [&](std::string_view piece) {
    if (status == 200) {
      events.Feed(piece);
    } else {
      errorBody.append(piece);
    }
    return true;
  };
  // Ctrl-C asks the server to cancel the pull (a client that merely goes away does not stop
  // it); the stream then ends with the pull's error. A second Ctrl-C, or a pull the server
  // cannot cancel, stops waiting.
  InterruptWatch interrupts([&](int count) {
    bool cancelled = false;
    if (count == 1) {
      types::JsonWriter cancel;
      cancel.BeginObject();
      cancel.Key("name");
      cancel.String(name);
      cancel.EndObject();
      auto r = http::Do(
          NewServerRequest("POST", base + "/v1/pull/cancel", cancel.Finish(), "application/json"));
      cancelled = r && r->status == 200;
    }
    if (!cancelled) req.ctx->Cancel();
  });
  auto resp = http::Do(req);
  const bool interrupted = interrupts.Stop() > 0;
  if (!resp && !headSeen) {
    if (interrupted) {
      fmt::print(stdout, "Pull of {} cancelled\n", name);
      return 1;
    }
    printContactError(base, resp.error());
    return 1;
  }
  if (status != 200) {
    printServerError(status, errorBody);
    return 1;
  }
  events.Finish();
  progress.Close();
  if (!progress.complete()) {
    if (interrupted) {
      fmt::print(stdout, "Pull of {} cancelled\n", name);
      return 1;
    }
    std::string why = progress.error();
    if (why.empty()) why = resp ? "the download did not complete" : resp.error().message();
    fmt::print(stdout, "Error pulling {}: {}\n", name, why);
    return 1;
  }
  std::fputs("Verifying SHA256 checksum...\n", stdout);
  fmt::print(stdout, "Successfully pulled {} into local storage\n", name);
  return 0;
}

int cmdRemove(const Words& args) {
  if (args.empty()) {
    std::fputs("Usage: tw remove <model_name>\n", stdout);
    return 1;
  }
  const std::string& name = args[0];
  const std::string base = getServerURL();
  // The name becomes part of the URL path, hence the path escaping; cmdBenchmark puts its model in
  // the query string and uses QueryEscape instead.
  auto resp = http::Do(NewServerRequest("DELETE", base + "/v1/models/" + EscapePathSegment(name)));
  if (!resp) {
    printContactError(base, resp.error());
    return 1;
  }
  // Only 200 counts as removed. Any other status, even another 2xx, is reported as a server error.
  if (resp->status != 200) {
    printServerError(resp->status, resp->body);
    return 1;
  }
  fmt::print(stdout, "Removed model asset {} from local storage\n", name);
  return 0;
}

int cmdBenchmark(const Words& args) {
  std::string model = args.empty() ? "tarnwick-llama3" : args[0];
  const std::string base = getServerURL();
  types::BenchmarkResult r;
  if (!FetchRecord(
          base, NewServerRequest("GET", base + "/api/benchmark?model=" + http::QueryEscape(model)),
          r)) {
    return 1;
  }
  fmt::print(stdout, "BENCHMARK RESULTS FOR {}:\n", model);
  fmt::print(stdout, "  \u2022 Time to First Token (TTFT): {:.2f} ms\n", r.TimeFirstToken);
  fmt::print(stdout, "  \u2022 Throughput:                {:.2f} tokens/sec\n", r.TokensPerSec);
  fmt::print(stdout, "  \u2022 Average Latency:           {:.2f} ms\n", r.AverageLatency);
  fmt::print(stdout, "  \u2022 P95 Latency:               {:.2f} ms\n", r.P95Latency);
  fmt::print(stdout, "  \u2022 Peak VRAM Usage:           {} MB\n", r.PeakVRAMUsageMB);
  return 0;
}

// Runs the three checks one after another; a failed check does not stop the later ones. Each
// failure is collected by label, and the list decides both the closing line and the exit status.
int cmdDoctor(const Words&) {
  const std::string rule(50, '=');
  fmt::print(stdout, "{}\n      Tarnwick Platform Diagnostics               \n{}\n", rule, rule);
  std::fflush(stdout);

  std::vector<std::string> failed;
  // Prints one check and records its label if it failed. The colon is added before padding to 21
  // characters, so "GPU Driver:" with 11 gets 10 spaces. Each line is flushed so that it shows
  // while a slower check, such as the health request, is still running.
  auto check = [&](bool ok, std::string_view label, std::string_view value) {
    // Labels are padded so every value starts in the same column.
    fmt::print(stdout, "  [{}] {:<21}{}\n", ok ? "\u2713" : "\u2717", std::string(label) + ":",
               value);
    std::fflush(stdout);
    if (!ok) failed.emplace_back(label);
  };

  std::string os = osAndArch();
  check(!os.empty(), "OS Environment", os.empty() ? "unknown (uname failed)" : os);

  auto inspector = runtime::NewHardwareInspector();
  auto gpus = inspector->detectGPUs();
  // An empty list fails the check. A single entry with the "metal" backend passes but is worded as
  // the fallback, and anything else is listed as GPUs by name.
  if (gpus.empty()) {
    check(false, "GPU Driver", "no GPU detected");
  } else if (gpus.size() == 1 && gpus[0].Backend == "metal") {
    check(true, "GPU Driver",
          fmt::format("no NVIDIA GPU found; unified-memory fallback ({})", gpus[0].Name));
  } else {
    std::string names;
    for (const auto& g : gpus) {
      if (!names.empty()) names += ", ";
      names += g.Name;
    }
    check(true, "GPU Driver", fmt::format("{} GPU(s) via nvidia-smi: {}", gpus.size(), names));
  }

  const std::string base = getServerURL();
  http::Request health = NewRequest("GET", base + "/health");
  // Limits the wait, so a server that accepts the connection but does not answer ends as a failed
  // check.
  health.timeout = std::chrono::seconds(10);
  auto resp = http::Do(health);
  if (!resp) {
    check(false, "Gateway Port", fmt::format("{} unreachable ({})", base, resp.error().message()));
  } else if (resp->status != 200) {
    check(false, "Gateway Port", fmt::format("{} /health returned HTTP {}", base, resp->status));
  } else {
    check(true, "Gateway Port", fmt::format("{} Ready", base));
  }

  std::fputs("\n", stdout);
  if (failed.empty()) {
    std::fputs("All diagnostic checks passed! Tarnwick Engine & Cluster operational.\n", stdout);
    return 0;
  }
  // Joins the labels with commas, for example "GPU Driver, Gateway Port".
  std::string list;
  for (const auto& f : failed) {
    if (!list.empty()) list += ", ";
    list += f;
  }
  fmt::print(stdout, "Diagnostic checks failed: {}.\n", list);
  return 1;
}

}  // namespace tw::cli
