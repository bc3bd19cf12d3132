// Server-backed commands: run, models, status.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/cli/chat_session.h"
#include "apps/cli/column_writer.h"
#include "apps/cli/commands.h"
#include "apps/cli/server_client.h"
#include "apps/cli/text_format.h"
#include "internal/runtime/hardware_inspector.h"
#include "pkg/types/json_records.h"

namespace tw::cli {
namespace {

// WEIGHTS says whether the server holds a model file it can run for the entry ("on disk": the
// entry was described from a GGUF file) or the entry is only in the catalogue.
constexpr std::string_view kModelsHeader =
    "NAME\tTAG\tBACKEND\tSIZE\tQUANTIZATION\tVRAM REQ\tCAPABILITIES\tWEIGHTS\n";

void printOfflineModels() {
  ColumnWriter w;
  w.Write(kModelsHeader);
  w.Write(
      "tarnwick-llama3\tlatest\tllamacpp\t4.38 GB\tQ4_K_M\t5600 MB\tgeneral,coding,fast\tcatalogue "
      "only\n");
  w.Write(
      "tarnwick-coder\t34b-v1\tllamacpp\t18.16 GB\tQ5_K_M\t22000 MB\tcoding,reasoning\tcatalogue "
      "only\n");
  w.Write(
      "tarnwick-reasoner\tr1\tllamacpp\t8.57 GB\tQ4_K_S\t10500 MB\treasoning,math\tcatalogue "
      "only\n");
  w.Write(
      "tarnwick-vision\tv1\tllamacpp\t4.00 GB\tQ4_K_M\t5200 MB\tvision,general\tcatalogue only\n");
  w.Flush();
}

void printGPULine(const types::GPUStats& g) {
  fmt::print(stdout,
             "  [{}] {} (Backend: {}) | Temp: {:.1f}\u00B0C | Util: {:.1f}% | VRAM: {} / {} MB\n",
             g.DeviceID, g.Name, g.Backend, g.CoreTempCelsius, g.GPUUtilization, g.UsedVRAMMB,
             g.TotalVRAMMB);
}

std::string joinCapabilities(const types::OptList<types::ModelCapability>& caps) {
  std::string out;
  if (!caps) return out;
  for (size_t i = 0; i < caps->size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append((*caps)[i]);
  }
  return out;
}

}  // namespace

int cmdRun(const Words& args) {
  if (args.empty()) {
    std::fputs("Usage: tw run <model_name> [prompt]\n", stdout);
    return 1;
  }
  const std::string& model = args[0];
  // A person at a terminal who gives no prompt gets a conversation; scripts (standard input not
  // a terminal) and a given prompt keep the one exchange below.
  if (args.size() == 1 && ::isatty(STDIN_FILENO) == 1) return RunTerminalChat(model);
  std::string prompt = JoinWords(args, 1);
  if (prompt.empty()) {
    fmt::print(stdout,
               "Interactive chat session started with model '{}'\nType 'exit' or 'quit' to "
               "stop.\n\n",
               model);
    prompt = "Hello Tarnwick Engine!";
  }
  std::fflush(stdout);

  types::InferRequest req;
  req.Model = model;
  req.Prompt = prompt;
  // The request holds only strings and a flag, so encoding cannot fail.
  std::string body = types::ToJSON(req).value_or("");

  const std::string base = getServerURL();
  types::InferResponse out;
  if (!FetchRecord(base,
                   NewServerRequest("POST", base + "/v1/chat/completions", std::move(body),
                                    "application/json"),
                   out)) {
    return 1;
  }
  const std::string rule(70, '-');
  fmt::print(stdout, "\n[Model: {}] [Routing: {}]\n", out.Model, out.RoutingReason);
  fmt::print(stdout, "{}\n{}\n{}\n", rule, out.Choice.Content, rule);
  fmt::print(stdout, "Stats: {:.2f} tokens/sec | Duration: {} ms | VRAM: {} MB\n", out.TokensPerSec,
             out.TotalDuration / 1000000, out.VRAMUsageMB);
  return 0;
}

int cmdModels(const Words&) {
  auto resp = http::Do(NewServerRequest("GET", getServerURL() + "/api/models"));
  if (!resp) {
    printOfflineModels();
    return 0;
  }
  auto doc = types::ParseFirstJSONValue(resp->body);
  if (!doc || !(doc->is_array() || doc->is_null())) {
    printOfflineModels();
    return 0;
  }
  std::vector<types::ModelManifest> models;
  if (doc->is_array()) {
    for (const auto& entry : doc->get_array()) {
      if (entry.is_null()) continue;  // a null entry describes no model
      types::ModelManifest m;
      if (!types::FromJSONValue(entry, m)) {
        printOfflineModels();
        return 0;
      }
      models.push_back(std::move(m));
    }
  }
  ColumnWriter w;
  w.Write(kModelsHeader);
  for (const auto& m : models) {
    w.Print("{}\t{}\t{}\t{:.2f} GB\t{}\t{} MB\t{}\t{}\n", m.Name, m.Tag, m.Backend,
            static_cast<double>(m.Size) / 1073741824.0, m.Quantization, m.VRAMRequiredMB,
            joinCapabilities(m.Capabilities), m.GGUF ? "on disk" : "catalogue only");
  }
  w.Flush();
  return 0;
}

int cmdStatus(const Words&) {
  auto resp = http::Do(NewServerRequest("GET", getServerURL() + "/api/status"));
  if (!resp) {
    std::fputs("Server offline. Local hardware status:\n", stdout);
    std::fflush(stdout);
    auto inspector = runtime::NewHardwareInspector();
    types::SystemStatus st = inspector->GetSystemStatus({}, 0, 0);
    fmt::print(stdout, "Tarnwick Engine Version: {}\n", st.Version);
    if (st.GPUs) {
      for (const auto& g : *st.GPUs) printGPULine(g);
    }
    return 0;
  }
  types::SystemStatus st;
  // A reply that does not decode still gives the report, with what could be read.
  (void)DecodeFirst(resp->body, st);
  fmt::print(stdout, "Tarnwick Engine Version: {}\n", st.Version);
  fmt::print(stdout, "System Uptime:           {} seconds\n", st.UptimeSeconds);
  fmt::print(stdout, "Total Inferences:        {}\n", st.TotalInferences);
  std::fputs("\nGPU HARDWARE STATUS:\n", stdout);
  if (st.GPUs) {
    for (const auto& g : *st.GPUs) printGPULine(g);
  }
  std::fputs("\nACTIVE RESIDENT MODELS IN VRAM:\n", stdout);
  if (!st.ActiveModels || st.ActiveModels->empty()) {
    std::fputs("  (No models currently resident in VRAM)\n", stdout);
  } else {
    for (const auto& m : *st.ActiveModels) {
      fmt::print(stdout, "  \u2022 {} ({} MB VRAM, loaded {}, Pinned: {})\n", m.Name, m.VRAMUsageMB,
                 Clock12(m.LoadedAt), m.Pinned ? "true" : "false");
    }
  }
  return 0;
}

}  // namespace tw::cli
