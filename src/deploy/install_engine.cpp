// The install engine: construction from a topology and the step pipeline with its one rollback.
#include <sys/stat.h>

#include "base/run_each.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/confirm.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/randname.h"
#include "core/timer.h"
#include "core/util.h"
#include "deploy/install_services.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/executor/executor.h"
#include "remote/task/chain.h"
#include "topology/config.h"
#include "topology/metadata.h"

namespace zuvak::install {
namespace {

// Logged in two cases: when the rollback is skipped by option and when some part of it failed,
// since both can leave users and directories behind.
constexpr const char* kManualCleanUp =
    "maybe you should clear by yourself, you can do as follow:\n1. delete os user by: \"userdel "
    "-r [USERNAME]\"\n2. remove directories related to db, such as app_dir, data_dir and so on";

// Counts the work in `wg` while it lives.
class Counted {
 public:
  // The destructor runs on a throwing step as well, so the count is given back on failure. A count
  // left over would keep the wait in finish() from returning.
  explicit Counted(base::WaitGroup& wg) : wg_(wg) { wg_.Add(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { wg_.Done(); }

 private:
  base::WaitGroup& wg_;
};

}  // namespace

// Edits the caller's config and option in place, then builds the installer from them. The order
// matters: the name is settled before the metadata lookup, and the options that switch on DSS and
// CM are applied before Validate sees the config. config.Global must be set, as it is dereferenced
// unchecked.
std::unique_ptr<Installer> NewInstaller(const base::Context& ctx, config::Config& config,
                                        std::shared_ptr<Option> option) {
  auto& global = *config.Global;
  if (global.ClusterName.empty()) {
    global.ClusterName = randname::GetRandomName();
    logger::Infof("cluster name is empty, randomly generated: %q", global.ClusterName);
  }
  metadata::CheckClusterName(global.ClusterName);
  file::RefuseIrregularFile(option->PkgPath);
  // Before any question and before the topology check, which would name the stored cluster's
  // users on the same hosts instead.
  if (!option->OverrideMeta) {
    bool exists = false;
    try {
      exists = metadata::Exist(global.ClusterName);
    } catch (...) {
      // Wrap throws the failure on with this text added; a lookup that failed must not pass for
      // "does not exist".
      base::Wrap("validate cluster name");
    }
    if (exists) throw errx::ErrClusterExists.WithArgs(global.ClusterName);
  }
  config.Comment = option->Comment;
  // DSS brings the cluster manager with it: setting InstallCm here makes the next block run as
  // well.
  if (option->EnableDSS) {
    global.EnableDSS = true;
    option->InstallCm = true;
  }
  if (option->InstallCm) {
    // Must be set before ComfirmCMConf, which returns at once while EnableCM is false.
    global.EnableCM = true;
    config.Tidy();
    ComfirmCMConf(config, option->AssumeYes);
    // The whole path is compared in lower case, so a directory name counts too: for
    // /opt/VyxDB/a.tar.gz the flag stays as the caller set it. An empty path also leaves it alone.
    if (!option->PkgPath.empty() && !base::Contains(base::ToLower(option->PkgPath), "vyxdb")) {
      logger::Info("not vyxdb package, auto add --not-limit-cm-nodes flag");
      option->NotLimitCMNodes = true;
    }
  }
  config.Validate(
      {.ValidateUserExist = true, .StrictMode = true, .NotLimitCMNodes = option->NotLimitCMNodes});
  std::shared_ptr<clusterinfo::ClusterInfo> cinfo = clusterinfo::NewClusterInfo(
      ctx, &config, {clusterinfo::WithSkipBuildAuth(true), clusterinfo::WithSaveConfig(false)});
  if (!option->CPUModel.empty()) cinfo->SetCPUModel(ctx, option->CPUModel);
  return std::make_unique<Installer>(&config, std::move(option), std::move(cinfo));
}

// Runs the serial steps, where the first failure rolls back and ends the run, then the log-only
// steps and the post-run hook. finish() follows in either case, and the kept error is rethrown
// last. A refused prompt throws before the receiver starts, so nothing has to be wound up then.
void Installer::Install(const base::Context& ctx) {
  timer->StartTimer("total");
  if (!Opt->AssumeYes) {
    clusterinfo::ConfirmTable(*Cinfo);
    if (!prompter::Current()->PromptForConfirm(false, "Is cluster config correct")) {
      throw errx::Errx(errx::ErrAbortedByUser);
    }
  }
  // The receiver has to be running before the steps send rows into result_chan. It ends when
  // finish() closes the channel.
  wg.Wrap([this] { RecvResultFromChan(); });
  std::exception_ptr err;
  try {
    logger::KeepDebugLog = true;
    for (const auto& step : serial_steps) {
      try {
        Counted counted(wg);
        step.run(ctx);
      } catch (...) {
        err = std::current_exception();
        lg->Error(base::ErrorText(err));
        Rollback();
        if (!Opt->PersistMetaOnError || Opt->SkipRollback) {
          try {
            metadata::Remove(Cinfo->Global->ClusterName);
          } catch (...) {
            // A failed removal is only logged, so the caller still gets the error of the step that
            // failed.
            lg->Warnf("remove metadata failed: %s", base::ErrorText(std::current_exception()));
          }
        }
        break;
      }
    }
    if (!err) {
      // A failed start or standby build leaves the cluster and its metadata, but the run has not
      // done its work: it is reported after the post-run hook.
      std::exception_ptr launch_err;
      for (const auto& step : log_only_steps) {
        try {
          Counted counted(wg);
          step.run(ctx);
        } catch (...) {
          lg->Error(base::ErrorText(std::current_exception()));
          // Other steps of this list may fail with no more than a log line; the loop goes on to
          // the next step in any case.
          if (step.name == "LaunchDB") launch_err = std::current_exception();
        }
      }
      try {
        Counted counted(wg);
        post_run_hook(ctx);
      } catch (...) {
        err = std::current_exception();
      }
      // A failure of the hook takes precedence; the launch error is reported when the hook went
      // through.
      if (!err) err = launch_err;
    }
  } catch (...) {
    // Catches what escapes the inner handlers, so that finish() still runs and the receiver does
    // not stay blocked on an open channel.
    err = std::current_exception();
  }
  finish();
  if (err) std::rethrow_exception(err);
}

// Closing the channel lets RecvResultFromChan drain it and return, and only then can Wait come
// back; the other order would hang. After Wait the receiver is done, so the rows are read and
// changed here without results_lock.
void Installer::finish() {
  result_chan.Close();
  wg.Wait();
  ClearTempDir();
  // With CM, all rows take the status of the last row that reports a start. If the first row says
  // kStartSuccess and the second kStartFailed, both end as kStartFailed. The Error fields stay as
  // they were, and without such a row nothing changes.
  if (Cinfo->Global->EnableCM && !Opt->SkipLaunchDB) {
    const std::shared_ptr<Result>* last = nullptr;
    for (const auto& r : results) {
      if (r->Status == kStartSuccess || r->Status == kStartFailed) last = &r;
    }
    if (last) {
      const installStatus status = (*last)->Status;
      for (auto& r : results) r->Status = status;
    }
  }
  timer->StopTimer("total");
  timer->LogSummary(*lg);
  if (!Opt->SkipPrintResult) PrintResults();
}

// Returns a step that holds its own copy of the path but a bare pointer to this installer, which
// must outlive it. An empty or missing path is skipped and does not fail the run.
Installer::Step Installer::ExecHookScript(const std::string& path) {
  return [this, path](const base::Context& ctx) {
    if (path.empty()) {
      lg->Debug("not specified hook file, skip");
      return;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      lg->Warnf("hook file %s is not exists or not a regular file, skip", path);
      return;
    }
    lg->Infof("start run hook script: %s", path);
    // The details per host were already logged by RunScriptOnAllNode, so a general error is
    // enough.
    if (!RunScriptOnAllNode(ctx, *Cinfo, path)) throw errx::Errx(errx::ErrScriptFailed);
    lg->Info("hook script run successfully");
  };
}

// Runs the script on the hosts of all database instances and returns false if one of them failed.
// With no instances the result is true.
bool RunScriptOnAllNode(const base::Context& ctx, const clusterinfo::ClusterInfo& cinfo,
                        const std::string& script_path) {
  struct result {
    std::string host;
    std::string user;
    std::string out;
    std::exception_ptr err;
  };
  const auto targets = cinfo.DBInsts();
  // Sized up front so that every callback writes to its own slot: no lock is needed and no
  // reference is moved by growth.
  std::vector<result> records(targets.size());
  // Each host's outcome is kept in its record; none is thrown.
  base::RunEachIndex(
      ctx, targets.size(), base::Failures::kAll,
      [&records, &targets, &script_path](const base::Context& c, size_t i) {
        auto& rec = records[i];
        const auto& server = *targets[i]->DBServer;
        rec.host = server.Host;
        rec.user = server.User;
        try {
          rec.out = targets[i]->ExecMixin->GetExecutor()->ExecScript(c, script_path).Stdout;
        } catch (const executor::ExecError& e) {
          // Keeps what the script printed before it failed, for the log below.
          rec.out = e.Stdout();
          rec.err = std::current_exception();
        } catch (...) {
          rec.err = std::current_exception();
        }
      });
  logger::Debugf("script %q executed", script_path);
  bool ok = true;
  for (const auto& rec : records) {
    if (!rec.err) continue;
    ok = false;
    logger::Errorf("result of %s:\noutput: %s\nerr: %s", rec.host, rec.out,
                   base::ErrorText(rec.err));
  }
  return ok;
}

void Installer::SaveConfig(const base::Context&) {
  lg->Info("save the topology to metadata");
  try {
    Cinfo->SaveConfig();
  } catch (...) {
    lg->Errorf("save config failed: %s", base::ErrorText(std::current_exception()));
    throw;
  }
}

// Best effort: a failure is logged for its host and never reaches the caller.
void Installer::ClearTempDir() {
  lg->Info("clear temp dirs ...");
  try {
    // Also after an interrupt: nothing cancels the clean-up.
    Cinfo->LogicNodesParallelRun(
        base::Context::Background(), [this](const base::Context& ctx, clusterinfo::LogicNode& ln) {
          const auto td = GetTmpDir(ln.UserHost());
          if (!td || td->dir.empty()) return;
          try {
            td->creator->ExecCommand(ctx, "rm -rf " + util::ShellQuote(td->dir));
          } catch (...) {
            logger::WrapHostUser(lg, ln.Host, ln.User)
                ->Warnf("failed to remove tempdir: %s", base::ErrorText(std::current_exception()));
            // Rethrown just to reach the outer handler, which returns before the success line.
            throw;
          }
        });
  } catch (...) {
    return;
  }
  lg->Info("clear temp dirs success");
}

// Undoes the logic nodes, then the task chains, then the stored authentication. Each part catches
// its own failure, so a broken host does not keep the rest from being undone.
void Installer::Rollback() {
  if (Opt->SkipRollback) {
    lg->Info("skip rollback");
    lg->Warn(kManualCleanUp);
    return;
  }
  std::call_once(rollback_once, [this] {
    timer->StartTimer("Rollback");
    lg->Info("start rollback ...");
    bool failed = false;
    // Reads the current exception, so it may be called from inside a catch block only.
    auto warn = [&] {
      lg->Warnf("rollback failed: %s", base::ErrorText(std::current_exception()));
      failed = true;
    };
    // Set at the start of InstallLogicNodes; if an earlier step failed, there are no instances to
    // undo.
    if (should_rollback_instance) {
      try {
        // A fresh context, because the one given to Install may already be cancelled.
        concurrentRunLNI(base::Context::Background(), logic_node_installers,
                         [](const base::Context&, LogicNodeInstaller& lni, ResultChan& ch) {
                           lni.Rollback(ch);
                         });
      } catch (...) {
        warn();
      }
    }
    for (const auto& chain : TaskChains()) {
      try {
        try {
          chain->Rollback();
        } catch (...) {
          base::Wrap(chain->Exec->Host());  // a host that went away is named
        }
      } catch (...) {
        warn();
      }
    }
    for (const auto& ln : Cinfo->LogicNodes()) {
      try {
        clusterinfo::DeleteAuth(Cinfo->Global->ClusterName, ln->Host, ln->User);
      } catch (...) {
        warn();
      }
    }
    if (failed) {
      lg->Warn(kManualCleanUp);
    } else {
      lg->Info("rollback success");
    }
    timer->StopTimer("Rollback");
  });
}

}  // namespace zuvak::install
