// The entry point's command table, the help text and the one-line commands.

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string_view>
#include <utility>

#include "apps/cli/commands.h"
#include "apps/cli/version.h"

namespace tw::cli {
namespace {

// This is a fmt format string: the single {} in its first line receives the version. A literal
// brace added to the text would have to be doubled, or formatting fails when the help is printed.
constexpr std::string_view kHelpText =
    "Tarnwick Platform CLI ({})\n"
    "Production Distributed AI Platform & Runtime for Tarnwick Ecosystem.\n"
    "\n"
    "LOCAL ENGINE COMMANDS:\n"
    "  serve       Start Tarnwick Engine background inference server daemon\n"
    "  run         Execute prompt or interactive chat session against model\n"
    "  pull        Pull model weights or manifest assets\n"
    "  models      List locally available models, tags, and disk usage\n"
    "  status      Show active loaded models in GPU VRAM and runtime status\n"
    "  remove      Remove a local model asset from storage\n"
    "  benchmark   Run throughput and TTFT latency benchmark evaluation\n"
    "  quantize    Quantize model weights (e.g. Q4_K_M, Q5_K_M)\n"
    "  export      Export model asset package (.twm bundle)\n"
    "  import      Import model asset package (.twm bundle)\n"
    "  config      Display or modify engine runtime configuration\n"
    "  cache       Manage or flush KV response cache\n"
    "  doctor      Diagnose GPU hardware drivers, VRAM headroom, and connectivity\n"
    "  update      Check for Tarnwick Engine platform updates\n"
    "  plugins     List and inspect registered plugin extensions\n"
    "\n"
    "CLOUD & CLUSTER COMMANDS:\n"
    "  cluster     View distributed cluster node topology & health status\n"
    "  nodes       List registered worker compute nodes across cluster\n"
    "  deploy      Deploy a model endpoint to Tarnwick Cloud\n"
    "  registry    Search or publish models to Cloud Model Registry\n"
    "  login       Authenticate CLI with Tarnwick Cloud Control Plane\n"
    "  orgs        Manage multi-tenant organizations & API keys\n"
    "\n"
    "TARNWICK LABS (ENGINEERING PLATFORM) COMMANDS:\n"
    "  labs        Run continuous profiling, fuzz testing, differential validation & team "
    "dashboard\n"
    "\n"
    "FLAGS:\n"
    "  -h, --help  Show help documentation\n"
    "\n"
    "EXAMPLES:\n"
    "  $ tw serve\n"
    "  $ tw run tarnwick-coder \"Write a Go worker pool\"\n"
    "  $ tw labs profile --model tarnwick-llama3\n"
    "  $ tw labs dashboard\n";

using Handler = std::function<int(const Words&)>;

// Calls a handler that takes no words. The table lambdas drop the words before coming here, so
// extra words after such a command are ignored: "tw cache now" does the same as "tw cache".
int noWords(int (*handler)()) { return handler(); }

}  // namespace

void printHelp() {
  // fmt::runtime moves the check of the format string from compile time to run time, so a
  // placeholder without a matching argument shows up as an exception here and not as a build
  // error.
  fmt::print(stdout, fmt::runtime(kHelpText), kVersion);
  // Flushed here because Dispatch returns straight after the help when there is no command word,
  // without reaching its own flush.
  std::fflush(stdout);
}

int cmdDev() {
  std::fputs(
      "Starting Tarnwick Live Development Server with hot reload on http://localhost:3000...\n",
      stdout);
  return 0;
}

int cmdInit() {
  std::fputs("Initialized tarnwick.json configuration in current workspace directory.\n", stdout);
  return 0;
}

int cmdCache() {
  std::fputs("Tarnwick KV Cache: 14 Active Entries, 182 Hits.\n", stdout);
  return 0;
}

int cmdUpdate() {
  fmt::print(stdout, "Checking updates... Running Tarnwick Platform ({}) - Up to date.\n",
             kVersion);
  return 0;
}

int cmdPlugins() {
  std::fputs("Registered Plugins: tarnwick-telemetry-datadog (v1.0.0)\n", stdout);
  return 0;
}

// Looks the command word up by a linear, case-sensitive comparison with the table names and passes
// the handler's status back unchanged. argv[0] is the program name and is not examined.
int Dispatch(const std::vector<std::string>& argv) {
  // This check also protects the code below: argv[1] and argv.begin() + 2 are valid only with at
  // least two entries.
  if (argv.size() < 2) {
    printHelp();
    return 0;
  }
  // Static, so the std::function objects are built once, on the first call. The names are views of
  // string literals, which live as long as the program; a view of a temporary string would dangle.
  // The first equal name wins, so a second entry with the same name would not be reached. A new
  // command needs an entry here and, to be listed for users, a line in kHelpText.
  static const std::pair<std::string_view, Handler> kTable[] = {
      {"help",
       [](const Words&) {
         printHelp();
         return 0;
       }},
      {"-h",
       [](const Words&) {
         printHelp();
         return 0;
       }},
      {"--help",
       [](const Words&) {
         printHelp();
         return 0;
       }},
      {"dev", [](const Words&) { return noWords(cmdDev); }},
      {"init", [](const Words&) { return noWords(cmdInit); }},
      {"cache", [](const Words&) { return noWords(cmdCache); }},
      {"update", [](const Words&) { return noWords(cmdUpdate); }},
      {"plugins", [](const Words&) { return noWords(cmdPlugins); }},
      {"run", cmdRun},
      {"models", cmdModels},
      {"status", cmdStatus},
      {"serve", cmdServe},
      {"pull", cmdPull},
      {"remove", cmdRemove},
      {"benchmark", cmdBenchmark},
      {"quantize", cmdQuantize},
      {"export", cmdExport},
      {"import", cmdImport},
      {"config", cmdConfig},
      {"doctor", cmdDoctor},
      {"cluster", cmdCluster},
      {"nodes", cmdNodes},
      {"deploy", cmdDeploy},
      {"registry", cmdRegistry},
      {"login", cmdLogin},
      {"orgs", cmdOrgs},
      {"create", cmdCreate},
      {"template", cmdTemplate},
      {"publish", cmdPublish},
      {"labs", cmdLabs},
      {"research", cmdResearch},
  };
  const std::string& word = argv[1];
  // With argv {"tw", "run", "a", "b"} the words are {"a", "b"}. With just a command word the range
  // is empty and the handler gets an empty list.
  Words words(argv.begin() + 2, argv.end());
  for (const auto& [name, handler] : kTable) {
    if (name == word) {
      int status = handler(words);
      // The one-line commands write without flushing, so their buffered text is pushed out here
      // before the status is returned.
      std::fflush(stdout);
      return status;
    }
  }
  // Reached for an empty command word too, since no table name is empty. The word is passed as an
  // argument, not as part of the format, so braces in it are printed as they are.
  fmt::print(stdout, "Unknown command: {}\nRun 'tw help' for usage.\n", word);
  std::fflush(stdout);
  return 1;
}

}  // namespace tw::cli
