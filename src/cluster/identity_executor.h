// The executor of one login of a logic node: the topology's SSH option, or a login from the
// credential store with its private key in memory.
#pragma once

#include <memory>

#include "remote/executor/executor.h"
#include "remote/gorlin/config.h"
#include "topology/config.h"

namespace zuvak::logger {
class Logger;
}

namespace zuvak::clusterinfo {

// `opt` stays shared with the executor, which writes recovered credentials into it. `key`, when
// set, is offered before the option's key file and password. `fix_connection`: whether a refused
// login may start the interactive credential recovery.
std::shared_ptr<executor::Executor> NewIdentityExecutor(std::shared_ptr<config::SSHOption> opt,
                                                        gorlin::Signer key,
                                                        std::shared_ptr<logger::Logger> lg,
                                                        bool fix_connection);

}  // namespace zuvak::clusterinfo
