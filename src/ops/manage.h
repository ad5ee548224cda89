// `zuvak manage`: takes a running cluster this tool did not install under management. From one
// host and the OS user that runs the database it fetches the cluster manager's static
// configuration, decodes it into a topology, completes the directories from that user's
// environment, connects to every host, reads the roles, builds the stored credentials and stores
// the topology under a new cluster name.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "remote/executor/executor.h"
#include "topology/config.h"

namespace zuvak::manage {

struct Option {
  std::string Host;
  std::string Username;
  std::string ClusterName;  // empty: asked for
};

class Manage {
 public:
  explicit Manage(Option opt);

  // Standard output of the questions' notices and the red messages.
  void SetOut(std::ostream* out) { out_ = out; }
  const Option& Opt() const { return opt_; }

  void Exec(const base::Context& ctx);

  // Settles the new name: a valid cluster name not stored yet, asked for until one is given.
  void confirmCluster();
  void connect(const base::Context& ctx, std::shared_ptr<config::SSHOption> opt);
  // Fetches the static configuration into `dir`; the local file and the installation directory.
  std::pair<std::string, std::string> retrieveFile(const base::Context& ctx,
                                                   const std::string& dir);
  void retrieveDir(const base::Context& ctx, config::DBServer& server);
  void fixGlobal(const std::shared_ptr<config::SSHOption>& opt);
  void checkConn(const base::Context& ctx, config::Config& cfg);

 private:
  bool tryDownload(const base::Context& ctx, const std::string& home, const std::string& local);
  void red(const std::string& text);

  Option opt_;
  std::shared_ptr<executor::Executor> exec_;
  // The executors refer to their options: every option connected with stays alive here.
  std::vector<std::shared_ptr<config::SSHOption>> logins_;
  config::Config cfg_;
  std::ostream* out_;
};

std::unique_ptr<Manage> New(Option opt);

}  // namespace zuvak::manage
