/*
 * Brings a cluster's nodes in line with its configuration, optionally after replacing host
 * addresses. NewRefresher applies the replacements to a copy of the configuration, stores the
 * logins for the new addresses, and builds the cluster information from that copy, or from the
 * caller's configuration when nothing is replaced. Refresh then checks the nodes, distributes the
 * static configuration and, if addresses changed, rewrites the database settings and restarts the
 * cluster manager where it is enabled. Local metadata is saved after the remote steps, and the
 * logins of the old addresses are deleted last.
 */
#include "scale/refresh.h"

#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "cluster/replconninfo.h"
#include "core/errx.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/util.h"
#include "deploy/gen_config.h"
#include "remote/task/chain.h"
#include "remote/task/pattern.h"
#include "scale/cm_restart.h"
#include "topology/config.h"

namespace zuvak::scale {
namespace {

using util::ShellQuote;

std::string Run(const base::Context& ctx, clusterinfo::ExecMixin& m, const std::string& cmd) {
  // Trimmed because callers compare the output with exact texts such as "1" or a user name.
  return std::string(base::TrimSpace(m.ExecCommand(ctx, cmd).Stdout));
}

// The users of the servers on `host` in `cfg`.
std::set<std::string> UsersOn(const config::Config& cfg, const std::string& host) {
  // A user who runs both a database and a CM server on the host appears once.
  std::set<std::string> users;
  for (const auto& s : cfg.DBServers) {
    if (s->Host == host) users.insert(s->User);
  }
  for (const auto& s : cfg.CMServers) {
    if (s->Host == host) users.insert(s->User);
  }
  return users;
}

// The database users' stored logins follow their host to its new address: a key stored under the
// old one would be stale once another run installed a new key for the new address, and a later
// refresh back to the old address would log in with it.
void CopyAuthToNewHosts(const config::Config& cfg, const std::map<std::string, std::string>& ips) {
  for (const auto& [old_ip, new_ip] : ips) {
    if (old_ip == new_ip) continue;
    // cfg already carries the replaced addresses, so the users are looked up under the new one.
    for (const auto& user : UsersOn(cfg, new_ip)) {
      try {
        clusterinfo::UpdateAuthHost(cfg.Global->ClusterName, old_ip, new_ip, user, false);
      } catch (...) {
        // A user may have no stored login at all; any other error stops the refresh before a node
        // is contacted.
        if (!clusterinfo::IsAuthNotExist(std::current_exception())) throw;
      }
    }
  }
}

void DropOldAuth(const config::Config& cfg, const std::map<std::string, std::string>& ips) {
  for (const auto& [old_ip, new_ip] : ips) {
    if (old_ip == new_ip || !UsersOn(cfg, old_ip).empty()) continue;
    for (const auto& user : UsersOn(cfg, new_ip)) {
      try {
        clusterinfo::DeleteAuth(cfg.Global->ClusterName, old_ip, user);
      } catch (const std::exception& e) {
        // The change is already saved at this point, so a login that cannot be deleted is only
        // reported.
        logger::Warnf("delete stored login of %s@%s: %s", user, old_ip, e.what());
      }
    }
  }
}

}  // namespace

std::map<std::string, std::string> parseReplaceIPValues(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& value : values) {
    const std::vector<std::string> parts = base::Split(base::TrimSpace(value), "=");
    if (parts.size() != 2) throw base::Error(base::Sprintf("invalid value: %v", value));
    for (const auto& p : parts) {
      if (!util::IsValidIPv4(p)) {
        throw base::Error(base::Sprintf("not a valid IPv4 address: %v", p));
      }
    }
    // An old address given twice keeps its last replacement.
    out[parts[0]] = parts[1];
  }
  return out;
}

std::string DeleteIPLinesCmd(const std::vector<std::string>& old_ips, const std::string& file) {
  std::vector<std::string> cmds;
  for (const auto& ip : old_ips) {
    // A whole address: 10.0.0.1 does not take the lines of 10.0.0.12 or 110.0.0.1 with it.
    const std::string re = "\\(^\\|[^0-9.]\\)" + task::RegexLiteral(ip) + "\\([^0-9]\\|$\\)";
    cmds.push_back("sed -i " + ShellQuote("/" + re + "/d") + " " + ShellQuote(file));
  }
  return base::Join(cmds, " && ");
}

// The copy moves in as a pointer, so the Config object stays at the address that NewRefresher gave
// to NewClusterInfo.
Refresher::Refresher(std::map<std::string, std::string> replace,
                     std::unique_ptr<config::Config> copy,
                     std::unique_ptr<clusterinfo::ClusterInfo> cinfo, RefreshOption opt)
    : replace_ip_map_(std::move(replace)),
      copy_(std::move(copy)),
      cinfo_(std::move(cinfo)),
      opt_(std::move(opt)) {}

// Defined here, where the owned types are complete; unique_ptr needs that to delete them.
Refresher::~Refresher() = default;

