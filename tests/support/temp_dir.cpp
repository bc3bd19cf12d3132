/*
 * Ties a test's side effects to a scope. Environment changes pass through remember() before they
 * touch the variable, and Restore(), which the destructor also runs, replays the saved list and
 * empties it. Files are written and read in binary, so content comes back byte for byte.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tw::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tw-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer, and `pattern` then holds
  // the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = std::move(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which would end the process
  // from a destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::string TempDir::WriteFile(std::string_view relative, std::string_view content, unsigned mode) {
  const std::string path = Join(relative);
  std::error_code ec;
  // A failure here is not checked, as the stream below then cannot open and the final test throws.
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes, so a late write error shows in the stream state tested next.
  out.close();
  if (!out || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

ScopedEnv::~ScopedEnv() { Restore(); }

void ScopedEnv::Restore() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  saved_.clear();
}

void ScopedEnv::remember(const std::string& name) {
  if (std::ranges::any_of(saved_, [&](const auto& s) { return s.first == name; })) return;
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tw::testing
