// The KDC on one database instance: its directories and configuration, the KRB5_KDC_PROFILE
// export, the principal database with the service principal and its keytab, the krb5kdc daemon of
// the database user and the crontab line that starts it again; and the undo of each.
#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>

#include "addons/kerberos_records.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/tmpl/template.h"
#include "core/util.h"
#include "deploy/logic_node.h"
#include "remote/executor/options.h"
#include "remote/task/chain.h"

namespace zuvak::kerberos {
namespace {

using base::path::Join;
using i18n::T;
using util::ShellQuote;

// Shows the file and asks; no is 4038.
void ConfirmFile(const std::string& name, const std::string& text) {
  std::cout << base::Sprintf("file content of %q:\n%s\n", name, text) << std::flush;
  if (!prompter::Current()->PromptForConfirm(true, T("Confirm and continue"))) {
    throw errx::Errx(errx::ErrAbortedByUser);
  }
}

// unsetCron finds the line by its full text, so it must build it from the same user as setCron
// did. The line reads the environment file itself because cron would start krb5kdc without the
// exported profile. The assignment takes awk's exit status, so "&&" goes on even when grep finds
// no daemon. The X keeps the test well formed: "[ X = X ]" starts krb5kdc, "[ X4711 = X ]" does
// not.
std::string WatchdogLine(const std::string& user) {
  // Cron runs the line with /bin/sh: "." and "=", which every shell knows.
  return base::Sprintf(
      "*/1 * * * * . /home/%[1]s/.zuvak_vyxdb_env; zuvak_kdc_srv=$(ps x -u %[1]s | grep -E "
      "krb5kdc| grep -v grep | awk '{print $1}') && (if [ X$zuvak_kdc_srv = X ]; then krb5kdc; "
      "fi)",
      user);
}

}  // namespace

void LogOutput(const clusterinfo::Instance& inst, const std::string& out) {
  if (!out.empty()) inst.L()->Info(out);
}

void RunOrUndo(const base::Context& ctx, const clusterinfo::Instance& inst, task::Chain& chain) {
  // A step that throws is not counted in `step`, so RunUndos would pass over it. Its half-done
  // chain has to be taken back here.
  try {
    chain.Run(ctx);
  } catch (...) {
    // Without this inner try, an error of the rollback would replace the one that made the chain
    // fail, which "throw;" hands on below.
    try {
      chain.Rollback();
    } catch (const std::exception& e) {
      inst.L()->Warnf("undo %s: %s", chain.Name, e.what());
    }
    throw;
  }
}

std::pair<base::Context, base::CancelFunc> UndoContext() {
  return base::WithTimeout(base::Context::Background(), std::chrono::minutes(10));
}

void UndoNow(const clusterinfo::Instance& inst,
             const std::function<void(const base::Context&)>& undo) {
  auto [ctx, cancel] = UndoContext();
  // Nothing thrown by the undo gets out, so `cancel` is reached after a failure too, and a caller
  // that is handling an error keeps its own.
  try {
    undo(ctx);
  } catch (...) {
    inst.L()->Warnf(T("rollback failed, please uninstall by manually, error: %v"),
                    base::ErrorText(std::current_exception()));
  }
  cancel();
}

std::string RenderTemplate(const std::string& name, const tmpl::Map& data) {
  tmpl::Template t(name);
  t.Parse(embed::Read("templates/kerberos/" + name));
  return t.ExecuteToString(tmpl::Value(data));
}

std::string ServicePrincipal(const std::string& dbuser) {
  return base::Sprintf("%s/%s@%s", dbuser, kDomain, kRealm);
}

bool AddCronLine(const base::Context& ctx, const clusterinfo::Instance& inst, const CronLine& c,
                 const std::function<void(task::Chain&)>& first) {
  // grep exits with 1 when no line matches, also when the user has no crontab yet; "|| true" turns
  // that into empty output, which here means "not there". The "--" lets a key begin with a dash.
  const std::string found =
      inst.ExecMixin->UserExecute(ctx, "crontab -l | grep -F -- " + ShellQuote(c.key) + " || true")
          .Stdout;
  if (!found.empty()) {
    inst.L()->Info(c.found);
    return false;
  }
  inst.L()->Info(c.adding);
  auto chain =
      task::NewChain(c.chain, inst.ExecMixin->GetUserExecutor(ctx), {task::WithLogger(inst.L())});
  if (first) first(*chain);
  chain->SetCron(c.name, c.line, inst.DBServer->User);
  chain->Run(ctx);
  return true;
}

void RemoveCronLine(const base::Context& ctx, const clusterinfo::Instance& inst,
                    const std::string& chain, const std::string& line) {
  auto c =
      task::NewChain(chain, inst.ExecMixin->GetUserExecutor(ctx), {task::WithLogger(inst.L())});
  // The whole line as the key: a line of the user's that only mentions the program stays.
  c->RmCron(line);
  c->Run(ctx);
}

// awk first reads the kept file into a map from line number to text, then the environment file
// without `ours`. At the end `o` counts positions in the old file, and a missing line is printed
// when its number comes up. With "2:B" kept and a file of A, ours, C: A takes position 1, B is put
// in at 2, C takes 3. `ours` is passed in the environment because awk would interpret backslashes
// in a -v value. The result is written back with cat, not mv, so the file keeps its owner and
// mode.
std::string RestoreEnvCmd(const std::string& ours, const std::string& kept) {
  // Positions count in the file as it was: a kept line goes where it stood once the lines before
  // it are back, the rest at the end.
  return base::Sprintf(
      "f=%[1]s; k=%[2]s; [ -f \"$k\" ] || k=/dev/null; if [ -f \"$f\" ]; then t=$(mktemp) && { "
      "ours=%[3]s awk '"
      "FILENAME == ARGV[1] { n = index($0, \":\"); at = substr($0, 1, n - 1) + 0; "
      "put[at] = substr($0, n + 1); if (at > last) last = at; next } "
      "$0 == ENVIRON[\"ours\"] { next } "
      "{ have[$0] = 1; line[++lines] = $0 } "
      "END { for (p in put) if (!(put[p] in have)) miss[p] = put[p]; "
      "for (i = 1; i <= lines; i++) { while ((o + 1) in miss) print miss[++o]; "
      "o++; print line[i] } "
      "for (p = o + 1; p <= last; p++) if (p in miss) print miss[p] }"
      "' \"$k\" \"$f\" > \"$t\" && cat \"$t\" > \"$f\"; s=$?; rm -f \"$t\"; [ $s -eq 0 ]; }; fi",
      kEnvFile, kept.empty() ? std::string("/dev/null") : ShellQuote(kept), ShellQuote(ours));
}

Server::Server(std::shared_ptr<OptionServer> opt, std::shared_ptr<clusterinfo::Instance> inst,
               BeginChanges begin_changes)
    : opt_(std::move(opt)), inst_(std::move(inst)), begin_changes_(std::move(begin_changes)) {
  // db() reads the member inst_; the parameter was moved from and is empty by now. The instance
  // and its DBServer must not be null.
  krb5Dir_ = Join(db().AppDir, "krb5");
  krb5LogDir_ = Join(db().LogDir, "krb5");
}

tmpl::Map Server::data() const {
  return {{"AppDir", db().AppDir},  {"Krb5Dir", krb5Dir_},      {"Krb5LogDir", krb5LogDir_},
          {"Port", opt_->KdcPort},  {"KdcPort", opt_->KdcPort}, {"KdcServerIP", opt_->Host},
          {"TempDir", db().TmpDir}, {"Realm", kRealm},          {"Domain", kDomain}};
}

void Server::install(const base::Context& ctx) {
  // Stands outside the counted steps: when the port is taken, `step` is still -1 and a rollback
  // starts at 4 + 1 = 5, past the last undo, so nothing runs.
  checkPort(ctx);
  const std::vector<void (Server::*)(const base::Context&)> steps = {
      &Server::config, &Server::setEnv, &Server::initKrb5User, &Server::startKrb5,
      &Server::setCron};
  RunSteps(*this, steps, ctx);
}

void Server::uninstall(const base::Context& ctx, bool rollback) {
  // Must mirror install's list back to front, because RunUndos turns `step` into an index. If
  // initKrb5User fails, `step` is 1 and the rollback starts at 4 - 1 = 3: unsetEnv, then unconfig.
  // The crontab line goes before the daemon, or cron could start krb5kdc again within a minute of
  // the kill; the daemon goes before its files.
  const std::vector<void (Server::*)(const base::Context&)> undos = {
      &Server::unsetCron, &Server::stopKrb5, &Server::rmKrb5User, &Server::unsetEnv,
      &Server::unconfig};
  RunUndos(*this, undos, ctx, rollback);
}

void Server::checkPort(const base::Context& ctx) {
  if (!inst_->ExecMixin->IsPortFree(ctx, opt_->KdcPort)) {
    throw base::Error(
        base::Sprintf(T("port[%d] is used, specify another port by --kdc-port"), opt_->KdcPort));
  }
}

void Server::config(const base::Context& ctx) {
  auto chain = task::NewChain("krb5-server", inst_->ExecMixin->GetExecutor(),
                              {task::WithLogger(inst_->L())});
  const std::string dirs = base::Sprintf("%s %s %s", ShellQuote(krb5Dir_), ShellQuote(krb5LogDir_),
                                         ShellQuote(Join(krb5Dir_, "krb5kdc")));
  // Goes into the chain first because the files written below need krb5Dir_. The undo names the
  // inner krb5kdc directory before its parent, since rmdir refuses a directory that still has an
  // entry, and the closing "true" keeps such a refusal from failing the undo.
  chain->PureCmd(
      base::Sprintf("\nDIRS=(%s);\n"
                    "for DIR in \"${DIRS[@]}\";do\n"
                    "  if [ -z \"$DIR\" ];then\n"
                    "    continue\n"
                    "  fi;\n"
                    "  if [ ! -d \"$DIR\" ];then\n"
                    "    mkdir -p \"$DIR\"\n"
                    "  fi;\n"
                    "done",
                    dirs),
      "mkdir dir in kdc.conf that not exist", user(),
      // Only what is left empty: a directory that was there keeps its files.
      base::Sprintf("rmdir %s %s %s 2>/dev/null; true", ShellQuote(Join(krb5Dir_, "krb5kdc")),
                    ShellQuote(krb5Dir_), ShellQuote(krb5LogDir_)));
  // Both files are shown and confirmed before the host changes.
  for (const std::string name : {"kdc.conf", "kadm5.acl"}) {
    const std::string text = RenderTemplate(name, data());
    ConfirmFile(name, text);
    chain->Write(text, Join(krb5Dir_, name), user(), "700", false);
  }
  // Up to here the chain has only been filled. A "no" to either file, or a throw from this call,
  // therefore ends the step with no directory or file made.
  begin_changes_(ctx);
  RunOrUndo(ctx, *inst_, *chain);
}

std::string Server::envLine() const {
  return "export KRB5_KDC_PROFILE=" + Join(krb5Dir_, "kdc.conf");
}

void Server::setEnv(const base::Context& ctx) {
  // An export of the variable with a different value also counts as present and is left alone. If
  // the environment file does not exist, grep finds nothing and ">>" creates it.
  const std::string cmd = base::Sprintf(
      "\nout=$(cat %[1]s | grep -e \"export\\s*KRB5_KDC_PROFILE\\s*=.*\" || true);\n"
      "if [ -z \"$out\" ];\n"
      "then\n"
      "    echo %[2]s >> %[1]s;\n"
      "\techo \"set env[KRB5_KDC_PROFILE] to %[1]s.\"\n"
      "else\n"
      "    echo \"env[KRB5_KDC_PROFILE] in %[1]s has exist, skip create.\"\n"
      "fi;",
      kEnvFile, ShellQuote(envLine()));
  const std::string out = inst_->ExecMixin->UserExecute(ctx, cmd).Stdout;
  // The answer is read from the script's own message, so these words must stay the same as in the
  // echo above. Otherwise a rollback could drop an export that was there before.
  kept_env_ = base::Contains(out, "has exist, skip create");
  LogOutput(*inst_, out);
}

void Server::initKrb5User(const base::Context& ctx) {
  // Six letters that exist only for this call: on the tool's standard input, in no command text,
  // log or file.
  const std::string password = util::RandomString(6, 1);
  const std::string keytab = Join(krb5Dir_, user() + ".keytab");
  const std::string principal = ServicePrincipal(user());
  const std::string ktadd = base::Sprintf("ktadd -k %s %s", keytab, principal);
  // The environment file comes first because it points the tools at this KDC's kdc.conf, so setEnv
  // must have run. The parts are joined with "&&", so a failure stops the rest. The keytab is made
  // only when absent: a repeated ktadd would by default change the principal's keys and make
  // copies of the old keytab useless. With -s the master key is stashed, so krb5kdc can start
  // without asking for it.
  const std::vector<std::string> parts = {
      "source " + std::string(kEnvFile),
      base::Sprintf("\n(if [ ! -e %s ];\nthen\n\tkdb5_util create -r %s -s -m\nfi;)",
                    ShellQuote(Join(krb5Dir_, "krb5kdc/principal")), kRealm),
      "kadmin.local -q " + ShellQuote(base::Sprintf("addprinc -randkey %s/%s", user(), kDomain)),
      base::Sprintf("\n(if [ ! -e %s ];\nthen\n\tkadmin.local -q %s\nfi;)", ShellQuote(keytab),
                    ShellQuote(ktadd)),
  };
  inst_->L()->Infof(T("addprinc for %s/") + std::string(kDomain), user());
  inst_->L()->Infof(T("create keytab if not exist (%s)"), ktadd);
  inst_->ExecMixin->UserExecute(
      ctx, base::Join(parts, " && "),
      {executor::WithDontLogCmd(true),
       executor::WithStdin(password + "\n" + password + "\n" + password + "\n")});
}

void Server::startKrb5(const base::Context& ctx) {
  // Only whether the pipe prints anything counts, not the column it prints. "grep -v grep" drops
  // the search itself, whose command line also holds the name.
  const std::string cmd = base::Sprintf(
      "\nsource %s;\n"
      "zuvak_kdc_pid=$(ps x -u %s | grep -E krb5kdc | grep -v grep | awk '{print $2}');\n"
      "if [ ! -z \"$zuvak_kdc_pid\" ];\n"
      "then\n"
      "    echo \"krb5kdc service has started. skip create.\"\n"
      "else\n"
      "    krb5kdc\n"
      "\techo \"start the krb5kdc service.\"\n"
      "fi;",
      kEnvFile, ShellQuote(user()));
  LogOutput(*inst_, inst_->ExecMixin->UserExecute(ctx, cmd).Stdout);
}

void Server::setCron(const base::Context& ctx) {
  // The key is the shell variable used in WatchdogLine, so an earlier line is recognised even if
  // the rest of it differs.
  kept_cron_ = !AddCronLine(
      ctx, *inst_,
      {"zuvak_kdc_srv", T("the kdc cron task already exist, skip create"),
       T("set krb5kdc cron task"), "krb-server-setcron", "krb5kdc", WatchdogLine(user())});
}

void Server::unsetCron(const base::Context& ctx) {
  // Set only by this record's own setCron. On a record that did not run it, the flag is false and
  // the line is removed.
  if (kept_cron_) return;
  inst_->L()->Info(T("remove krb5kdc cron task"));
  RemoveCronLine(ctx, *inst_, "krb-server-unsetcron", WatchdogLine(user()));
}

void Server::stopKrb5(const base::Context& ctx) {
  inst_->L()->Info(T("kill krb5kdc service"));
  // As the database user: only its own KDC, never one of another account of the host.
  inst_->ExecMixin->UserExecute(ctx, install::KillOwnProcsCmd({"krb5kdc"}));
}

void Server::rmKrb5User(const base::Context& ctx) {
  inst_->L()->Infof(T("remove kerberos server info, rm dir[%s]"), krb5Dir_ + "," + krb5LogDir_);
  // The principal database and the keytab go with the directory. A rollback gets here from `step`
  // 2 on, when initKrb5User has finished.
  inst_->ExecMixin->UserExecute(
      ctx, base::Sprintf("rm -rf %s %s", ShellQuote(krb5Dir_), ShellQuote(krb5LogDir_)));
}

void Server::unsetEnv(const base::Context& ctx) {
  // The undo compares whole lines with envLine(), so an export with another value stays in the
  // file even when the flag is false.
  if (kept_env_) return;
  inst_->L()->Infof(T("unset the krb5 env[%s]"), "KRB5_KDC_PROFILE");
  // Only the KDC's own export: a client's KRB5_CONFIG on this host is the client's to remove.
  inst_->ExecMixin->UserExecute(ctx, RestoreEnvCmd(envLine(), ""));
}

void Server::unconfig(const base::Context& ctx) {
  // In a full uninstall rmKrb5User has already removed both directories, which "rm -rf" and the
  // closing "true" accept. After a failed setEnv, with `step` at 0, this is the one undo that
  // runs.
  inst_->L()->Infof(T("remove the krb5 dir[%s]"), krb5Dir_);
  // The log directory that config made goes too when nothing was logged into it: a rollback
  // before the principal database existed would leave it behind.
  inst_->ExecMixin->ExecCommand(ctx, base::Sprintf("rm -rf %s && { rmdir %s 2>/dev/null; true; }",
                                                   ShellQuote(krb5Dir_), ShellQuote(krb5LogDir_)));
}

}  // namespace zuvak::kerberos
