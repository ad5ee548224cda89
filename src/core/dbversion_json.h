// The version record in JSON ("vendor", "version", "number", "commit_id", "raw_version"), as the
// dumped file and the records that embed it store it.
#pragma once

#include <nlohmann/json.hpp>

#include "core/dbversion.h"

namespace zuvak::dbversion {

void to_json(nlohmann::ordered_json& j, const VersionCfg& v);
void from_json(const nlohmann::ordered_json& j, VersionCfg& v);

}  // namespace zuvak::dbversion
