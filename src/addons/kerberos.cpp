#include "addons/kerberos.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "addons/kerberos_records.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/run_each_host.h"
#include "base/strings.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/signals.h"
#include "topology/metadata.h"

namespace zuvak::kerberos {
namespace {

using i18n::T;

const std::vector<std::string> kServerTools = {"krb5kdc", "kdb5_util", "kadmin.local"};
const std::vector<std::string> kClientTools = {"kinit", "klist"};

bool Recorded(const config::Global& g) {
  return g.KerberosServer && !(g.KerberosServer->Host.empty() && g.KerberosServer->Port == 0);
}

// Exactly one of host and ID.
void CheckOneOf(const OptionServer& o) {
  if (o.Host.empty() == (o.NodeID == 0)) {
    throw base::Error("specify value one of ['--host', '-id']");
  }
}

// A private file of the metadata home's private directory, made before anything is written into
// it.
std::string PrivateTmpFile(const std::string& name) {
  const std::string dir = metadata::Path({"tmp"});
  if (!file::IsExist(dir)) file::MkdirAll(dir, 0700);
  const std::string path = base::path::Join(dir, name);
  file::WriteFile(path, "", 0600);
  if (::chmod(path.c_str(), 0600) != 0) throw file::PathError("chmod", path, errno);
  return path;
}

}  // namespace

Kerberos::Kerberos() = default;
Kerberos::~Kerberos() = default;

std::unique_ptr<Kerberos> New(const base::Context& ctx, Option opt, config::Config* cfg) {
  return NewForModel(clusterinfo::NewClusterInfo(ctx, cfg, {clusterinfo::WithSkipBuildAuth(true)}),
                     std::move(opt));
}

std::unique_ptr<Kerberos> NewForModel(std::unique_ptr<clusterinfo::ClusterInfo> cinfo, Option opt) {
  auto k = std::make_unique<Kerberos>();
  k->cinfo_ = std::move(cinfo);
  k->opt_ = std::move(opt);
  return k;
}

void Kerberos::checkCli(const base::Context& ctx, const clusterinfo::InstanceList& insts,
                        bool server) {
  std::string script;
  for (const auto& tool : server ? kServerTools : kClientTools) {
    script += base::Sprintf(
        "command -v %[1]s >/dev/null;if [ $? -ne 0 ];then echo \"command '%[1]s' not found\";fi;",
        tool);
  }
  std::vector<std::string> lines(insts.size());
  base::RunEachIndex(
      ctx, insts.size(), base::Failures::kFirst,
      [&](const base::Context& c, size_t i) {
        const std::string out = insts[i]->ExecMixin->UserExecute(c, script).Stdout;
        if (!out.empty()) lines[i] = base::Sprintf("node[%s] %s", insts[i]->DBServer->Host, out);
      },
      insts.size());
  std::vector<std::string> missing;
  for (const auto& line : lines) {
    if (!line.empty()) missing.push_back(line);
  }
  const std::string text = base::Join(missing, "\n");
  if (base::Contains(text, "not found")) throw base::Error(text);
}

std::shared_ptr<clusterinfo::Instance> Kerberos::initServer() {
  const OptionServer& o = *opt_.Server;
  const auto insts = cinfo_->GetInstanceByIPOrID({o.Host}, {o.NodeID});
  if (insts.empty()) throw base::Error("not found legal instance");
  if (!server_) {
    server_ = std::make_unique<Server>(opt_.Server, insts.front(),
                                       [this](const base::Context& c) { beginChanges(c); });
  }
  return insts.front();
}

void Kerberos::InstallServer(const base::Context& ctx) {
  const OptionServer& o = *opt_.Server;
  CheckOneOf(o);
  if (o.KdcPort < 1 || o.KdcPort > 65535) {
    throw base::Error(base::Sprintf(T("invalid kdc port '%d', should between 1~65535"), o.KdcPort));
  }
  auto inst = initServer();
  if (Recorded(*cinfo_->Global)) {
    const auto& rec = *cinfo_->Global->KerberosServer;
    throw base::Error(
        base::Sprintf(T("kerberos server had installed in [%s:%d]"), rec.Host, rec.Port));
  }
  checkCli(ctx, {inst}, true);
  try {
    server_->install(ctx);
    recordServer();
  } catch (...) {
    if (!o.SkipRollback) Undo();
    throw;
  }
  logger::Infof(T("install kerberos server on node[%s] successfully"), inst->DBServer->Host);
}

void Kerberos::recordServer() {
  auto rec = std::make_shared<config::KerberosServer>();
  rec->Host = server_->Inst()->DBServer->Host;
  rec->Port = opt_.Server->KdcPort;
  {
    std::lock_guard lock(mu_);
    recorded_ = true;
  }
  cinfo_->Global->KerberosServer = rec;
  cinfo_->SaveConfig();
  std::lock_guard lock(mu_);
  saved_ = true;
}

void Kerberos::UninstallServer(const base::Context& ctx) {
  CheckOneOf(*opt_.Server);
  auto inst = initServer();
  // Another host's removal would strip that host's exports and lose the record of a running KDC.
  if (Recorded(*cinfo_->Global) && cinfo_->Global->KerberosServer->Host != inst->DBServer->Host) {
    const auto& rec = *cinfo_->Global->KerberosServer;
    throw base::Error(base::Sprintf(T("kerberos server is installed in [%s:%d], not on node[%s]"),
                                    rec.Host, rec.Port, inst->DBServer->Host));
  }
  server_->uninstall(ctx, false);
  cinfo_->Global->KerberosServer.reset();
  cinfo_->SaveConfig();
  logger::Infof(T("uninstall kerberos server on node[%s] successfully"), inst->DBServer->Host);
}

std::string Kerberos::checkClientArgKeytab(const base::Context& ctx) {
  OptionClient& o = *opt_.Client;
  std::string fetched;
  if (base::Contains(o.Keytab, ":")) {
    const auto parts = base::Split(o.Keytab, ":");
    if (parts.size() != 2) throw base::Error("the format of keytab is error");
    const bool local = util::IsLocalIP(parts[0]);
    o.Keytab = parts[1];
    if (!local) {
      auto inst = cinfo_->GetInstanceByIP(parts[0]);
      if (!inst) throw errx::ErrHostNotInCluster.WithArgs(parts[0]);
      // A secret: private before a byte of it arrives, and gone when the download fails.
      fetched = PrivateTmpFile(cinfo_->Global->ClusterName + ".keytab");
      try {
        inst->ExecMixin->UserDownload(ctx, parts[1], fetched);
      } catch (...) {
        std::error_code ec;
        std::filesystem::remove(fetched, ec);
        throw;
      }
      o.Keytab = fetched;
    }
  }
  if (!file::IsExist(o.Keytab)) throw errx::ErrFileNotExist.WithArgs(o.Keytab);
  file::RefuseIrregularFile(o.Keytab);
  return fetched;
}

clusterinfo::InstanceList Kerberos::checkClientArgs() const {
  const OptionClient& o = *opt_.Client;
  if (o.Hosts.empty() && o.NodeIDs.empty()) return cinfo_->DBInsts();
  return cinfo_->GetInstanceByIPOrID(o.Hosts, {o.NodeIDs.begin(), o.NodeIDs.end()});
}

void Kerberos::initClients(const clusterinfo::InstanceList& targets) {
  if (!clients_.empty()) return;
  config::KerberosServer kdc;
  if (cinfo_->Global->KerberosServer) kdc = *cinfo_->Global->KerberosServer;
  for (const auto& inst : targets) {
    clients_.push_back(std::make_unique<Client>(*cinfo_, inst, *opt_.Client, kdc));
  }
}

namespace {

// Runs fn for every client at once; a failure stops no other. The failures come back together,
// each under its host.
void EachClient(const base::Context& ctx, const std::vector<std::unique_ptr<Client>>& clients,
                const std::function<void(const base::Context&, Client&)>& fn) {
  base::RunEachHost(
      ctx, clients, [](const std::unique_ptr<Client>& c) { return c->Inst()->DBServer->Host; },
      [&](const base::Context& c, const std::unique_ptr<Client>& client) { fn(c, *client); });
}

std::string HostsOf(const std::vector<std::unique_ptr<Client>>& clients) {
  std::vector<std::string> hosts;
  for (const auto& c : clients) hosts.push_back(c->Inst()->DBServer->Host);
  return base::Join(hosts, ",");
}

}  // namespace

void Kerberos::InstallClient(const base::Context& ctx) {
  if (!Recorded(*cinfo_->Global) || cinfo_->Global->KerberosServer->Host.empty() ||
      cinfo_->Global->KerberosServer->Port == 0) {
    throw base::Error(
        base::Sprintf(T("not found kerberos server info in cluster %s, please install kerberos "
                        "server firstly"),
                      cinfo_->Global->ClusterName));
  }
  // A keytab fetched from a host is a copy of a secret for this run only.
  const file::RemoveOnExit fetched(checkClientArgKeytab(ctx));
  const auto targets = checkClientArgs();
  if (targets.empty()) throw base::Error(T("no database server to configure"));
  initClients(targets);
  clusterinfo::InstanceList insts;
  for (const auto& c : clients_) insts.push_back(c->Inst());
  checkCli(ctx, insts, false);
  beginChanges(ctx);
  try {
    EachClient(ctx, clients_, [](const base::Context& c, Client& client) { client.install(c); });
  } catch (...) {
    if (!opt_.Client->SkipRollback) Undo();
    throw;
  }
  logger::Infof(T("add kerberos auth on nodes[%s] successfully"), HostsOf(clients_));
}

void Kerberos::UninstallClient(const base::Context& ctx) {
  const auto targets = checkClientArgs();
  if (targets.empty()) throw base::Error(T("no database server to configure"));
  initClients(targets);
  EachClient(ctx, clients_,
             [](const base::Context& c, Client& client) { client.uninstall(c, false); });
  logger::Infof(T("delete kerberos auth on nodes[%s] successfully"), HostsOf(clients_));
}

void Kerberos::beginChanges(const base::Context& ctx) {
  if (on_changes_) {
    on_changes_(ctx);
  } else {
    ctx.ThrowIfDone();
  }
}

void Kerberos::Undo() {
  {
    std::unique_lock lock(mu_);
    if (undo_started_) {
      logger::Debug("undo already under way, waiting for it");
      cv_.wait(lock, [this] { return undo_done_; });
      return;
    }
    undo_started_ = true;
  }
  if (opt_.Server) {
    rollbackServer();
  } else {
    rollbackClients();
  }
  std::lock_guard lock(mu_);
  undo_done_ = true;
  cv_.notify_all();
}

void Kerberos::rollbackServer() {
  if (!server_) return;
  try {
    // A fresh context: the command's may have been cancelled by the signal.
    auto [ctx, cancel] = UndoContext();
    server_->uninstall(ctx, true);
  } catch (...) {
    // The record stays with what is left on the host.
    logger::Warnf(T("rollback failed, please uninstall by manually, error: %v"),
                  base::ErrorText(std::current_exception()));
    return;
  }
  bool recorded = false, saved = false;
  {
    std::lock_guard lock(mu_);
    recorded = recorded_;
    saved = saved_;
  }
  if (!recorded) return;
  cinfo_->Global->KerberosServer.reset();
  if (!saved) return;
  try {
    cinfo_->SaveConfig();
  } catch (...) {
    logger::Warnf(T("rollback failed, please uninstall by manually, error: %v"),
                  base::ErrorText(std::current_exception()));
  }
}

void Kerberos::rollbackClients() {
  for (const auto& c : clients_) {
    try {
      auto [ctx, cancel] = UndoContext();
      c->uninstall(ctx, true);
    } catch (...) {
      logger::Warnf(T("rollback %s failed, please uninstall by manually, error: %v"),
                    c->Inst()->DBServer->Host, base::ErrorText(std::current_exception()));
    }
  }
}

// --- Run

namespace {

bool IsInstall(Operation op) {
  return op == Operation::kInstallServer || op == Operation::kInstallClient;
}

// What the operation, the exit signals' trigger and the end of the run share. The trigger holds
// it too: it may be called from a snapshot taken just before the run ended.
struct Armed {
  std::mutex mu;
  std::condition_variable cv;
  bool running = true;    // the operation has not returned
  bool changing = false;  // its questions are answered and it changes hosts
  bool finished = false;  // the run is over: a trigger does nothing
  bool signalled = false;
  int busy = 0;  // triggers at work
  base::CancelFunc cancel;
  Kerberos* k = nullptr;
  Operation op = Operation::kInstallServer;
  bool skip_rollback = false;
};

void OnSignal(const std::shared_ptr<Armed>& s) {
  {
    std::lock_guard lock(s->mu);
    if (s->finished) return;
    s->signalled = true;
    ++s->busy;
  }
  struct Leave {
    Armed& s;
    ~Leave() {
      std::lock_guard lock(s.mu);
      --s.busy;
      s.cv.notify_all();
    }
  } leave{*s};
  if (!IsInstall(s->op)) {
    logger::Warn(
        "The process is interrupted, please uninstall it manually. Or exec the command "
        "again.");
    s->cancel();
    return;
  }
  if (s->skip_rollback) {
    logger::Info(T("skip rollback"));
    s->cancel();
    return;
  }
  {
    std::unique_lock lock(s->mu);
    s->cancel();
    // At a question nothing has changed, and the question waits for the command's context, which
    // the triggers registered before this one cancel: waiting here would hold them up.
    if (!s->changing) return;
    // The steps act on the hosts the undo changes back: they are stopped before it starts.
    s->cv.wait(lock, [&] { return !s->running; });
  }
  // The driver's rollback may be under way, or done: the guard lets only one of them act.
  s->k->Undo();
}

}  // namespace

// Registers the trigger for the run and removes it at its end; a trigger at work is waited for,
// so that the process ends after its undo.
class Arm {
 public:
  Arm(Kerberos& k, const base::Context& ctx, Operation op) : k_(k), s_(std::make_shared<Armed>()) {
    std::tie(ctx_, s_->cancel) = base::WithCancel(ctx);
    s_->k = &k;
    s_->op = op;
    s_->skip_rollback = op == Operation::kInstallServer   ? k.Opt().Server->SkipRollback
                        : op == Operation::kInstallClient ? k.Opt().Client->SkipRollback
                                                          : false;
    // Under the same lock as the trigger's cancel: either the changes start before the signal,
    // and the trigger waits for them, or they never start.
    k_.on_changes_ = [s = s_](const base::Context& c) {
      std::lock_guard lock(s->mu);
      c.ThrowIfDone();
      s->changing = true;
    };
    trigger_ = signal::NewTrigger([s = s_] { OnSignal(s); });
    for (int sig : signal::ExitSignals) signal::RegisterSignalTrigger(sig, trigger_);
  }
  ~Arm() {
    for (int sig : signal::ExitSignals) signal::RemoveSignalTrigger(sig, trigger_);
    k_.on_changes_ = nullptr;
    std::unique_lock lock(s_->mu);
    s_->running = false;
    s_->finished = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [this] { return s_->busy == 0; });
  }
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;

