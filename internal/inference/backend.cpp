/*
 * Keeps drivers in a map behind a reader-writer lock, and flattens a request into the one text
 * that the engine uses as cache key and conversation entry.
 */
#include "internal/inference/backend.h"

#include <mutex>
#include <utility>

namespace tw::inference {

Status BackendRegistry::Register(BackendPtr backend) {
  if (!backend) return Fail("backend is null");
  // ID() is a virtual call, so it runs before the lock is taken and a slow driver cannot hold up
  // lookups.
  std::string id = backend->ID();
  if (id.empty()) return Fail("backend ID cannot be empty");
  std::unique_lock lock(mu_);
  backends_[std::move(id)] = std::move(backend);
  return {};
}

BackendPtr BackendRegistry::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = backends_.find(std::string(id));
  if (it == backends_.end()) return nullptr;
  return it->second;
}

std::string formatPromptText(const types::InferRequest& request) {
  if (!request.Prompt.empty()) return request.Prompt;
  std::string text;
  if (!request.Messages) return text;
  bool first = true;
  for (const auto& m : *request.Messages) {
    if (!first) text += '\n';
    first = false;
    text += m.Role;
    text += ": ";
    text += m.Content;
  }
  return text;
}

}  // namespace tw::inference
