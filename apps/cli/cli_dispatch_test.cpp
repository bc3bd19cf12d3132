// The command table, the help text and every command whose output is fixed text.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/cli/cli_test_support.h"
#include "tests/support/testdata.h"

namespace tw::cli::testing {
namespace {

using tw::testing::ReplaceAll;
using tw::testing::TestData;

TEST(CliDispatchTest, HelpText) {
  const std::string help = TestData("help.txt");
  const std::vector<std::vector<std::string>> invocations = {
      {}, {"help"}, {"-h"}, {"--help"}, {"help", "extra", "words"}, {"--help", "run"}};
  for (const auto& args : invocations) {
    RunResult r = RunTw(args);
    EXPECT_EQ(r.exitStatus, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, help) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliDispatchTest, UnknownCommandWords) {
  // Exact, case-sensitive matching; options are not parsed before the command word.
  for (std::string word : {"Help", "HELP", "", "-v", "--version", "mod", "models2", "-x"}) {
    RunResult r = RunTw({word, "dev"});
    EXPECT_EQ(r.exitStatus, 1) << word;
    EXPECT_EQ(r.out, "Unknown command: " + word + "\nRun 'tw help' for usage.\n") << word;
  }
}

struct Golden {
  std::vector<std::string> args;
  int exit;
  std::string out;
};

TEST(CliDispatchTest, FixedTextCommands) {
  const std::string check = "\u2713";
  const std::string dot = "\u2022";
  const Golden cases[] = {
      {{"dev", "now"},
       0,
       "Starting Tarnwick Live Development Server with hot reload on http://localhost:3000...\n"},
      {{"init"}, 0, "Initialized tarnwick.json configuration in current workspace directory.\n"},
      {{"cache", "flush"}, 0, "Tarnwick KV Cache: 14 Active Entries, 182 Hits.\n"},
      {{"plugins"}, 0, "Registered Plugins: tarnwick-telemetry-datadog (v1.0.0)\n"},
      {{"update"},
       0,
       "Checking updates... Running Tarnwick Platform (1.0.0-tarnwick) - Up to date.\n"},
      {{"quantize", "tarnwick-llama3"}, 1, "Usage: tw quantize <source_model> <target_type>\n"},
      {{"quantize"}, 1, "Usage: tw quantize <source_model> <target_type>\n"},
      {{"quantize", "a", "b", "c"}, 0, "Quantized a -> b successfully.\n"},
      {{"export", "a"}, 1, "Usage: tw export <model_name> <output_file.twm>\n"},
      {{"export", "a", "b.twm"}, 0, "Exported model package a to b.twm\n"},
      {{"import"}, 1, "Usage: tw import <name> <model.gguf | hf_model_folder>\n"},
      {{"import", "../x.twm"}, 1, "Usage: tw import <name> <model.gguf | hf_model_folder>\n"},
      {{"pull"},
       1,
       "Usage: tw pull <model_tag> [url] | tw pull [name] hf.co/<org>/<repo>[:<type>]\n"},
      {{"remove"}, 1, "Usage: tw remove <model_name>\n"},
      {{"run"}, 1, "Usage: tw run <model_name> [prompt]\n"},
      {{"deploy"}, 1, "Usage: tw deploy <model_name> [--replicas 2]\n"},
      {{"deploy", "tarnwick-llama3", "--replicas", "5"},
       0,
       "Deploying model 'tarnwick-llama3' to Tarnwick Cloud...\n"
       "Allocation target: 2 Replicas across GPU cluster pool\n"
       "Endpoint URL: https://api.tarnwick.cloud/v1/deployments/tarnwick-llama3\n"
       "Deployment status: RUNNING [Health: 100%]\n"},
      {{"registry", "x"},
       0,
       "Tarnwick Cloud Model Registry:\n"
       "NAME              TAG      VISIBILITY   SIGNED BY               DOWNLOADS\n"
       "tarnwick-llama3   latest   public       Tarnwick Security Key   14,200\n"
       "tarnwick-coder    34b-v1   public       Tarnwick Security Key   8,950\n"},
      {{"login"},
       0,
       "Authenticating CLI with Tarnwick Cloud Control Plane...\n"
       "Successfully authenticated as user-admin (Org: org-default)\n"},
      {{"orgs"},
       0,
       "Active Multi-Tenant Organizations:\n"
       "  " +
           dot + " Default Workspace (org-default) [Plan: Enterprise, API Key: tw_live_***]\n"},
      {{"create"}, 1, "Usage: tw create <project_name> [--template chatbot|coding|rag]\n"},
      {{"create", "demo"},
       0,
       "Scaffolding new Tarnwick application project 'demo' (Template: chatbot)...\n"
       "  [" +
           check +
           "] Initialized project structure in demo/\n"
           "  [" +
           check +
           "] Linked @tarnwick/sdk & framework dependencies\n"
           "\n"
           "Project successfully created! Run 'cd demo && tw dev' to launch.\n"},
      {{"template"},
       0,
       "Available Tarnwick Application Starter Templates:\n"
       "  " +
           dot +
           " chatbot           Modern Next.js/React streaming chatbot interface\n"
           "  " +
           dot +
           " coding_assistant  Autonomous coding agent with tool execution\n"
           "  " +
           dot + " rag_application   Enterprise document QA vector RAG search\n"},
      {{"publish"}, 1, "Usage: tw publish <package.twm>\n"},
      {{"publish", "pkg.twm"}, 0, "Published package pkg.twm to Tarnwick Cloud Registry\n"},
  };
  for (const auto& c : cases) {
    RunResult r = RunTw(c.args);
    EXPECT_EQ(r.exitStatus, c.exit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
  }
}

TEST(CliDispatchTest, CreateTemplateSelection) {
  struct Case {
    std::vector<std::string> args;
    std::string tmpl;
  } cases[] = {
      {{"create", "demo", "--template", "rag"}, "rag"},
      {{"create", "demo", "--template"}, "chatbot"},
      {{"create", "demo", "--tmpl", "rag"}, "chatbot"},
      {{"create", "demo", "--template", "anything/../x"}, "anything/../x"},
  };
  for (const auto& c : cases) {
    RunResult r = RunTw(c.args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Scaffolding new Tarnwick application project 'demo' (Template: " + c.tmpl + ")...")
        << ::testing::PrintToString(c.args);
  }
}

TEST(CliDispatchTest, ProjectCommandsWriteNoFiles) {
  TempDir cwd;
  RunOptions opts;
  opts.cwd = cwd.Path();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"create", "../escape"},
                                               {"export", "m", "../out.twm"},
                                               {"init"},
                                               {"publish", "p.twm"}}) {
    EXPECT_EQ(RunTw(args, opts).exitStatus, 0);
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.Path()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(cwd.Path()).parent_path() / "escape"));
}

// The printout of `tw config`, with both directories under `dir` (a prefix ending in '/', or
// empty for relative paths).
std::string ConfigPrintout(const std::string& dir) {
  return ReplaceAll(TestData("default_config.json"), "@DIR@", dir);
}

TEST(CliDispatchTest, ConfigPrintsTheDefaults) {
  TempDir home;
  RunOptions opts;
  opts.home = home.Path();
  RunResult r = RunTw({"config", "ignored"}, opts);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, ConfigPrintout(home.Path() + "/"));
  // The printout creates nothing and reads no TW_* variable.
  EXPECT_FALSE(std::filesystem::exists(home.Path() + "/.tarnwick"));
  opts.env = {{"TW_PORT", "9999"}, {"TW_HOST", "127.0.0.1"}};
  RunResult withEnv = RunTw({"config"}, opts);
  EXPECT_EQ(withEnv.out, r.out);
}

TEST(CliDispatchTest, ConfigWithoutHomeInTheEnvironmentPrintsRelativeDirectories) {
  // The password database still knows a home directory for this user; the printout does not
  // ask it.
  TempDir cwd;
  RunOptions unset;
  unset.cwd = cwd.Path();
  unset.unsetEnv = {"HOME"};
  RunOptions empty;
  empty.cwd = cwd.Path();
  empty.env = {{"HOME", ""}};
  for (const RunOptions& opts : {unset, empty}) {
    RunResult r = RunTw({"config"}, opts);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, ConfigPrintout(""));
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd.Path()));
}

TEST(CliDispatchTest, LabsAndResearchAreDispatched) {
  // Both words reach their handlers (never the unknown-command message).
  for (std::string word : {"labs", "research"}) {
    RunResult r = RunTw({word, "no-such-subcommand"});
    EXPECT_EQ(r.out.find("Unknown command"), std::string::npos) << word;
    EXPECT_NE(r.out.find("Usage: tw " + word + " ["), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tw::cli::testing
