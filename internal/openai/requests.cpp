#include "internal/openai/requests.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "pkg/types/json_reader.h"

namespace tw::openai {

namespace {

namespace json = boost::json;
using Check = std::expected<void, OpenAIError>;

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
      return "an integer";
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

std::unexpected<OpenAIError> wrongKind(std::string_view param, std::string_view expected,
                                       const json::value& got) {
  return std::unexpected(
      InvalidRequest(fmt::format("Invalid type for '{}': expected {}, but got {} "
                                 "instead.",
                                 param, expected, kindName(got)),
                     std::string(param)));
}

std::unexpected<OpenAIError> invalid(std::string message, std::string_view param) {
  return std::unexpected(InvalidRequest(std::move(message), std::string(param)));
}

std::string member(std::string_view path, std::string_view key) {
  return fmt::format("{}.{}", path, key);
}

std::string element(std::string_view path, size_t index) {
  return fmt::format("{}[{}]", path, index);
}

Parsed<json::value> readBody(std::string_view body) {
  auto parsed = types::ParseJSON(body);
  if (!parsed) {
    return invalid("We could not parse the JSON body of your request: " + parsed.error().message(),
                   "");
  }
  if (!parsed->is_object()) return invalid("The request body must be a JSON object.", "");
  return std::move(*parsed);
}

// The value of `key`, or nullptr when it is absent or null.
const json::value* field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return (v && !v->is_null()) ? v : nullptr;
}

Check readString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = field(o, key);
  if (!v) return {};
  if (!v->is_string()) return wrongKind(key, "a string", *v);
  out = std::string(v->get_string());
  return {};
}

Check readBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = field(o, key);
  if (!v) return {};
  if (!v->is_bool()) return wrongKind(key, "a boolean", *v);
  out = v->get_bool();
  return {};
}

Check readNumber(const json::object& o, std::string_view key, double& out) {
  const json::value* v = field(o, key);
  if (!v) return {};
  if (!v->is_number()) return wrongKind(key, "a number", *v);
  out = v->to_number<double>();
  return {};
}

