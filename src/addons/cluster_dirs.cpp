/*
 * Gathers the paths a cluster uses from its model and throws when a proposed directory collides
 * with one. Working directories are tested both ways through Overlap, base directories only for
 * being equal to or inside the proposal. Both lists may hold empty or repeated paths, and the
 * loops in RefuseOverClusterDirs skip the empty ones.
 */
#include "addons/cluster_dirs.h"

#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/file.h"
#include "topology/config.h"

namespace zuvak::addons {
namespace {

std::vector<std::string> ClusterDirs(const clusterinfo::ClusterInfo& cinfo) {
  const config::Global& g = *cinfo.Global;
  std::vector<std::string> dirs = {g.AppDir,  g.DataDir, g.LogDir,
                                   g.ToolDir, g.TmpDir,  g.CoreFileDir};
  if (g.CMOption) dirs.push_back(g.CMOption->Dir);
  if (g.DSSOption) dirs.push_back(g.DSSOption->Dir);
  for (const auto& inst : cinfo.DBInsts()) {
    const config::DBServer& s = *inst->DBServer;
    for (const auto* d : {&s.AppDir, &s.DataDir, &s.LogDir, &s.ToolDir, &s.TmpDir, &s.XLogDir}) {
      dirs.push_back(*d);
    }
  }
  return dirs;
}

std::vector<std::string> BaseDirs(const clusterinfo::ClusterInfo& cinfo) {
  std::vector<std::string> dirs = {cinfo.Global->BaseDir};
  for (const auto& inst : cinfo.DBInsts()) dirs.push_back(inst->DBServer->BaseDir);
  return dirs;
}

}  // namespace

bool Overlap(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  // The root holds everything.
  if (base::path::Clean(a) == "/" || base::path::Clean(b) == "/") return true;
  return file::IsSub(a, b) || file::IsSub(b, a);
}

void RefuseOverClusterDirs(std::string_view what, const std::string& dir,
                           const clusterinfo::ClusterInfo& cinfo, const std::string& skip) {
  if (!dir.starts_with("/")) {
    throw base::Error(base::Sprintf("%s %q must be an absolute path", what, dir));
  }
  auto refuse = [&](const std::string& other) {
    throw base::Error(base::Sprintf("%s %q overlaps the cluster's directory %q", what, dir, other));
  };
  for (const auto& d : ClusterDirs(cinfo)) {
    // `skip` is compared as text, before any path cleaning, so a caller passes it exactly as the
    // model spells it.
    if (!d.empty() && d != skip && Overlap(dir, d)) refuse(d);
  }
  for (const auto& d : BaseDirs(cinfo)) {
    // One direction only: with the base directory /opt/db, a proposal of /opt is refused while
    // /opt/db/cm passes here, leaving the first loop to judge it.
    if (!d.empty() && (base::path::Clean(dir) == "/" || file::IsSub(dir, d))) refuse(d);
  }
}

}  // namespace zuvak::addons
