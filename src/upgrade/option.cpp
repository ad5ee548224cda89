/*
 * Settles the upgrade options before they are used. The checks come first and the two rewritten
 * fields are assigned last, so a failed validation leaves the object as it was.
 */
#include "upgrade/option.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/file.h"
#include "core/logger.h"

namespace zuvak::upgrade {

void Option::Validate() {
  // With this flag set the patch path stays as given and Mode keeps its case.
  if (SkipValidateOption) return;
  std::exception_ptr abs_err;
  std::string abs_patch = PluginUpgradePatch;
  if (!PluginUpgradePatch.empty()) {
    if (!file::IsExist(PluginUpgradePatch)) {
      throw base::Error(base::Sprintf("plugin upgrade package %s not found", PluginUpgradePatch));
    }
    if (!base::path::IsAbs(PluginUpgradePatch)) {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) == nullptr) {
        abs_err = std::make_exception_ptr(file::PathError("getwd", "", errno));
      } else {
        // With working directory /work, the patch ext.tar.gz becomes /work/ext.tar.gz.
        abs_patch = base::path::Join(std::string(buf), PluginUpgradePatch);
      }
    }
  }
  // Compared in lower case, so Cover passes; an empty mode is refused.
  const std::string mode = base::ToLower(Mode);
  if (mode != "cover" && mode != "replace") {
    throw base::Error(base::Sprintf("invalid mode value: %v", Mode));
  }
  // The working directory's failure counts only once the mode is known to be good.
  if (abs_err) std::rethrow_exception(abs_err);
  PluginUpgradePatch = abs_patch;
  Mode = mode;
  logger::Infof("upgrade mode: %s", Mode);
}

}  // namespace zuvak::upgrade
