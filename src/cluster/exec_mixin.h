// The execution identities of one OS user on one host: the sudo-capable login of the topology and
// the database user's own login (the topology's, or a key the program installs for that user and
// keeps in the credential store). Chooses the identity per operation and falls back to the other
// one when the first cannot log in; caches a few host facts.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "base/context.h"
#include "remote/executor/executor.h"
#include "topology/config.h"

namespace zuvak::logger {
class Logger;
}

namespace zuvak::clusterinfo {

class ExecMixin {
 public:
  // May be absent. After a promotion SudoExec is the same executor as DBUserExec.
  std::shared_ptr<executor::Executor> SudoExec;
  std::shared_ptr<executor::Executor> DBUserExec;

  // `ssh_opt` is the topology's record, shared: the default user chosen here and credentials
  // recovered by the executor are written into it.
  ExecMixin(std::string cluster, std::string host, std::string db_user,
            std::shared_ptr<config::SSHOption> ssh_opt, std::string db_user_pass);
  ExecMixin(const ExecMixin&) = delete;
  ExecMixin& operator=(const ExecMixin&) = delete;

  std::string UserHost() const;
  const std::string& Host() const { return host_; }
  const std::string& DBUser() const { return dbuser_; }
  const std::string& ClusterName() const { return cname_; }
  std::shared_ptr<config::SSHOption> RawSSHOption() const { return raw_ssh_opt_; }
  std::shared_ptr<logger::Logger> L() const { return lg_; }

  // The database-user executor when present, else the sudo executor; no connection is made.
  std::shared_ptr<executor::Executor> GetExecutor() const;
  // The database-user executor, installing and storing a key for that user when needed.
  std::shared_ptr<executor::Executor> GetUserExecutor(const base::Context& ctx);
  // An executor with sudo rights; null when the only login is a database user without them.
  std::shared_ptr<executor::Executor> GetSudoExecutor(const base::Context& ctx);
  void InitUserExecByAuthDB(const base::Context& ctx);
  void BuildDBUserAuth(const base::Context& ctx);

  executor::ExecOutput ExecCommand(const base::Context& ctx, const std::string& cmd,
                                   const executor::ExecOpts& opts = {});
  // As the database user on whichever identity ExecCommand picks; installs no key.
  executor::ExecOutput ExecAsDBUser(const base::Context& ctx, const std::string& cmd,
                                    const executor::ExecOpts& opts = {});
  executor::ExecOutput UserExecute(const base::Context& ctx, const std::string& cmd,
                                   const executor::ExecOpts& opts = {});
  executor::ExecOutput UserExecuteWithDBEnv(const base::Context& ctx, const std::string& cmd,
                                            const executor::ExecOpts& opts = {});
  executor::ExecOutput UserExecAsScript(const base::Context& ctx, const std::string& script,
                                        const executor::ExecOpts& opts = {});
  executor::ExecOutput UserExecScript(const base::Context& ctx, const std::string& local_path,
                                      const executor::ExecOpts& opts = {});
  void UserUpload(const base::Context& ctx, const std::string& local, const std::string& remote,
                  const executor::TransferOpts& opts = {});
  void UserDownload(const base::Context& ctx, const std::string& remote, const std::string& local,
                    const executor::TransferOpts& opts = {});
  executor::ExecOutput SudoExecute(const base::Context& ctx, const std::string& cmd,
                                   const executor::ExecOpts& opts = {});
  bool IsPortFree(const base::Context& ctx, int port);

  std::string GetUserHome(const base::Context& ctx, const std::string& user);
  std::string GetHostname(const base::Context& ctx);
  void SetHostname(std::string name);
  bool IsInContainer(const base::Context& ctx);
  // Whether a sudo executor is present, and the database user's right to run ifconfig under sudo.
  std::pair<bool, bool> HasIfconfigSudo(const base::Context& ctx);
  // The right was just granted: a later look must not answer from what it saw before.
  void NoteIfconfigSudo() { has_ifconfig_priv_ = 1; }

  // Moves both identities and the stored credentials to a new address of the host.
  void ReplaceIP(const base::Context& ctx, const std::string& new_host);

 private:
  friend std::shared_ptr<ExecMixin> NewExecMixin(const base::Context& ctx,
                                                 const std::string& cluster,
                                                 const std::string& host,
                                                 const std::string& db_user,
                                                 std::shared_ptr<config::SSHOption> ssh_opt,
                                                 const std::string& db_user_pass);
  void ChooseIdentity();
  void NewDBUserExecFromStore(bool test_connect, const base::Context* ctx);

  std::string cname_;
  std::string host_;
  std::string dbuser_;
  std::string db_user_pass_;
  int is_container_ = 0;  // 0 unknown, 1 inside a container, 2 not
  std::shared_ptr<config::SSHOption> raw_ssh_opt_;
  std::map<std::string, std::string> user_home_cache_;
  std::mutex hostname_mu_;
  std::string hostname_;
  int has_ifconfig_priv_ = 0;  // 0 unknown, 1 yes, 2 no
  std::shared_ptr<logger::Logger> lg_;
};

// Builds the mixin and its identities; no connection is made.
std::shared_ptr<ExecMixin> NewExecMixin(const base::Context& ctx, const std::string& cluster,
                                        const std::string& host, const std::string& db_user,
                                        std::shared_ptr<config::SSHOption> ssh_opt,
                                        const std::string& db_user_pass);

// Deletes this cluster's management key lines from an authorized_keys file (its path already
// shell-quoted); other clusters' keys stay.
std::string DropManagementKeyCmd(const std::string& quoted_keys_file, const std::string& cluster);

// Whether the failure is a refused SSH login (no login method left).
bool IsSSHAuthFailure(const std::exception_ptr& err);

}  // namespace zuvak::clusterinfo
