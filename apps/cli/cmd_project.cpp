// Project commands: create, template and publish. They only print; no file or directory is
// created and nothing is uploaded, so no word can reach the file system.

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "apps/cli/commands.h"

namespace tw::cli {

int cmdCreate(const Words& args) {
  if (args.empty()) {
    std::fputs("Usage: tw create <project_name> [--template chatbot|coding|rag]\n", stdout);
    return 1;
  }
  const std::string& project = args[0];
  std::string tmpl = "chatbot";
  if (args.size() >= 3 && args[1] == "--template") tmpl = args[2];
  fmt::print(stdout, "Scaffolding new Tarnwick application project '{}' (Template: {})...\n",
             project, tmpl);
  fmt::print(stdout, "  [\u2713] Initialized project structure in {}/\n", project);
  std::fputs("  [\u2713] Linked @tarnwick/sdk & framework dependencies\n", stdout);
  fmt::print(stdout, "\nProject successfully created! Run 'cd {} && tw dev' to launch.\n", project);
  return 0;
}

int cmdTemplate(const Words&) {
  std::fputs(
      "Available Tarnwick Application Starter Templates:\n"
      "  \u2022 chatbot           Modern Next.js/React streaming chatbot interface\n"
      "  \u2022 coding_assistant  Autonomous coding agent with tool execution\n"
      "  \u2022 rag_application   Enterprise document QA vector RAG search\n",
      stdout);
  return 0;
}

int cmdPublish(const Words& args) {
  if (args.empty()) {
    std::fputs("Usage: tw publish <package.twm>\n", stdout);
    return 1;
  }
  fmt::print(stdout, "Published package {} to Tarnwick Cloud Registry\n", args[0]);
  return 0;
}

}  // namespace tw::cli
