/*
 * Takes a cluster off its hosts in two passes over the logic nodes, the first checking and the
 * second removing, so that a refusal on one node comes before anything is deleted. Uninstall
 * drives both: it confirms, settles the two questions on data and users, runs precheckLogicNode,
 * then uninstallLogicNode, and drops the metadata last. The list of directories comes from one
 * helper in both passes, which ties what is checked to what is removed. On each node a chain under
 * the node's own executor comes first and a sudo chain second. A failure in either leaves the
 * metadata in place for another run.
 */
#include "deploy/uninstall.h"

#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "cluster/confirm.h"
#include "cluster/exec_mixin.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/executor.h"
#include "remote/homedir.h"
#include "remote/task/chain.h"
#include "topology/config.h"
#include "topology/hooks.h"
#include "topology/metadata.h"

namespace zuvak::uninstall {
namespace {

using i18n::T;
using util::ShellQuote;

// Shared by the whole host, so it is left out of the directories to remove; the database user's
// files in it are taken one by one instead.
constexpr const char* kTmp = "/tmp";

// An explicit flag wins over assume_yes: "n" together with assume_yes gives false. The question
// arrives untranslated and is looked up here, when it is about to be shown.
bool Decide(const std::string& flag, bool assume_yes, const char* question) {
  // The test for an empty flag has to come first, because yesNo throws on an empty string.
  if (!flag.empty()) return yesNo(flag);
  if (assume_yes) return true;
  return prompter::Current()->PromptForConfirm(false, T(question));
}

// Hands back trimmed standard output and nothing else, so a command run through here must put its
// verdict into what it prints, as the "echo -n 1" and "|| true" endings below do.
std::string Run(const base::Context& ctx, clusterinfo::LogicNode& node, const std::string& cmd) {
  return std::string(base::TrimSpace(node.ExecMixin->ExecCommand(ctx, cmd).Stdout));
}

// Whether this node's OS user may go, with the reason it stays when not.
bool MayRemoveUser(clusterinfo::LogicNode& node, const std::shared_ptr<executor::Executor>& sudo,
                   bool remove_user) {
  if (!remove_user) return false;
  const std::string& db_user = node.DBInst->DBServer->User;
  if (!sudo) {
    node.L()->Warn(T("without sudo executor, skip delete user"));
    return false;
  }
  // Deleting the account that the sudo executor itself works under would take away the login the
  // remaining steps depend on.
  if (sudo->User() == db_user) {
    node.L()->Warn(T("db user is used by ssh, skip delete user"));
    return false;
  }
  // Stays false when either lookup throws. For a host that is not local the login name is not
  // asked for at all.
  bool local = false;
  try {
    local = config::Machine().IsLocalIP(node.Host) && config::Machine().CurrentUser() == db_user;
  } catch (const std::exception&) {
    // Not an address or no login name known: not this program's own user.
  }
  if (local) {
    logger::Warn(T("user is using by zuvak, skip delete user"));
    return false;
  }
  return true;
}

// Every directory the node's uninstall removes with rm -rf under sudo: each must be the database
// user's, or a mistyped directory of the topology takes someone else's files with it.
std::vector<std::string> RemovedDirs(const config::Global& global,
                                     const clusterinfo::LogicNode& node,
                                     const config::DBServer& server, bool remove_data) {
  // With TmpDir "/tmp" and remove_data false, a plain node yields just AppDir and ToolDir.
  std::vector<std::string> dirs = {server.AppDir, server.ToolDir};
  if (server.TmpDir != kTmp) dirs.push_back(server.TmpDir);
  if (remove_data) {
    dirs.push_back(server.DataDir);
    dirs.push_back(server.LogDir);
  }
  if (global.EnableCM && !node.IsFakeCM() && global.CMOption) dirs.push_back(global.CMOption->Dir);
  if (global.EnableDSS && global.DSSOption) dirs.push_back(global.DSSOption->Dir);
  // Settings left empty are dropped here, so neither the owner check nor the removal is handed an
  // empty path.
  dirs.erase(std::remove(dirs.begin(), dirs.end(), std::string()), dirs.end());
  return dirs;
}

// The chains go past a failed removal to take away what they can, but the node is not
// uninstalled: it fails, so that the metadata stays and the command can run again.
void FailOnIgnored(const task::Chain& chain) {
  const std::vector<std::string> failed = chain.IgnoredFailures();
  if (failed.empty()) return;
  throw base::Error(
      base::Sprintf(T("removal incomplete, failed steps: %s"), base::Join(failed, "; ")));
}

}  // namespace

bool yesNo(std::string_view answer) {
  const std::string lower = base::ToLower(answer);
  if (lower == "y" || lower == "yes") return true;
  if (lower == "n" || lower == "no") return false;
  throw base::Error(
      base::Sprintf(T("invalid bool flag %q, you should specify 'y' or 'n'"), std::string(answer)));
}

void Option::Tidy() {
  // N_ only marks the text for the translation catalogue; Decide does the translating.
  RemoveData = Decide(RemoveDataFlag, AssumeYes, i18n::N_("Do you want to delete db data"));
  RemoveUser = Decide(RemoveUserFlag, AssumeYes, i18n::N_("Do you want to delete os user"));
}

Uninstaller::Uninstaller(std::shared_ptr<Option> opt,
                         std::shared_ptr<clusterinfo::ClusterInfo> cinfo)
    : opt_(std::move(opt)), cinfo_(std::move(cinfo)) {}

std::unique_ptr<Uninstaller> NewUninstaller(const base::Context& ctx, std::shared_ptr<Option> opt) {
  std::shared_ptr<clusterinfo::ClusterInfo> cinfo = clusterinfo::NewClusterInfo(
      ctx, opt->Cfg.get(),
      {clusterinfo::WithSkipBuildAuth(true), clusterinfo::WithSaveConfig(false)});
  // opt is moved only now because building the model above still reads its Cfg.
  return std::make_unique<Uninstaller>(std::move(opt), std::move(cinfo));
}

void Uninstaller::Uninstall(const base::Context& ctx) {
  if (!opt_->SkipConfirm && !opt_->AssumeYes) {
    clusterinfo::ConfirmTable(*cinfo_);
    if (!prompter::Current()->PromptForConfirm(
            false, T("Do you really want to uninstall this cluster? Please confirm carefully"))) {
      throw errx::Errx(errx::ErrAbortedByUser);
    }
  }
  // Must precede both passes: the checks and the removal read RemoveData and RemoveUser, which are
  // false until this call settles them.
  opt_->Tidy();
  // A separate pass ahead of the removal, so that a wrong owner or a live database process on one
  // node stops the command while the other nodes are still whole.
  cinfo_->LogicNodesParallelRun(ctx, [this](const base::Context& c, clusterinfo::LogicNode& ln) {
    precheckLogicNode(c, ln);
  });
  try {
    cinfo_->LogicNodesParallelRun(ctx, [this](const base::Context& c, clusterinfo::LogicNode& ln) {
      uninstallLogicNode(c, ln);
    });
  } catch (...) {
    logger::Error(
        T("error occur when uninstall, maybe there are some dirty file/dir need clean by "
          "your self manually"));
    // Rethrowing skips the metadata removal below, so the cluster stays known and the uninstall
    // can be repeated.
    throw;
  }
  // By now the hosts are done, so a failure here is logged as a warning and the command still ends
  // as a success.
  try {
    metadata::Remove(cinfo_->Global->ClusterName);
  } catch (...) {
    logger::LogFields(logger::Level::kWarning, T("failed to remove metadata"),
                      {{"error", base::ErrorText(std::current_exception())}});
  }
  logger::Info(T("uninstall successfully"));
}

void Uninstaller::precheckLogicNode(const base::Context& ctx, clusterinfo::LogicNode& node) {
  auto lg = node.L();
  const std::string user = ShellQuote(node.User);
  // Skipped when the user is to be removed, since an earlier run may have deleted it already;
  // uninstallLogicNode recognises that case.
  if (!opt_->RemoveUser) {
    lg->Info(T("check user and group"));
    // Prints the user's group name when the user exists and "1" when either id call fails.
    const std::string out = Run(
        ctx, node, base::Sprintf("id -u %[1]s >/dev/null 2>&1 && id -ng %[1]s || echo -n 1", user));
    if (out == "1") throw errx::ErrUserNotExist.WithArgs(node.User);
  }
  // A node without a database of its own removes the directories of its stand-in record.
  const bool fake_db = node.IsFakeDB();
  node.PatchFakes();
  const config::DBServer& server = *node.DBInst->DBServer;
  lg->Info(T("check db dirs owner"));
  std::vector<std::string> dirs = RemovedDirs(*cinfo_->Global, node, server, opt_->RemoveData);
  // The data directory is checked even when it stays: it tells whose installation this is.
  if (!opt_->RemoveData && !server.DataDir.empty()) dirs.push_back(server.DataDir);
  for (const std::string& dir : dirs) {
    // A directory that does not exist prints nothing and passes. The doubled percent sign reaches
    // the shell as a single one, giving stat the format %U, the owner's name. A directory owned by
    // root while the server's user is "dba" prints "root" and ends the check with an error.
    const std::string owner = Run(
        ctx, node, base::Sprintf("test -d %[1]s && stat -c '%%U' %[1]s || true", ShellQuote(dir)));
    if (!owner.empty() && owner != server.User) {
      throw errx::ErrPathNotOwned.WithArgs(dir, server.User);
    }
  }
  if (fake_db) return;
  lg->Info(T("check db process status"));
  CheckDBPID(ctx, node);
}

void Uninstaller::CheckDBPID(const base::Context& ctx, clusterinfo::LogicNode& node) {
  const std::string out =
      Run(ctx, node,
          base::Sprintf("ps -U %s -o pid,comm -h | grep -E 'vyxdb|gaussdb|ranqo'|head -1 || true",
                        ShellQuote(node.User)));
  if (out.empty()) return;
  // A line such as "4321 gaussdb" splits into pid "4321" and name "gaussdb"; the size tests keep a
  // shorter line from being read past its end.
  const std::vector<std::string> fields = base::Fields(out);
  const std::string pid = fields.empty() ? "" : fields[0];
  const std::string name = fields.size() > 1 ? fields[1] : "";
  node.L()->Errorf("db process still alive: %s", out);
  throw base::Error(
      base::Sprintf(T("%q process still alive (pid:%s), please stop it first"), name, pid));
}

void Uninstaller::uninstallLogicNode(const base::Context& ctx, clusterinfo::LogicNode& node) {
  node.PatchFakes();
  auto lg = node.L();
  const config::Global& global = *cinfo_->Global;
  const config::DBServer& server = *node.DBInst->DBServer;
  // The database instance's own executor source is preferred, with the node's as the fallback.
  auto mixin = node.DBInst->ExecMixin ? node.DBInst->ExecMixin : node.ExecMixin;
  std::shared_ptr<executor::Executor> sudo;
  try {
    // Lack of sudo is tolerated: the pointer stays null, the user is kept and the sudo chain at
    // the end is skipped.
    sudo = mixin->GetSudoExecutor(ctx);
  } catch (...) {
    sudo = nullptr;
  }
  // Decided per node: the shared option stays as the operator answered.
  const bool remove_user = MayRemoveUser(node, sudo, opt_->RemoveUser);
  // The user is deleted last, once everything else of the node went: a node without it was
  // finished by an earlier run that failed elsewhere.
  if (remove_user &&
      base::TrimSpace(sudo->ExecCommand(ctx, base::Sprintf("id -u %s >/dev/null 2>&1 || echo gone",
                                                           ShellQuote(node.User)))
                          .Stdout) == "gone") {
    lg->Infof(T("user %s already removed, nothing left to uninstall"), node.User);
    return;
  }
  // With errors ignored, a chain runs on past a failed step, so each Run below must be followed by
  // FailOnIgnored or the failure would go unnoticed.
  const std::vector<task::OptionFunc> chain_opts = {
      task::WithLogger(lg), task::WithSkipRollback(true), task::WithIgnoreError(true)};

  auto user_chain =
      task::NewChain("uninstall_logic_node", node.ExecMixin->GetExecutor(), chain_opts);
  if (global.EnableCM) {
    // The CM server may run under a user of its own; without a CM instance the node's user stands
    // in.
    const std::string cm_user = node.CMInst ? node.CMInst->CMServer->User : node.User;
    if (remove_user) {
      // Clears the whole crontab, which is acceptable because its owner is about to go. The "||
      // true" covers a user who has none.
      user_chain->PureCmd("crontab -r || true", "clean crontab", cm_user, "");
    } else {
      // The user stays, and so do its own crontab lines.
      user_chain->RmCron("om_monitor");
    }
  }
  std::shared_ptr<clusterinfo::LogicNode> shared_node = cinfo_->GetLN(node.Host, node.User);
  if (global.EnableDSS && shared_node) user_chain->Dsscmd("unreghl", shared_node, *cinfo_);
  if (server.TmpDir == kTmp) user_chain->RmUserFilesInDir(server.User, kTmp);
  // The same call with the same answers as in precheckLogicNode, so each path here had its owner
  // checked. A data directory that is to stay was checked there but is absent from this list.
  user_chain->RmFile(RemovedDirs(global, node, server, opt_->RemoveData));
  if (!remove_user) {
    user_chain->RmProfile(server.User);
    // Needed only for a surviving user, whose home directory outlives the cluster and would keep
    // the cluster's management key.
    const std::string keys =
        base::path::Join(mixin->GetUserHome(ctx, server.User), ".ssh/authorized_keys");
    user_chain->PureCmd(clusterinfo::DropManagementKeyCmd(ShellQuote(keys), global.ClusterName),
                        "clearing authorized_keys", server.User, "");
  }
  std::vector<std::string> procs = {"krb5kdc"};
  if (global.EnableDSS) procs.push_back("dssserver");
  user_chain->KillUserProc(server.User, procs);
  user_chain->Run(ctx);
  // Before the sudo steps: the user they may delete is who the next run removes the files as.
  FailOnIgnored(*user_chain);
  // The steps below all need sudo, so a node without it ends here.
  if (!sudo) return;

  auto sudo_chain = task::NewChain("uninstall_logic_node_with_sudo", sudo, chain_opts);
  sudo_chain->RmCronAllow(node.User);
  sudo_chain->RmUlimits(node.User);
  // The base directory goes only together with the data.
  if (!global.BaseDir.empty() && opt_->RemoveData) {
    std::string home;
    try {
      home = homedir::GetUserHome(ctx, *sudo, server.User);
    } catch (const std::exception&) {
      // No home known: nothing to protect there.
    }
    // If the lookup failed, home is still empty and cannot equal the non-empty BaseDir, so only
    // "/" is held back then.
    if (global.BaseDir == "/" || global.BaseDir == home) {
      lg->Warnf(T("base_dir %q can not be deleted, skip"), global.BaseDir);
    } else {
      sudo_chain->RmDir(global.BaseDir, server.User);
    }
  }
  if (remove_user) {
    // Queued ahead of RmUser, since an account with running processes may be refused for deletion.
    sudo_chain->KillUserProc(node.User, {});
    sudo_chain->RmUser(node.User);
  }
  sudo_chain->Run(ctx);
  FailOnIgnored(*sudo_chain);
}

}  // namespace zuvak::uninstall
