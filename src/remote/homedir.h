// Home directories of users on the hosts, learnt over an executor.
#pragma once

#include <string>

#include "base/context.h"
#include "remote/executor/executor.h"

namespace zuvak::homedir {

// The home directory of `user` on the executor's host: from the user database, or
// "/home/<user>" on a host without getent. Throws "user %s@%s is not exists" for an unknown user.
std::string GetUserHome(const base::Context& ctx, executor::Executor& exec,
                        const std::string& user);

}  // namespace zuvak::homedir
