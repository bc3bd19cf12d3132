#include "internal/openai/responses.h"

#include "internal/base/ids.h"
#include "pkg/types/json_writer.h"

namespace tw::openai {

namespace {

using types::JsonForm;
using types::JsonWriter;

void stringOrNull(JsonWriter& w, std::string_view s) {
  if (s.empty()) {
    w.Null();
  } else {
    w.String(s);
  }
}

void writeTextPart(JsonWriter& w, std::string_view text) {
  w.BeginObject();
  w.Key("type");
  w.String("output_text");
  w.Key("text");
  w.String(text);
  w.Key("annotations");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
}

// The assistant message item; `text` is written only once the message is complete.
void writeMessage(JsonWriter& w, const ResponseHead& head, const std::string* text) {
  w.BeginObject();
  w.Key("type");
  w.String("message");
  w.Key("id");
  w.String(head.MessageID);
  w.Key("status");
  w.String(text ? "completed" : "in_progress");
  w.Key("role");
  w.String("assistant");
  w.Key("content");
  w.BeginArray();
  if (text) writeTextPart(w, *text);
  w.EndArray();
  w.EndObject();
}

// The response object; `text` null while it is in progress (empty output, null usage).
void writeResponse(JsonWriter& w, const ResponseHead& head, const std::string* text,
                   const types::UsageMetrics& usage) {
  w.BeginObject();
  w.Key("id");
  w.String(head.ID);
  w.Key("object");
  w.String("response");
  w.Key("created_at");
  w.Int(head.CreatedAt);
  w.Key("status");
  w.String(text ? "completed" : "in_progress");
  w.Key("error");
  w.Null();
  w.Key("incomplete_details");
  w.Null();
  w.Key("instructions");
  stringOrNull(w, head.Instructions);
  w.Key("max_output_tokens");
  if (head.MaxOutputTokens > 0) {
    w.Int(head.MaxOutputTokens);
  } else {
    w.Null();
  }
  w.Key("model");
  w.String(head.Model);
  w.Key("output");
  w.BeginArray();
  if (text) writeMessage(w, head, text);
  w.EndArray();
  w.Key("usage");
  if (text) {
    w.BeginObject();
    w.Key("input_tokens");
    w.Int(usage.PromptTokens);
    w.Key("output_tokens");
    w.Int(usage.CompletionTokens);
    w.Key("total_tokens");
    w.Int(usage.TotalTokens);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace

std::string WriteResponse(const ResponseHead& head, std::string_view text,
                          const types::UsageMetrics& usage) {
  JsonWriter w(JsonForm::kLine);
  const std::string owned(text);
  writeResponse(w, head, &owned, usage);
  return w.Finish();
}

ResponseStream::ResponseStream(ResponseHead head, int64_t promptTokens) : head_(std::move(head)) {
  usage_.PromptTokens = promptTokens;
}

// Writes one event: "type" and "sequence_number", then the members that `body` writes.
std::string ResponseStream::named(std::string_view type,
                                  const std::function<void(types::JsonWriter&)>& body) {
  JsonWriter w(JsonForm::kCompact);
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("sequence_number");
  w.Int(sequence_++);
  body(w);
  w.EndObject();
  std::string event = "event: ";
  event += type;
  event += "\ndata: ";
  event += w.Finish();
  event += "\n\n";
  return event;
}

namespace {

void itemPosition(JsonWriter& w, const ResponseHead& head) {
  w.Key("item_id");
  w.String(head.MessageID);
  w.Key("output_index");
  w.Int(0);
  w.Key("content_index");
  w.Int(0);
}

}  // namespace

std::string ResponseStream::Begin() {
  if (begun_) return {};
  begun_ = true;
  const types::UsageMetrics none;
  std::string events;
  auto response = [&](JsonWriter& w) {
    w.Key("response");
    writeResponse(w, head_, nullptr, none);
  };
  events += named("response.created", response);
  events += named("response.in_progress", response);
  events += named("response.output_item.added", [&](JsonWriter& w) {
    w.Key("output_index");
    w.Int(0);
    w.Key("item");
    writeMessage(w, head_, nullptr);
  });
  events += named("response.content_part.added", [&](JsonWriter& w) {
    itemPosition(w, head_);
    w.Key("part");
    writeTextPart(w, "");
  });
  return events;
}

std::string ResponseStream::OnChunk(const types::StreamChunk& chunk) {
  if (chunk.Usage) {
    usage_ = *chunk.Usage;
    driverUsage_ = true;
  }
  if (chunk.Delta.Content.empty()) return {};
  std::string events = Begin();
  text_ += chunk.Delta.Content;
  events += named("response.output_text.delta", [&](JsonWriter& w) {
    itemPosition(w, head_);
    w.Key("delta");
    w.String(chunk.Delta.Content);
  });
  return events;
}

std::string ResponseStream::Finish() {
  std::string events = Begin();
  if (!driverUsage_) {
    usage_.CompletionTokens = EstimateTokens(text_);
    usage_.TotalTokens = usage_.PromptTokens + usage_.CompletionTokens;
  }
  events += named("response.output_text.done", [&](JsonWriter& w) {
    itemPosition(w, head_);
    w.Key("text");
    w.String(text_);
  });
  events += named("response.content_part.done", [&](JsonWriter& w) {
    itemPosition(w, head_);
    w.Key("part");
    writeTextPart(w, text_);
  });
  events += named("response.output_item.done", [&](JsonWriter& w) {
    w.Key("output_index");
    w.Int(0);
    w.Key("item");
    writeMessage(w, head_, &text_);
  });
  events += named("response.completed", [&](JsonWriter& w) {
    w.Key("response");
    writeResponse(w, head_, &text_, usage_);
  });
  return events;
}

}  // namespace tw::openai
