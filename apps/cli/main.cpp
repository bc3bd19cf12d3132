// tw: Tarnwick's command-line client. One invocation runs one command and ends.

#include <cstdio>
#include <string>
#include <vector>

#include "apps/cli/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = tw::cli::Dispatch(args);
  std::fflush(stdout);
  return status;
}
