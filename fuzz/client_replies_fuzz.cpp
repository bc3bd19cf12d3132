// Fuzz target: the client's reading of the server's replies, and the report text it makes from
// what it read. The server may be any program answering on the configured address, so the
// client must hold up against any reply body.
//
// Input: one selector byte, then the reply body. The selector picks the reply:
//   0 chat completion (tw run)      1 benchmark result (tw benchmark)
//   2 status (tw status)            3 model list (tw models)
//   4 cluster node list (tw cluster) 5 pull progress event stream (tw pull)
// Properties: decoding never faults; the figures the commands print from a decoded reply format
// without throwing; the event stream splits into the same events whatever the pieces the body
// arrives in, and the progress line of every event keeps its fixed shape.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/column_writer.h"
#include "apps/cli/duration_text.h"
#include "apps/cli/server_client.h"
#include "apps/cli/text_format.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace tw;

std::string gpuLine(const types::GPUStats& g) {
  return fmt::format(
      "  [{}] {} (Backend: {}) | Temp: {:.1f}\u00B0C | Util: {:.1f}% | VRAM: {} / {} MB\n",
      g.DeviceID, g.Name, g.Backend, g.CoreTempCelsius, g.GPUUtilization, g.UsedVRAMMB,
      g.TotalVRAMMB);
}

void chatReply(std::string_view body) {
  types::InferResponse out;
  if (!cli::DecodeFirst(body, out)) return;
  (void)fmt::format(
      "[Model: {}] [Routing: {}]\n{}\nStats: {:.2f} tokens/sec | Duration: {} ms | VRAM: {} MB\n",
      out.Model, out.RoutingReason, out.Choice.Content, out.TokensPerSec,
      out.TotalDuration / 1000000, out.VRAMUsageMB);
}

void benchmarkReply(std::string_view body) {
  types::BenchmarkResult r;
  if (!cli::DecodeFirst(body, r)) return;
  (void)fmt::format("{:.2f} {:.2f} {:.2f} {:.2f} {}", r.TimeFirstToken, r.TokensPerSec,
                    r.AverageLatency, r.P95Latency, r.PeakVRAMUsageMB);
}

void statusReply(std::string_view body) {
  types::SystemStatus st;
  (void)cli::DecodeFirst(body, st);  // a partial status is still reported
  if (st.GPUs) {
    for (const auto& g : *st.GPUs) (void)gpuLine(g);
  }
  if (st.ActiveModels) {
    for (const auto& m : *st.ActiveModels) {
      const std::string clock = cli::Clock12(m.LoadedAt);
      TW_FUZZ_CHECK_MSG(clock.size() >= 6 && clock.size() <= 7 &&
                            (clock.ends_with("AM") || clock.ends_with("PM")),
                        "12-hour clock text out of shape: " + clock);
    }
  }
}

void modelList(std::string_view body) {
  auto doc = types::ParseFirstJSONValue(body);
  if (!doc || !doc->is_array()) return;
  cli::ColumnWriter w;
  for (const auto& entry : doc->get_array()) {
    if (entry.is_null()) continue;
    types::ModelManifest m;
    if (!types::FromJSONValue(entry, m)) return;
    w.Print("{}\t{}\t{}\t{:.2f} GB\t{}\t{} MB\n", m.Name, m.Tag, m.Backend,
            static_cast<double>(m.Size) / 1073741824.0, m.Quantization, m.VRAMRequiredMB);
  }
  (void)w.Render();
}

void clusterList(std::string_view body) {
  auto doc = types::ParseFirstJSONValue(body);
  if (!doc || !doc->is_array()) return;
  const types::Timestamp now = types::Timestamp::Now();
  cli::ColumnWriter w;
  for (const auto& entry : doc->get_array()) {
    if (!entry.is_object()) continue;
    types::ClusterNode node;
    (void)types::FromJSONValue(entry, node);
    const size_t gpus = node.GPUs ? node.GPUs->size() : 0;
    const int64_t free = gpus > 0 ? (*node.GPUs)[0].FreeVRAMMB : 0;
    const std::string age = cli::AgeText(node.LastHeartbeat, now);
    TW_FUZZ_CHECK_MSG(!age.empty() && age.back() == 's', "age text out of shape: " + age);
    w.Print("{}\t{}\t{}\t{}\t{} MB\t{} ago\n", node.ID, node.Address, node.Status, gpus, free, age);
  }
  (void)w.Render();
}

int64_t intField(const boost::json::object& o, std::string_view key, int64_t absent) {
  const auto* v = o.if_contains(key);
  if (!v) return absent;
  if (v->is_int64()) return v->get_int64();
  return 0;
}

void pullEvents(std::string_view body) {
  std::vector<std::string> whole, pieces;
  cli::SseParser a([&](const std::string& d) { whole.push_back(d); });
  a.Feed(body);
  a.Finish();
  // The same body in pieces of growing odd sizes, cutting lines and "\r\n" pairs anywhere.
  cli::SseParser b([&](const std::string& d) { pieces.push_back(d); });
  for (size_t at = 0, step = 1; at < body.size(); at += step, step = step % 7 + 2) {
    b.Feed(body.substr(at, step));
  }
  b.Finish();
  TW_FUZZ_CHECK_MSG(whole == pieces, "events depend on how the stream was cut");

  for (const auto& data : whole) {
    auto doc = types::ParseJSON(data);
    if (!doc || !doc->is_object()) continue;
    const auto& obj = doc->get_object();
    // The rate as tw pull computes it, here over a millisecond: any byte count can come with it.
    const int64_t downloaded = intField(obj, "downloaded", 0);
    const int64_t total = intField(obj, "total", -1);
    const std::string line =
        cli::PullProgressLine(downloaded, total, static_cast<double>(downloaded) / 1e-3);
    const std::string_view prefix = "Downloading weight shards [";
    TW_FUZZ_CHECK_MSG(line.starts_with(prefix) && line.size() > prefix.size() + 26 &&
                          line[prefix.size() + 25] == ']',
                      "progress bar out of shape: " + line);
  }
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {chatReply, benchmarkReply, statusReply,
                               modelList, clusterList,    pullEvents};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kReaders[data[0] % std::size(kReaders)](
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
