// Database parameters (GUC) and host-based access rules (HBA) of an installed cluster: shown from
// the primary or one chosen instance, set with a reload on chosen instances in parallel.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "topology/config.h"

namespace zuvak::cluster {

struct GucSetOption {
  std::vector<std::string> KVs;  // "key=value"
  std::vector<std::string> Hosts;
  std::vector<int64_t> InstIDs;
};

class GUC {
 public:
  config::Config* cfg = nullptr;
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo;

  // Standard output of Show; std::cout when unset.
  void SetOut(std::ostream* out) { out_ = out; }
  // One line per requested name, in the given order.
  void Show(const base::Context& ctx, const std::vector<std::string>& names);
  void Set(const base::Context& ctx, const GucSetOption& opt);

 private:
  std::ostream* out_ = nullptr;
};

std::unique_ptr<GUC> NewGUC(const base::Context& ctx, config::Config* cfg,
                            const std::vector<clusterinfo::ClusterOption>& opts = {});

struct SetHbaOption {
  std::vector<std::string> Hosts;
  std::vector<int64_t> InstIDs;
  std::string Value;  // one access-rule line
};

class HBA {
 public:
  explicit HBA(clusterinfo::ClusterInfo* cinfo) : cinfo_(cinfo) {}

  void SetOut(std::ostream* out) { out_ = out; }
  // The pg_hba.conf of the instance named by host or ID, else of the primary.
  void Show(const base::Context& ctx, const std::string& host, int64_t id);
  void Set(const base::Context& ctx, const SetHbaOption& opt);

 private:
  clusterinfo::ClusterInfo* cinfo_;
  std::ostream* out_ = nullptr;
};

}  // namespace zuvak::cluster
