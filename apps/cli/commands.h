#pragma once
// The command handlers of the `tw` client.
//
// Every handler receives the words that follow its command word on the command line, in order
// and unchanged (possibly none; empty words and words starting with "-" included), and returns
// the process exit status: 0 when the command ran, 1 when it rejected its words (after printing
// its usage line) or failed in one of the ways its command documents. Everything a handler
// prints for the user goes to standard output; only the log lines of the labs and research
// report objects go to standard error.

#include <string>
#include <vector>

namespace tw::cli {

using Words = std::vector<std::string>;

// Runs the command named by argv[1] with the words argv[2...]; without a command word prints
// the help text. Returns the exit status.
int Dispatch(const std::vector<std::string>& argv);

// Help text and the one-line commands (they take no words).
void printHelp();
int cmdDev();
int cmdInit();
int cmdCache();
int cmdUpdate();
int cmdPlugins();

// Server-backed commands (talk to TARNWICK_HOST).
int cmdRun(const Words& args);
int cmdModels(const Words& args);
int cmdStatus(const Words& args);
int cmdPull(const Words& args);
int cmdRemove(const Words& args);
int cmdBenchmark(const Words& args);
int cmdDoctor(const Words& args);

// Local engine commands.
int cmdServe(const Words& args);
int cmdQuantize(const Words& args);
int cmdExport(const Words& args);
int cmdImport(const Words& args);
int cmdConfig(const Words& args);

// Cloud, cluster and project commands.
int cmdCluster(const Words& args);
int cmdNodes(const Words& args);
int cmdDeploy(const Words& args);
int cmdRegistry(const Words& args);
int cmdLogin(const Words& args);
int cmdOrgs(const Words& args);
int cmdCreate(const Words& args);
int cmdTemplate(const Words& args);
int cmdPublish(const Words& args);

// Labs and research suites (apps/cli/cmd_labs.cpp, apps/cli/cmd_research.cpp); `args` are the
// words after "labs" / "research".
int cmdLabs(const std::vector<std::string>& args);
int cmdResearch(const std::vector<std::string>& args);

}  // namespace tw::cli
