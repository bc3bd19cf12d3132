#pragma once
// File-system helpers shared by the server's components that keep state under the home
// directory.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tw::config {

// The current user's home directory: $HOME when set and non-empty, otherwise the password
// database entry of the current user; the empty string when neither is available.
std::string HomeDir();

// The home directory as the environment gives it: $HOME when set and non-empty, otherwise the
// empty string (the password database is not asked).
std::string HomeDirFromEnv();

// Joins path elements with '/', skipping empty ones, and cleans the result (repeated and
// trailing slashes, "." and ".." elements), so JoinPath("", ".tarnwick", "models") is the
// relative path ".tarnwick/models".
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Creates `path` and every missing parent with permission bits `mode` (before the umask).
// Returns 0 on success (also when the directory already exists), otherwise an errno value.
int MkdirAll(const std::string& path, unsigned mode = 0755);

}  // namespace tw::config
