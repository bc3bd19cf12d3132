#pragma once
// Names of hub repositories as users write them, and the catalogue names pulls get.
//
//   hf.co/<org>/<repo>            a repository (also written huggingface.co/...)
//   hf.co/<org>/<repo>:<type>     with a type: a conversion type (f32, f16, q8_0, q4_0) for a
//                                 repository of safetensors weights, or the quantisation of the
//                                 file to take from a repository of GGUF files (Q4_K_M, ...)
//
// Repository ids, revisions and file paths are checked here before they are put into a URL or a
// local path: an id is two segments of [A-Za-z0-9._-], a file path is relative and never climbs
// out of the repository (no "." or ".." segment, no backslash, no control byte).

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/gguf/weight_type.h"

namespace tw::hub {

struct RepoRef {
  std::string repo;  // "<org>/<repo>", as written
  std::string type;  // the ":<type>" suffix without the colon; empty when none
};

// Whether `text` is written as a hub reference (starts with "hf.co/" or "huggingface.co/",
// optionally after "https://"; letter case of the host ignored).
bool IsHubReference(std::string_view text);

// Parses a hub reference. Errors: "invalid hub reference <text>: <why>".
Result<RepoRef> ParseHubReference(std::string_view text);

// "<org>/<name>": each segment 1 to 96 bytes of A-Z a-z 0-9 '.' '_' '-', not starting with '.'
// or '-', and not holding "..". Error: "invalid repository id <repo>".
Status CheckRepoId(std::string_view repo);
// A branch, tag or commit: 1 to 255 bytes of A-Z a-z 0-9 '.' '_' '-' '/', no "..", not
// starting or ending with '/'. Error: "invalid revision <rev>".
Status CheckRevision(std::string_view revision);
// A path inside a repository: 1 to 1024 bytes, '/'-separated segments that are neither empty,
// "." nor "..", without backslash or control bytes. Error: "invalid file path <path>".
Status CheckRepoPath(std::string_view path);
// A type: 1 to 32 bytes of A-Z a-z 0-9 '_'. Error: "invalid model type <type>".
Status CheckType(std::string_view type);

// The catalogue name of a pull: `userName` when not empty; otherwise the repository's name (the
// part after the '/') followed by "-<type>" when a type is given, all in lower case. So
// hf.co/HuggingFaceTB/SmolLM2-135M-Instruct:q8_0 becomes "smollm2-135m-instruct-q8_0".
std::string CatalogueName(std::string_view userName, std::string_view repo, std::string_view type);

// The weight type a conversion type names (f32, f16, q8_0, q4_0; letter case ignored), or
// nothing for any other text.
std::optional<gguf::WeightType> ConversionType(std::string_view type);

// `path` with every byte outside A-Z a-z 0-9 '-' '_' '.' '~' '/' percent-escaped (for the path
// of a URL; '/' is kept when `keepSlash`).
std::string EscapeURLPath(std::string_view path, bool keepSlash = true);

}  // namespace tw::hub