// Integers written as 16 or 16.0; anything fractional or outside int64 is refused.
Check readInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = field(o, key);
  if (!v) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
    return {};
  }
  if (v->is_double()) {
    const double d = v->get_double();
    if (std::trunc(d) == d && std::abs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return wrongKind(key, "an integer", *v);
}

Check readStop(const json::object& o, types::InferRequest& out) {
  const json::value* v = field(o, "stop");
  if (!v) return {};
  if (v->is_string()) {
    out.Stop = std::vector<std::string>{std::string(v->get_string())};
    return {};
  }
  if (!v->is_array()) return wrongKind("stop", "a string or an array of strings", *v);
  std::vector<std::string> stop;
  for (size_t i = 0; i < v->get_array().size(); ++i) {
    const json::value& s = v->get_array()[i];
    if (!s.is_string()) return wrongKind(element("stop", i), "a string", s);
    stop.emplace_back(s.get_string());
  }
  out.Stop = std::move(stop);
  return {};
}

// The fields every generation request shares (see the header).
Check readCommon(const json::object& o, types::InferRequest& out, bool& includeUsage) {
  int64_t maxCompletionTokens = 0;
  Check ok;
  if (ok = readString(o, "model", out.Model); !ok) return ok;
  if (ok = readNumber(o, "temperature", out.Temperature); !ok) return ok;
  if (ok = readNumber(o, "top_p", out.TopP); !ok) return ok;
  if (ok = readInt(o, "max_tokens", out.MaxTokens); !ok) return ok;
  if (ok = readInt(o, "max_completion_tokens", maxCompletionTokens); !ok) return ok;
  if (maxCompletionTokens != 0) out.MaxTokens = maxCompletionTokens;
  if (ok = readStop(o, out); !ok) return ok;
  if (ok = readInt(o, "top_k", out.TopK); !ok) return ok;
  if (ok = readNumber(o, "min_p", out.MinP); !ok) return ok;
  if (ok = readNumber(o, "frequency_penalty", out.FrequencyPenalty); !ok) return ok;
  if (ok = readNumber(o, "presence_penalty", out.PresencePenalty); !ok) return ok;
  if (ok = readNumber(o, "repetition_penalty", out.RepetitionPenalty); !ok) return ok;
  if (ok = readInt(o, "n", out.N); !ok) return ok;
  if (field(o, "seed")) {
    int64_t seed = 0;
    if (ok = readInt(o, "seed", seed); !ok) return ok;
    out.Seed = seed;
  }
  // Kept as sent: whether they can be served is the engine's check, which names them.
  if (const json::value* v = field(o, "tools")) out.Tools = *v;
  if (const json::value* v = field(o, "tool_choice")) out.ToolChoice = *v;
  if (const json::value* v = field(o, "logprobs")) out.Logprobs = *v;
  if (const json::value* v = field(o, "response_format")) {
    if (!v->is_object()) return wrongKind("response_format", "an object", *v);
    types::StringMap format;
    for (const auto& [key, value] : v->get_object()) {
      format[std::string(key)] = value.is_string() ? std::string(value.get_string()) : "";
    }
    out.ResponseFormat = std::move(format);
  }
  out.TemperatureDefaultsToOne = field(o, "temperature") == nullptr;
  if (ok = readBool(o, "stream", out.Stream); !ok) return ok;
  if (ok = readString(o, "user", out.SessionID); !ok) return ok;
  if (const json::value* so = field(o, "stream_options")) {
    if (!so->is_object()) return wrongKind("stream_options", "an object", *so);
    const json::value* iu = field(so->get_object(), "include_usage");
    if (iu) {
      if (!iu->is_bool()) return wrongKind("stream_options.include_usage", "a boolean", *iu);
      includeUsage = iu->get_bool();
    }
  }
  return {};
}

// A content part's image URL: "image_url" as a string or as {"url": ...}.
Check readImageURL(const json::object& part, std::string_view path, types::ChatMessage& out) {
  const json::value* url = field(part, "image_url");
  if (url && url->is_object()) url = field(url->get_object(), "url");
  if (!url || !url->is_string()) {
    return invalid(fmt::format("Missing image URL in '{}'.", path), member(path, "image_url"));
  }
  if (!out.Images) out.Images.emplace();
  out.Images->emplace_back(url->get_string());
  return {};
}

Check readContent(const json::value& v, std::string_view path, types::ChatMessage& out) {
  if (v.is_null()) return {};
  if (v.is_string()) {
    out.Content = std::string(v.get_string());
    return {};
  }
  if (!v.is_array()) return wrongKind(path, "a string or an array of content parts", v);
  std::string text;
  bool first = true;
  for (size_t i = 0; i < v.get_array().size(); ++i) {
    const std::string partPath = element(path, i);
    const json::value& part = v.get_array()[i];
    if (!part.is_object()) return wrongKind(partPath, "an object", part);
    const json::object& p = part.get_object();
    const json::value* type = field(p, "type");
    if (!type || !type->is_string()) {
      return invalid(fmt::format("Missing content part type in '{}'.", partPath),
                     member(partPath, "type"));
    }
    const std::string_view t = type->get_string();
    if (t == "text" || t == "input_text" || t == "output_text") {
      const json::value* piece = field(p, "text");
      if (!piece || !piece->is_string()) {
        return invalid(fmt::format("Missing text in '{}'.", partPath), member(partPath, "text"));
      }
      if (!first) text += '\n';
      text += piece->get_string();
      first = false;
    } else if (t == "image_url" || t == "input_image") {
      if (auto ok = readImageURL(p, partPath, out); !ok) return ok;
    } else {
      return invalid(fmt::format("Unsupported content part type '{}' in '{}'.", t, partPath),
                     member(partPath, "type"));
    }
  }
  out.Content = std::move(text);
  return {};
}

Check readMessage(const json::value& v, std::string_view path, types::ChatMessage& out) {
  if (!v.is_object()) return wrongKind(path, "an object", v);
  const json::object& m = v.get_object();
  const json::value* role = field(m, "role");
  if (!role)
    return invalid(fmt::format("Missing required parameter: '{}'.", member(path, "role")),
                   member(path, "role"));
  if (!role->is_string()) return wrongKind(member(path, "role"), "a string", *role);
  out.Role = std::string(role->get_string());
  if (const json::value* name = field(m, "name")) {
    if (!name->is_string()) return wrongKind(member(path, "name"), "a string", *name);
    out.Name = std::string(name->get_string());
  }
  if (const json::value* content = m.if_contains("content")) {
    return readContent(*content, member(path, "content"), out);
  }
  return {};
}

// A non-empty list of strings under `key`, or a string as a list of one. Token lists (numbers,
// or lists of numbers) get their own message: this server reads text only.
Check readTexts(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = field(o, key);
  if (!v) return invalid(fmt::format("Missing required parameter: '{}'.", key), key);
  if (v->is_string()) {
    out.emplace_back(v->get_string());
    return {};
  }
  if (!v->is_array()) return wrongKind(key, "a string or an array of strings", *v);
  const json::array& a = v->get_array();
  if (a.empty()) {
    return invalid(fmt::format("Invalid '{}': expected a non-empty array of strings.", key), key);
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_number() || a[i].is_array()) {
      return invalid(fmt::format("Token arrays are not supported for '{}': send the text as a "
                                 "string or an array of strings.",
                                 key),
                     key);
    }
    if (!a[i].is_string()) return wrongKind(element(key, i), "a string", a[i]);
    out.emplace_back(a[i].get_string());
  }
  return {};
}

}  // namespace

