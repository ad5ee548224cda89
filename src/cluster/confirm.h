// What an installation or uninstallation is about to touch, shown as a table before the operator
// confirms; and the host a standby is rebuilt from.
#pragma once

#include <iosfwd>
#include <string>

#include "base/context.h"

namespace zuvak::clusterinfo {

class ClusterInfo;

// The title line and one row per logic node, on standard output.
void ConfirmTable(const ClusterInfo& model);
void ConfirmTableTo(std::ostream& out, const ClusterInfo& model);

// A running preferred host; else an asynchronous or potential follower of the primary, then any
// follower, then the primary itself.
std::string SelectBuildFrom(const base::Context& ctx, const ClusterInfo& model,
                            const std::string& prefer);

}  // namespace zuvak::clusterinfo
