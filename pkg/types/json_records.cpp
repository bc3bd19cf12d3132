// JSON forms of the request and reply records: ChatMessage, UsageMetrics, InferRequest,
// InferResponse, StreamChunk, APIError.
#include "pkg/types/json_records.h"

#include "pkg/types/json_fields.h"

namespace tw::types {
namespace {

// One field a line, in writing order.
// clang-format off

constexpr auto kChatMessageFields = JsonFields(
    Field("role",    &ChatMessage::Role),
    Field("content", &ChatMessage::Content),
    Field("name",    &ChatMessage::Name,   kOmitEmpty),
    Field("images",  &ChatMessage::Images, kOmitEmpty));

constexpr auto kUsageMetricsFields = JsonFields(
    Field("prompt_tokens",     &UsageMetrics::PromptTokens),
    Field("completion_tokens", &UsageMetrics::CompletionTokens),
    Field("total_tokens",      &UsageMetrics::TotalTokens));

constexpr auto kInferRequestFields = JsonFields(
    Field("id",              &InferRequest::ID,             kOmitEmpty),
    Field("model",           &InferRequest::Model),
    Field("prompt",          &InferRequest::Prompt,         kOmitEmpty),
    Field("messages",        &InferRequest::Messages,       kOmitEmpty),
    Field("task_intent",     &InferRequest::TaskIntent,     kOmitEmpty),
    Field("priority",        &InferRequest::Priority,       kOmitEmpty),
    Field("temperature",     &InferRequest::Temperature,    kOmitEmpty),
    Field("top_p",           &InferRequest::TopP,           kOmitEmpty),
    Field("max_tokens",      &InferRequest::MaxTokens,      kOmitEmpty),
    Field("stream",          &InferRequest::Stream),
    Field("stop",            &InferRequest::Stop,           kOmitEmpty),
    Field("workspace_id",    &InferRequest::WorkspaceID,    kOmitEmpty),
    Field("project_id",      &InferRequest::ProjectID,      kOmitEmpty),
    Field("session_id",      &InferRequest::SessionID,      kOmitEmpty),
    Field("system_prompt",   &InferRequest::SystemPrompt,   kOmitEmpty),
    Field("response_format", &InferRequest::ResponseFormat, kOmitEmpty),
    Field("max_completion_tokens", &InferRequest::MaxCompletionTokens, kOmitEmpty),
    Field("top_k",           &InferRequest::TopK,           kOmitEmpty),
    Field("min_p",           &InferRequest::MinP,           kOmitEmpty),
    Field("seed",            &InferRequest::Seed,           kOmitEmpty),
    Field("frequency_penalty", &InferRequest::FrequencyPenalty, kOmitEmpty),
    Field("presence_penalty",  &InferRequest::PresencePenalty,  kOmitEmpty),
    Field("repetition_penalty", &InferRequest::RepetitionPenalty, kOmitEmpty),
    Field("n",               &InferRequest::N,              kOmitEmpty),
    Field("tools",           &InferRequest::Tools,          kOmitEmpty),
    Field("tool_choice",     &InferRequest::ToolChoice,     kOmitEmpty),
    Field("logprobs",        &InferRequest::Logprobs,       kOmitEmpty));

constexpr auto kInferResponseFields = JsonFields(
    Field("id",                &InferResponse::ID),
    Field("object",            &InferResponse::Object),
    Field("created",           &InferResponse::Created),
    Field("model",             &InferResponse::Model),
    Field("choice",            &InferResponse::Choice),
    Field("done",              &InferResponse::Done),
    Field("total_duration_ns", &InferResponse::TotalDuration,   kOmitEmpty),
    Field("load_duration_ns",  &InferResponse::LoadDuration,    kOmitEmpty),
    Field("prompt_eval_count", &InferResponse::PromptEvalCount, kOmitEmpty),
    Field("prompt_cached_count", &InferResponse::PromptCachedCount, kOmitEmpty),
    Field("eval_count",        &InferResponse::EvalCount,       kOmitEmpty),
    Field("eval_duration_ns",  &InferResponse::EvalDuration,    kOmitEmpty),
    Field("tokens_per_sec",    &InferResponse::TokensPerSec,    kOmitEmpty),
    Field("vram_usage_mb",     &InferResponse::VRAMUsageMB,     kOmitEmpty),
    Field("routing_reason",    &InferResponse::RoutingReason,   kOmitEmpty),
    Field("usage",             &InferResponse::Usage));

constexpr auto kStreamChunkFields = JsonFields(
    Field("id",             &StreamChunk::ID),
    Field("model",          &StreamChunk::Model),
    Field("delta",          &StreamChunk::Delta),
    Field("done",           &StreamChunk::Done),
    Field("tokens_per_sec", &StreamChunk::TokensPerSec, kOmitEmpty),
    Field("prompt_cached_count", &StreamChunk::PromptCachedCount, kOmitEmpty),
    Field("usage",          &StreamChunk::Usage,        kOmitEmpty));

constexpr auto kAPIErrorFields = JsonFields(
    Field("code",    &APIError::Code),
    Field("status",  &APIError::Status),
    Field("message", &APIError::Message),
    Field("type",    &APIError::Type, kOmitEmpty));

// clang-format on

}  // namespace

TW_RECORD_JSON_FROM_FIELDS(ChatMessage, kChatMessageFields)
TW_RECORD_JSON_FROM_FIELDS(UsageMetrics, kUsageMetricsFields)
TW_RECORD_JSON_FROM_FIELDS(InferRequest, kInferRequestFields)
TW_RECORD_JSON_FROM_FIELDS(InferResponse, kInferResponseFields)
TW_RECORD_JSON_FROM_FIELDS(StreamChunk, kStreamChunkFields)
TW_RECORD_JSON_FROM_FIELDS(APIError, kAPIErrorFields)

}  // namespace tw::types