  const base::Context& Ctx() const { return ctx_; }

  // The operation got through. A signal that came while it ran still interrupts the run: an
  // install is undone (unless the rollback is skipped) and the run fails.
  void Succeeded() {
    {
      std::lock_guard lock(s_->mu);
      s_->running = false;
      s_->cv.notify_all();
      if (!s_->signalled) {
        s_->finished = true;
        return;
      }
    }
    if (!IsInstall(s_->op) || s_->skip_rollback) return;
    s_->k->Undo();
    throw base::ContextCanceled();
  }
  void Failed() {
    std::lock_guard lock(s_->mu);
    s_->running = false;
    s_->cv.notify_all();
  }

 private:
  Kerberos& k_;
  std::shared_ptr<Armed> s_;
  base::Context ctx_;
  signal::Trigger trigger_;
};

void Run(const base::Context& ctx, Kerberos& k, Operation op) {
  Arm arm(k, ctx, op);
  try {
    switch (op) {
      case Operation::kInstallServer:
        k.InstallServer(arm.Ctx());
        break;
      case Operation::kUninstallServer:
        k.UninstallServer(arm.Ctx());
        break;
      case Operation::kInstallClient:
        k.InstallClient(arm.Ctx());
        break;
      case Operation::kUninstallClient:
        k.UninstallClient(arm.Ctx());
        break;
    }
  } catch (...) {
    arm.Failed();
    throw;
  }
  arm.Succeeded();
}

}  // namespace zuvak::kerberos
