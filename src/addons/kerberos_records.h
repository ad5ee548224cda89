// The per-host records of the Kerberos driver: the KDC on its database instance and one client
// per configured database instance, each counting the install steps it finished so that its undo
// takes back exactly those. Used by kerberos.cpp only.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "addons/kerberos.h"
#include "cluster/instance.h"
#include "core/tmpl/value.h"
#include "remote/task/chain.h"

namespace zuvak::kerberos {

// The database user's environment file, relative to its home.
inline constexpr char kEnvFile[] = "~/.zuvak_vyxdb_env";

// The embedded template kerberos/<name> filled from `data`.
std::string RenderTemplate(const std::string& name, const tmpl::Map& data);
// A host's output at info level; nothing for none.
void LogOutput(const clusterinfo::Instance& inst, const std::string& out);
// Called right before an install first changes a host (its questions answered); throws when the
// run was interrupted before.
using BeginChanges = std::function<void(const base::Context&)>;
// Runs a step's chain; when it fails, undoes what the chain made (the install's rollback undoes
// finished steps only) and rethrows.
void RunOrUndo(const base::Context& ctx, const clusterinfo::Instance& inst, task::Chain& chain);
// Undo work that must end whatever became of the command: a fresh context nothing cancels, with
// a deadline of its own.
std::pair<base::Context, base::CancelFunc> UndoContext();
// Runs `undo` on such a context; its failure is a warning, the caller's error stands.
void UndoNow(const clusterinfo::Instance& inst,
             const std::function<void(const base::Context&)>& undo);
// <dbuser>/<domain>@<realm>.
std::string ServicePrincipal(const std::string& dbuser);

// A line of the database user's crontab that a step adds unless some line holds `key`.
struct CronLine {
  std::string key;
  std::string found;   // logged when a line holds the key
  std::string adding;  // logged before the line goes in
  std::string chain;
  std::string name;
  std::string line;
};
// Adds the line in a chain that first runs what `first` puts in; false when a line held the key
// and nothing was done.
bool AddCronLine(const base::Context& ctx, const clusterinfo::Instance& inst, const CronLine& c,
                 const std::function<void(task::Chain&)>& first = nullptr);
// Removes that very line: other lines holding the key are the user's.
void RemoveCronLine(const base::Context& ctx, const clusterinfo::Instance& inst,
                    const std::string& chain, const std::string& line);
// Drops the line `ours` from the environment file, and puts back at their places the lines that
// `kept` ("<line number>:<text>" each; "" or a missing file: none) holds and the file lacks, so
// that running it again changes nothing.
std::string RestoreEnvCmd(const std::string& ours, const std::string& kept);

// Runs a record's install steps in order, `step` counting the last one finished; its undos run in
// the reverse order of the steps: all of them, or on a rollback only those of finished steps.
template <class Record>
void RunSteps(Record& r, const std::vector<void (Record::*)(const base::Context&)>& steps,
              const base::Context& ctx) {
  for (size_t i = 0; i < steps.size(); ++i) {
    (r.*steps[i])(ctx);
    r.step = static_cast<int>(i);
  }
}
template <class Record>
void RunUndos(Record& r, const std::vector<void (Record::*)(const base::Context&)>& undos,
              const base::Context& ctx, bool rollback) {
  const int last = static_cast<int>(undos.size()) - 1;
  for (int i = rollback ? std::max(0, last - r.step) : 0; i <= last; ++i) (r.*undos[i])(ctx);
}

class Server {
 public:
  Server(std::shared_ptr<OptionServer> opt, std::shared_ptr<clusterinfo::Instance> inst,
         BeginChanges begin_changes);

  // checkPort, then the five steps; `step` is the last one finished.
  void install(const base::Context& ctx);
  // All five undo steps, or in `rollback` mode those of the finished steps, newest first; the
  // first failure ends the walk.
  void uninstall(const base::Context& ctx, bool rollback);

  const std::shared_ptr<clusterinfo::Instance>& Inst() const { return inst_; }
  int step = -1;

  // The steps.
  void checkPort(const base::Context& ctx);
  void config(const base::Context& ctx);
  void setEnv(const base::Context& ctx);
  void initKrb5User(const base::Context& ctx);
  void startKrb5(const base::Context& ctx);
  void setCron(const base::Context& ctx);
  void unsetCron(const base::Context& ctx);
  void stopKrb5(const base::Context& ctx);
  void rmKrb5User(const base::Context& ctx);
  void unsetEnv(const base::Context& ctx);
  void unconfig(const base::Context& ctx);

 private:
  const config::DBServer& db() const { return *inst_->DBServer; }
  const std::string& user() const { return inst_->DBServer->User; }
  tmpl::Map data() const;

  std::string envLine() const;

  std::shared_ptr<OptionServer> opt_;
  std::shared_ptr<clusterinfo::Instance> inst_;
  BeginChanges begin_changes_;
  std::string krb5Dir_;
  std::string krb5LogDir_;
  // The install found the export or the watchdog line there: its rollback leaves it.
  bool kept_env_ = false;
  bool kept_cron_ = false;
};

class Client {
 public:
  Client(clusterinfo::ClusterInfo& cinfo, std::shared_ptr<clusterinfo::Instance> inst,
         OptionClient opt, config::KerberosServer kdc);

  void install(const base::Context& ctx);
  // All four undo steps, or in `rollback` mode those of the finished steps, newest first.
  void uninstall(const base::Context& ctx, bool rollback);
  // The access rules of every database host, 127.0.0.1 and the replication rule, in that order.
  std::vector<std::string> getHbaConfig() const;

  const std::shared_ptr<clusterinfo::Instance>& Inst() const { return inst_; }
  int step = -1;

  void config(const base::Context& ctx);
  void setEnv(const base::Context& ctx);
  void setCron(const base::Context& ctx);
  void configDB(const base::Context& ctx);
  void restartOmMonitor(const base::Context& ctx);
  void unconfigDB(const base::Context& ctx);
  void unsetCron(const base::Context& ctx);
  void unsetEnv(const base::Context& ctx);
  void unconfig(const base::Context& ctx);

 private:
  const config::DBServer& db() const { return *inst_->DBServer; }
  const std::string& user() const { return inst_->DBServer->User; }
  std::string keytab() const;
  std::string envLine() const;
  std::string kinitLine() const;
  // What setEnv and configDB replaced, kept in the auth directory for the undo.
  std::string keptEnv() const;
  std::string keptHba() const;
  std::string hba() const;
  // The keyfile emptied and the replaced rules back; with `cm`, the manager's own auth too.
  void unconfigDB(const base::Context& ctx, bool cm);
  // The cluster manager's instance on this database server's node; none without the manager.
  std::shared_ptr<clusterinfo::CMInstance> cmInst() const;
  void cmServerAuth(const base::Context& ctx, const std::string& chain_name,
                    const std::string& method, const std::string& keyfile);

  clusterinfo::ClusterInfo& cinfo_;
  std::shared_ptr<clusterinfo::Instance> inst_;
  OptionClient opt_;
  config::KerberosServer kdc_;
  std::string authDir_;
  // setCron found a kinit line there: its rollback leaves the crontab alone.
  bool kept_cron_ = false;
};

}  // namespace zuvak::kerberos
