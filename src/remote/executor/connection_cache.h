// The process-wide cache of connected SSH clients, keyed by login, port and jump chain (a key of
// host and user only would hand the connection of one port or jump host to another machine), with
// the dials in flight so that executors created together for one login make one connection, and
// the pool that shares one connection per jump host login among the hosts behind it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "remote/executor/dial_registry.h"

namespace zuvak::executor::connection_cache {

// The dial of `key` in flight, to wait for, or (second true) a new one the caller starts.
std::pair<std::shared_ptr<DialState>, bool> Join(const std::string& key);
// Ends the dial `state` of `key`: its client (if any) becomes the cached one, else none is.
void Finish(const std::string& key, const std::shared_ptr<DialState>& state,
            std::shared_ptr<gorlin::Client> client);
// The cached client of `key`, or null. A client whose connection broke is dropped and closed:
// its threads and the jump host's session go, and its users fail as on a lost connection.
std::shared_ptr<gorlin::Client> Get(const std::string& key);
// The jump host connections of every executor. Each lives while a cached client travels over it,
// so dropping the cached clients closes them too.
std::shared_ptr<gorlin::JumpPool> Jumps();

}  // namespace zuvak::executor::connection_cache
