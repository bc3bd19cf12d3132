#pragma once
// Base addresses of the upstream servers behind the Ollama and vLLM drivers, and the check that
// an address is usable before the server starts.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/inference/ollama_backend.h"
#include "internal/inference/vllm_backend.h"

namespace tw::inference {

struct UpstreamURLs {
  std::string Ollama = OllamaBackend::kDefaultBaseURL;
  std::string VLLM = VLLMBackend::kDefaultEndpoint;
};

// Accepts "http://" or "https://" (scheme in any letter case), a host (a name, an IPv4 address
// or a bracketed IPv6 address), an optional port from 1 to 65535 and an optional path, and
// returns the address with trailing slashes removed (the drivers append their own paths).
// Refuses white space and control characters, a query or fragment, and anything else with an
// error that says what is wrong.
Result<std::string> CheckUpstreamURL(std::string_view url);

}  // namespace tw::inference
