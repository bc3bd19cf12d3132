#include "tests/support/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/raw_http.h"

extern char** environ;

namespace tw::testing {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

Result<std::string> makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "tw-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(std::string("mkdtemp: ") + std::strerror(errno));
  }
  return pattern;
}

// The environment of a child: ours without HOME and TW_*, then `extra` (later entries win).
std::vector<std::string> childEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (name == "HOME" || name.starts_with("TW_")) continue;
    vars[name] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& cwd,
                    const std::string& outPath, const std::string& errPath) {
  // Everything the child needs is prepared before fork: after it only system calls run.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decodeStatus(status);
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string BinaryDir() {
  if (const char* dir = std::getenv("TW_BINARY_DIR"); dir && *dir) return dir;
  return TW_DEFAULT_BINARY_DIR;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(ProcessOptions options) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  auto home = makeTempDir();
  if (!home) return Fail(home.error());
  p->home_ = *home;
  for (const auto& [rel, content] : options.files) {
    fs::path file = fs::path(p->home_) / rel;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream(file, std::ios::binary) << content;
  }
  p->port_ = FreePort();
  if (p->port_ == 0) return Fail("no free port");
  p->stdoutPath_ = p->home_ + "/.stdout.txt";
  p->stderrPath_ = p->home_ + "/.stderr.txt";
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", p->home_}, {"TW_HOST", "127.0.0.1"}, {"TW_PORT", std::to_string(p->port_)}};
  env.insert(env.end(), options.env.begin(), options.env.end());
  const std::string path = BinaryDir() + "/" + options.program;
  auto pid = spawn(path, options.args, childEnv(env), p->home_, p->stdoutPath_, p->stderrPath_);
  if (!pid) return Fail(pid.error());
  p->pid_ = *pid;
  if (!options.waitListening) return p;

  const auto deadline = Clock::now() + options.startTimeout;
  bool announced = false;
  while (Clock::now() < deadline) {
    if (auto status = waitFor(p->pid_, std::chrono::milliseconds(0))) {
      p->exitStatus_ = status;
      return Fail("server exited with status " + std::to_string(*status) +
                  " before listening; stderr: " + p->Stderr());
    }
    if (!announced) announced = p->Stdout().find("listening on http://") != std::string::npos;
    if (announced) {
      auto conn = RawConn::Dial(p->port_, std::chrono::milliseconds(200));
      if (conn) return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail("server did not start listening in time; stdout: " + p->Stdout() +
              " stderr: " + p->Stderr());
}

std::optional<int> ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exitStatus_) return exitStatus_;
  ::kill(pid_, SIGTERM);
  exitStatus_ = waitFor(pid_, grace);
  if (!exitStatus_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    return std::nullopt;
  }
  return exitStatus_;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exitStatus_) {
    // A clean stop, so that a sanitizer's exit checks (leaks) run in the server too; a server
    // that does not stop cleanly fails the test that started it.
    // A test may have killed it on purpose (SIGKILL shows as 137): only other endings fail.
    const auto status = Stop(std::chrono::seconds(20));
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL)
        << "tw-server did not stop cleanly (" << status.value_or(-1) << "); stderr tail: "
        << Stderr().substr(Stderr().size() > 4000 ? Stderr().size() - 4000 : 0);
  }
  if (!home_.empty()) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

std::string ServerProcess::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ServerProcess::Stdout() const { return ReadFile(stdoutPath_); }
std::string ServerProcess::Stderr() const { return ReadFile(stderrPath_); }

bool ServerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  exitStatus_ = waitFor(pid_, timeout);
  return exitStatus_;
}

Result<RunResult> RunProgram(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  auto home = makeTempDir();
  if (!home) return Fail(home.error());
  const std::string outPath = *home + "/.stdout.txt";
  const std::string errPath = *home + "/.stderr.txt";
  auto pid = spawn(BinaryDir() + "/" + program, args, childEnv({{"HOME", *home}}), *home, outPath,
                   errPath);
  if (!pid) return Fail(pid.error());
  RunResult result;
  auto status = waitFor(*pid, timeout);
  if (!status) {
    ::kill(*pid, SIGKILL);
    int raw = 0;
    ::waitpid(*pid, &raw, 0);
    status = decodeStatus(raw);
  }
  result.exitStatus = *status;
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  std::error_code ec;
  fs::remove_all(*home, ec);
  return result;
}

}  // namespace tw::testing
