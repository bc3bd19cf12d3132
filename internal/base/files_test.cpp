/*
 * Tests the file helpers against a real temporary directory and the real environment. Most tests
 * are tables of cases run in order, and several share one directory, so a later row may depend on
 * what an earlier one left behind. Failures are compared by their full text, which fixes the
 * wording and the named path, and directory listings prove that no temporary file stays.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tw::files {
namespace {

namespace fs = std::filesystem;

using ::tw::testing::TempDir;

// A file that cannot be opened also reads as "", so tests with empty content need Entries to show
// that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted because directory iteration has no fixed order. Names starting with a dot are listed too,
// so leftover temporary files show up.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The rows cover relative and rooted paths apart, since ".." is kept at the front of the former
// and dropped at the root of the latter. The last row shows that "~" is an ordinary element and is
// not expanded.
TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../..", ".."},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"/a/b/../../../c", "/c"},
      {"~/.tarnwick/models/", "~/.tarnwick/models"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(JoinPathTest, SkipsEmptyElementsAndCleans) {
  struct Case {
    std::string home, want;
  };
  // The "/" row joins to "//.tarnwick/models" first, and cleaning removes the doubled slash.
  for (const auto& c : std::vector<Case>{{"/home/u", "/home/u/.tarnwick/models"},
                                         {"/home/u/", "/home/u/.tarnwick/models"},
                                         {"", ".tarnwick/models"},
                                         {"/", "/.tarnwick/models"},
                                         {"/a/./b/../c", "/a/c/.tarnwick/models"},
                                         {"rel//x", "rel/x/.tarnwick/models"}}) {
    EXPECT_EQ(JoinPath({c.home, ".tarnwick", "models"}), c.want) << c.home;
  }
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(MakeDirsTest, CreatesMissingParentsAndNamesTheElementThatFails) {
  TempDir dir;
  std::ofstream(dir.Join("file")) << "x";
  struct Case {
    std::string name, path;
    std::string wantError;  // "" for success
  };
  // Order matters: "already there" relies on the "nested" row having created a/b. For "file/x/y"
  // the recursion climbs to "file", finds a regular file and reports that element, not the full
  // path asked for.
  const std::vector<Case> cases = {
      {"nested", dir.Join("a/b/c"), ""},
      {"trailing slash", dir.Join("d/e/"), ""},
      {"already there", dir.Join("a/b"), ""},
      {"dot elements", dir.Join("a/./f/../g"), ""},
      {"a file in the way", dir.Join("file"), "mkdir " + dir.Join("file") + ": not a directory"},
      {"a file as a parent", dir.Join("file/x/y"),
       "mkdir " + dir.Join("file") + ": not a directory"},
      {"empty path", "", "mkdir : No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = MakeDirs(c.path, 0755);
    if (c.wantError.empty()) {
      ASSERT_TRUE(made.has_value()) << made.error().message();
      EXPECT_TRUE(fs::is_directory(c.path));
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().message(), c.wantError);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("a/b/c").c_str(), &st), 0);
  // The umask may remove bits from 0755, so the test only demands that no other bits were added.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
}

TEST(WriteFileAtomicallyTest, ReplacesWholeFilesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.Join("out.json");
  struct Case {
    std::string name, content;
    bool reuseTemp;
    std::optional<std::string> staleTemp;  // a leftover at the temporary path beforehand
  };
  // Each row overwrites the target left by the row before. "2nd" is shorter than "first", so
  // writing in place without truncation would leave "2ndst". In the last row, a leftover of 100
  // bytes that was not truncated would leave 95 z's after "third".
  const std::vector<Case> cases = {
      {"new file", "first", false, std::nullopt},
      {"replacing a longer file", "2nd", false, std::nullopt},
      {"empty content", "", false, std::nullopt},
      {"leftover reused and truncated", "third", true, std::string(100, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicWriteOptions options;
    options.tempPath = dir.Join(".out.json.tmp");
    options.reuseTemp = c.reuseTemp;
    if (c.staleTemp) std::ofstream(options.tempPath) << *c.staleTemp;
    auto st = WriteFileAtomically(target, c.content, options);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(ReadFile(target), c.content);
    // Exact equality shows that the temporary name was renamed away and not copied.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"out.json"});
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
}

TEST(WriteFileAtomicallyTest, FailureLeavesTheTargetAsItWasAndNoTemporaryFileOfItsOwn) {
  TempDir dir;
  const std::string target = dir.Join("keep.json");
  std::ofstream(target) << "old";
  // A directory standing at a target path cannot be replaced by a file.
  ASSERT_EQ(::mkdir(dir.Join("adir").c_str(), 0755), 0);
  std::ofstream(dir.Join("adir/inside")) << "x";
  std::ofstream(dir.Join(".busy.tmp")) << "someone else's";

  struct Case {
    std::string name, path, tempPath, wantError, wantRoot;
  };
  // The first two rows fail at open, before anything is written. The third gets as far as the
  // rename, so it is the one that tests the removal of a finished temporary file.
  const std::vector<Case> cases = {
      {"temporary file's directory missing", target, dir.Join("missing/t.tmp"),
       "open " + dir.Join("missing/t.tmp") + ": No such file or directory",
       "No such file or directory"},
      {"temporary file already exists", target, dir.Join(".busy.tmp"),
       "open " + dir.Join(".busy.tmp") + ": File exists", "File exists"},
      {"rename over a directory", dir.Join("adir"), dir.Join(".adir.tmp"),
       "rename " + dir.Join(".adir.tmp") + " " + dir.Join("adir") + ": Is a directory",
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicWriteOptions options;
    options.tempPath = c.tempPath;
    auto st = WriteFileAtomically(c.path, "new", options);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.wantError);
    // The root holds the system's reason alone, without the step and path that wrapping put in
    // front.
    EXPECT_EQ(st.error().root().message(), c.wantRoot);
    EXPECT_EQ(ReadFile(target), "old");
    // The exclusive open failed on this file, so clean-up must neither truncate nor remove it.
    EXPECT_EQ(ReadFile(dir.Join(".busy.tmp")), "someone else's");
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{".busy.tmp", "adir", "keep.json"}));
    EXPECT_EQ(Entries(dir.Join("adir")), std::vector<std::string>{"inside"});
  }
}

// F_GETFD only queries the descriptor, and EBADF is the answer for a number that is not open.
// errno is read only when the call failed.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Watches the raw number from outside the Fd. Numbers are reused, so no other file may be opened
// between a close and the IsOpen check that follows it.
TEST(FdTest, OwnsUntilClosedReleasedOrMoved) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  { Fd fd(raw); }
  EXPECT_FALSE(IsOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    Fd fd(raw);
    EXPECT_EQ(fd.Release(), raw);
    EXPECT_FALSE(fd.valid());
  }
  // After Release the destructor has nothing to close, so the test must close the descriptor
  // itself.
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    Fd outer;
    {
      Fd inner(raw);
      outer = std::move(inner);
    }
    // `inner` has been destroyed by now; the descriptor survives because the move left it holding
    // -1.
    EXPECT_TRUE(IsOpen(raw));
    EXPECT_EQ(outer.get(), raw);
    EXPECT_EQ(outer.Close(), 0);
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_EQ(outer.Close(), 0);  // a second close is a no-op
  }
}

// Sets or unsets HOME for one scope.
class ScopedHome {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. A null `value` unsets HOME.
  explicit ScopedHome(const char* value) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    value ? ::setenv("HOME", value, 1) : ::unsetenv("HOME");
  }
  // An empty `old_` means HOME was not set before, so it is unset again and not left as "".
  ~ScopedHome() { old_ ? ::setenv("HOME", old_->c_str(), 1) : ::unsetenv("HOME"); }

 private:
  std::optional<std::string> old_;
};

TEST(HomeDirTest, TheClientReadsTheEnvironmentOnlyAndTheServerAsksTheSystem) {
  const passwd* pw = ::getpwuid(::getuid());
  // Falls back to "" just as UserHomeDir does, so the test also holds for a user with no password
  // entry.
  const std::string system = pw && pw->pw_dir ? pw->pw_dir : "";
  struct Case {
    const char* home;
    std::string wantFromEnv, wantUser;
  };
  // An empty HOME and an unset one must act alike: the environment lookup gives "" for both, and
  // UserHomeDir moves on to the password database.
  const std::vector<Case> cases = {
      {"/home/u", "/home/u", "/home/u"},
      {"", "", system},
      {nullptr, "", system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    // Lives for one iteration, so HOME is restored before the next row sets it.
    ScopedHome home(c.home);
    EXPECT_EQ(HomeDirFromEnv(), c.wantFromEnv);
    EXPECT_EQ(UserHomeDir(), c.wantUser);
  }
}

}  // namespace
}  // namespace tw::files
