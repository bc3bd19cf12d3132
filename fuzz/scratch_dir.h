#pragma once
// The scratch directory of a fuzz target that needs files: on /dev/shm when there is one (saves
// sync their files, which costs nothing there), named after the target and the process, and
// removed when the process exits normally. One per process.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tw::fuzz {

inline std::filesystem::path MakeScratchDir(std::string_view target) {
  namespace fs = std::filesystem;
  static fs::path made;
  std::error_code ec;
  const fs::path base =
      fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  made = base / ("tw-fuzz-" + std::string(target) + "-" + std::to_string(::getpid()));
  fs::create_directories(made, ec);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(made, ignored);
  });
  return made;
}

}  // namespace tw::fuzz
