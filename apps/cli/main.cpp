// tw: the platform's command-line client. One invocation runs one command and ends.

#include <cstdio>
#include <string>
#include <vector>

#include "apps/cli/commands.h"

#ifdef TW_CLI_LABS_STUB
int tw::cli::cmdLabs(const std::vector<std::string>&) {
  std::fputs("Usage: tw labs [profile|fuzz|diff|dashboard]\n", stdout);
  return 1;
}
#endif

#ifdef TW_CLI_RESEARCH_STUB
int tw::cli::cmdResearch(const std::vector<std::string>&) {
  std::fputs("Usage: tw research [run|leaderboard|paper]\n", stdout);
  return 1;
}
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = tw::cli::Dispatch(args);
  std::fflush(stdout);
  return status;
}
