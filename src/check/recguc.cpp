/*
 * Loads the parameter maps of one or two versions and prints them as a table. PrintRecPars is the
 * entry: it fetches one map per version through ReadDBVersionYAML, hands them to
 * GenerateDiffTableBody and prints the rows that come back. genParamsRows decides whether a
 * parameter takes one row with its profile value or three rows from the tier table. The number of
 * maps fixes the number of columns, so headings and rows must be built for the same versions.
 */
#include "check/recguc.h"

#include <array>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/tui/tui.h"
#include "core/color.h"
#include "core/embed.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "topology/yaml/decode.h"

namespace zuvak::recguc {
namespace {

using i18n::T;

constexpr int kYellow = 33;
constexpr int kRed = 31;

// The memory ranges and what each gives the memory-dependent parameters ("0.6*memSize" for a
// share of the host's memory).
constexpr std::array<const char*, 3> kTierRanges = {"(4GB,8GB]", "(8GB,64GB]", "(64GB,+∞)"};

// A range takes its text from values or, where that pointer is null, its share from factors. Both
// arrays are indexed like kTierRanges, so a new range needs an entry in each of the three.
struct Tier {
  const char* name;
  std::array<const char*, 3> values;
  std::array<double, 3> factors;  // used when values are null
};

const std::array<Tier, 7>& Tiers() {
  static const std::array<Tier, 7> tiers = {{
      {"max_connections", {"500", "1000", "3000"}, {}},
      {"max_prepared_transactions", {"500", "1000", "3000"}, {}},
      {"max_process_memory", {nullptr, nullptr, nullptr}, {0.6, 0.7, 0.8}},
      {"shared_buffers", {nullptr, nullptr, nullptr}, {0.2, 0.2, 0.3}},
      {"work_mem", {"16MB", "32MB", "64MB"}, {}},
      {"maintenance_work_mem", {"512MB", "1GB", "2GB"}, {}},
      {"wal_buffers", {"128MB", "512MB", "1GB"}, {}},
  }};
  return tiers;
}

// Matches the exact spelling. The pointer leads into the static table and stays valid; null means
// the parameter has no tiers.
const Tier* FindTier(const std::string& name) {
  for (const auto& t : Tiers()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

}  // namespace

GucMap ReadProfile(const std::string& path) {
  const std::string_view text = embed::Read(path);
  return yaml::DecodeTextMap(yaml::Parse(text), "");
}

const GucMap& FixedGucs() {
  static const GucMap fixed = {
      {"remote_read_mode", "non_authentication"},
      {"password_encryption_type", "1"},
      {"password_reuse_time", "0"},
      {"password_lock_time", "0"},
      {"password_effect_time", "0"},
      {"session_timeout", "0"},
      {"modify_initial_password", "off"},
  };
  return fixed;
}

std::pair<std::string, std::string> getConfNames(const std::string& version,
                                                 const std::string& db_type) {
  const std::string type = base::ToLower(db_type);
  if (type != "vyxdb" && type != "ranqo") {
    throw base::Error(base::Sprintf("unknown db type: %s", db_type));
  }
  return {base::Sprintf("profile/db/%s-base.yaml", type),
          base::Sprintf("profile/db/%s-%s.yaml", type, version)};
}

GucMap ReadDBVersionYAML(const std::string& version, const std::string& db_type) {
  // An unknown type throws here, before a profile is read.
  const auto [base_name, overlay_name] = getConfNames(version, db_type);
  // The overlay first: a version without one does not exist, whatever the base holds.
  const GucMap overlay = ReadProfile(overlay_name);
  GucMap merged = ReadProfile(base_name);
  for (const auto& [k, v] : overlay) merged[k] = v;
  // Applied last, so no profile can change these: session_timeout ends as "0" whatever the overlay
  // says.
  for (const auto& [k, v] : FixedGucs()) merged[k] = v;
  return merged;
}

Rows genParamsRows(const std::string& name, const std::string& value1, const std::string& value2,
                   bool single) {
  const Tier* tier = FindTier(name);
  if (tier == nullptr) {
    if (single) return {{name, "", value1}};
    return {{name, "", value1, value2}};
  }
  // The passed values play no part from here on: a tier parameter shows the table's values,
  // uncoloured, and the same one in both version columns.
  Rows rows;
  for (size_t i = 0; i < kTierRanges.size(); ++i) {
    // In the third range shared_buffers has a null text and the factor 0.3, giving "0.3*memSize",
    // while work_mem gives "64MB".
    const std::string value = tier->values[i] != nullptr
                                  ? std::string(tier->values[i])
                                  : base::Sprintf("%.1f*memSize", tier->factors[i]);
    std::vector<std::string> row = {name, kTierRanges[i], value};
    if (!single) row.push_back(value);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Needs at least one map, since maps[0] is read unchecked.
Rows GenerateDiffTableBody(const std::vector<GucMap>& maps) {
  Rows rows;
  auto append = [&rows](Rows more) {
    for (auto& r : more) rows.push_back(std::move(r));
  };
  if (maps.size() == 1) {
    for (const auto& [name, value] : maps[0]) append(genParamsRows(name, value, "", true));
    return rows;
  }
  const GucMap& a = maps[0];
  const GucMap& b = maps[1];
  for (const auto& [name, value] : a) {
    auto it = b.find(name);
    if (it == b.end()) {
      append(genParamsRows(name, color::Sprint(kRed, value), "", false));
    } else if (it->second == value) {
      append(genParamsRows(name, value, it->second, false));
    } else {
      append(genParamsRows(name, color::Sprint(kYellow, value), color::Sprint(kYellow, it->second),
                           false));
    }
  }
  // Names found only in the second map follow all rows of the first, so the table is sorted within
  // each part and not as a whole.
  for (const auto& [name, value] : b) {
    if (a.count(name) == 0) append(genParamsRows(name, "", color::Sprint(kRed, value), false));
  }
  return rows;
}

void PrintRecPars(std::ostream& out, const std::vector<std::string>& versions,
                  const std::string& db_type) {
  // The spelling must match exactly here, although getConfNames accepts any letter case.
  if (db_type != "vyxdb" && db_type != "ranqo") {
    throw base::Error(T("specify database type [ vyxdb, ranqo ]"));
  }
  if (versions.empty()) throw base::Error(T("Please specify at least one version"));
  // Versions after the second are ignored.
  const size_t n = versions.size() == 1 ? 1 : 2;
  std::vector<std::string> headings = {"parameter", "memSize"};
  std::vector<GucMap> maps;
  for (size_t i = 0; i < n; ++i) {
    try {
      maps.push_back(ReadDBVersionYAML(versions[i], db_type));
    } catch (const std::exception& e) {
      // The user sees the same message for every cause, so the real one is kept in the debug log.
      logger::Debugf("read recommended parameters of %s %s: %s", db_type, versions[i], e.what());
      throw base::Error(base::Sprintf(T("version %s not exist"), versions[i]));
    }
    headings.push_back(versions[i]);
  }
  tui::PrintTableTo(out, headings, GenerateDiffTableBody(maps));
}

}  // namespace zuvak::recguc
