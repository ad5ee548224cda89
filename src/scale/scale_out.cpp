// The scale-out run: the engine is built and checked before any host changes, new logic nodes are
// set up one after the other (a failing one rolled back), then the cluster is reconfigured for
// those that were set up and the topology saved.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "cluster/confirm.h"
#include "cluster/instance.h"
#include "cluster/instance_ops.h"
#include "cluster/replconninfo.h"
#include "core/dbversion.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/signals.h"
#include "core/timer.h"
#include "deploy/gen_config.h"
#include "deploy/genzuvakc.h"
#include "deploy/ssh_trust.h"
#include "remote/command/db_tools.h"
#include "remote/platform/distro.h"
#include "remote/task/chain.h"
#include "scale/cm_restart.h"
#include "scale/scale_out_file.h"
#include "scale/scale_out_option.h"
#include "scale/scale_stages.h"
#include "topology/config.h"

namespace zuvak::scaleout {

using clusterinfo::LogicNode;
using i18n::T;

namespace {

constexpr const char* kVendor = "VyxDB";

std::string PairKey(const LogicNode& ln) { return ln.Host + ln.User; }

bool RealDB(const LogicNode& ln) { return ln.DBInst && ln.DBInst->ID != 0; }

// A node's set-up as the signal task sees it: a signal cancels the set-up, waits for it to return
// and rolls the node back; a node already counted as added is left alone.
struct NodeRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // the set-up has returned
  bool settled = false;    // counted as added
  bool signalled = false;  // the rollback is claimed
};

}  // namespace

void ApplyVendorRule(Option& opt, const std::string& vendor, logger::Logger& lg) {
  if (vendor == kVendor) return;
  lg.Infof("vendor is %s, auto add --not-limit-cm-nodes flag", vendor);
  opt.NotLimitCMNodes = true;
}

void MergeNewServers(const config::Config& current, OutConfig& out, const Option& opt) {
  config::Config merged = current.Copy();
  for (const auto& s : out.DBServers) merged.DBServers.push_back(s);
  for (const auto& s : out.CMServers) merged.CMServers.push_back(s);
  config::ValidateOption vopt;
  vopt.NotLimitCMNodes = opt.NotLimitCMNodes;
  merged.Validate(vopt);
  if (current.Global->EnableCM) {
    std::vector<std::shared_ptr<config::CMServer>> kept;
    for (const auto& s : out.CMServers) {
      const bool stays = std::any_of(merged.CMServers.begin(), merged.CMServers.end(),
                                     [&](const auto& m) { return m->Host == s->Host; });
      if (stays) kept.push_back(s);
    }
    out.CMServers = std::move(kept);
  }
  if (out.DBServers.empty() && out.CMServers.empty()) throw base::Error("no server to be added");
}

void SortByFileOrder(std::vector<std::shared_ptr<LogicNode>>& nodes, const OutConfig& file) {
  const auto rank = [&file](const LogicNode& ln) {
    for (size_t i = 0; i < file.DBServers.size(); ++i) {
      if (file.DBServers[i]->Host == ln.Host && file.DBServers[i]->User == ln.User) return i;
    }
    for (size_t i = 0; i < file.CMServers.size(); ++i) {
      if (file.CMServers[i]->Host == ln.Host) return file.DBServers.size() + i;
    }
    return file.DBServers.size() + file.CMServers.size();
  };
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](const auto& a, const auto& b) { return rank(*a) < rank(*b); });
}