bool IsRouterChoice(std::string_view model) {
  return model.empty() || model == "auto" || model == "default";
}

Parsed<ChatCompletionRequest> ReadChatCompletionRequest(std::string_view body) {
  auto parsed = readBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json::object& o = parsed->get_object();
  ChatCompletionRequest out;
  if (auto ok = readCommon(o, out.Infer, out.IncludeUsage); !ok) return std::unexpected(ok.error());

  const json::value* messages = field(o, "messages");
  if (!messages) return invalid("Missing required parameter: 'messages'.", "messages");
  if (!messages->is_array()) return wrongKind("messages", "an array", *messages);
  const json::array& list = messages->get_array();
  if (list.empty()) {
    return invalid("Invalid 'messages': expected an array with at least one message.", "messages");
  }
  std::vector<types::ChatMessage> read(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto ok = readMessage(list[i], element("messages", i), read[i]); !ok) {
      return std::unexpected(ok.error());
    }
  }
  out.Infer.Messages = std::move(read);
  return out;
}

Parsed<CompletionRequest> ReadCompletionRequest(std::string_view body) {
  auto parsed = readBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json::object& o = parsed->get_object();
  CompletionRequest out;
  if (auto ok = readCommon(o, out.Infer, out.IncludeUsage); !ok) return std::unexpected(ok.error());
  if (auto ok = readTexts(o, "prompt", out.Prompts); !ok) return std::unexpected(ok.error());
  out.Infer.RawPrompt = true;
  return out;
}

Parsed<EmbeddingRequest> ReadEmbeddingRequest(std::string_view body) {
  auto parsed = readBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json::object& o = parsed->get_object();
  EmbeddingRequest out;
  if (auto ok = readString(o, "model", out.Model); !ok) return std::unexpected(ok.error());
  if (auto ok = readTexts(o, "input", out.Inputs); !ok) return std::unexpected(ok.error());
  std::string format;
  if (auto ok = readString(o, "encoding_format", format); !ok) return std::unexpected(ok.error());
  if (format == "base64") {
    out.Format = EncodingFormat::kBase64;
  } else if (!format.empty() && format != "float") {
    return invalid(
        fmt::format("Invalid 'encoding_format': '{}'. Expected 'float' or 'base64'.", format),
        "encoding_format");
  }
  int64_t dimensions = 0;
  if (auto ok = readInt(o, "dimensions", dimensions); !ok) return std::unexpected(ok.error());
  if (field(o, "dimensions") && (dimensions < 1 || dimensions > 65536)) {
    return invalid("Invalid 'dimensions': expected an integer from 1 to 65536.", "dimensions");
  }
  out.Dimensions = static_cast<int>(dimensions);
  return out;
}

Parsed<ResponseRequest> ReadResponseRequest(std::string_view body) {
  auto parsed = readBody(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json::object& o = parsed->get_object();
  ResponseRequest out;
  bool includeUsage = false;  // the responses API always reports usage
  if (auto ok = readCommon(o, out.Infer, includeUsage); !ok) return std::unexpected(ok.error());
  if (auto ok = readInt(o, "max_output_tokens", out.Infer.MaxTokens); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = readString(o, "instructions", out.Instructions); !ok) {
    return std::unexpected(ok.error());
  }

  std::vector<types::ChatMessage> messages;
  if (!out.Instructions.empty()) messages.push_back({"system", out.Instructions, "", {}});
  const json::value* input = field(o, "input");
  if (!input) return invalid("Missing required parameter: 'input'.", "input");
  if (input->is_string()) {
    messages.push_back({"user", std::string(input->get_string()), "", {}});
  } else if (input->is_array()) {
    const json::array& items = input->get_array();
    if (items.empty()) return invalid("Invalid 'input': expected at least one item.", "input");
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string path = element("input", i);
      if (items[i].is_object()) {
        const json::value* type = field(items[i].get_object(), "type");
        if (type && !(type->is_string() && type->get_string() == "message")) {
          return invalid(
              fmt::format("Unsupported input item in '{}': only messages are read.", path),
              member(path, "type"));
        }
      }
      types::ChatMessage m;
      if (auto ok = readMessage(items[i], path, m); !ok) return std::unexpected(ok.error());
      messages.push_back(std::move(m));
    }
  } else {
    return wrongKind("input", "a string or an array of input items", *input);
  }
  out.Infer.Messages = std::move(messages);
  return out;
}

}  // namespace tw::openai
