/*
 * Creates experiment records with a hardware snapshot and saves them as indented JSON artifacts.
 * CreateExperiment returns a record marked running; SaveArtifact marks it completed, encodes it
 * and writes one file named after its ID. The record belongs to the caller in between, as neither
 * method stores it in the manager. The field tables above the Write overloads set the JSON names.
 */
#include "research/experiments/experiment.h"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/ids.h"
#include "internal/base/logger.h"
#include "internal/runtime/hardware_inspector.h"
#include "pkg/types/json_fields.h"
#include "pkg/types/json_records.h"

namespace tw::experiments {
namespace {

// Writes `data` to a fresh temporary file beside `path` and renames it over `path`, so a reader
// never sees a partial artifact. Errors name `path` and the system's reason.
Status writeArtifact(const std::string& path, const std::string& data) {
  files::AtomicWriteOptions options;
  // The process id keeps two processes that save to the same path from writing to one temporary
  // file.
  options.tempPath = path + ".tmp-" + std::to_string(::getpid());
  if (auto st = files::WriteFileAtomically(path, data, options); !st) {
    return Fail(Error::Wrap("writing artifact " + path, st.error().root()));
  }
  return {};
}

// clang-format off
constexpr auto kHardwareFields = types::JsonFields(
    types::Field("os",           &HardwareMetadata::OS),
    types::Field("architecture", &HardwareMetadata::Architecture),
    types::Field("gpus",         &HardwareMetadata::GPUs),
    types::Field("total_ram_mb", &HardwareMetadata::TotalRAMMB));

// These names are what the artifacts contain, so renaming one changes the file format. Only
// metrics carries kOmitEmpty.
constexpr auto kExperimentFields = types::JsonFields(
    types::Field("id",           &Experiment::ID),
    types::Field("name",         &Experiment::Name),
    types::Field("category",     &Experiment::Category),
    types::Field("seed",         &Experiment::Seed),
    types::Field("config",       &Experiment::Config),
    types::Field("hardware",     &Experiment::Hardware),
    types::Field("created_at",   &Experiment::CreatedAt),
    types::Field("completed_at", &Experiment::CompletedAt),
    types::Field("status",       &Experiment::Status),
    types::Field("metrics",      &Experiment::Metrics, types::kOmitEmpty));
// clang-format on

}  // namespace

void Write(types::JsonWriter& w, const HardwareMetadata& h) {
  // The table is a template argument, so it has to be a compile-time constant.
  types::WriteFields<kHardwareFields>(w, h);
}

void Write(types::JsonWriter& w, const Experiment& e) {
  types::WriteFields<kExperimentFields>(w, e);
}

Result<std::string> EncodeArtifact(const Experiment& e) {
  types::JsonWriter w(types::JsonForm::kIndented);
  Write(w, e);
  // A NaN or infinity that reaches the writer makes ok() false. The error is returned here because
  // Finish would give just an empty string.
  if (!w.ok()) return Fail("json: unsupported value: non-finite float");
  return w.Finish();
}

types::SystemStatus LocalHardwareSnapshot() {
  return runtime::NewHardwareInspector()->GetSystemStatus({}, 0, 0);
}

ExperimentManager::ExperimentManager(std::string artifactDir, SnapshotSource snapshot)
    : artifactDir(std::move(artifactDir)), snapshot(std::move(snapshot)) {}

// Nothing is written to disk here; an experiment that is not saved leaves only its log line.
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
  // The snapshot is a local value, so its GPU list can be moved out; only the RAM total is read
  // after that.
  e.Hardware.GPUs = std::move(hw.GPUs);
  e.Hardware.TotalRAMMB = hw.TotalRAMMB;
  // Read after the snapshot, so the time spent querying the hardware does not count toward the
  // run.
  e.CreatedAt = types::Timestamp::Now();
  e.Status = "running";
  log::Linef("[ERP] Registered experiment '{}' ({}, Seed: {})", e.ID, e.Name, e.Seed);
  return e;
}

// Updates the caller's record before encoding, so the file holds the completion time and status.
// Both changes stay in the record when a later step fails. Saving the same record again replaces
// its earlier file, as the path depends only on the directory and ID.
Status ExperimentManager::SaveArtifact(Experiment& e) {
  e.CompletedAt = types::Timestamp::Now();
  e.Status = "completed";
  std::string path = (std::filesystem::path(artifactDir) / (e.ID + ".json")).string();
  auto text = EncodeArtifact(e);
  // Encoding comes before any file access, so a record that cannot be encoded leaves an existing
  // artifact untouched.
  if (!text) return Fail(text.error());
  return writeArtifact(path, *text);
}

std::unique_ptr<ExperimentManager> NewExperimentManager(std::string artifactDir) {
  return NewExperimentManager(std::move(artifactDir), LocalHardwareSnapshot);
}

std::unique_ptr<ExperimentManager> NewExperimentManager(std::string artifactDir,
                                                        SnapshotSource snapshot) {
  // Not essential here: a directory that cannot be made fails the first SaveArtifact.
  (void)files::MakeDirs(artifactDir, 0755);
  // The directory name is moved only now, after MakeDirs has used it.
  return std::make_unique<ExperimentManager>(std::move(artifactDir), std::move(snapshot));
}

}  // namespace tw::experiments
