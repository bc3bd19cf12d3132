#include "internal/hub/convert.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/hub/convert_internal.h"
#include "internal/kernels/quant.h"

namespace tw::hub {
namespace {

using convert::PlannedTensor;

// Rows are converted through a staging buffer of about this many floats, so the peak is the
// output tensor plus this, whatever the tensor's size.
constexpr uint64_t kStagingFloats = 1u << 20;

// The source row that lands in output row `r`. Per head of `d` rows, the half-split order
// (rotary pairs i and i + d/2) becomes the interleaved one (pairs 2i and 2i + 1).
uint64_t sourceRow(uint64_t r, uint64_t d) {
  if (d == 0) return r;
  const uint64_t head = r / d, j = r % d;
  return head * d + (j % 2 == 0 ? j / 2 : j / 2 + d / 2);
}

// The tensor's bytes in its output type.
Result<std::vector<uint8_t>> convertTensor(const PlannedTensor& t) {
  const kernels::TypeKernels* k = kernels::KernelsFor(t.type);
  if (k == nullptr || k->quantize == nullptr) {
    return Fail("no quantiser for " + std::string(gguf::LayoutOf(t.type).name));
  }
  const uint64_t cols = t.dims[0];
  uint64_t rows = 1;
  for (size_t i = 1; i < t.dims.size(); ++i) rows *= t.dims[i];
  const uint64_t rowBytes = gguf::RowBytes(t.type, cols);
  std::vector<uint8_t> out(rowBytes * rows);
  if (t.source == nullptr) {
    k->quantize(t.values.data(), out.data(), static_cast<int64_t>(t.values.size()));
    return out;
  }
  const uint64_t chunkRows = std::max<uint64_t>(1, kStagingFloats / std::max<uint64_t>(cols, 1));
  std::vector<float> staging(std::min(rows, chunkRows) * cols);
  for (uint64_t r0 = 0; r0 < rows; r0 += chunkRows) {
    const uint64_t n = std::min(chunkRows, rows - r0);
    for (uint64_t r = 0; r < n; ++r) {
      const uint64_t src = sourceRow(r0 + r, t.permuteHeadRows);
      auto st =
          ReadAsFloat(*t.source, src * cols, std::span<float>(staging.data() + r * cols, cols));
      if (!st) return std::unexpected(st.error());
    }
    k->quantize(staging.data(), out.data() + r0 * rowBytes, static_cast<int64_t>(n * cols));
  }
  ReleasePages(t.source->data);
  return out;
}

std::string folderName(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  const size_t slash = f.rfind('/');
  return slash == std::string::npos ? f : f.substr(slash + 1);
}

}  // namespace

bool IsConversionType(gguf::WeightType type) {
  using gguf::WeightType;
  return type == WeightType::F32 || type == WeightType::F16 || type == WeightType::Q8_0 ||
         type == WeightType::Q4_0;
}

Status CheckConvertible(const std::string& configJson) {
  auto cfg = ParseModelConfig(configJson);
  if (!cfg) return std::unexpected(cfg.error());
  return {};
}

Result<ConvertSummary> ConvertModelFolder(const std::string& folder, gguf::WeightType type,
                                          const std::string& outPath,
                                          const ConvertOptions& options) {
  if (!IsConversionType(type)) {
    return Fail("cannot convert to " + std::string(gguf::LayoutOf(type).name) +
                ": the conversion types are F32, F16, Q8_0 and Q4_0");
  }
  auto cfg = ReadModelConfig(folder);
  if (!cfg) return std::unexpected(cfg.error());
  auto tok = ReadTokenizer(folder, *cfg);
  if (!tok) return std::unexpected(tok.error());
  std::optional<SentenceTransformersInfo> st;
  if (cfg->family == ModelFamily::Bert) {
    auto info = ReadSentenceTransformers(folder);
    if (!info) return std::unexpected(info.error());
    st = *info;
  }
  auto weights = SafetensorsModel::Open(folder);
  if (!weights) return std::unexpected(weights.error());
  auto plan = convert::PlanTensors(*cfg, *weights, type);
  if (!plan) return Fail(Error::Wrap(folder, std::move(plan.error())));

  gguf::Writer w;
  std::string name = options.name;
  if (name.empty()) name = cfg->name;
  if (name.empty()) name = folderName(folder);
  convert::SetModelMetadata(w, *cfg, name, type);
  if (st) convert::SetSentenceTransformersMetadata(w, *st);
  convert::SetTokenizerMetadata(w, *tok);

  ConvertSummary summary;
  summary.architecture = std::string(ArchName(cfg->family));
  summary.type = type;
  for (const PlannedTensor& t : *plan) {
    if (auto s = w.AddTensor(t.name, t.type, t.dims); !s) return std::unexpected(s.error());
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    summary.parameters += n;
  }
  if (auto s = w.Begin(outPath); !s) return std::unexpected(s.error());
  for (size_t i = 0; i < plan->size(); ++i) {
    if (options.ctx && options.ctx->Done()) return Fail(options.ctx->ErrText());
    auto bytes = convertTensor((*plan)[i]);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto s = w.WriteTensorData(*bytes); !s) return std::unexpected(s.error());
    if (options.progress) options.progress(i + 1, plan->size());
  }
  if (auto s = w.Commit(); !s) return std::unexpected(s.error());
  summary.tensors = plan->size();
  struct stat sb {};
  if (::stat(outPath.c_str(), &sb) == 0) summary.fileBytes = static_cast<uint64_t>(sb.st_size);
  return summary;
}

}  // namespace tw::hub
