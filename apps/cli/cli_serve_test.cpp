// `tw serve`: finding and running the server program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apps/cli/cli_test_support.h"

namespace tw::cli::testing {
namespace {

// A fake server program that records its arguments and exits with the given status.
std::string fakeServer(int exitStatus) {
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > \"$PWD/server-args\"\n"
         "read line && echo 'stdin was not empty'\n"
         "echo 'fake server ran'\n"
         "exit " +
         std::to_string(exitStatus) + "\n";
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(CliServeTest, RunsTwServerFromPathWithTheWords) {
  TempDir bin, cwd;
  bin.WriteFile("tw-server", fakeServer(0), 0755);
  RunOptions o;
  o.cwd = cwd.path();
  // A relative PATH entry naming the working directory is never used.
  cwd.WriteFile("tw-server", "#!/bin/sh\necho wrong server\n", 0755);
  o.env["PATH"] = ".:" + bin.path() + ":/usr/bin:/bin";
  RunResult r = RunTw({"serve", "-config", "a b", ""}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Starting Tarnwick Engine Server daemon...\nfake server ran\n");
  EXPECT_EQ(readFile(cwd.path() + "/server-args"), "-config\na b\n\n");
}

TEST(CliServeTest, FailingServerIsReportedAndStillExitsZero) {
  TempDir bin;
  bin.WriteFile("tw-server", fakeServer(2), 0755);
  RunOptions o;
  o.env["PATH"] = bin.path() + ":/usr/bin:/bin";
  RunResult r = RunTw({"serve"}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "Starting Tarnwick Engine Server daemon...\nfake server ran\n"
            "Error executing tw-server: exit status 2\n");

  bin.WriteFile("tw-server", "#!/bin/sh\nkill -9 $$\n", 0755);
  r = RunTw({"serve"}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "Starting Tarnwick Engine Server daemon...\n"
            "Error executing tw-server: signal: killed\n");
}

TEST(CliServeTest, FallsBackToTheServerBesideTheClient) {
  // A copy of the client in a directory of its own, with or without a tw-server next to it.
  TempDir dir, cwd;
  std::filesystem::copy_file(TwBinary(), dir.path() + "/tw");
  std::filesystem::permissions(dir.path() + "/tw", std::filesystem::perms::owner_all);
  RunOptions o;
  o.cwd = cwd.path();
  o.env["PATH"] = "/usr/bin:/bin";
  o.binary = dir.path() + "/tw";
  RunResult missing = RunTw({"serve", "x"}, o);
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.out,
            "Starting Tarnwick Engine Server daemon...\n"
            "Error running server: tw-server not found on PATH or beside this executable (" +
                dir.path() + "/tw-server)\n");

  dir.WriteFile("tw-server", fakeServer(0), 0755);
  RunResult ran = RunTw({"serve", "x", "y"}, o);
  EXPECT_EQ(ran.exitCode, 0);
  EXPECT_EQ(ran.out, "Starting Tarnwick Engine Server daemon...\nfake server ran\n");
  EXPECT_EQ(readFile(cwd.path() + "/server-args"), "x\ny\n");

  dir.WriteFile("tw-server", fakeServer(3), 0755);
  RunResult failed = RunTw({"serve"}, o);
  EXPECT_EQ(failed.out,
            "Starting Tarnwick Engine Server daemon...\nfake server ran\n"
            "Error running server: exit status 3\n");
}

}  // namespace
}  // namespace tw::cli::testing
