// The multi-host shell of `cluster shell`: one command, one local script, or an interactive
// prompt, run on the hosts of a cluster's database instances one after the other, each host's
// result printed in a framed block.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "topology/config.h"

namespace zuvak::cluster {

struct ShellOpt {
  std::vector<std::string> Hosts;
  std::vector<int64_t> IDs;  // both empty: every database instance
  std::string Command;       // wins over Script
  std::string Script;        // a local file
};

class Shell {
 public:
  Shell(ShellOpt opt, config::Config* cfg, std::unique_ptr<clusterinfo::ClusterInfo> cinfo);

  // Where the blocks and the interactive texts go (standard output unless set).
  void SetOut(std::ostream* out) { out_ = out; }
  clusterinfo::ClusterInfo& Cinfo() { return *cinfo_; }

  // Every target is tried; a command or script that failed on any host fails the run with the
  // errors of all of them, after every block was printed.
  void Exec(const base::Context& ctx);

  // The IDs of the targets one interactive line chooses; the filters found are cut out of `line`.
  std::set<int64_t> handleCmd(std::string& line, const clusterinfo::InstanceList& targets);
  void output(const std::string& host, const std::string& stdout_text,
              const std::exception_ptr& err);

 private:
  clusterinfo::InstanceList targets() const;
  void interactive(const base::Context& ctx, const clusterinfo::InstanceList& targets);

  ShellOpt opt_;
  config::Config* cfg_;
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo_;
  std::ostream* out_;
};

// Builds the cluster model of `cfg` (which must outlive the shell) and the shell over it.
std::unique_ptr<Shell> NewShell(const base::Context& ctx, config::Config* cfg, ShellOpt opt);

}  // namespace zuvak::cluster
