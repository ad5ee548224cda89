/*
 * Rebuilds the cluster topology on a database host from the decoded static configuration file,
 * then fills in users, logins and directories from the running account and the environment.
 * InitCfg has to run first: LocalTarget looks up the node id it stored, and CMFilter reads the
 * global section of the same topology. The first database server is the pattern from which the
 * global directories are copied.
 */
#include "commands/davido/cluster_config.h"

#include <cstdlib>
#include <sstream>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "cluster/static_config.h"
#include "core/file.h"
#include "core/pwfile.h"
#include "remote/executor/ssh.h"
#include "topology/hooks.h"

namespace zuvak::davido {
namespace {

// An unset variable and an empty one both come back as the empty string; building a std::string
// from getenv's null pointer would be undefined behaviour.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Makes a new object per call, so no two servers share login options. The global login carries the
// user name only.
std::shared_ptr<config::SSHOption> Login(const pwfile::User& user, bool with_key) {
  auto opt = std::make_shared<config::SSHOption>();
  opt->User = user.Name;
  if (with_key) opt->KeyFile = base::path::Join(user.Home, ".ssh", "zuvak_ed25519");
  return opt;
}

}  // namespace

ClusterConfig InitCfg() {
  const std::string path =
      base::path::Join(Getenv("GAUSSHOME"), "bin", std::string(clusterinfo::kStaticConfigName));
  clusterinfo::DecodedStaticConfig decoded;
  {
    // A pipe or a device in its place is refused, not waited on or read without end.
    std::istringstream in(file::ReadRegularFile(path, file::kMaxConfigFileSize));
    decoded = clusterinfo::DecodeStaticConfigFile(in);
  }
  // The decoder can hand back its failure in Err, so this check comes before Config is moved out
  // of the result.
  if (decoded.Err) std::rethrow_exception(decoded.Err);
  ClusterConfig cc{std::move(decoded.Config), decoded.LocalNodeID};
  config::Config& cfg = cc.Config;
  // Nothing to take the directories from below: said here, with the file that has no server.
  if (cfg.DBServers.empty()) throw base::Error(base::Sprintf("no db server found in %s", path));

  const pwfile::User user = pwfile::Current();
  executor::SetKnownHostsPath(base::path::Join(user.Home, ".ssh", "known_hosts"));
  cfg.Global->SSHOption = Login(user, false);
  for (const auto& s : cfg.DBServers) {
    s->User = user.Name;
    s->SSHOption = Login(user, true);
  }
  for (const auto& s : cfg.CMServers) {
    s->User = user.Name;
    s->SSHOption = Login(user, true);
  }
  config::DBServer& first = *cfg.DBServers.front();
  first.AppDir = Getenv("GAUSSHOME");
  first.LogDir = Getenv("GAUSSLOG");
  first.ToolDir = Getenv("GPHOME");
  config::Global& g = *cfg.Global;
  // With GAUSSHOME=/opt/db/app the base directory is /opt/db.
  g.BaseDir = base::path::Dir(first.AppDir);
  g.User = user.Name;
  g.AppDir = first.AppDir;
  g.DataDir = first.DataDir;
  g.LogDir = first.LogDir;
  g.ToolDir = first.ToolDir;
  g.TmpDir = Getenv("PGHOST");
  cfg.Tidy();
  for (const auto& s : cfg.DBServers) s->TmpDir = g.TmpDir;
  return cc;
}

std::string LocalTarget(const ClusterConfig& cc, bool local, const std::string& host) {
  if (!local || !host.empty()) return host;
  const auto server = cc.Config.GetDBByNodeID(cc.LocalNodeID);
  if (!server) {
    throw base::Error(
        base::Sprintf("not found the dbserver[nodeid=%d] belong this node", cc.LocalNodeID));
  }
  // A node id found in the topology is not enough: its address must also be one of this machine's,
  // or the command would act on another host as if it were local.
  if (!config::Machine().IsLocalIP(server->Host)) {
    throw base::Error(base::Sprintf("ip '%s' is not local host", server->Host));
  }
  return server->Host;
}

// The match is exact, and names outside the list pass even with EnableCM on.
void CMFilter(const config::Config& cfg, std::string_view name) {
  if (!cfg.Global->EnableCM) return;
  for (const char* refused : {"start", "stop", "restart", "build", "failover", "switchover"}) {
    if (name == refused) throw base::Error("couldn't use this subcommand due to cm installed");
  }
}

}  // namespace zuvak::davido
