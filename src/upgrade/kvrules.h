// Version-conditioned parameter rules: sets of gs_guc changes guarded by conditions on the source
// and target version, loaded from the embedded upgrade/postgresql.yaml, checked on the primary
// before the binaries are switched and applied after. Also the package's list of parameters to
// delete (upgrade_sql/set_guc/delete_guc).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace zuvak::semver {
class Version;
}
namespace zuvak::clusterinfo {
class Instance;
}

namespace zuvak::upgrade {

struct Cond {
  std::string Cmpr;
  std::string Ver;

  void validate() const;
  bool match(const semver::Version& v) const;
};

struct KVRule {
  std::string Tool;
  std::string Action;
  std::string Key;
  std::string Value;
  std::string oldValue;
  bool skipSet = false;

  void validate() const;
  // The parameter name and its value after the rule, given its current value.
  std::pair<std::string, std::string> newV(const std::string& current) const;
};

struct KV {
  std::optional<Cond> SrcVer;
  std::optional<Cond> ToVer;
  std::string CombineOpt;
  std::vector<KVRule> Rules;
  // Each checked datanode's own copies of the rules, by instance ID.
  std::map<int64_t, std::vector<KVRule>> newV;

  void validate() const;
  // Throws the version parser's error.
  bool match(const std::string& src, const std::string& to) const;
  void check(const base::Context& ctx, const std::string& src, const std::string& to,
             clusterinfo::Instance& inst);
  void setNewV(const base::Context& ctx, clusterinfo::Instance& inst);
};

struct KVs {
  std::vector<KV> Sets;

  void Validate() const;
  void Check(const base::Context& ctx, const std::string& src, const std::string& to,
             clusterinfo::Instance& inst);
  void SetNewV(const base::Context& ctx, clusterinfo::Instance& inst);
};

// Decodes and validates a rule document into the process-wide list; an empty document is a
// decoding error ("EOF").
void InitAllKVRules(std::string_view text);
// The process-wide list, loaded from the embedded file on first use.
KVs& AllKVRules();

// Parameter kind -> names in file order; none when the file does not exist.
std::optional<std::map<std::string, std::vector<std::string>>> parseDeleteGuc(
    const std::string& path);

}  // namespace zuvak::upgrade