std::unique_ptr<Refresher> NewRefresher(const base::Context& ctx, const RefreshOption* option,
                                        config::Config* config) {
  if (config == nullptr) throw errx::Errx(errx::ErrNilConfig);
  RefreshOption opt = option ? *option : RefreshOption{};
  auto replace = parseReplaceIPValues(opt.ReplaceIPs);
  std::unique_ptr<config::Config> copy;
  config::Config* cfg = config;
  if (!replace.empty()) {
    // The caller's configuration stays unchanged. The copy is validated before CopyAuthToNewHosts
    // runs, so a bad replacement leaves the stored logins alone.
    copy = std::make_unique<config::Config>(config->Copy());
    copy->ReplaceIP(replace);
    copy->Tidy();
    copy->Validate();
    CopyAuthToNewHosts(*copy, replace);
    cfg = copy.get();
  }
  auto cinfo = clusterinfo::NewClusterInfo(ctx, cfg, {clusterinfo::WithSaveConfig(false)});
  return std::make_unique<Refresher>(std::move(replace), std::move(copy), std::move(cinfo),
                                     std::move(opt));
}

void Refresher::checkNewNodes(const base::Context& ctx) {
  for (const auto& ln : cinfo_->LogicNodes()) {
    auto& m = *ln->ExecMixin;
    // The status is printed, not returned, so an unknown user arrives as the text "1" and not as a
    // failed command.
    if (Run(ctx, m, base::Sprintf("id -u %s >/dev/null 2>&1; echo $?", ShellQuote(ln->User))) ==
        "1") {
      throw errx::ErrUserNotExist.WithArgs(ln->User);
    }
    // A placeholder database has no directories to check.
    if (ln->IsFakeDB()) continue;
    const auto& s = *ln->DBInst->DBServer;
    for (const std::string* dir : {&s.AppDir, &s.DataDir, &s.ToolDir}) {
      if (dir->empty()) continue;
      const std::string q = ShellQuote(*dir);
      if (Run(ctx, m, base::Sprintf("if [ ! -d %s ]; then echo 1; fi", q)) == "1") {
        throw errx::ErrDirNotExist.WithArgs(*dir);
      }
      // The doubled percent sign reaches stat as %U, the owner's name. If stat fails, the output
      // is empty and the directory is reported as not owned.
      if (Run(ctx, m, base::Sprintf("stat -c '%%U' %s || true", q)) != s.User) {
        throw errx::ErrPathNotOwned.WithArgs(*dir, s.User);
      }
    }
  }
}

void Refresher::deleteIPLinesFromFile(const base::Context& ctx, const std::string& file_name) {
  // With no addresses DeleteIPLinesCmd would return an empty command.
  if (replace_ip_map_.empty()) return;
  std::vector<std::string> olds;
  for (const auto& [old_ip, new_ip] : replace_ip_map_) olds.push_back(old_ip);
  cinfo_->DBParallelRun(ctx, [&](const base::Context& c, clusterinfo::Instance& inst) {
    const std::string file = inst.DBServer->DataDir + "/" + file_name;
    inst.ExecMixin->ExecCommand(c, DeleteIPLinesCmd(olds, file));
  });
}

void Refresher::reload(const base::Context& ctx) {
  // Goes through the instances one by one; an exception leaves the remaining ones without a
  // reload.
  for (const auto& inst : cinfo_->DBInsts()) inst->Reload(ctx);
}

void Refresher::Refresh(const base::Context& ctx) {
  logger::Info("checking cluster nodes ...");
  // Comes first because it only reads: a missing user or directory stops the run before any node
  // is changed.
  checkNewNodes(ctx);
  logger::Info("updating cluster_static_config ...");
  cinfo_->DistributeStatic(ctx, cinfo_->DBInsts());
  logger::Info("cluster_static_config update success");
  if (!replace_ip_map_.empty()) {
    logger::Info("delete old ips from pg_hba.conf");
    deleteIPLinesFromFile(ctx, "pg_hba.conf");
    logger::Info("updating db config...");
    // Computed once from the new addresses and only read by the parallel callbacks.
    const std::vector<std::string> hba = install::GetInitialHbaConfig(*cinfo_);
    cinfo_->DBParallelRun(ctx, [&](const base::Context& c, clusterinfo::Instance& inst) {
      std::map<std::string, std::string> gucs = install::GetReplConnInfoConfig(inst, *cinfo_);
      // The inner single quotes belong to the value, as the database's configuration syntax wants
      // for strings.
      gucs["local_bind_address"] = "'" + inst.DBServer->Host + "'";
      auto shared = cinfo_->GetInstanceByID(inst.ID);
      auto chain = task::NewChain("update_pgconf_" + inst.DBServer->Host,
                                  inst.ExecMixin->GetExecutor(), {task::WithLogger(inst.L())});
      chain->SetGUC(shared, std::move(gucs));
      chain->SetHBA(shared, hba);
      chain->Run(c);
    });
    logger::Info("db config update success");
    logger::Info("reload all nodes");
    reload(ctx);
    if (cinfo_->Global->EnableCM) {
      logger::Info("restart cm cluster");
      auto nodes = cinfo_->LogicNodes();
      // RestartCMCluster reads both a database and a CM instance on each node, so the placeholders
      // have to be in place before it.
      for (const auto& ln : nodes) ln->PatchFakes();
      RestartCMCluster(ctx, nodes);
    }
  }
  logger::Info("save change to local metadata");
  // An exception in a step above skips this, and the local metadata keeps its former content.
  cinfo_->SaveConfig();
  // Until the save, the stored configuration could still name the old addresses and need their
  // logins.
  if (copy_) DropOldAuth(*copy_, replace_ip_map_);
  logger::Info("refresh successfully");
}

}  // namespace zuvak::scale
