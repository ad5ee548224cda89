// A Kerberos KDC of the cluster's own on one database host, run by the database user, and the
// database servers' client authentication through it (GSSAPI): the driver the four Kerberos
// subcommands share, the KDC's install and removal (kerberos_server.cpp) and the clients'
// (kerberos_client.cpp). Installs count their finished steps and undo exactly those, newest first,
// once per run: the driver's rollback after a failure and an exit signal's undo share one guard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "topology/config.h"

namespace zuvak::kerberos {

// The realm and, in lower case, the domain of the service principal <dbuser>/<domain>@<realm>.
inline constexpr char kRealm[] = "ZUVAK.LOCAL";
inline constexpr char kDomain[] = "zuvak.local";
inline constexpr int kDefaultKdcPort = 8088;

struct OptionServer {
  std::string Host;
  int NodeID = 0;
  int KdcPort = 0;
  bool SkipRollback = false;
};

struct OptionClient {
  std::vector<std::string> Hosts;
  std::vector<int> NodeIDs;
  std::string Keytab;  // a local path or <ip>:<path>; rewritten to the local file used
  bool SkipRollback = false;
};

// Exactly one of the two is set: the server subcommands fill Server, the client ones Client.
struct Option {
  std::shared_ptr<OptionServer> Server;
  std::shared_ptr<OptionClient> Client;
};

class Server;
class Client;

class Kerberos {
 public:
  Kerberos();
  ~Kerberos();
  Kerberos(const Kerberos&) = delete;
  Kerberos& operator=(const Kerberos&) = delete;

  void InstallServer(const base::Context& ctx);
  void UninstallServer(const base::Context& ctx);
  void InstallClient(const base::Context& ctx);
  void UninstallClient(const base::Context& ctx);

  clusterinfo::ClusterInfo& Cinfo() { return *cinfo_; }
  const Option& Opt() const { return opt_; }

  // Undoes this run's finished install steps (the KDC's, or every client's in client order) on a
  // context nothing cancels, and a KDC record this run saved. Once per run: a second call waits
  // for the first one's end.
  void Undo();

  // Steps of the operations, reachable for tests.
  // Fails with the lines of the instances that miss a tool of the KDC's list (`server`) or the
  // clients'.
  void checkCli(const base::Context& ctx, const clusterinfo::InstanceList& insts, bool server);
  std::shared_ptr<clusterinfo::Instance> initServer();

 private:
  friend std::unique_ptr<Kerberos> NewForModel(std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                                               Option opt);
  // The local keytab to use in Keytab; returns the file fetched from a host, if one was.
  std::string checkClientArgKeytab(const base::Context& ctx);
  clusterinfo::InstanceList checkClientArgs() const;
  void initClients(const clusterinfo::InstanceList& targets);
  void recordServer();
  void rollbackServer();
  void rollbackClients();
  // The install's hosts change from now on (see Run); throws once the run was interrupted.
  void beginChanges(const base::Context& ctx);

  Option opt_;
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo_;
  std::unique_ptr<Server> server_;
  std::vector<std::unique_ptr<Client>> clients_;

  // The undo's once-guard. `recorded_`: this run put the KDC record into the model; `saved_`: and
  // stored it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool undo_started_ = false;
  bool undo_done_ = false;
  bool recorded_ = false;
  bool saved_ = false;
  // Set by Run for its run.
  std::function<void(const base::Context&)> on_changes_;
  friend class Arm;
};

// Builds the cluster model of `cfg` (stored in the metadata home as it is built; no database-user
// logins are made); `cfg` must outlive the driver.
std::unique_ptr<Kerberos> New(const base::Context& ctx, Option opt, config::Config* cfg);
// The driver over a model already built (whose nodes may run on executors set by the caller).
std::unique_ptr<Kerberos> NewForModel(std::unique_ptr<clusterinfo::ClusterInfo> cinfo, Option opt);

enum class Operation { kInstallServer, kUninstallServer, kInstallClient, kUninstallClient };

// Runs the operation with a trigger of every exit signal armed only while it runs. On an install
// the trigger stops the operation and, once its questions are answered and hosts change, waits for
// it and undoes its finished steps through Undo (or only logs "skip rollback" with SkipRollback);
// a signal that came while an install ran fails the run even when the install got through. On a
// removal the trigger warns that the operator must finish the work.
void Run(const base::Context& ctx, Kerberos& k, Operation op);

}  // namespace zuvak::kerberos