std::unique_ptr<OutScaler> NewOutScaler(const base::Context& ctx, config::Config& config,
                                        std::shared_ptr<Option> option) {
  auto lg = logger::Default();
  option->Validate();
  auto out = std::make_shared<OutConfig>();
  out->Load(option->OutConfigFile);
  out->Tidy(config);
  out->Validate(config);

  std::shared_ptr<clusterinfo::ClusterInfo> cinfo = clusterinfo::NewClusterInfo(ctx, &config);
  cinfo->RefreshStateToMetadata(ctx);
  const bool with_cm = config.Global->EnableCM;
  if (with_cm && !option->NotLimitCMNodes) {
    const auto ver = cinfo->GetVersionCfg(ctx);
    ApplyVendorRule(*option, ver ? ver->Vendor : "", *lg);
  }
  MergeNewServers(config, *out, *option);
  lg->Debugf("scaleout config: %s", out->Yaml());

  checkClusterStatus(ctx, *cinfo, *lg);
  option->BuildFrom = clusterinfo::SelectBuildFrom(ctx, *cinfo, option->BuildFrom);
  if (!option->CPUModel.empty()) cinfo->SetCPUModel(ctx, option->CPUModel);
  std::shared_ptr<dbversion::VersionCfg> ver;
  if (auto v = cinfo->GetVersionCfg(ctx)) ver = std::make_shared<dbversion::VersionCfg>(*v);

  std::string node_name;
  try {
    const auto rows = cinfo->GetPrimary()->Gsql(ctx, "show pgxc_node_name");
    // Every new instance is initialised with this name: without it nothing can be set up.
    if (rows.empty() || rows.front().empty()) throw base::Error("no row returned");
    node_name = rows.front().front();
  } catch (...) {
    base::Wrap("failed to get pgxc_node_name");
  }
  lg->Infof(T("current cluster pgxc_node_name: %s"), node_name);

  auto nodes = out->GroupToLogicNodes(ctx, cinfo->Global);
  SortByFileOrder(nodes, *out);

  bool vip = false;
  if (with_cm) {
    auto cms = cinfo->CMInsts();
    if (!cms.empty()) {
      auto first = *std::min_element(cms.begin(), cms.end(), [](const auto& a, const auto& b) {
        return a->CMServer->ID < b->CMServer->ID;
      });
      try {
        vip = first->IsVIPInstalled(ctx);
      } catch (...) {
        ctx.ThrowIfDone();
        lg->Errorf("check cm vip installed err: %v", base::ErrorText(std::current_exception()));
      }
    }
  }

  auto engine = std::make_unique<OutScaler>();
  for (const auto& ln : nodes) {
    auto lns = NewLogicNodeScaler(node_name, ln, option, cinfo, vip);
    lns->verCfg = ver;
    engine->WaitLNScalers.push_back(std::move(lns));
  }
  engine->CurCinfo = cinfo;
  engine->Opt = option;
  engine->OutCfg = out;
  engine->CurrentCfg = &config;
  engine->WaitLogicNodes = nodes;
  engine->verCfg = ver;
  engine->lg = lg;
  engine->isInstalledVIP = vip;
  return engine;
}

void OutScaler::ConfirmTable(std::ostream& out) const {
  const bool cm = CurCinfo->Global->EnableCM;
  std::vector<scale::TableRow> current, added;
  for (const auto& ln : CurCinfo->LogicNodes()) {
    if (cm || RealDB(*ln)) current.push_back(scale::ConfirmRow(*ln, *CurCinfo));
  }
  for (const auto& ln : WaitLogicNodes) {
    if (cm || RealDB(*ln)) added.push_back(scale::ConfirmRow(*ln, *CurCinfo));
  }
  scale::PrintConfirmTable(out, CurCinfo->Global->ClusterName, current, added, 42);
}

