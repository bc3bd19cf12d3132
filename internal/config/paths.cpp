/*
 * Looks up the home directory, joins path elements and creates directory chains. JoinPath glues
 * its elements together and passes them to clean, which works on the text alone, so symbolic links
 * are not resolved. MkdirAll climbs towards the root until it meets something that exists, then
 * creates the missing levels on its way back.
 */
#include "internal/config/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tw::config {

std::string HomeDirFromEnv() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

std::string HomeDir() {
  if (std::string home = HomeDirFromEnv(); !home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and 16384 is used then. The strings in pw
  // point into buf, so buf must live until pw_dir has been copied into the result.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

namespace {

// Lexical clean of a '/'-separated path: no repeated slashes, no "." elements, ".." folded
// into the element before it where there is one; "." for an empty result.
std::string clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // A relative "a/../../b" becomes "../b": the first ".." removes "a", the second has nothing to
    // remove and is kept. In a rooted path it is dropped instead, so "/../b" becomes "/b".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  // Needed because clean would turn an empty string into ".", the current directory.
  if (joined.empty()) return "";
  return clean(joined);
}

int MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return ENOENT;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Create the parent first, then this element.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  // Ends the climb: "/a" has its only slash at 0 and "a" has none, so neither has a parent to
  // create.
  if (slash != std::string::npos && slash > 0) {
    if (int err = MkdirAll(parent.substr(0, slash), mode); err != 0) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have created it in between.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
  }
  return 0;
}

}  // namespace tw::config
