/*
 * Decodes embedded rule tables into Cmper records and supplies the operator each rule names.
 * GetCmperCfgMap parses a table and decodes every entry under its name; CmpFunc then turns the
 * operator's text into a function taking the expected value first and the actual one second. The
 * numeric operators go through strToUint64, so text that is not a plain unsigned number throws
 * instead of comparing as false.
 */
#include "check/recommend/cmper.h"

#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/embed.h"
#include "remote/platform/codec.h"
#include "topology/yaml/decode.h"

namespace zuvak::recommend {
namespace {

namespace codec = platform::codec;

// True when the actual value does not exceed the expected one: expected "100" accepts "80". The
// expected value is parsed first, so its error wins when both are bad.
bool Le(const std::string& e, const std::string& a) {
  const uint64_t ev = strToUint64(e);
  return strToUint64(a) <= ev;
}

bool Ge(const std::string& e, const std::string& a) {
  const uint64_t ev = strToUint64(e);
  return strToUint64(a) >= ev;
}

bool Eq(const std::string& e, const std::string& a) {
  return base::TrimSpace(e) == base::TrimSpace(a);
}

// Compares field by field, so "1 2" equals "1" and "2" separated by a tab.
bool Te(const std::string& e, const std::string& a) {
  return splitTupleValue(e) == splitTupleValue(a);
}

bool Tg(const std::string& e, const std::string& a) {
  const auto ev = splitTupleValue(e);
  const auto av = splitTupleValue(a);
  // Different field counts are a mismatch, not an error; expected "10 20" rejects "10" and accepts
  // "10 25".
  if (ev.size() != av.size()) return false;
  for (size_t i = 0; i < ev.size(); ++i) {
    const uint64_t x = strToUint64(ev[i]);
    if (strToUint64(av[i]) < x) return false;
  }
  return true;
}

Cmper DecodeCmper(const yaml::Node& n, const std::string& path) {
  const auto e = yaml::MappingEntries(n, path);
  Cmper c;
  c.Cmp = codec::Text(e, "cmp", path);
  c.Hard = codec::Text(e, "hard", path);
  c.Soft = codec::Text(e, "soft", path);
  const auto deps = codec::Items(codec::Child(e, "depends_on"), yaml::JoinPath(path, "depends_on"));
  for (size_t i = 0; i < deps.size(); ++i) {
    const std::string p = codec::ItemPath(yaml::JoinPath(path, "depends_on"), i);
    const auto d = yaml::MappingEntries(deps[i], p);
    c.DependsOn.push_back({codec::Text(d, "key", p), codec::Text(d, "value", p)});
  }
  const std::string pct = codec::Text(e, "aprx_percent", path);
  // Without a percentage the field stays 0, which the "ae" operator later raises to 1.
  if (!pct.empty()) c.AprxPercent = strToUint64(pct);
  return c;
}

}  // namespace

std::vector<std::string> splitTupleValue(std::string_view text) { return base::Fields(text); }

uint64_t strToUint64(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty()) base::NumError("ParseUint", s, "invalid syntax");
  uint64_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') base::NumError("ParseUint", s, "invalid syntax");
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests before multiplying, because v * 10 + d would wrap silently past 64 bits.
    if (v > (UINT64_MAX - d) / 10) base::NumError("ParseUint", s, "value out of range");
    v = v * 10 + d;
  }
  return v;
}

CmpFunction Cmper::CmpFunc() {
  if (Cmp == "le") return Le;
  if (Cmp == "ge") return Ge;
  if (Cmp == "eq") return Eq;
  if (Cmp == "te") return Te;
  if (Cmp == "tg") return Tg;
  // Accepts a band around the expected value: with 5 percent, "1000" allows 950 to 1050. The
  // tolerance is first brought into 1 to 100, which also keeps 100 - AprxPercent from wrapping
  // below zero.
  if (Cmp == "ae") {
    return [this](const std::string& e, const std::string& a) {
      if (AprxPercent == 0) AprxPercent = 1;
      AprxPercent = std::min<uint64_t>(AprxPercent, 100);
      const uint64_t ev = strToUint64(e);
      const uint64_t av = strToUint64(a);
      // Unsigned and truncating, the multiplication first.
      const uint64_t lower = (100 - AprxPercent) * ev / 100;
      const uint64_t upper = (100 + AprxPercent) * ev / 100;
      return lower <= av && av <= upper;
    };
  }
  // Copied, so this function does not depend on the rule's lifetime.
  const std::string op = Cmp;
  return [op](const std::string&, const std::string&) -> bool {
    throw base::Error(base::Sprintf("invalid cmp func %s", op));
  };
}

CmperCfgMap GetCmperCfgMap(std::string_view path) {
  const yaml::Node root = yaml::Parse(embed::Read(path));
  CmperCfgMap out;
  if (root.IsNull()) return out;
  for (const auto& [name, node] : yaml::MappingEntries(root, "")) {
    out[name] = DecodeCmper(*node, name);
  }
  return out;
}

CmperCfgMap LoadSysctlCmpers() { return GetCmperCfgMap("static/sysctl.yaml"); }
CmperCfgMap LoadNetCmpers() { return GetCmperCfgMap("static/net.yaml"); }

}  // namespace zuvak::recommend