void OutScaler::Run(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  bool clear = false;
  timer->StartTimer("total");
  struct Finish {
    OutScaler* s;
    const bool& clear;
    base::CancelFunc& cancel;
    ~Finish() {
      if (clear) s->ClearTempDir();
      s->timer->StopTimer("total");
      s->timer->LogSummary(*s->lg);
      cancel();
    }
  } finish{this, clear, cancel};

  if (!Opt->AssumeYes) {
    ConfirmTable(std::cout);
    std::cout << std::flush;
    if (!prompter::Current()->PromptForConfirm(false,
                                               T("Please confirm cluster after scale-out"))) {
      throw errx::Errx(errx::ErrAbortedByUser);
    }
  }
  lg->Info(T("start scale out ..."));
  logger::KeepDebugLog = true;
  Precheck(ctx);
  clear = true;
  InitTempDirs(ctx);
  PackExistNode(ctx);
  if (err) std::rethrow_exception(err);

  for (const auto& lns : WaitLNScalers) {
    const std::string label = NodeLabel(*lns->Node);
    lg->Infof(T("start scale out to %s"), label);
    auto run = std::make_shared<NodeRun>();
    auto cancel_all = cancel;
    const auto rollback = [run, cancel_all, lns] {
      {
        std::lock_guard<std::mutex> lock(run->mu);
        if (run->settled) return;
        run->signalled = true;
      }
      cancel_all();
      {
        std::unique_lock<std::mutex> lock(run->mu);
        run->cv.wait(lock, [&] { return run->done; });
      }
      lns->Rollback();
    };
    auto trigger = signal::NewTrigger(rollback);
    for (int sig : signal::ExitSignals) signal::RegisterSignalTrigger(sig, trigger);
    ScaleOutNode(ctx, *lns);
    bool added = false;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->done = true;
      added = !err && !run->signalled;
      run->settled = added;
    }
    run->cv.notify_all();
    if (!added) {
      if (!err) {
        // Interrupted after the set-up returned: the node goes back all the same.
        try {
          ctx.ThrowIfDone();
          throw base::Error("interrupted");
        } catch (...) {
          err = std::current_exception();
        }
      }
      rollback();
      err = base::WrapPtr(base::Sprintf("node %s", label), err);
      break;
    }
    for (int sig : signal::ExitSignals) signal::RemoveSignalTrigger(sig, trigger);
    SuccessLogicNodes.push_back(lns->Node);
    lg->Infof(T("scale out to node %s success"), label);
  }

  Conclude(ctx);
}

void OutScaler::Conclude(const base::Context& ctx) {
  if (SuccessLogicNodes.empty()) {
    lg->Info(T("no scale out success node"));
    if (err) std::rethrow_exception(err);
    return;
  }
  try {
    FinalCinfo = CurCinfo->DeepCopy();
    FinalCinfo->ExtendLogicNodes(SuccessLogicNodes);
  } catch (...) {
    // The precheck extended a copy with every new node already.
  }
  BuildSSHTrust(ctx);
  UpdateClusterConfig(ctx);
  if (CurCinfo->Global->EnableCM) {
    RestartCMCluster(ctx);
    LaunchCMNewNodes(ctx);
    ReloadCMCluster(ctx);
  }
  std::exception_ptr save_err;
  try {
    FinalCinfo->SaveConfig();
    lg->Info("save metadata successfully");
  } catch (...) {
    save_err = std::current_exception();
    lg->Errorf("save config: %s", base::ErrorText(save_err));
  }
  if (err) std::rethrow_exception(err);
  // The hosts changed either way; a topology that does not say so is no success, and neither is
  // an interrupted run, saved as it is.
  if (save_err) std::rethrow_exception(save_err);
  ctx.ThrowIfDone();
  lg->Info(T("scale out success"));
  refreshVIP(ctx);
}

void OutScaler::refreshVIP(const base::Context& ctx) {
  scale::RefreshVIPAfterScale(ctx, *FinalCinfo, isInstalledVIP, *lg);
}

void OutScaler::ScaleOutNode(const base::Context& ctx, LogicNodeScaler& lns) {
  if (err) return;
  const auto& ln = *lns.Node;
  const std::string label = NodeLabel(ln);
  {
    timer::Stage stage(*timer, base::Sprintf("ScaleOutNode-%s-%s", ln.Host, ln.User));
    try {
      if (IsUserMissing(label)) lns.createUserFlag = true;
      UploadPkgToNode(ctx, lns);
      lns.tarPkg = *NodePkgOf(label);
      lns.SetupDB(ctx);
      if (CurCinfo->Global->EnableCM) {
        lns.SetupCM(ctx);
      } else {
        lns.Launch(ctx);
      }
      try {
        DeliverDavido(ctx, lns);
      } catch (...) {
        ctx.ThrowIfDone();
        lg->Warnf("failed to deliver zuvakc: %s", base::ErrorText(std::current_exception()));
      }
    } catch (...) {
      err = std::current_exception();
    }
  }
  if (err) lg->Error(base::ErrorText(err));
}

