// `zuvak exec`: one shell command, one local script, or both, on every logic node of a cluster (or
// on those of the given hosts) at the same time, each result printed as one block.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "topology/config.h"

namespace zuvak::exec {

struct Option {
  std::vector<std::string> Hosts;  // empty: every logic node
  std::string Command;
  std::string Script;  // a local file
};

// Its entry point is Run: a member cannot carry its class's name.
class Exec {
 public:
  Exec(Option opt, config::Config* cfg, std::unique_ptr<clusterinfo::ClusterInfo> cinfo);

  // Where the blocks go (standard output unless set).
  void SetOut(std::ostream* out) { out_ = out; }

  // A command's own exit status is shown, not returned; a host where the command or script could
  // not run at all, or a missing script, fails the run after every host has printed.
  void Run(const base::Context& ctx);
  void printOutput(const std::string& host, const std::string& output,
                   const std::exception_ptr& err);

 private:
  void runOn(const base::Context& ctx, clusterinfo::LogicNode& ln);

  std::mutex mu_;  // one block at a time
  Option opt_;
  config::Config* cfg_;
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo_;
  std::ostream* out_;
};

// The model is built without the database users' keys and without saving the topology; `cfg`
// must outlive the result.
std::unique_ptr<Exec> NewExec(const base::Context& ctx, config::Config* cfg, Option opt);

}  // namespace zuvak::exec
