// Fuzz target: a model file as the server reads it. The bytes are parsed as GGUF, summarised for
// the catalogue, and loaded as a decoder and as a tokeniser; a model that loads runs one forward
// step and its tokeniser a round of encoding and decoding. Properties: nothing faults, hangs or
// throws whatever the bytes; every refusal is the loader's own error text; encoded ids lie in
// the vocabulary; a forward step of a loaded model succeeds.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/gguf/gguf.h"
#include "internal/kernels/compute_pool.h"
#include "internal/models/decoder_model.h"
#include "internal/tokenizer/tokenizer.h"

namespace {

bool IsLoaderError(std::string_view message) {
  return message.starts_with("invalid model file: ") || message.starts_with("unsupported ");
}

void CheckRefusal(const tw::Error& error, std::string_view stage) {
  TW_FUZZ_CHECK_MSG(IsLoaderError(error.message()),
                    std::string(stage) + " refused with an unexpected message: " + error.message());
}

void RunTokenizer(const tw::gguf::File& file) {
  auto tok = tw::tokenizer::Tokenizer::FromGGUF(file);
  if (!tok) {
    CheckRefusal(tok.error(), "the tokeniser");
    return;
  }
  const auto& t = **tok;
  for (const std::string_view text : {std::string_view("Hello, world! 123  \n\té"),
                                      std::string_view("<|im_start|>user\nhi<|im_end|>")}) {
    const std::vector<int32_t> ids = t.Encode(text, true, true);
    tw::tokenizer::Detokenizer detok(t);
    for (const int32_t id : ids) {
      TW_FUZZ_CHECK_MSG(id >= 0 && id < t.VocabSize(), "an encoded id is outside the vocabulary");
      detok.Push(id);
    }
    detok.Flush();
  }
}

void RunDecoder(std::shared_ptr<const tw::gguf::File> file) {
  tw::models::LoadOptions options;
  options.contextCap = 8;
  auto model = tw::models::DecoderModel::Load(file, options);
  if (!model) {
    CheckRefusal(model.error(), "the decoder");
    return;
  }
  const auto& m = **model;
  static tw::kernels::ComputePool pool(1);
  tw::models::KVCache cache = m.NewCache(tw::models::KVCacheType::F32);
  const int32_t tokens[] = {0, static_cast<int32_t>(m.config().vocab - 1)};
  std::vector<float> logits(static_cast<size_t>(m.config().vocab));
  tw::models::SequenceBatch seq;
  seq.cache = &cache;
  seq.tokens = std::span<const int32_t>(tokens, m.config().context >= 2 ? 2 : 1);
  seq.logits = logits.data();
  const tw::Status ran = m.Forward(pool, std::span<const tw::models::SequenceBatch>(&seq, 1));
  TW_FUZZ_CHECK_MSG(ran.has_value(), "a forward step of a loaded model failed: " +
                                         (ran ? std::string() : ran.error().message()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The File reads the bytes in place; a copy keeps them alive beside it for the loaders.
  static std::vector<uint8_t> bytes;
  bytes.assign(data, data + size);
  auto file = tw::gguf::File::Parse(bytes);
  if (!file) {
    CheckRefusal(file.error(), "the reader");
    return 0;
  }
  const tw::gguf::Summary summary = tw::gguf::Summarize(**file);
  TW_FUZZ_CHECK(summary.tensorCount == (*file)->tensors().size());
  RunTokenizer(**file);
  RunDecoder(*file);
  return 0;
}