void OutScaler::DeliverDavido(const base::Context& ctx, LogicNodeScaler& lns) {
  if (Opt->SkipDeliverDavido) return;
  // Every new host gets the primary's architecture, as at install.
  const std::string arch = CurCinfo->GetPrimary()->GetDistro(ctx)->Arch;
  const std::string image = embed::DumpToTmpFile(install::DavidoImagePath(arch));
  file::RemoveOnExit remove(image);
  install::DeliverDavidoToInstance(ctx, *lns.Node->DBInst, image);
}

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
  const size_t n_new = SuccessLogicNodes.size();
  const auto key_file = [&dir](const LogicNode& ln) {
    return base::path::Join(dir, PairKey(ln) + ".pub");
  };
  try {
    RunPool(ctx, all.size(), [&](const base::Context& c, size_t i) {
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
    std::ofstream f(keys, std::ios::trunc);
    if (!f) {
      lg->Errorf("create local authorized_keys file: %s", std::strerror(errno));
      return;
    }
    for (const auto& node : all) {
      const std::string path = key_file(*node);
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
    RunPool(ctx, all.size(), [&](const base::Context& c, size_t i) {
      install::UploadAuthorizedKeys(c, *all[i], keys);
    });
  } catch (...) {
    lg->Errorf("upload authorized_keys: %s", base::ErrorText(std::current_exception()));
    return;
  }
  lg->Info(T("ssh trust build success"));
}

void OutScaler::updateNode(const base::Context& ctx, LogicNode& ln, bool is_new) {
  auto nlg = logger::WrapHostUser(lg, ln.Host, ln.User);
  auto exec = ln.ExecMixin->GetUserExecutor(ctx);
  auto chain = task::NewChain(base::Sprintf("update %s config", NodeLabel(ln)), exec,
                              {task::WithLogger(nlg)});
  auto inst = ln.DBInst ? ln.DBInst : ln.MakeFakeDB();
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
    ctx.ThrowIfDone();
    nlg->Warnf(T("failed to build %s: %s"), s.Host, base::ErrorText(std::current_exception()));
    // A standby that never became a copy is no success.
    std::lock_guard<std::mutex> lock(mu_);
    buildErrs_.push_back(
        base::WrapPtr(base::Sprintf("build %s", s.Host), std::current_exception()));
  }
}

void OutScaler::UpdateClusterConfig(const base::Context& ctx) {
  if (err) return;
  {
    timer::Stage stage(*timer, "UpdateClusterConfig");
    lg->Info(T("start update cluster config ..."));
    std::set<std::string> fresh;
    for (const auto& ln : SuccessLogicNodes) fresh.insert(PairKey(*ln));
    std::vector<std::shared_ptr<LogicNode>> first, cascade;
    for (const auto& ln : FinalCinfo->LogicNodes()) {
      const bool is_cascade =
          RealDB(*ln) && base::ToLower(ln->DBInst->DBServer->Role) == config::kRoleCascadeStandby;
      (is_cascade ? cascade : first).push_back(ln);
    }
    try {
      for (const auto* group : {&first, &cascade}) {
        RunPool(ctx, group->size(), [&](const base::Context& c, size_t i) {
          auto& ln = *(*group)[i];
          updateNode(c, ln, fresh.count(PairKey(ln)) != 0);
        });
      }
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

void OutScaler::LaunchCMNewNodes(const base::Context& ctx) {
  if (err) return;
  timer::Stage stage(*timer, "LaunchCMNewNodes");
  lg->Info(T("launch new cm nodes ..."));
  try {
    RunPool(ctx, SuccessLogicNodes.size(), [&](const base::Context& c, size_t i) {
      auto& ln = *SuccessLogicNodes[i];
      ln.ExecMixin->UserExecute(c, base::Sprintf(". %s;cm_ctl start -n %d",
                                                 std::string("~/") + command::kDBEnvFile, ln.ID));
    });
    lg->Info(T("launch new cm nodes success"));
  } catch (...) {
    err = std::current_exception();
  }
}

void OutScaler::ReloadCMCluster(const base::Context& ctx) {
  if (err) return;
  timer::Stage stage(*timer, "ReloadCMCluster");
  scale::ReloadCMClusterInfo(ctx, *CurCinfo);
}

}  // namespace zuvak::scaleout
