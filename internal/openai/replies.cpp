#include "internal/openai/replies.h"

#include <bit>
#include <cstring>

#include "internal/base/ids.h"
#include "pkg/types/json_records.h"
#include "pkg/types/json_writer.h"

namespace tw::openai {

namespace {

using types::JsonForm;
using types::JsonWriter;

void writeHead(JsonWriter& w, const ReplyHead& head, std::string_view object) {
  w.Key("id");
  w.String(head.ID);
  w.Key("object");
  w.String(object);
  w.Key("created");
  w.Int(head.Created);
  w.Key("model");
  w.String(head.Model);
}

void writeUsage(JsonWriter& w, const types::UsageMetrics& usage) {
  w.Key("usage");
  if (!usage.CachedTokens) {
    types::Write(w, usage);
    return;
  }
  w.BeginObject();
  w.Key("prompt_tokens");
  w.Int(usage.PromptTokens);
  w.Key("completion_tokens");
  w.Int(usage.CompletionTokens);
  w.Key("total_tokens");
  w.Int(usage.TotalTokens);
  w.Key("prompt_tokens_details");
  w.BeginObject();
  w.Key("cached_tokens");
  w.Int(*usage.CachedTokens);
  w.EndObject();
  w.EndObject();
}

std::string dataEvent(JsonWriter& w) {
  std::string event = "data: ";
  event += w.Finish();
  event += "\n\n";
  return event;
}

// A stream chunk's "finish_reason": null until the choice ends.
void writeFinishReason(JsonWriter& w, std::string_view finishReason) {
  w.Key("finish_reason");
  if (finishReason.empty()) {
    w.Null();
  } else {
    w.String(finishReason);
  }
}

// The chunk with no choices and the usage that a stream asked for with include_usage ends with.
std::string usageEvent(const ReplyHead& head, std::string_view object,
                       const types::UsageMetrics& usage) {
  JsonWriter w(JsonForm::kCompact);
  w.BeginObject();
  writeHead(w, head, object);
  w.Key("choices");
  w.BeginArray();
  w.EndArray();
  writeUsage(w, usage);
  w.EndObject();
  return dataEvent(w);
}

}  // namespace

std::string WriteChatCompletion(const ReplyHead& head, std::string_view content,
                                const types::UsageMetrics& usage, std::string_view finishReason) {
  JsonWriter w(JsonForm::kLine);
  w.BeginObject();
  writeHead(w, head, "chat.completion");
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("index");
  w.Int(0);
  w.Key("message");
  w.BeginObject();
  w.Key("role");
  w.String("assistant");
  w.Key("content");
  w.String(content);
  w.EndObject();
  w.Key("finish_reason");
  w.String(finishReason.empty() ? "stop" : finishReason);
  w.EndObject();
  w.EndArray();
  writeUsage(w, usage);
  w.EndObject();
  return w.Finish();
}

std::string WriteTextCompletion(const ReplyHead& head, std::span<const std::string> texts,
                                const types::UsageMetrics& usage,
                                std::span<const std::string> finishReasons) {
  JsonWriter w(JsonForm::kLine);
  w.BeginObject();
  writeHead(w, head, "text_completion");
  w.Key("choices");
  w.BeginArray();
  for (size_t i = 0; i < texts.size(); ++i) {
    w.BeginObject();
    w.Key("text");
    w.String(texts[i]);
    w.Key("index");
    w.Int(static_cast<int64_t>(i));
    w.Key("logprobs");
    w.Null();
    w.Key("finish_reason");
    w.String(i < finishReasons.size() && !finishReasons[i].empty() ? finishReasons[i] : "stop");
    w.EndObject();
  }
  w.EndArray();
  writeUsage(w, usage);
  w.EndObject();
  return w.Finish();
}

// ChatCompletionStream

ChatCompletionStream::ChatCompletionStream(ReplyHead head, bool includeUsage, int64_t promptTokens)
    : head_(std::move(head)), includeUsage_(includeUsage) {
  usage_.PromptTokens = promptTokens;
}

std::string ChatCompletionStream::event(std::string_view role, std::string_view content,
                                        bool emptyDelta, std::string_view finishReason) const {
  JsonWriter w(JsonForm::kCompact);
  w.BeginObject();
  writeHead(w, head_, "chat.completion.chunk");
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("index");
  w.Int(0);
  w.Key("delta");
  w.BeginObject();
  if (!emptyDelta) {
    if (!role.empty()) {
      w.Key("role");
      w.String(role);
    }
    w.Key("content");
    w.String(content);
  }
  w.EndObject();
  writeFinishReason(w, finishReason);
  w.EndObject();
  w.EndArray();
  if (includeUsage_) {
    w.Key("usage");
    w.Null();
  }
  w.EndObject();
  return dataEvent(w);
}

std::string ChatCompletionStream::Begin() {
  if (begun_) return {};
  begun_ = true;
  return event("assistant", "", false, "");
}

std::string ChatCompletionStream::OnChunk(const types::StreamChunk& chunk) {
  if (chunk.Usage) {
    usage_ = *chunk.Usage;
    driverUsage_ = true;
  }
  if (chunk.Delta.Content.empty()) return {};
  std::string events = Begin();
  text_ += chunk.Delta.Content;
  events += event("", chunk.Delta.Content, false, "");
  return events;
}

std::string ChatCompletionStream::Finish(std::string_view finishReason) {
  std::string events = Begin();
  events += event("", "", true, finishReason);
  if (includeUsage_) {
    types::UsageMetrics usage = usage_;
    if (!driverUsage_) {
      usage.CompletionTokens = EstimateTokens(text_);
      usage.TotalTokens = usage.PromptTokens + usage.CompletionTokens;
    }
    events += usageEvent(head_, "chat.completion.chunk", usage);
  }
  events += kDoneEvent;
  return events;
}

// TextCompletionStream

TextCompletionStream::TextCompletionStream(ReplyHead head, bool includeUsage)
    : head_(std::move(head)), includeUsage_(includeUsage) {}

std::string TextCompletionStream::event(size_t index, std::string_view text,
                                        std::string_view finishReason) const {
  JsonWriter w(JsonForm::kCompact);
  w.BeginObject();
  writeHead(w, head_, "text_completion");
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.Key("index");
  w.Int(static_cast<int64_t>(index));
  w.Key("logprobs");
  w.Null();
  writeFinishReason(w, finishReason);
  w.EndObject();
  w.EndArray();
  if (includeUsage_) {
    w.Key("usage");
    w.Null();
  }
  w.EndObject();
  return dataEvent(w);
}

std::string TextCompletionStream::OnText(size_t index, std::string_view text) {
  if (text.empty()) return {};
  return event(index, text, "");
}

std::string TextCompletionStream::EndChoice(size_t index, std::string_view finishReason) {
  return event(index, "", finishReason);
}

std::string TextCompletionStream::Finish(const types::UsageMetrics& usage) {
  std::string events;
  if (includeUsage_) {
    events = usageEvent(head_, "text_completion", usage);
  }
  events += kDoneEvent;
  return events;
}

// Embeddings

std::string Float32Base64(std::span<const double> vector) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  bytes.reserve(vector.size() * 4);
  for (double x : vector) {
    uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(x));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string WriteEmbeddingList(std::string_view model, std::span<const std::vector<double>> vectors,
                               EncodingFormat format, int64_t promptTokens) {
  JsonWriter w(JsonForm::kLine);
  w.BeginObject();
  w.Key("object");
  w.String("list");
  w.Key("data");
  w.BeginArray();
  for (size_t i = 0; i < vectors.size(); ++i) {
    w.BeginObject();
    w.Key("object");
    w.String("embedding");
    w.Key("index");
    w.Int(static_cast<int64_t>(i));
    w.Key("embedding");
    if (format == EncodingFormat::kBase64) {
      w.String(Float32Base64(vectors[i]));
    } else {
      w.BeginArray();
      for (double x : vectors[i]) w.Double(x);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("model");
  w.String(model);
  w.Key("usage");
  w.BeginObject();
  w.Key("prompt_tokens");
  w.Int(promptTokens);
  w.Key("total_tokens");
  w.Int(promptTokens);
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

// Models

namespace {

void writeModel(JsonWriter& w, const ModelEntry& model) {
  w.BeginObject();
  w.Key("id");
  w.String(model.ID);
  w.Key("object");
  w.String("model");
  w.Key("created");
  w.Int(model.Created);
  w.Key("owned_by");
  w.String(kOwnedBy);
  w.EndObject();
}

}  // namespace

std::string WriteModel(const ModelEntry& model) {
  JsonWriter w(JsonForm::kLine);
  writeModel(w, model);
  return w.Finish();
}

std::string WriteModelList(std::span<const ModelEntry> models) {
  JsonWriter w(JsonForm::kLine);
  w.BeginObject();
  w.Key("object");
  w.String("list");
  w.Key("data");
  w.BeginArray();
  for (const auto& m : models) writeModel(w, m);
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

}  // namespace tw::openai
