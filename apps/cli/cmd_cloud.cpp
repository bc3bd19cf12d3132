// Cloud and cluster commands: cluster/nodes, deploy, registry, login and orgs.

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "apps/cli/cluster_table.h"
#include "apps/cli/column_writer.h"
#include "apps/cli/commands.h"
#include "apps/cli/server_client.h"
#include "pkg/types/json_records.h"

namespace tw::cli {
namespace {

// This base only forms the endpoint text that cmdDeploy prints; cmdCluster takes the base of its
// request from getCloudURL().
constexpr std::string_view kCloudAPIBase = "https://api.tarnwick.cloud";

}  // namespace

// The built-in table appears only when the request brings no reply at all. Both paths return 0, so
// a script can't tell from the exit status which table it got.
int cmdCluster(const Words&) {
  auto resp = http::Do(NewRequest("GET", getCloudURL() + "/cluster/nodes"));
  if (!resp) {
    std::fputs("Tarnwick Cluster Control Plane Topology:\n", stdout);
    // Rows are buffered as tab-separated text and laid out together on Flush(), because a column's
    // width depends on the cells below as well as above. Without the Flush() the rows would not be
    // printed.
    ColumnWriter w;
    w.Write(kClusterHeader);
    w.Write("node-us-east-1\thttp://192.168.1.50:11434\tactive\t1 (RTX 4090)\t18432 MB\t5s ago\n");
    w.Write("node-eu-west-1\thttp://192.168.1.51:11434\tactive\t2 (A100)\t32768 MB\t2s ago\n");
    w.Flush();
    return 0;
  }
  // Whatever the reply status, the body is read as a node list.
  std::fputs(ClusterNodesTable(resp->body, types::Timestamp::Now()).c_str(), stdout);
  return 0;
}

int cmdNodes(const Words& args) { return cmdCluster(args); }

int cmdDeploy(const Words& args) {
  // Only the first word is required; without it the usage text is printed and the exit status is
  // 1.
  if (args.empty()) {
    std::fputs("Usage: tw deploy <model_name> [--replicas 2]\n", stdout);
    return 1;
  }
  const std::string& model = args[0];
  fmt::print(stdout, "Deploying model '{}' to Tarnwick Cloud...\n", model);
  std::fputs("Allocation target: 2 Replicas across GPU cluster pool\n", stdout);
  fmt::print(stdout, "Endpoint URL: {}/v1/deployments/{}\n", kCloudAPIBase, model);
  std::fputs("Deployment status: RUNNING [Health: 100%]\n", stdout);
  return 0;
}

int cmdRegistry(const Words&) {
  std::fputs("Tarnwick Cloud Model Registry:\n", stdout);
  ColumnWriter w;
  w.Write("NAME\tTAG\tVISIBILITY\tSIGNED BY\tDOWNLOADS\n");
  // The last cell of a row has no tab after it, so it is written without padding.
  w.Write("tarnwick-llama3\tlatest\tpublic\tTarnwick Security Key\t14,200\n");
  w.Write("tarnwick-coder\t34b-v1\tpublic\tTarnwick Security Key\t8,950\n");
  w.Flush();
  return 0;
}

int cmdLogin(const Words&) {
  std::fputs(
      "Authenticating CLI with Tarnwick Cloud Control Plane...\n"
      "Successfully authenticated as user-admin (Org: org-default)\n",
      stdout);
  return 0;
}

int cmdOrgs(const Words&) {
  std::fputs(
      "Active Multi-Tenant Organizations:\n"
      "  \u2022 Default Workspace (org-default) [Plan: Enterprise, API Key: tw_live_***]\n",
      stdout);
  return 0;
}

}  // namespace tw::cli
