#pragma once
// Experiments: a registered run with the hardware it ran on, saved as an indented JSON artifact
// "<artifact dir>/<id>.json".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "pkg/types/json_writer.h"
#include "pkg/types/records.h"
#include "pkg/types/timestamp.h"

namespace tw::experiments {

struct HardwareMetadata {
  std::string OS;                        // "os"
  std::string Architecture;              // "architecture"
  types::OptList<types::GPUStats> GPUs;  // "gpus"
  int64_t TotalRAMMB = 0;                // "total_ram_mb"
};

struct Experiment {
  std::string ID;                         // "id"
  std::string Name;                       // "name"
  std::string Category;                   // "category"
  int64_t Seed = 0;                       // "seed"
  types::StringMap Config;                // "config"
  HardwareMetadata Hardware;              // "hardware"
  types::Timestamp CreatedAt;             // "created_at"
  types::Timestamp CompletedAt;           // "completed_at", always written (zero time included)
  std::string Status;                     // "status": "running" or "completed"
  std::map<std::string, double> Metrics;  // "metrics", left out when empty
};

inline constexpr int64_t kExperimentSeed = 42;

// JSON objects of the records: keys in field order, map keys ascending by bytes.
void Write(types::JsonWriter& w, const HardwareMetadata& h);
void Write(types::JsonWriter& w, const Experiment& e);

// The artifact text: the experiment as indented JSON without a trailing newline. Fails (and
// produces nothing) when a metric is not a finite number.
Result<std::string> EncodeArtifact(const Experiment& e);

// A snapshot of the local machine, as the hardware inspector reports it with no active models
// and zero counts.
using SnapshotSource = std::function<types::SystemStatus()>;
types::SystemStatus LocalHardwareSnapshot();

class ExperimentManager {
 public:
  // `snapshot` supplies the hardware figures of new experiments.
  ExperimentManager(std::string artifactDir, SnapshotSource snapshot);

  // A new running experiment: id "exp-<unix nanos>", seed 42, the given configuration, the
  // snapshot's GPUs and RAM, CreatedAt now (read after the id), empty metrics. Logs
  // "[ERP] Registered experiment '<id>' (<name>, Seed: 42)".
  Experiment CreateExperiment(std::string name, std::string category, types::StringMap config);

  // Marks `e` completed (CompletedAt now) before anything can fail, then writes
  // "<artifact dir>/<id>.json" atomically (temporary file renamed over the target, mode 0644).
  Status SaveArtifact(Experiment& e);

  const std::string& ArtifactDir() const { return artifactDir; }

 private:
  std::string artifactDir;
  SnapshotSource snapshot;
};

// Creates `artifactDir` with its missing parents (mode 0755; failure ignored: SaveArtifact
// reports it later). The manager takes its hardware figures from LocalHardwareSnapshot unless
// another source is given.
std::unique_ptr<ExperimentManager> NewExperimentManager(std::string artifactDir);
std::unique_ptr<ExperimentManager> NewExperimentManager(std::string artifactDir,
                                                        SnapshotSource snapshot);

}  // namespace tw::experiments
