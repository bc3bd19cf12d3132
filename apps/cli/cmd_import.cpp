// `tw import NAME PATH`: sends a local model to the server, which registers it as NAME. PATH is
// a GGUF file, or a folder holding a Hugging Face model (config.json, the tokeniser files,
// safetensors), converted here to a temporary GGUF file first with the pull's default type.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "apps/cli/commands.h"
#include "apps/cli/server_client.h"
#include "internal/gguf/gguf.h"
#include "internal/gguf/weight_type.h"
#include "internal/hub/convert.h"
#include "internal/hub/hf_config.h"
#include "internal/hub/pull.h"

namespace tw::cli {
namespace {

namespace fs = std::filesystem;

// A converted file in the temporary directory, removed when the import ends either way.
class TempModel {
 public:
  explicit TempModel(std::string path) : path_(std::move(path)) {}
  ~TempModel() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TempModel(const TempModel&) = delete;
  TempModel& operator=(const TempModel&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The weight type a pull would convert the folder's model to: F16 for an embedding model, Q8_0
// for a chat model up to kQ8DefaultMaxParameters (two bytes a parameter of its safetensors),
// else Q4_0.
gguf::WeightType DefaultType(const std::string& folder, const hub::HFModelConfig& cfg) {
  if (cfg.family == hub::ModelFamily::Bert) return gguf::WeightType::F16;
  int64_t weightBytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".safetensors") {
      weightBytes += static_cast<int64_t>(e.file_size(ec));
    }
  }
  return weightBytes / 2 > hub::kQ8DefaultMaxParameters ? gguf::WeightType::Q4_0
                                                        : gguf::WeightType::Q8_0;
}

}  // namespace

int cmdImport(const Words& args) {
  if (args.size() < 2) {
    std::fputs("Usage: tw import <name> <model.gguf | hf_model_folder>\n", stdout);
    return 1;
  }
  const std::string& name = args[0];
  std::string path = args[1];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    fmt::print(stdout, "Error: {} is not a readable file or folder\n", path);
    return 1;
  }

  std::unique_ptr<TempModel> converted;
  if (S_ISDIR(st.st_mode)) {
    auto cfg = hub::ReadModelConfig(path);
    if (!cfg) {
      fmt::print(stdout, "Error: {}\n", cfg.error().message());
      return 1;
    }
    const gguf::WeightType type = DefaultType(path, *cfg);
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    converted = std::make_unique<TempModel>(
        (tmp.empty() ? fs::path("/tmp") : tmp) /
        fmt::format("tw-import-{}-{}.gguf", ::getpid(), fs::path(path).filename().string()));
    fmt::print(stdout, "Converting {} to GGUF ({})...\n", path, gguf::LayoutOf(type).name);
    std::fflush(stdout);
    auto summary = hub::ConvertModelFolder(path, type, converted->path());
    if (!summary) {
      fmt::print(stdout, "Error: {}\n", summary.error().message());
      return 1;
    }
    path = converted->path();
  } else if (!gguf::FileHasMagic(path)) {
    fmt::print(stdout, "Error: {} is not a GGUF model file\n", path);
    return 1;
  }

  fmt::print(stdout, "Importing {} as {}...\n", converted ? args[1] : path, name);
  std::fflush(stdout);
  const std::string base = getServerURL();
  http::Request req = NewServerRequest("POST", base + "/v1/import?name=" + http::QueryEscape(name),
                                       "", "application/octet-stream");
  req.body_file = path;
  types::ModelManifest m;
  if (!FetchRecord(base, req, m)) return 1;
  fmt::print(stdout, "Imported model {} ({}, {} architecture, {:.2f} GB)\n", m.Name, m.Quantization,
             m.Architecture, static_cast<double>(m.Size) / 1073741824.0);
  return 0;
}

}  // namespace tw::cli
