// The reconfiguration of a cluster for the new logic nodes that were set up: SSH trust between
// all database users, replication settings, access rules and static configuration on every node
// (and the build of the new instances without CM), then with CM the restart of the cluster
// manager on the old nodes, its start on the new ones and its reload.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "cluster/instance_ops.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/timer.h"
#include "deploy/gen_config.h"
#include "deploy/ssh_trust.h"
#include "remote/command/db_tools.h"
#include "remote/task/chain.h"
#include "scale/cm_restart.h"
#include "scale/scale_out_option.h"
#include "scale/scale_stages.h"
#include "topology/config.h"

namespace zuvak::scaleout {

using clusterinfo::LogicNode;
using i18n::T;

namespace {

// Names the new nodes and the collected key files.
std::string PairKey(const LogicNode& ln) { return ln.Host + ln.User; }

}  // namespace

// Joins the public keys of all nodes into one authorized_keys file and uploads it to every node.
// The new nodes generate a key, the old ones are only told of their new neighbours, and each
// public key is downloaded into a temporary directory first. A failure is logged and ends the
// stage but leaves err unset, so the later stages still run.
void OutScaler::BuildSSHTrust(const base::Context& ctx) {
  if (err) return;
  timer::Stage stage(*timer, "BuildSSHTrust");
  if (Opt->SkipCreateUser) {
    lg->Warn(T("skip create ssh trust due to skip create user, please make it by yourself"));
    return;
  }
  lg->Info(T("start build ssh trust ..."));
  std::string dir;
  try {
    dir = file::TempDir();
  } catch (...) {
    lg->Errorf("create tmp dir: %s", base::ErrorText(std::current_exception()));
    return;
  }
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_dir{dir};
  const auto old_nodes = CurCinfo->LogicNodes();
  std::vector<std::shared_ptr<LogicNode>> all = SuccessLogicNodes;
  all.insert(all.end(), old_nodes.begin(), old_nodes.end());
  // The new nodes come first in the list, so an index below n_new means a new node. With 2 new and
  // 3 old nodes, 0 and 1 generate a key, while 2 to 4 are given only the new nodes as neighbours.
  const size_t n_new = SuccessLogicNodes.size();
  const auto key_file = [&dir](const LogicNode& ln) {
    return base::path::Join(dir, PairKey(ln) + ".pub");
  };
  try {
    base::RunEachIndex(
        ctx, all.size(), base::Failures::kAllCancelRest, [&](const base::Context& c, size_t i) {
          auto& node = *all[i];
          if (i < n_new) {
            try {
              install::GenSSHKey(c, node, all);
            } catch (...) {
              lg->Debugf("generate ssh key for %s: %s", NodeLabel(node),
                         base::ErrorText(std::current_exception()));
              throw;
            }
          } else {
            try {
              install::AppendSSHNeighbors(c, node, SuccessLogicNodes);
            } catch (...) {
              lg->Debugf("update ssh config for %s: %s", NodeLabel(node),
                         base::ErrorText(std::current_exception()));
              throw;
            }
          }
          const std::string home = node.ExecMixin->GetUserHome(c, node.User);
          try {
            node.ExecMixin->UserDownload(
                c, base::path::Join(home, ".ssh", std::string(install::kSSHKeyName) + ".pub"),
                key_file(node));
          } catch (...) {
            lg->Debugf("download key file of %s: %s", node.User,
                       base::ErrorText(std::current_exception()));
            throw;
          }
        });
  } catch (...) {
    lg->Errorf(T("generate ssh key failed: %s, please build ssh trust manually"),
               base::ErrorText(std::current_exception()));
    return;
  }
  const std::string keys = base::path::Join(dir, "authorized_keys");
  {
    // The enclosing block closes the stream before the upload reads the file by its path.
    std::ofstream f(keys, std::ios::trunc);
    if (!f) {
      lg->Errorf("create local authorized_keys file: %s", std::strerror(errno));
      return;
    }
    for (const auto& node : all) {
      const std::string path = key_file(*node);
      // A missing or unreadable key does not stop the stage: the file is built from the others,
      // and that node's key is simply not in it.
      if (!file::IsExist(path)) {
        lg->Warnf(T("not found local ssh pub file: %s"), path);
        continue;
      }
      try {
        f << file::ReadContent(path) << "\n";
      } catch (...) {
        lg->Errorf("read ssh pub file content: %s", base::ErrorText(std::current_exception()));
      }
    }
    f.flush();
  }
  try {
    base::RunEachIndex(
        ctx, all.size(), base::Failures::kAllCancelRest,
        [&](const base::Context& c, size_t i) { install::UploadAuthorizedKeys(c, *all[i], keys); });
  } catch (...) {
    lg->Errorf("upload authorized_keys: %s", base::ErrorText(std::current_exception()));
    return;
  }
  lg->Info(T("ssh trust build success"));
}

// Runs the configuration chain of one node, then puts it into effect. Replication connections and
// access rules come from the final model and go only to a real instance, while the static
// configuration is written on every node. Without CM, a new real instance is then built as a copy
// of a running one.
void OutScaler::updateNode(const base::Context& ctx, LogicNode& ln, bool is_new) {
  auto nlg = logger::WrapHostUser(lg, ln.Host, ln.User);
  auto exec = ln.ExecMixin->GetUserExecutor(ctx);
  auto chain = task::NewChain(base::Sprintf("update %s config", NodeLabel(ln)), exec,
                              {task::WithLogger(nlg)});
  auto inst = ln.DBInst ? ln.DBInst : ln.MakeFakeDB();
  // ID 0 marks a placeholder, which is there to supply paths such as AppDir; the database steps
  // must not touch it.
  const bool real = inst->ID != 0;
  if (real) {
    chain->SetGUC(inst, install::GetReplConnInfoConfig(*inst, *FinalCinfo));
    chain->SetHBA(inst, install::GetInitialHbaConfig(*FinalCinfo));
  }
  const std::string static_file =
      base::path::Join(inst->DBServer->AppDir, "bin/cluster_static_config");
  chain->MakeStaticConfig(static_file, ln.ID, *FinalCinfo);
  chain->Chown(ln.User, static_file, false);
  chain->Run(ctx);

  const auto reload = [&] { scale::ReloadIfRunning(ctx, *inst, *nlg); };
  // With CM a new node is not reloaded or built here, as LaunchCMNewNodes starts it later.
  if (CurCinfo->Global->EnableCM) {
    if (!is_new && real) reload();
    return;
  }
  reload();
  if (!is_new || !real) return;

  const auto& s = *inst->DBServer;
  std::string from = Opt->BuildFrom;
  if (from.empty()) from = CurCinfo->GetPrimary()->DBServer->Host;
  if (base::ToLower(s.Role) == config::kRoleCascadeStandby && s.UpstreamHost != from) {
    from = CurCinfo->GetPrimary()->DBServer->Host;
    if (auto up = CurCinfo->GetInstanceByIP(s.UpstreamHost)) {
      try {
        if (up->Status(ctx) == "running") from = s.UpstreamHost;
      } catch (...) {
        ctx.ThrowIfDone();
      }
    }
  }
  nlg->Infof(T("build db as %s from %s ..."), s.Role, from);
  try {
    auto source = CurCinfo->GetInstanceByIP(from);
    if (!source) throw base::Error(base::Sprintf("no instance at %s", from));
    std::string mode = "full";
    std::vector<std::string> extra = {""};
    if (base::ToLower(source->DBServer->Role) != config::kRolePrimary) {
      mode = "standby_full";
      extra = {base::Sprintf("-C 'localhost=%s localport=%d remotehost=%s remoteport=%d'", s.Host,
                             s.DBPort, from, source->DBServer->DBPort)};
    }
    inst->Build(ctx, mode, s.Role, extra);
  } catch (...) {
    // Only an ended context is thrown. A failed build is collected instead, so that it does not
    // cancel the work on the other nodes, and UpdateClusterConfig turns the list into err.
    ctx.ThrowIfDone();
    nlg->Warnf(T("failed to build %s: %s"), s.Host, base::ErrorText(std::current_exception()));
    // A standby that never became a copy is no success.
    std::lock_guard<std::mutex> lock(mu_);
    buildErrs_.push_back(
        base::WrapPtr(base::Sprintf("build %s", s.Host), std::current_exception()));
  }
}

// Handles the nodes of the final model in two rounds, cascade standbys last, so that an upstream
// configured in this run is finished before a node copies from it. Old nodes take part too, since
// their settings must include the new ones.
void OutScaler::UpdateClusterConfig(const base::Context& ctx) {
  if (err) return;
  {
    timer::Stage stage(*timer, "UpdateClusterConfig");
    lg->Info(T("start update cluster config ..."));
    std::set<std::string> fresh;
    for (const auto& ln : SuccessLogicNodes) fresh.insert(PairKey(*ln));
    std::vector<std::shared_ptr<LogicNode>> first, cascade;
    for (const auto& ln : FinalCinfo->LogicNodes()) {
      const bool is_cascade = !ln->IsFakeDB() && base::ToLower(ln->DBInst->DBServer->Role) ==
                                                     config::kRoleCascadeStandby;
      (is_cascade ? cascade : first).push_back(ln);
    }
    try {
      for (const auto* group : {&first, &cascade}) {
        base::RunEach(ctx, *group, base::Failures::kAllCancelRest,
                      [&](const base::Context& c, const auto& ln) {
                        updateNode(c, *ln, fresh.count(PairKey(*ln)) != 0);
                      });
      }
      // Reached even when builds failed, as updateNode does not throw those errors. With no
      // entries there is nothing to rethrow; otherwise the combined error lands in err through the
      // catch below.
      std::vector<std::exception_ptr> builds;
      {
        std::lock_guard<std::mutex> lock(mu_);
        builds = buildErrs_;
      }
      if (auto e = base::CombineErrors(builds)) std::rethrow_exception(e);
      lg->Info(T("update cluster config success"));
    } catch (...) {
      err = std::current_exception();
    }
  }
  if (err) lg->Error(base::ErrorText(err));
}

void OutScaler::RestartCMCluster(const base::Context& ctx) {
  if (err || !CurCinfo->Global->EnableCM) return;
  {
    timer::Stage stage(*timer, "RestartCMCluster");
    try {
      scale::RestartCMOfModel(ctx, *CurCinfo, *lg);
    } catch (...) {
      err = std::current_exception();
    }
  }
  if (err) lg->Error(base::ErrorText(err));
}

// Has no EnableCM test of its own, unlike RestartCMCluster, so it is to be called only for a
// cluster with CM. A failure is kept in err without a log line here.
void OutScaler::LaunchCMNewNodes(const base::Context& ctx) {
  if (err) return;
  timer::Stage stage(*timer, "LaunchCMNewNodes");
  lg->Info(T("launch new cm nodes ..."));
  try {
    base::RunEach(ctx, SuccessLogicNodes, base::Failures::kAllCancelRest,
                  [&](const base::Context& c, const auto& ln) {
                    // The environment file is sourced in the same shell so that its settings reach
                    // cm_ctl. The ~ stays unquoted for the shell to expand. For ID 4 the command
                    // ends in cm_ctl start -n 4.
                    ln->ExecMixin->UserExecute(
                        c, base::Sprintf(". %s;cm_ctl start -n %d",
                                         std::string("~/") + command::kDBEnvFile, ln->ID));
                  });
    lg->Info(T("launch new cm nodes success"));
  } catch (...) {
    err = std::current_exception();
  }
}

// Catches nothing, unlike the stages before it: an exception from the reload leaves this method
// and does not set err.
void OutScaler::ReloadCMCluster(const base::Context& ctx) {
  if (err) return;
  timer::Stage stage(*timer, "ReloadCMCluster");
  scale::ReloadCMClusterInfo(ctx, *CurCinfo);
}

}  // namespace zuvak::scaleout
