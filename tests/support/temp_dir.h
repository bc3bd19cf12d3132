#pragma once
// Scoped test state that must not leak into the next test: a temporary directory removed with
// its content, and environment variables restored to what they were.
//
//   TempDir home;
//   ScopedEnv env;
//   env.Set("HOME", home.Path());
//   env.Unset("TW_PORT");
//   home.WriteFile("tw.json", "{}");
//   // both undone when the scope ends

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::testing {

// A fresh directory under the system's temporary directory, removed with everything in it on
// destruction. Throws when the directory cannot be made (GoogleTest reports that as a failure
// of the test that asked for it).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + relative.
  std::string Join(std::string_view relative) const;
  // Writes `content` to Path()/relative (creating the parent directories) with `mode` and
  // returns the full path. Throws when the file cannot be written.
  std::string WriteFile(std::string_view relative, std::string_view content, unsigned mode = 0644);

 private:
  std::string path_;
};

// Sets and removes process environment variables and puts each one back (value or absence) on
// destruction. The environment is process-wide: use it from the test's own thread, not while
// other threads of the test read variables.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  // Puts every changed variable back now (for state derived from them, such as tzset's, that
  // must be refreshed after the restore); later changes are remembered afresh.
  void Restore();

 private:
  void remember(const std::string& name);
  // The first value seen of each changed variable, in the order of first change.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace tw::testing
