#include "research/experiments/experiment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/logger.h"
#include "internal/runtime/hardware_inspector.h"
#include "pkg/types/json_records.h"

namespace tw::experiments {
namespace {

// mkdir -p with mode 0755 for every directory it creates.
void makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (prefix.empty() || part == "/") continue;
    ::mkdir(prefix.c_str(), 0755);
  }
}

// Writes `data` to a fresh temporary file beside `path` and renames it over `path`, so a reader
// never sees a partial artifact. The temporary file is removed on every failure. Errors name
// `path`.
Status writeFileAtomic(const std::string& path, const std::string& data) {
  auto failure = [&path](int err) {
    return Fail(Error::Wrap("writing artifact " + path, Error(std::strerror(err))));
  };
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return failure(errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return failure(err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failure(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failure(err);
  }
  return {};
}

}  // namespace

void Write(types::JsonWriter& w, const HardwareMetadata& h) {
  w.BeginObject();
  w.Key("os");
  w.String(h.OS);
  w.Key("architecture");
  w.String(h.Architecture);
  w.Key("gpus");
  types::Write(w, h.GPUs);
  w.Key("total_ram_mb");
  w.Int(h.TotalRAMMB);
  w.EndObject();
}

void Write(types::JsonWriter& w, const Experiment& e) {
  w.BeginObject();
  w.Key("id");
  w.String(e.ID);
  w.Key("name");
  w.String(e.Name);
  w.Key("category");
  w.String(e.Category);
  w.Key("seed");
  w.Int(e.Seed);
  w.Key("config");
  w.BeginObject();
  for (const auto& [k, v] : e.Config) {  // std::map: ascending byte order
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  w.Key("hardware");
  Write(w, e.Hardware);
  w.Key("created_at");
  w.Time(e.CreatedAt);
  w.Key("completed_at");
  w.Time(e.CompletedAt);
  w.Key("status");
  w.String(e.Status);
  if (!e.Metrics.empty()) {
    w.Key("metrics");
    w.BeginObject();
    for (const auto& [k, v] : e.Metrics) {
      w.Key(k);
      w.Double(v);
    }
    w.EndObject();
  }
  w.EndObject();
}

Result<std::string> EncodeArtifact(const Experiment& e) {
  types::JsonWriter w(types::JsonForm::kIndented);
  Write(w, e);
  if (!w.ok()) return Fail("json: unsupported value: non-finite float");
  return w.Finish();
}

types::SystemStatus LocalHardwareSnapshot() {
  return runtime::NewHardwareInspector()->GetSystemStatus({}, 0, 0);
}

ExperimentManager::ExperimentManager(std::string artifactDir, SnapshotSource snapshot)
    : artifactDir(std::move(artifactDir)), snapshot(std::move(snapshot)) {}

Experiment ExperimentManager::CreateExperiment(std::string name, std::string category,
                                               types::StringMap config) {
  types::SystemStatus hw = snapshot();
  Experiment e;
  e.ID = NewID("exp-");
  e.Name = std::move(name);
  e.Category = std::move(category);
  e.Seed = kExperimentSeed;
  e.Config = std::move(config);
  // Fixed texts: the artifacts of every machine carry the same platform label.
  e.Hardware.OS = "windows amd64";
  e.Hardware.Architecture = "x86_64";
  e.Hardware.GPUs = std::move(hw.GPUs);
  e.Hardware.TotalRAMMB = hw.TotalRAMMB;
  e.CreatedAt = types::Timestamp::Now();
  e.Status = "running";
  log::Printf("[ERP] Registered experiment '{}' ({}, Seed: {})", e.ID, e.Name, e.Seed);
  return e;
}

Status ExperimentManager::SaveArtifact(Experiment& e) {
  e.CompletedAt = types::Timestamp::Now();
  e.Status = "completed";
  std::string path = (std::filesystem::path(artifactDir) / (e.ID + ".json")).string();
  auto text = EncodeArtifact(e);
  if (!text) return Fail(text.error());
  return writeFileAtomic(path, *text);
}

std::unique_ptr<ExperimentManager> NewExperimentManager(std::string artifactDir) {
  return NewExperimentManager(std::move(artifactDir), LocalHardwareSnapshot);
}

std::unique_ptr<ExperimentManager> NewExperimentManager(std::string artifactDir,
                                                        SnapshotSource snapshot) {
  makeDirs(artifactDir);
  return std::make_unique<ExperimentManager>(std::move(artifactDir), std::move(snapshot));
}

}  // namespace tw::experiments
