// The result rows of an installation: the single receiver, the merge per host and user, the
// logic-node runs and the result table.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "base/strings.h"
#include "cli/tui/tui.h"
#include "cluster/clusterinfo.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/timer.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"

namespace zuvak::install {
namespace {

// The errors may quote the hosts' output: private to the operator, and written to the file named,
// never through a link planted under that name in the working directory.
void WriteErrorLog(const std::string& name, const std::string& text) {
  UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw file::PathError("open", name, errno);
  if (::fchmod(fd.get(), 0600) != 0) throw file::PathError("chmod", name, errno);
  file::WriteFd(fd.get(), text, name);
}

}  // namespace

void Installer::RecvResultFromChan() {
  while (auto r = result_chan.Recv()) SaveResult(std::move(*r));
}

void Installer::SaveResult(std::shared_ptr<Result> result) {
  if (!result) {
    lg->Warn("save nil results!!!");
    return;
  }
  std::lock_guard lock(results_lock);
  for (auto& r : results) {
    if (r->Host != result->Host || r->User != result->User) continue;
    r->Status = result->Status;
    if (!r->Error) r->Error = result->Error;  // the first error of a node is the one to show
    return;
  }
  results.push_back(std::move(result));
}

void Installer::InstallLogicNodes(const base::Context& ctx) {
  timer::Stage stage(*timer, "InstallLogicNodes");
  should_rollback_instance = true;
  lg->Info("start install logic nodes ...");
  const auto warn = [this] {
    lg->Warn(base::ErrorText(std::current_exception()));
    lg->Warn("failed to generate cert files, skip");
  };
  // Without the cluster manager and shared storage nothing before the copy into the data
  // directories needs the certificates: they are made on the primary once its own software is
  // there, while the other nodes still deploy, and go to the others while they initialise; each
  // copy waits for them.
  const bool certs_beside = !Cinfo->Global->EnableCM && !Cinfo->Global->EnableDSS;
  const auto primary = Cinfo->GetPrimary();
  std::string ca;  // set once made
  concurrentRunLNI(ctx, logic_node_installers,
                   [&](const base::Context& c, LogicNodeInstaller& lni, ResultChan& ch) {
                     lg->Infof("deploy db to %s", lni.Node->UserHost());
                     lni.DeployDB(c, ch);
                     if (!certs_beside || lni.Node->DBInst != primary) return;
                     try {
                       ca = makeCA(c);
                     } catch (...) {
                       warn();
                     }
                   });
  const auto spread = [&] {
    try {
      if (!ca.empty()) spreadCA(ctx, ca);
    } catch (...) {
      warn();
    }
  };
  std::promise<void> certs_done;
  std::thread certs_thread;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();  // before a failure leads to the rollback
    }
  } join{certs_thread};
  if (certs_beside) {
    std::shared_future<void> ready = certs_done.get_future().share();
    for (const auto& lni : logic_node_installers) {
      lni->wait_for_certs = [ready](const base::Context& c) {
        while (ready.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
          c.ThrowIfDone();
        }
      };
    }
    certs_thread = std::thread([&] {
      spread();
      certs_done.set_value();
    });
  } else {
    try {
      doGenerateCA(ctx);
    } catch (...) {
      warn();
    }
  }
  const std::string node_name = Cinfo->PGXCNodeName();
  auto job = [this, &node_name](const base::Context& c, LogicNodeInstaller& lni, ResultChan& ch,
                                bool is_first) {
    const std::string label = lni.Node->UserHost();
    if (Cinfo->Global->EnableCM) {
      lg->Infof("deploy CM to %s", label);
      lni.DeployCM(c, ch);
    }
    if (Cinfo->Global->EnableDSS) {
      lg->Infof("initialize DSS on %s", label);
      lni.InitDSS(c, ch, is_first);
    }
    lg->Infof("initialize db on %s", label);
    lni.InitDB(c, ch, node_name);
  };
  if (Cinfo->Global->EnableDSS) {
    // The first node makes the shared volume groups the others then use.
    bool first = true;
    for (const auto& lni : logic_node_installers) {
      job(ctx, *lni, result_chan, first);
      first = false;
    }
  } else {
    concurrentRunLNI(ctx, logic_node_installers,
                     [&job](const base::Context& c, LogicNodeInstaller& lni, ResultChan& ch) {
                       job(c, lni, ch, false);
                     });
  }
  lg->Info("logic nodes installed success");
}

void Installer::PrintResults() { PrintResultsTo(std::cout); }

void Installer::PrintResultsTo(std::ostream& out) {
  if (results.empty()) return;
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : results) {
    std::string msg;
    if (r->Error) {
      msg = base::ErrorText(r->Error);
    } else if (IsSuccessStatus(r->Status)) {
      msg = "success";
    }
    if (base::Split(msg, "\n").size() > 3) {
      const std::string name = base::Sprintf("zuvak-install-%s.err.log", r->Host);
      lg->Warnf("host %s error message too long, store to file %s", r->Host, name);
      try {
        WriteErrorLog(name, msg);
        msg = base::Sprintf("see file [%s] for detail", name);
      } catch (...) {
        lg->Errorf("failed to write file, %s", base::ErrorText(std::current_exception()));
        msg = base::ReplaceAll(msg, "\n", " ");
      }
    }
    rows.push_back({Cinfo->Global->ClusterName, r->Host, r->User, r->Port, r->Status, msg});
  }
  out << "\n";
  tui::PrintTableTo(out, {"cluste_name", "host", "user", "port", "status", "message"}, rows);
}

}  // namespace zuvak::install
