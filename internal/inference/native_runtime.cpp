#include "internal/inference/native_runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "internal/base/logger.h"
#include "internal/storage/model_store.h"

namespace tw::inference {

struct NativeRuntime::Slot {
  std::mutex loadMu;  // held while this model loads: concurrent Acquires wait for one load
  NativeModelPtr model;
};

std::string FileIdentity::Text() const {
  return fmt::format("{}:{}:{}:{}", device, inode, size, mtimeNanos);
}

int64_t NativeModel::ResidentMB() const {
  const uint64_t bytes = file ? file->bytes().size() : 0;
  return static_cast<int64_t>((bytes + (1u << 20) - 1) >> 20);
}

NativeRuntime::NativeRuntime(std::string modelDir, kernels::ComputePool& pool)
    : modelDir_(std::move(modelDir)),
      pool_(pool),
      metrics_(std::make_shared<GenerationMetrics>()) {}

NativeRuntime::~NativeRuntime() = default;

std::optional<NativeTarget> NativeRuntime::Probe(const types::ModelManifest& manifest) const {
  if (!manifest.Backend.empty() && manifest.Backend != "llamacpp") return std::nullopt;
  auto stem = storage::ModelStem(manifest.Name);
  if (!stem) return std::nullopt;
  NativeTarget target;
  target.path = modelDir_ + "/" + *stem + ".gguf";
  const int fd = ::open(target.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<uint8_t, 4> magic{};
  struct stat st {};
  const bool ok = ::pread(fd, magic.data(), magic.size(), 0) == 4 && ::fstat(fd, &st) == 0 &&
                  S_ISREG(st.st_mode) && gguf::HasMagic(magic);
  ::close(fd);
  if (!ok) return std::nullopt;
  target.identity.device = static_cast<uint64_t>(st.st_dev);
  target.identity.inode = static_cast<uint64_t>(st.st_ino);
  target.identity.size = static_cast<uint64_t>(st.st_size);
  target.identity.mtimeNanos =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return target;
}

Result<NativeModelPtr> LoadNativeModel(const std::string& name, const NativeTarget& target,
                                       kernels::ComputePool& pool,
                                       std::shared_ptr<GenerationMetrics> metrics,
                                       models::SchedulerOptions options) {
  const auto start = std::chrono::steady_clock::now();
  auto file = gguf::File::Open(target.path);
  if (!file) return Fail(file.error());
  auto decoder = models::DecoderModel::Load(*file);
  if (!decoder) return Fail(decoder.error());
  auto tok = tokenizer::Tokenizer::FromGGUF(**file);
  if (!tok) return Fail(tok.error());

  const std::string jinja = (*file)->GetString("tokenizer.chat_template").value_or("");
  const auto& t = **tok;
  auto chatTemplate = tokenizer::ChatTemplate::FromText(
      jinja, t.Bos() >= 0 ? std::string(t.Piece(t.Bos())) : std::string(),
      t.Eos() >= 0 ? std::string(t.Piece(t.Eos())) : std::string());
  auto model = std::make_shared<NativeModel>(NativeModel{.name = name,
                                                         .target = target,
                                                         .file = *file,
                                                         .decoder = std::move(*decoder),
                                                         .tokenizer = std::move(*tok),
                                                         .chatTemplate = std::move(chatTemplate),
                                                         .loadNanos = 0,
                                                         .endIds = {},
                                                         .metrics = std::move(metrics),
                                                         .scheduler = nullptr});
  for (int64_t id = 0; id < t.VocabSize(); ++id) {
    if (t.IsEndOfGeneration(static_cast<int32_t>(id))) {
      model->endIds.push_back(static_cast<int32_t>(id));
    }
  }
  std::function<void(const models::StepInfo&)> onStep;
  if (model->metrics) {
    onStep = [metrics = model->metrics](const models::StepInfo& s) {
      metrics->RecordStep(s.sequences);
    };
  }
  model->scheduler =
      std::make_unique<models::BatchScheduler>(model->decoder, pool, options, std::move(onStep));
  if (!model->chatTemplate.recognized()) {
    log::Linef("[NATIVE] Model '{}': chat template {}; formatting prompts as ChatML", name,
               jinja.empty() ? "missing" : "not recognised");
  }
  model->loadNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return model;
}

std::shared_ptr<NativeRuntime::Slot> NativeRuntime::slotFor(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[name];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

Result<NativeModelPtr> NativeRuntime::Acquire(const std::string& name, const NativeTarget& target,
                                              bool& loadedNow) {
  loadedNow = false;
  std::shared_ptr<Slot> slot = slotFor(name);
  std::lock_guard load(slot->loadMu);
  {
    std::lock_guard lock(mu_);
    if (slot->model && slot->model->target.identity == target.identity) return slot->model;
  }
  auto loaded = LoadNativeModel(name, target, pool_, metrics_);
  if (!loaded) return Fail(loaded.error());
  loadedNow = true;
  std::lock_guard lock(mu_);
  slot->model = *loaded;
  // A Release while loading dropped the slot from the map: the load still serves this request,
  // and the next one loads again.
  return *loaded;
}

void NativeRuntime::Release(std::string_view name) {
  std::shared_ptr<Slot> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return;
    dropped = std::move(it->second);
    slots_.erase(it);
  }
  // The model itself goes when the last generation holding it lets go; the slot's mutex may
  // still be held by a load in progress, which keeps the slot alive through its own reference.
}

std::vector<std::string> NativeRuntime::Loaded() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, slot] : slots_) {
    if (slot->model) names.push_back(name);
  }
  return names;
}

}  // namespace tw::inference

namespace tw::inference {

std::string NativeRuntime::RenderMetrics() const {
  GenerationGauges gauges;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, slot] : slots_) {
      if (!slot->model) continue;
      const models::SchedulerStats s = slot->model->scheduler->Stats();
      gauges.active += s.active;
      gauges.queued += s.queued;
      gauges.kvCacheBytes += s.kvBytes;
      gauges.prefixCacheBytes += s.prefixCacheBytes;
    }
  }
  return metrics_->Render(gauges);
}

}  // namespace tw::inference
