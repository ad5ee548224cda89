/*
 * Checks the options of a demonstration install and then ends in an error, so Install does not
 * return normally: faulty options are reported first, the platform refusal after them.
 */
#include "deploy/demo.h"

#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/file.h"
#include "core/semver.h"

namespace zuvak::demo {
namespace {

// Gathers the absent names before throwing, so one error lists them all, joined by commas. An
// empty dir skips the check.
template <size_t N>
void RequireFiles(const std::string& dir, const std::array<const char*, N>& names,
                  const char* message) {
  if (dir.empty()) return;
  std::vector<std::string> missing;
  for (const char* name : names) {
    if (!file::IsExist(base::path::Join(dir, name))) missing.emplace_back(name);
  }
  if (!missing.empty()) throw base::Error(base::Sprintf(message, base::Join(missing, ",")));
}

}  // namespace

void Option::Validate() const {
  if (!PkgVersion.empty()) semver::NewVersion(PkgVersion);
  RequireFiles(VyxilaDir, kVyxilaFiles, "miss vyxila sql file:%s");
  RequireFiles(TarnelSuiteDir, kTarnelSuiteFiles, "miss tarnel_suite sql file:%s");
}

void Install(const base::Context&, const Option& opt) {
  opt.Validate();
  throw base::Error("only support os linux");
}

}  // namespace zuvak::demo
