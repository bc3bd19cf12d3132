// JSON forms of the request and reply records: ChatMessage, UsageMetrics, InferRequest,
// InferResponse, StreamChunk, APIError.
#include "pkg/types/json_records.h"

#include "pkg/types/json_record_helpers.h"

namespace tw::types {

namespace json = boost::json;
using detail::hasElements;
using detail::readObject;
using detail::writeAnyMap;
using detail::writeStringMap;
using detail::writeStrings;

// ChatMessage

void Write(JsonWriter& w, const ChatMessage& v) {
  w.BeginObject();
  w.Key("role");
  w.String(v.Role);
  w.Key("content");
  w.String(v.Content);
  if (!v.Name.empty()) {
    w.Key("name");
    w.String(v.Name);
  }
  if (hasElements(v.Images)) {
    w.Key("images");
    writeStrings(w, v.Images);
  }
  w.EndObject();
}

void ReadValue(const json::value& j, ChatMessage& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 4> kKeys = {"role", "content", "name", "images"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.Role, errs, p);
      case 1:
        return ReadValue(v, out.Content, errs, p);
      case 2:
        return ReadValue(v, out.Name, errs, p);
      case 3:
        return ReadValue(v, out.Images, errs, p);
    }
  });
}

// UsageMetrics

void Write(JsonWriter& w, const UsageMetrics& v) {
  w.BeginObject();
  w.Key("prompt_tokens");
  w.Int(v.PromptTokens);
  w.Key("completion_tokens");
  w.Int(v.CompletionTokens);
  w.Key("total_tokens");
  w.Int(v.TotalTokens);
  w.EndObject();
}

void ReadValue(const json::value& j, UsageMetrics& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 3> kKeys = {"prompt_tokens", "completion_tokens",
                                                            "total_tokens"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.PromptTokens, errs, p);
      case 1:
        return ReadValue(v, out.CompletionTokens, errs, p);
      case 2:
        return ReadValue(v, out.TotalTokens, errs, p);
    }
  });
}

// InferRequest

void Write(JsonWriter& w, const InferRequest& v) {
  w.BeginObject();
  if (!v.ID.empty()) {
    w.Key("id");
    w.String(v.ID);
  }
  w.Key("model");
  w.String(v.Model);
  if (!v.Prompt.empty()) {
    w.Key("prompt");
    w.String(v.Prompt);
  }
  if (hasElements(v.Messages)) {
    w.Key("messages");
    Write(w, v.Messages);
  }
  if (!v.TaskIntent.empty()) {
    w.Key("task_intent");
    w.String(v.TaskIntent);
  }
  if (v.Priority != 0) {
    w.Key("priority");
    w.Int(v.Priority);
  }
  if (v.Temperature != 0) {
    w.Key("temperature");
    w.Double(v.Temperature);
  }
  if (v.TopP != 0) {
    w.Key("top_p");
    w.Double(v.TopP);
  }
  if (v.MaxTokens != 0) {
    w.Key("max_tokens");
    w.Int(v.MaxTokens);
  }
  w.Key("stream");
  w.Bool(v.Stream);
  if (hasElements(v.Stop)) {
    w.Key("stop");
    writeStrings(w, v.Stop);
  }
  if (!v.WorkspaceID.empty()) {
    w.Key("workspace_id");
    w.String(v.WorkspaceID);
  }
  if (!v.ProjectID.empty()) {
    w.Key("project_id");
    w.String(v.ProjectID);
  }
  if (!v.SessionID.empty()) {
    w.Key("session_id");
    w.String(v.SessionID);
  }
  if (!v.SystemPrompt.empty()) {
    w.Key("system_prompt");
    w.String(v.SystemPrompt);
  }
  if (hasElements(v.ResponseFormat)) {
    w.Key("response_format");
    writeStringMap(w, v.ResponseFormat);
  }
  w.EndObject();
}

void ReadValue(const json::value& j, InferRequest& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 16> kKeys = {
      "id",          "model",      "prompt",        "messages",       "task_intent", "priority",
      "temperature", "top_p",      "max_tokens",    "stream",         "stop",        "workspace_id",
      "project_id",  "session_id", "system_prompt", "response_format"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.ID, errs, p);
      case 1:
        return ReadValue(v, out.Model, errs, p);
      case 2:
        return ReadValue(v, out.Prompt, errs, p);
      case 3:
        return ReadValue(v, out.Messages, errs, p);
      case 4:
        return ReadValue(v, out.TaskIntent, errs, p);
      case 5:
        return ReadValue(v, out.Priority, errs, p);
      case 6:
        return ReadValue(v, out.Temperature, errs, p);
      case 7:
        return ReadValue(v, out.TopP, errs, p);
      case 8:
        return ReadValue(v, out.MaxTokens, errs, p);
      case 9:
        return ReadValue(v, out.Stream, errs, p);
      case 10:
        return ReadValue(v, out.Stop, errs, p);
      case 11:
        return ReadValue(v, out.WorkspaceID, errs, p);
      case 12:
        return ReadValue(v, out.ProjectID, errs, p);
      case 13:
        return ReadValue(v, out.SessionID, errs, p);
      case 14:
        return ReadValue(v, out.SystemPrompt, errs, p);
      case 15:
        return ReadValue(v, out.ResponseFormat, errs, p);
    }
  });
}

