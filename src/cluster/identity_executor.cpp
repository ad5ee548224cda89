/*
 * Builds the SSH executor for one login and returns a handle that also keeps that login's option
 * alive.
 */
#include "cluster/identity_executor.h"

#include "remote/executor/ssh.h"

namespace zuvak::clusterinfo {

std::shared_ptr<executor::Executor> NewIdentityExecutor(std::shared_ptr<config::SSHOption> opt,
                                                        gorlin::Signer key,
                                                        std::shared_ptr<logger::Logger> lg,
                                                        bool fix_connection) {
  std::vector<executor::SSHOptFunc> opts = {executor::WithFixConnection(fix_connection)};
  if (key) opts.push_back(executor::WithSigner(std::move(key)));
  auto exec = executor::NewExecutor(*opt, std::move(lg), opts);
  // The executor writes recovered credentials into the option: it lives as long as the executor.
  executor::Executor* raw = exec.get();
  // Members are destroyed in reverse order, so the executor goes before the option it writes into.
  struct Held {
    std::shared_ptr<config::SSHOption> opt;
    std::shared_ptr<executor::Executor> exec;
  };
  // The returned pointer addresses the executor but shares ownership of Held, so the last copy
  // releases both.
  return std::shared_ptr<executor::Executor>(
      std::make_shared<Held>(Held{std::move(opt), std::move(exec)}), raw);
}

}  // namespace zuvak::clusterinfo
