// The guard for a directory that an add-on places on the hosts and later removes whole: it must
// stay clear of the cluster's own directories, so that its removal never takes the cluster's
// files with it.
#pragma once

#include <string>
#include <string_view>

namespace zuvak::clusterinfo {
class ClusterInfo;
}

namespace zuvak::addons {

// Throws unless `dir` is an absolute path that neither equals, contains nor lies inside a
// directory of the cluster (application, data, log, tool, temporary, core, WAL, CM and shared
// storage directories), nor equals or contains a base directory (below which such directories
// go by default). `what` names the directory in the error. `skip` is left out of the cluster's
// directories: the one being chosen, where it is among them.
void RefuseOverClusterDirs(std::string_view what, const std::string& dir,
                           const clusterinfo::ClusterInfo& cinfo, const std::string& skip = "");

// Whether removing one of the two paths would take the other with it.
bool Overlap(const std::string& a, const std::string& b);

}  // namespace zuvak::addons
