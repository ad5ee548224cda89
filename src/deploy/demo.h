// The demonstration install: checks its options (version text, the SQL files of the sample
// database and of the compatibility tool set) and refuses on this platform.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/context.h"

namespace zuvak::demo {

inline constexpr std::array<const char*, 3> kVyxilaFiles = {
    "vyxila-data.sql", "vyxila-insert-data.sql", "vyxila-schema.sql"};

inline constexpr std::array<const char*, 11> kTarnelSuiteFiles = {
    "tarnel_suite.sql",        "tarnel_suite_check.sql",  "tarnel_suite_uninstall.sql",
    "flush_privileges.sql",    "dialect_a_functions.sql", "dialect_a_views.sql",
    "dialect_a_packages.sql",  "dialect_b_functions.sql", "dialect_b_views.sql",
    "dialect_c_functions.sql", "dialect_c_types.sql"};

struct Option {
  int Port = 26000;
  std::string PkgVersion = "5.0.6";
  std::string VyxilaDir;
  std::string TarnelSuiteDir;

  void Validate() const;
};

void Install(const base::Context& ctx, const Option& opt);

}  // namespace zuvak::demo
