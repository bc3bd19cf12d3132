/*
 * Compares whole rendered tables, spacing included, with expected text for a node list and for two
 * bodies that yield only the header.
 */
#include "apps/cli/cluster_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::cli {
namespace {

types::Timestamp At(int64_t unixSeconds, int32_t nanos = 0) {
  types::Timestamp t;
  t.unix_seconds = unixSeconds;
  t.nanos = nanos;
  return t;
}

// Ages are measured against the given instant, so the rows do not depend on the wall clock.
TEST(ClusterNodesTableTest, RowsAgainstAFixedNow) {
  const types::Timestamp now = At(1'700'000'000, 250'000'000);
  // The null and 7 entries must vanish without ending the list, and n2's "oops" must not cost it
  // its row. n1 is 3605 s old with equal nanoseconds, giving 1h0m5s. n3 has no fraction, so it
  // lies 4.75 s after now and is expected as -5s.
  const std::string nodes =
      R"([{"id":"n1","address":"http://node-1.test:11434","status":"ready","gpus":[)"
      R"({"free_vram_mb":1234},{"free_vram_mb":99}],"last_heartbeat":")" +
      At(1'700'000'000 - 3605, 250'000'000).RFC3339Nano() + R"("},null,7,)" +
      R"({"id":"n2","address":"a","status":"down","gpus":null,"last_heartbeat":")" +
      now.RFC3339Nano() + R"(","total_ram_mb":"oops"},)" +
      R"({"id":"n3","address":"b","status":"ready","last_heartbeat":")" +
      At(1'700'000'000 + 5).RFC3339Nano() + R"("}])";
  struct Case {
    std::string name, body, want;
  };
  // Column widths follow the widest cell plus three spaces: the 24-character address in n1 pushes
  // STATUS out, while the header-only tables stay narrow.
  const std::vector<Case> cases = {
      {"nodes", nodes,
       "NODE ID   ADDRESS                    STATUS   GPUs   FREE VRAM   LAST HEARTBEAT\n"
       "n1        http://node-1.test:11434   ready    2      1234 MB     1h0m5s ago\n"
       "n2        a                          down     0      0 MB        0s ago\n"
       "n3        b                          ready    0      0 MB        -5s ago\n"},
      {"not a list", R"({"oops":1})",
       "NODE ID   ADDRESS   STATUS   GPUs   FREE VRAM   LAST HEARTBEAT\n"},
      {"not JSON", "<html>", "NODE ID   ADDRESS   STATUS   GPUs   FREE VRAM   LAST HEARTBEAT\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClusterNodesTable(c.body, now), c.want) << c.name;
}

}  // namespace
}  // namespace tw::cli
