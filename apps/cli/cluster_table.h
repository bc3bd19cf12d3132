#pragma once
// The node table of `tw cluster` / `tw nodes`, built from the control plane's reply.

#include <string>
#include <string_view>

#include "pkg/types/timestamp.h"

namespace tw::cli {

// The header row "NODE ID\tADDRESS\tSTATUS\tGPUs\tFREE VRAM\tLAST HEARTBEAT\n".
extern const std::string_view kClusterHeader;

// The table (header and one row per node, columns aligned) for a reply body, whatever its
// status: a body that is not a JSON array of nodes gives the header alone, and array entries
// that are not objects are skipped. Each row shows the node's ID, address, status, GPU count,
// the first GPU's free memory ("<n> MB", 0 without GPUs) and the heartbeat's age at `now`.
std::string ClusterNodesTable(std::string_view body, const types::Timestamp& now);

}  // namespace tw::cli
