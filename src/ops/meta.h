// The metadata home by hand: removing a cluster that no longer exists, packing clusters into one
// archive and merging such an archive into another home.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
}

namespace zuvak::meta {

struct PruneOption {
  std::string ClusterName;
  bool Force = false;      // no look at the hosts
  bool AssumeYes = false;  // no questions
};

struct DumpOption {
  std::vector<std::string> ClusterNames;  // in the order given
  std::string OutputDirectory;            // empty: the working directory
  bool IsAll = false;
  std::vector<std::string> Missing;  // names given that are not stored (set by Validate)

  // Keeps the stored names (all of them with IsAll); warns about the others.
  void Validate();
};

// What the hosts still hold of the cluster, instance by instance in role order: a running
// instance (ends the walk), its OS user (ends the walk), else its directories (the last instance
// with some counts); empty when nothing is found. An instance whose state cannot be read is
// skipped unless its OS user is gone (then its directories are looked at); a check that cannot
// run throws.
std::string FindRemains(const base::Context& ctx, const clusterinfo::ClusterInfo& model);
// Removes the cluster's metadata after the operator agrees and the hosts show no trace of it
// (no running instance, OS user or directory), or after the operator agrees to go on anyway. A
// cancelled context keeps the metadata.
void Prune(const base::Context& ctx, const PruneOption& opt, std::ostream& out);
// Packs the clusters into "zuvak_meta_<stamp>.tar.gz" without their credential stores and
// top-level tmp directories; a name that was not stored fails the run once the others are packed.
// A cancelled context leaves no package.
void DumpMeta(const base::Context& ctx, const DumpOption& opt);
// Copies the clusters of a package into the metadata home, renaming clashing ones through the
// prompter. The package must be a regular file that unpacks to a bounded size, and each
// cluster's topology must name its directory; a cancelled context copies no further cluster.
void MergeMeta(const base::Context& ctx, const std::string& package, std::ostream& out,
               std::ostream& err);

}  // namespace zuvak::meta
