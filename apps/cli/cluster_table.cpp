/*
 * Turns a reply body into tab-separated rows under a fixed header, which the column writer aligns
 * when rendered; a body that fails to parse adds no rows.
 */
#include "apps/cli/cluster_table.h"

#include "apps/cli/column_writer.h"
#include "apps/cli/duration_text.h"
#include "pkg/types/json_records.h"

namespace tw::cli {

const std::string_view kClusterHeader =
    "NODE ID\tADDRESS\tSTATUS\tGPUs\tFREE VRAM\tLAST HEARTBEAT\n";

std::string ClusterNodesTable(std::string_view body, const types::Timestamp& now) {
  ColumnWriter w;
  w.Write(kClusterHeader);
  auto doc = types::ParseFirstJSONValue(body);
  if (doc && doc->is_array()) {
    for (const auto& entry : doc->get_array()) {
      if (!entry.is_object()) continue;
      // The conversion result is ignored, so a node with one badly typed field still gets a row.
      types::ClusterNode node;
      (void)types::FromJSONValue(entry, node);
      size_t gpus = node.GPUs ? node.GPUs->size() : 0;
      // Not a sum: GPUs with 1234 and 99 free show as 2 and 1234 MB.
      int64_t free = gpus > 0 ? (*node.GPUs)[0].FreeVRAMMB : 0;
      w.Print("{}\t{}\t{}\t{}\t{} MB\t{} ago\n", node.ID, node.Address, node.Status, gpus, free,
              AgeText(node.LastHeartbeat, now));
    }
  }
  return w.Render();
}

}  // namespace tw::cli
