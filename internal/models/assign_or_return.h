#pragma once
// TW_ASSIGN_OR_RETURN(lhs, expr): evaluates `expr` (a tw::Result), returns its error from the
// enclosing function (which returns a Result or Status) when it failed, else assigns its value to
// `lhs`. Keeps long runs of checked look-ups (hyperparameters, tensors) one line each.

#include <expected>
#include <utility>

#define TW_MODELS_CONCAT_INNER(a, b) a##b
#define TW_MODELS_CONCAT(a, b) TW_MODELS_CONCAT_INNER(a, b)
#define TW_ASSIGN_OR_RETURN(lhs, expr) \
  TW_ASSIGN_OR_RETURN_IMPL(TW_MODELS_CONCAT(tw_result_, __LINE__), lhs, expr)
#define TW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp.error())); \
  lhs = std::move(*tmp)
