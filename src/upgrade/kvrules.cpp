/*
 * Decodes version-conditioned rule sets from YAML, matches them against a source and a target
 * version, and reads and sets parameters through the instance's GsGuc. The sets live in one
 * process-wide list, which InitAllKVRules replaces and AllKVRules fills on first use. Check has to
 * run before SetNewV for an instance: it leaves that instance's rule copies in newV, and SetNewV
 * applies nothing without them. parseDeleteGuc stands apart and reads a plain two-column text
 * file.
 */
#include "upgrade/kvrules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cluster/instance.h"
#include "core/embed.h"
#include "core/file.h"
#include "core/semver.h"
#include "topology/yaml/decode.h"

namespace zuvak::upgrade {
namespace {

// Compared with the line before a trailing carriage return is dropped: 65536 bytes pass, 65537 are
// refused.
constexpr size_t kMaxDeleteGucLine = 64 * 1024;

// A missing key and an explicit null both read as the empty string; the validate methods decide
// whether that is acceptable.
std::string text(const yaml::Entries& e, const char* key, const std::string& path) {
  auto it = e.find(key);
  if (it == e.end() || it->second->IsNull()) return "";
  return yaml::DecodeText(*it->second, yaml::JoinPath(path, key));
}

// No value means no condition on that side, which KV::match relies on. A mapping without "compare"
// still gives a Cond, with an empty sign that Cond::validate refuses.
std::optional<Cond> decodeCond(const yaml::Entries& e, const char* key, const std::string& path) {
  auto it = e.find(key);
  if (it == e.end() || it->second->IsNull()) return std::nullopt;
  const std::string p = yaml::JoinPath(path, key);
  const auto c = yaml::MappingEntries(*it->second, p);
  return Cond{text(c, "compare", p), text(c, "ver", p)};
}

KVs decodeKVs(std::string_view doc) {
  const yaml::Node root = yaml::Parse(doc);
  // Refusing a null root keeps a blank document from passing as a valid list without rules; an
  // explicit empty list is accepted.
  if (root.IsNull()) throw yaml::DecodeError("EOF");
  if (root.kind != yaml::Kind::kSequence) {
    yaml::Fail(root, "", "the rule file must be a list of rule sets");
  }
  KVs out;
  for (size_t i = 0; i < root.children.size(); i++) {
    const std::string p = base::Sprintf("[%d]", i);
    const auto e = yaml::MappingEntries(root.children[i], p);
    KV kv;
    kv.SrcVer = decodeCond(e, "src_ver", p);
    kv.ToVer = decodeCond(e, "to_ver", p);
    kv.CombineOpt = text(e, "combine_opt", p);
    if (auto it = e.find("rules"); it != e.end() && !it->second->IsNull()) {
      const std::string rp = yaml::JoinPath(p, "rules");
      if (it->second->kind != yaml::Kind::kSequence) yaml::Fail(*it->second, rp, "not a list");
      for (size_t j = 0; j < it->second->children.size(); j++) {
        const std::string ip = base::Sprintf("%s[%d]", rp, j);
        const auto r = yaml::MappingEntries(it->second->children[j], ip);
        // The last two values, oldValue and skipSet, are filled in by KV::check on an instance's
        // copies, not on these shared rules.
        kv.Rules.push_back({text(r, "tool", ip), text(r, "action", ip), text(r, "key", ip),
                            text(r, "value", ip), "", false});
      }
    }
    out.Sets.push_back(std::move(kv));
  }
  return out;
}

KVs& globalRules() {
  static KVs rules;
  return rules;
}

std::mutex g_rules_mu;
// Tells a list not yet loaded from one loaded with no sets, as both are empty.
bool g_rules_loaded = false;

}  // namespace

void Cond::validate() const {
  static const std::set<std::string> signs = {"eq", "ge", "gt", "le", "lt"};
  if (!signs.contains(Cmpr)) throw base::Error(base::Sprintf("ilegal compare sign: %s", Cmpr));
  // The result is dropped; the call is made for the exception that a malformed version raises.
  semver::NewVersion(Ver);
}

bool Cond::match(const semver::Version& v) const {
  // Identical text is settled without parsing, so "gt" and "lt" give false here while "eq", "ge"
  // and "le" give true.
  if (v.RawVersion() == Ver) return Cmpr == "eq" || Cmpr == "ge" || Cmpr == "le";
  int c = 0;
  try {
    c = v.Compare(semver::NewVersion(Ver));
  } catch (const std::exception&) {
    // A version that cannot be parsed makes the condition false instead of ending the whole check.
    return false;
  }
  if (Cmpr == "eq") return c == 0;
  if (Cmpr == "gt") return c > 0;
  if (Cmpr == "ge") return c >= 0;
  if (Cmpr == "lt") return c < 0;
  if (Cmpr == "le") return c <= 0;
  return false;
}

void KVRule::validate() const {
  if (Tool != "gs_guc") throw base::Error(base::Sprintf("ilegal tool: %s", Tool));
  if (Action != "append" && Action != "rewrite") {
    throw base::Error(base::Sprintf("ilegal vaction: %s", Action));
  }
  if (Key.empty()) throw base::Error("must specify key");
}

std::pair<std::string, std::string> KVRule::newV(const std::string& current) const {
  // With the current value "a,b" and Value "c" the result is "a,b,c"; with an empty current value
  // it is "c", without a leading comma.
  if (Action == "append") return {Key, current.empty() ? Value : current + "," + Value};
  if (Action == "rewrite") return {Key, current};
  return {Key, ""};
}

void KV::validate() const {
  for (const auto* c : {&SrcVer, &ToVer}) {
    if (*c) (*c)->validate();
  }
  // The option matters only when both conditions exist, as match ignores it otherwise, so a set
  // with one condition may leave it out.
  if (SrcVer && ToVer && CombineOpt != "and" && CombineOpt != "or") {
    throw base::Error(base::Sprintf("ilegal combine option: %s", CombineOpt));
  }
  for (const KVRule& r : Rules) r.validate();
}

// Both versions are parsed first, so a malformed one throws even for a set without conditions.
// Take SrcVer "lt 3.0.0" and ToVer "ge 5.0.0": going from 2.1.0 to 5.0.0 matches under "and" and
// "or", going from 3.1.0 to 5.0.0 only under "or". A set with no condition matches every pair.
bool KV::match(const std::string& src, const std::string& to) const {
  const semver::Version s = semver::NewVersion(src);
  const semver::Version t = semver::NewVersion(to);
  if (SrcVer && ToVer) {
    if (CombineOpt == "and") return SrcVer->match(s) && ToVer->match(t);
    return SrcVer->match(s) || ToVer->match(t);
  }
  if (SrcVer) return SrcVer->match(s);
  if (ToVer) return ToVer->match(t);
  return true;
}

void KV::check(const base::Context& ctx, const std::string& src, const std::string& to,
               clusterinfo::Instance& inst) {
  // Copies of an earlier check must not be applied for an upgrade this set does not cover.
  newV.erase(inst.ID);
  if (!match(src, to)) return;
  // The datanode's own copies: values found there never change the shared rules.
  std::vector<KVRule>& rules = newV[inst.ID];
  rules = Rules;
  for (KVRule& r : rules) {
    const std::string out = inst.GsGuc(ctx, "check", r.Key, "");
    // Trailing line breaks go first, since otherwise the last piece after the split would be empty
    // and the value would be missed.
    const std::vector<std::string> lines = base::Split(base::TrimRight(out, "\r\n"), "\n");
    const std::string last(base::TrimSpace(lines.empty() ? "" : lines.back()));
    if (base::Contains(last, base::Sprintf("%s=NULL", r.Key))) {
      // The flag makes setNewV pass over this rule, so a parameter reported as NULL is not
      // written.
      r.skipSet = true;
      continue;
    }
    // For a last line "name='a,b'" the part after the equals sign is 'a,b' in quotes, and trimming
    // them leaves a,b as the current value.
    const size_t eq = last.rfind('=');
    std::string cur = eq == std::string::npos ? last : last.substr(eq + 1);
    if (base::Contains(cur, "'")) cur = std::string(base::Trim(cur, "'"));
    r.oldValue = cur;
    // From here on Value in this copy holds the computed result that setNewV writes, no longer the
    // operand from the rule file.
    r.Value = r.newV(cur).second;
    return;
  }
}

void KV::setNewV(const base::Context& ctx, clusterinfo::Instance& inst) {
  // Looked up with find, as operator[] would add an empty entry for an instance that was never
  // checked.
  auto it = newV.find(inst.ID);
  if (it == newV.end()) return;
  for (const KVRule& r : it->second) {
    if (r.skipSet || r.Tool != "gs_guc") continue;
    inst.GsGuc(ctx, "set", r.Key, r.Value);
    return;
  }
}

void KVs::Validate() const {
  for (const KV& kv : Sets) kv.validate();
}

void KVs::Check(const base::Context& ctx, const std::string& src, const std::string& to,
                clusterinfo::Instance& inst) {
  for (KV& kv : Sets) kv.check(ctx, src, to, inst);
}

void KVs::SetNewV(const base::Context& ctx, clusterinfo::Instance& inst) {
  for (KV& kv : Sets) kv.setNewV(ctx, inst);
}

void InitAllKVRules(std::string_view doc) {
  // Decoded and validated on a local list before the lock is taken, so a document that fails
  // leaves the list in use as it was. A successful load also drops the per-instance copies held by
  // the old sets.
  KVs rules = decodeKVs(doc);
  rules.Validate();
  std::lock_guard<std::mutex> guard(g_rules_mu);
  globalRules() = std::move(rules);
  g_rules_loaded = true;
}

KVs& AllKVRules() {
  // Loaded when an upgrade first needs it rather than at every start; a test keeps the embedded
  // file valid.
  {
    // The lock ends with this block because InitAllKVRules takes the same mutex, which is not
    // recursive; holding it across that call would deadlock.
    std::lock_guard<std::mutex> guard(g_rules_mu);
    if (g_rules_loaded) return globalRules();
  }
  InitAllKVRules(embed::Read("upgrade/postgresql.yaml"));
  return globalRules();
}

std::optional<std::map<std::string, std::vector<std::string>>> parseDeleteGuc(
    const std::string& path) {
  // An existing file with only comments gives an empty map instead, so the two cases stay
  // distinct.
  if (!file::IsExist(path)) return std::nullopt;
  const std::string content = file::ReadContent(path);
  std::map<std::string, std::vector<std::string>> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes size + 1 and the
    // loop stops.
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() > kMaxDeleteGucLine) {
      throw base::Error("bad data in delete_guc: a line longer than 64 KiB");
    }
    // Done before the emptiness test so that a blank line with a Windows line ending is skipped. A
    // '#' counts only in the first column.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = base::Fields(line);
    if (fields.size() != 2) {
      throw base::Error(base::Sprintf("bad data in delete_guc: %s", std::string(line)));
    }
    // The name comes first and the kind second: the line "foo bar" adds "foo" to the list under
    // "bar".
    out[fields[1]].push_back(fields[0]);
  }
  return out;
}

}  // namespace zuvak::upgrade
