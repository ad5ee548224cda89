// Whether a port is free on the host of an executor.
#pragma once

#include "base/context.h"

namespace zuvak::executor {

class Executor;

// Whether nothing listens on the port, by netstat, ss or lsof (the first present).
bool IsPortFree(const base::Context& ctx, Executor& exec, int port);

}  // namespace zuvak::executor
