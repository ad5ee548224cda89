// One database server made to authenticate clients through the cluster's KDC: the client
// configuration and the service keytab below its application directory, the KRB5_CONFIG export,
// a ticket kept fresh by cron, the keytab parameter and the GSSAPI access rules, and with the
// cluster manager its own authentication and a restarted monitor; and the undo of each.
#include "addons/kerberos_records.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "deploy/logic_node.h"
#include "remote/executor/options.h"
#include "remote/task/chain.h"

namespace zuvak::kerberos {
namespace {

using base::path::Join;
using i18n::T;
using util::ShellQuote;

// Lines of pg_hba.conf in awk: the realm's rules carry its krb_realm field; gs_guc -h files a
// rule by its type, database, user and address (its key) and replaces the lines of that key;
// `want` holds the keys of this install's rules.
constexpr const char* kHbaAwk =
    "function ours(  i) { for (i = 1; i <= NF; i++) if ($i == ENVIRON[\"realm\"]) return 1; "
    "return 0 } "
    "function rule() { return NF >= 4 && $1 !~ /^#/ } "
    "function key() { return $1 \" \" $2 \" \" $3 \" \" $4 } "
    "BEGIN { nw = split(ENVIRON[\"keys\"], w, \"\\n\"); for (i = 1; i <= nw; i++) want[w[i]] = 1 "
    "} ";

std::string HbaEnv(const std::vector<std::string>& keys) {
  return base::Sprintf("realm=%s keys=%s", ShellQuote(std::string("krb_realm=") + kRealm),
                       ShellQuote(base::Join(keys, "\n")));
}

// The keys of the rules; gs_guc files a replication rule beside each rule on all databases.
std::vector<std::string> HbaKeys(const std::vector<std::string>& rules) {
  std::vector<std::string> keys;
  for (const auto& r : rules) {
    auto f = base::Fields(r);
    if (f.size() < 4) continue;
    keys.push_back(f[0] + " " + f[1] + " " + f[2] + " " + f[3]);
    if (f[1] == "all") keys.push_back(f[0] + " replication " + f[2] + " " + f[3]);
  }
  return keys;
}

// Each install puts in the kept copy the rules it is about to replace: for a key that has such
// rules now, they take the place of the kept ones (the operator's newest rules of the key win);
// other keys keep theirs, so a rule put in between two installs (a scale-out's) comes back too. A
// copy of the whole file, as once kept, is read the same way.
std::string KeepHbaCmd(const std::string& hba, const std::string& kept,
                       const std::vector<std::string>& keys) {
  return base::Sprintf(
      "hba=%[1]s; kept=%[2]s; old=$kept; [ -f \"$old\" ] || old=/dev/null; [ ! -f \"$hba\" ] || "
      "{ %[3]s awk '%[4]s"
      "p == 1 { if (rule() && !ours() && (key() in want)) { k = key(); "
      "if (k in now) now[k] = now[k] \"\\n\" $0; else { now[k] = $0; order[++n] = k } } next } "
      "rule() && !ours() && (key() in now) { k = key(); if (!(k in done)) print now[k]; "
      "done[k] = 1; next } "
      "{ print } "
      "END { for (i = 1; i <= n; i++) if (!(order[i] in done)) print now[order[i]] }"
      "' p=1 \"$hba\" p=2 \"$old\" > \"$kept.part\" && mv \"$kept.part\" \"$kept\"; }",
      ShellQuote(hba), ShellQuote(kept), HbaEnv(keys), kHbaAwk);
}

// Every rule of the realm gives its place back to the kept rules of its key, or goes when there
// were none; a kept rule of this install's keys whose key is nowhere in the file any more (its
// rule of the realm removed by hand) comes back where the first remaining rule of the realm
// stood, ahead of any catch-all rule after it, or at the end when none remains. Without a copy,
// the realm's rules all go. Rules of the realm in the copy were an earlier install's. Running it
// again changes nothing.
std::string RestoreHbaCmd(const std::string& hba, const std::string& kept,
                          const std::vector<std::string>& keys) {
  return base::Sprintf(
      "h=%[1]s; k=%[2]s; [ -f \"$k\" ] || k=/dev/null; if [ -f \"$h\" ]; then t=$(mktemp) && { "
      "%[3]s awk '%[4]s"
      "function lost(  i, k) { for (i = 1; i <= nk; i++) { k = order[i]; "
      "if ((k in want) && !(k in seen)) print kept[k] } } "
      "p == 1 { if (rule() && !ours()) { k = key(); "
      "if (k in kept) kept[k] = kept[k] \"\\n\" $0; else { kept[k] = $0; order[++nk] = k } } "
      "next } "
      "p == 2 { if (rule()) seen[key()] = 1; next } "
      "!ours() { print; next } "
      "rule() && !back { lost(); back = 1 } "
      "{ k = key(); if ((k in kept) && !(k in done)) { print kept[k]; done[k] = 1 } } "
      "END { if (!back) lost() }"
      "' p=1 \"$k\" p=2 \"$h\" p=3 \"$h\" > \"$t\" && cat \"$t\" > \"$h\"; s=$?; rm -f \"$t\"; "
      "[ $s -eq 0 ]; }; fi",
      ShellQuote(hba), ShellQuote(kept), HbaEnv(keys), kHbaAwk);
}

}  // namespace

Client::Client(clusterinfo::ClusterInfo& cinfo, std::shared_ptr<clusterinfo::Instance> inst,
               OptionClient opt, config::KerberosServer kdc)
    : cinfo_(cinfo), inst_(std::move(inst)), opt_(std::move(opt)), kdc_(std::move(kdc)) {
  authDir_ = Join(db().AppDir, "krb5_auth");
}

std::string Client::keytab() const { return Join(authDir_, "key.tab"); }
std::string Client::envLine() const { return "export KRB5_CONFIG=" + Join(authDir_, "krb5.conf"); }
std::string Client::keptEnv() const { return Join(authDir_, "replaced_env"); }
std::string Client::keptHba() const { return Join(authDir_, "replaced_pg_hba.conf"); }
std::string Client::hba() const { return Join(db().DataDir, "pg_hba.conf"); }

// Cron runs it with /bin/sh, which has "." but no "source".
std::string Client::kinitLine() const {
  return base::Sprintf(". %s;kinit -k -t %s %s", kEnvFile, keytab(), ServicePrincipal(user()));
}

std::shared_ptr<clusterinfo::CMInstance> Client::cmInst() const {
  if (!cinfo_.Global->EnableCM) return nullptr;
  return cinfo_.GetCMInstanceByNodeID(db().NodeID);
}

std::vector<std::string> Client::getHbaConfig() const {
  std::vector<std::string> rules;
  const auto rule = [](const std::string& addr) {
    return base::Sprintf("host\tall\tall\t%s/32\tgss\tinclude_realm=1\tkrb_realm=%s", addr, kRealm);
  };
  for (const auto& inst : cinfo_.DBInsts()) rules.push_back(rule(inst->DBServer->Host));
  rules.push_back(rule("127.0.0.1"));
  rules.push_back(base::Sprintf(
      "host\treplication\t%s\t::1/128\tgss\tinclude_realm=1\tkrb_realm=%s", user(), kRealm));
  return rules;
}

void Client::install(const base::Context& ctx) {
  const std::vector<void (Client::*)(const base::Context&)> steps = {
      &Client::config, &Client::setEnv, &Client::setCron, &Client::configDB,
      &Client::restartOmMonitor};
  RunSteps(*this, steps, ctx);
}

void Client::uninstall(const base::Context& ctx, bool rollback) {
  const std::vector<void (Client::*)(const base::Context&)> undos = {
      &Client::unconfigDB, &Client::unsetCron, &Client::unsetEnv, &Client::unconfig};
  RunUndos(*this, undos, ctx, rollback);
}

void Client::config(const base::Context& ctx) {
  const std::string text = RenderTemplate("krb5.conf", {{"KdcPort", kdc_.Port},
                                                        {"KdcServerIP", kdc_.Host},
                                                        {"TempDir", db().TmpDir},
                                                        {"Realm", kRealm},
                                                        {"Domain", kDomain}});
  const std::string local = opt_.Keytab;
  opt_.Keytab = keytab();
  auto chain = task::NewChain(base::Sprintf("krb5-client-config-%d", db().NodeID),
                              inst_->ExecMixin->GetExecutor(), {task::WithLogger(inst_->L())});
  chain->PureCmd(base::Sprintf("if [ ! -d %[1]s ];then mkdir -p %[1]s;fi", ShellQuote(authDir_)),
                 "create auth dir", user(),
                 base::Sprintf("rmdir %s 2>/dev/null; true", ShellQuote(authDir_)));
  chain->Write(text, Join(authDir_, "krb5.conf"), user(), "700", false);
  // The keytab is a secret: it arrives with its mode, never readable by others on the way.
  auto mixin = inst_->ExecMixin;
  const std::string remote = keytab();
  chain->Function(
      base::Sprintf("upload %s to %s", local, remote),
      [mixin, local, remote](const base::Context& c, logger::Logger&) {
        mixin->UserUpload(c, local, remote, {executor::WithMode("600")});
      },
      [mixin, remote](const base::Context& c, logger::Logger&) {
        mixin->UserExecute(c, "rm -f " + ShellQuote(remote));
      });
  RunOrUndo(ctx, *inst_, *chain);
}

void Client::setEnv(const base::Context& ctx) {
  const std::string conf = Join(authDir_, "krb5.conf");
  // The lines that go are kept with their line numbers for the undo (not this install's own
  // export of an earlier run); what went before a failure is put back before the error.
  const std::string cmd = base::Sprintf(
      "\nout=$(cat %[1]s | grep -e \"export\\s*KRB5_CONFIG\\s*=.*\" || true);\n"
      "if [ -z \"$out\" ];\n"
      "then\n"
      "\techo \"set env[KRB5_CONFIG] to %[1]s.\"\n"
      "else\n"
      "\t{ [ -e %[4]s ] || { ours=%[3]s awk 'index($0, \"KRB5_CONFIG\") && $0 != "
      "ENVIRON[\"ours\"] { print FNR \":\" $0 }' %[1]s > %[4]s.part && mv %[4]s.part %[4]s; }; } "
      "&&\n"
      "\tsed -i '/KRB5_CONFIG/d' %[1]s &&\n"
      "    echo %[2]s\n"
      "fi && echo %[3]s >> %[1]s",
      kEnvFile,
      ShellQuote(base::Sprintf("reset env[KRB5_CONFIG] a new value[KRB5_CONFIG=%s].", conf)),
      ShellQuote(envLine()), ShellQuote(keptEnv()));
  try {
    LogOutput(*inst_, inst_->ExecMixin->UserExecute(ctx, cmd).Stdout);
  } catch (...) {
    UndoNow(*inst_, [&](const base::Context& c) { unsetEnv(c); });
    throw;
  }
}

void Client::setCron(const base::Context& ctx) {
  const std::string kinit = kinitLine();
  const std::string u = user();
  kept_cron_ = !AddCronLine(
      ctx, *inst_,
      {"kinit", T("the kinit cron task already exist, skip create"), T("set kinit cron task"),
       "krb5-client-auth", "krb5-client-auth-cron", "*/1 * * * * " + kinit},
      // A ticket at once, not only at the next minute.
      [&](task::Chain& chain) { chain.PureCmd(kinit, "kinit", u, ""); });
}

void Client::configDB(const base::Context& ctx) {
  bool cm = false;
  try {
    auto chain = task::NewChain("config-db", inst_->ExecMixin->GetUserExecutor(ctx),
                                {task::WithLogger(inst_->L())});
    chain->PureCmd(KeepHbaCmd(hba(), keptHba(), HbaKeys(getHbaConfig())), "keep pg_hba.conf",
                   user(), "");
    chain->SetGUC(inst_, {{"krb_server_keyfile", "'" + keytab() + "'"}});
    chain->SetHBA(inst_, getHbaConfig());
    chain->Run(ctx);
    cm = true;
    cmServerAuth(ctx, "config-cmserver", "gss", keytab());
  } catch (...) {
    // The install's rollback undoes finished steps only: what this one began goes here.
    UndoNow(*inst_, [&](const base::Context& c) { unconfigDB(c, cm); });
    throw;
  }
}

void Client::cmServerAuth(const base::Context& ctx, const std::string& chain_name,
                          const std::string& method, const std::string& keyfile) {
  auto cm = cmInst();
  if (!cm) return;
  auto chain = task::NewChain(chain_name, cm->ExecMixin->GetUserExecutor(ctx),
                              {task::WithLogger(inst_->L())});
  // -D names no directory: the word tells gs_guc to find this node's CM server itself.
  chain->PureCmd(
      base::Sprintf("source %s;gs_guc set -Z cmserver -D \"cm_instance_data_path\" -c %s "
                    "-c %s",
                    kEnvFile, ShellQuote("cm_auth_method='" + method + "'"),
                    ShellQuote("cm_krb_server_keyfile='" + keyfile + "'")),
      "gs_guc set cmserver kerberos config", user(), "");
  chain->Run(ctx);
}

void Client::restartOmMonitor(const base::Context& ctx) {
  auto cm = cmInst();
  if (!cm) return;
  inst_->L()->Info(T("restart om_monitor"));
  // Run as the database user: its own monitor only.
  const std::string stop = "(" + install::KillOwnProcsCmd({"om_monitor"}) + ")";
  const std::string start = base::Sprintf("\n(source %s;\n%s -L %s >> /dev/null 2>&1 &\n)",
                                          kEnvFile, ShellQuote(Join(db().AppDir, "bin/om_monitor")),
                                          ShellQuote(Join(db().LogDir, user(), "cm/om_monitor")));
  cm->ExecMixin->UserExecute(ctx, stop + " && " + start);
}

void Client::unconfigDB(const base::Context& ctx) { unconfigDB(ctx, true); }

void Client::unconfigDB(const base::Context& ctx, bool cm) {
  auto chain = task::NewChain("unconfig-db", inst_->ExecMixin->GetUserExecutor(ctx),
                              {task::WithLogger(inst_->L())});
  chain->SetGUC(inst_, {{"krb_server_keyfile", "''"}});
  chain->PureCmd(RestoreHbaCmd(hba(), keptHba(), HbaKeys(getHbaConfig())),
                 "remove kerberos rules of pg_hba.conf", user(), "");
  chain->Run(ctx);
  if (cm) cmServerAuth(ctx, "unconfig-cmserver", "trust", "");
}

void Client::unsetCron(const base::Context& ctx) {
  if (kept_cron_) return;
  inst_->L()->Info(T("remove kinit cron task"));
  RemoveCronLine(ctx, *inst_, "krb5-auth-unsetcron", "*/1 * * * * " + kinitLine());
}

void Client::unsetEnv(const base::Context& ctx) {
  inst_->L()->Infof(T("unset the krb5 env[%s]"), "KRB5_CONFIG");
  inst_->ExecMixin->UserExecute(ctx, RestoreEnvCmd(envLine(), keptEnv()));
}

// While rules of the realm are in the file (an earlier install's, under a later one that failed),
// their kept rules stay for the removal that gives them back.
void Client::unconfig(const base::Context& ctx) {
  inst_->ExecMixin->UserExecute(
      ctx, base::Sprintf("if %s awk '%sours() { found = 1; exit } END { exit !found }' %s "
                         "2>/dev/null; then find %s -mindepth 1 -maxdepth 1 ! -name %s -exec rm "
                         "-rf {} +; else rm -rf %s; fi",
                         HbaEnv({}), kHbaAwk, ShellQuote(hba()), ShellQuote(authDir_),
                         ShellQuote(base::path::Base(keptHba())), ShellQuote(authDir_)));
}

}  // namespace zuvak::kerberos
