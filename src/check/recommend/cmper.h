// Recommended values of host settings: the rule record, the two embedded rule tables (kernel
// parameters and network cards) and the comparison operators the rules name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zuvak::recommend {

using CmpMethod = std::string;

struct KV {
  std::string Key;
  std::string Value;
};

// Compares the expected value (first) with the host's actual value (second); throws when the
// two are not comparable.
using CmpFunction = std::function<bool(const std::string& expected, const std::string& actual)>;

struct Cmper {
  CmpMethod Cmp;
  std::string Hard;
  std::string Soft;
  std::vector<KV> DependsOn;
  uint64_t AprxPercent = 0;

  // The function of the rule's operator. An unknown operator fails only when called, with
  // "invalid cmp func %s". The `ae` function stores its normalised tolerance back into this rule,
  // which must outlive it.
  CmpFunction CmpFunc();
};

using CmperCfgMap = std::map<std::string, Cmper>;

// Decodes an embedded rule table ("static/...") afresh.
CmperCfgMap GetCmperCfgMap(std::string_view path);
CmperCfgMap LoadSysctlCmpers();
CmperCfgMap LoadNetCmpers();

// Fields split at runs of white space, empty ones dropped.
std::vector<std::string> splitTupleValue(std::string_view text);
// Trimmed decimal unsigned 64-bit number; throws strconv's error otherwise.
uint64_t strToUint64(std::string_view text);

}  // namespace zuvak::recommend
