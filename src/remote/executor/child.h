// Local child processes bound to a context: a process group of their own with the default signal
// mask, standard output and error captured apart, the whole group killed when the context ends.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::executor {

struct ChildResult {
  std::string Stdout;
  std::string Stderr;
};

// Runs argv[0] (looked up on PATH) with `input` on standard input (/dev/null when it is empty).
// Throws base::ExitError
// ("exit status 2", "signal: killed") when it ends unsuccessfully, the context's error when the
// context ended first (the child is killed then), base::Error when it cannot start. The outputs
// collected before a failure are written to `partial` when given.
ChildResult RunChild(const base::Context& ctx, const std::vector<std::string>& argv,
                     ChildResult* partial = nullptr, const std::string& input = "");

// Runs `name` (looked up on PATH, no arguments) in the foreground of the terminal: `input` on its
// standard input, its standard output the program's own, its standard error discarded. Throws as
// RunChild does when it cannot start or ends unsuccessfully.
void RunAttached(const std::string& name, const std::string& input);

// The full path of a program on PATH, or "".
std::string LookPath(const std::string& name);

}  // namespace zuvak::executor