// InferResponse

void Write(JsonWriter& w, const InferResponse& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("object");
  w.String(v.Object);
  w.Key("created");
  w.Int(v.Created);
  w.Key("model");
  w.String(v.Model);
  w.Key("choice");
  Write(w, v.Choice);
  w.Key("done");
  w.Bool(v.Done);
  if (v.TotalDuration != 0) {
    w.Key("total_duration_ns");
    w.Int(v.TotalDuration);
  }
  if (v.LoadDuration != 0) {
    w.Key("load_duration_ns");
    w.Int(v.LoadDuration);
  }
  if (v.PromptEvalCount != 0) {
    w.Key("prompt_eval_count");
    w.Int(v.PromptEvalCount);
  }
  if (v.EvalCount != 0) {
    w.Key("eval_count");
    w.Int(v.EvalCount);
  }
  if (v.EvalDuration != 0) {
    w.Key("eval_duration_ns");
    w.Int(v.EvalDuration);
  }
  if (v.TokensPerSec != 0) {
    w.Key("tokens_per_sec");
    w.Double(v.TokensPerSec);
  }
  if (v.VRAMUsageMB != 0) {
    w.Key("vram_usage_mb");
    w.Int(v.VRAMUsageMB);
  }
  if (!v.RoutingReason.empty()) {
    w.Key("routing_reason");
    w.String(v.RoutingReason);
  }
  w.Key("usage");
  Write(w, v.Usage);
  w.EndObject();
}

void ReadValue(const json::value& j, InferResponse& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 15> kKeys = {"id",
                                                             "object",
                                                             "created",
                                                             "model",
                                                             "choice",
                                                             "done",
                                                             "total_duration_ns",
                                                             "load_duration_ns",
                                                             "prompt_eval_count",
                                                             "eval_count",
                                                             "eval_duration_ns",
                                                             "tokens_per_sec",
                                                             "vram_usage_mb",
                                                             "routing_reason",
                                                             "usage"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.ID, errs, p);
      case 1:
        return ReadValue(v, out.Object, errs, p);
      case 2:
        return ReadValue(v, out.Created, errs, p);
      case 3:
        return ReadValue(v, out.Model, errs, p);
      case 4:
        return ReadValue(v, out.Choice, errs, p);
      case 5:
        return ReadValue(v, out.Done, errs, p);
      case 6:
        return ReadValue(v, out.TotalDuration, errs, p);
      case 7:
        return ReadValue(v, out.LoadDuration, errs, p);
      case 8:
        return ReadValue(v, out.PromptEvalCount, errs, p);
      case 9:
        return ReadValue(v, out.EvalCount, errs, p);
      case 10:
        return ReadValue(v, out.EvalDuration, errs, p);
      case 11:
        return ReadValue(v, out.TokensPerSec, errs, p);
      case 12:
        return ReadValue(v, out.VRAMUsageMB, errs, p);
      case 13:
        return ReadValue(v, out.RoutingReason, errs, p);
      case 14:
        return ReadValue(v, out.Usage, errs, p);
    }
  });
}

// StreamChunk

void Write(JsonWriter& w, const StreamChunk& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("model");
  w.String(v.Model);
  w.Key("delta");
  Write(w, v.Delta);
  w.Key("done");
  w.Bool(v.Done);
  if (v.TokensPerSec != 0) {
    w.Key("tokens_per_sec");
    w.Double(v.TokensPerSec);
  }
  if (v.Usage) {
    w.Key("usage");
    Write(w, *v.Usage);
  }
  w.EndObject();
}

void ReadValue(const json::value& j, StreamChunk& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 6> kKeys = {"id",   "model",          "delta",
                                                            "done", "tokens_per_sec", "usage"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.ID, errs, p);
      case 1:
        return ReadValue(v, out.Model, errs, p);
      case 2:
        return ReadValue(v, out.Delta, errs, p);
      case 3:
        return ReadValue(v, out.Done, errs, p);
      case 4:
        return ReadValue(v, out.TokensPerSec, errs, p);
      case 5:
        return ReadValue(v, out.Usage, errs, p);
    }
  });
}

// APIError

void Write(JsonWriter& w, const APIError& v) {
  w.BeginObject();
  w.Key("code");
  w.Int(v.Code);
  w.Key("status");
  w.String(v.Status);
  w.Key("message");
  w.String(v.Message);
  if (!v.Type.empty()) {
    w.Key("type");
    w.String(v.Type);
  }
  w.EndObject();
}

void ReadValue(const json::value& j, APIError& out, ReadErrors& errs, std::string_view path) {
  static constexpr std::array<std::string_view, 4> kKeys = {"code", "status", "message", "type"};
  readObject(j, errs, path, kKeys, [&](int i, const json::value& v, std::string_view p) {
    switch (i) {
      case 0:
        return ReadValue(v, out.Code, errs, p);
      case 1:
        return ReadValue(v, out.Status, errs, p);
      case 2:
        return ReadValue(v, out.Message, errs, p);
      case 3:
        return ReadValue(v, out.Type, errs, p);
    }
  });
}

}  // namespace tw::types
