#include "cluster/identity_executor.h"

#include "remote/executor/ssh.h"
#include "remote/executor/ssh_option.h"

namespace zuvak::clusterinfo {
namespace {

executor::SSHOption ToExecutorOption(const config::SSHOption& o) {
  executor::SSHOption e;
  e.Host = o.Host;
  e.Port = static_cast<int>(o.Port);
  e.NicName = o.NicName;
  e.User = o.User;
  e.Password = o.Password;
  e.KeyFile = o.KeyFile;
  e.Passphrase = o.Passphrase;
  e.ConnTimeout = o.ConnTimeout;
  e.ExecTimeout = o.ExecTimeout;
  if (o.Proxy) e.Proxy = std::make_shared<executor::SSHOption>(ToExecutorOption(*o.Proxy));
  return e;
}

// The executor's own option record lives as long as the executor.
struct Held {
  executor::SSHOption opt;
  std::shared_ptr<executor::Executor> exec;
};

}  // namespace

std::shared_ptr<executor::Executor> NewIdentityExecutor(std::shared_ptr<config::SSHOption> opt,
                                                        gorlin::Signer,
                                                        std::shared_ptr<logger::Logger> lg,
                                                        bool fix_connection) {
  auto held = std::make_shared<Held>();
  held->opt = ToExecutorOption(*opt);
  held->exec = executor::NewExecutor(held->opt, std::move(lg),
                                     {executor::WithFixConnection(fix_connection)});
  executor::Executor* raw = held->exec.get();
  return std::shared_ptr<executor::Executor>(std::move(held), raw);
}

}  // namespace zuvak::clusterinfo
