// The candidate command: what the tool supports (database versions, OS profiles, CPU models,
// plugins), from the catalogues it carries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newCandidateCmd(const std::string& group);

// `list` joined with ", ", `per_line` entries to a line.
std::string formatListValue(const std::vector<std::string>& list, size_t per_line);
// Newest first; texts that are not versions count as equal to any other.
void sortVersions(std::vector<std::string>& versions);

}  // namespace zuvak::commands
