// Templates written for the operator to review: the VyxHA node configuration of a stored cluster
// (or an empty skeleton of it) and the scale-out sample.
#pragma once

#include <iosfwd>
#include <string>

#include "base/context.h"
#include "cluster/haconf.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
}

namespace zuvak::templates {

struct VyxHAOption {
  std::string ClusterName;  // empty: the skeleton
  std::string OutputPath;   // empty: `out`
  int64_t AgentPort = 0;
};

// An existing output file is overwritten only when the operator agrees; refusing writes nothing
// and succeeds.
void CreateVyxHAConf(const base::Context& ctx, const VyxHAOption& opt, std::ostream& out);
// The same question; refusing fails with errx 4038.
void GenScaleOutTemplate(const std::string& output, std::ostream& out);

vyxha::HAConfData setupVyxHAConfData(const clusterinfo::ClusterInfo& cluster,
                                     const VyxHAOption& opt);
// Host sections host1..hostN and zone sections zone1..zoneM, everything else empty.
vyxha::HAConfData newEmptyVyxHAConfData(int hosts, int zones);
void render(std::ostream& out, const vyxha::HAConfData& data);

}  // namespace zuvak::templates
