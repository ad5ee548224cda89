// The command tree of zuvak: its root command, listing groups, persistent flags, start-up and
// the top-level commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/vipex/command.h"

namespace zuvak::commands {

// The root's usage layout, which every command inherits, and its twin in code.
extern const char* const kRootUsageTemplate;
extern const vipex::UsageLayout kRootUsageLayout;

// Builds the tree. `on_metadata` is called once, as soon as the metadata home has been set up
// (true) or has failed (false), so that the version check can start reading it.
void InitCmds(const std::function<void(bool)>& on_metadata = nullptr);
// Runs the tree on `args` (the words after the program name) under the signal-cancelled context.
// Once an exit signal has been taken, a command that returns without error or only cancelled fails
// with the signal's interrupted error (status 130), and no command starts.
void Execute(const std::vector<std::string>& args);
// The root, after InitCmds.
vipex::Command& RootCmd();

// A command whose own operation is not part of this build: it is listed and has its help, and
// running it fails, whatever its arguments. Set it last: a later run or argument rule replaces it.
void MarkNotAvailable(vipex::Command& cmd);
bool IsNotAvailable(const vipex::Command& cmd);

}  // namespace zuvak::commands
