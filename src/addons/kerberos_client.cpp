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
#include "remote/executor/options.h"
#include "remote/task/chain.h"

namespace zuvak::kerberos {
namespace {

using base::path::Join;
using i18n::T;
using util::ShellQuote;

constexpr char kEnvFile[] = "~/.zuvak_vyxdb_env";

}  // namespace

Client::Client(clusterinfo::ClusterInfo& cinfo, std::shared_ptr<clusterinfo::Instance> inst,
               OptionClient opt, config::KerberosServer kdc)
    : cinfo_(cinfo), inst_(std::move(inst)), opt_(std::move(opt)), kdc_(std::move(kdc)) {
  authDir_ = Join(db().AppDir, "krb5_auth");
}

std::string Client::keytab() const { return Join(authDir_, "key.tab"); }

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
  const std::string cmd = base::Sprintf(
      "\nout=$(cat %[1]s | grep -e \"export\\s*KRB5_CONFIG\\s*=.*\" || true);\n"
      "if [ -z \"$out\" ];\n"
      "then\n"
      "\techo \"set env[KRB5_CONFIG] to %[1]s.\"\n"
      "else\n"
      "\tsed -i '/KRB5_CONFIG/d' %[1]s;\n"
      "    echo %[2]s\n"
      "fi;\n"
      "echo %[3]s >> %[1]s;",
      kEnvFile,
      ShellQuote(base::Sprintf("reset env[KRB5_CONFIG] a new value[KRB5_CONFIG=%s].", conf)),
      ShellQuote("export KRB5_CONFIG=" + conf));
  LogOutput(*inst_, inst_->ExecMixin->UserExecute(ctx, cmd).Stdout);
}

void Client::setCron(const base::Context& ctx) {
  const std::string found =
      inst_->ExecMixin->UserExecute(ctx, "crontab -l | grep kinit || true").Stdout;
  if (!found.empty()) {
    inst_->L()->Info(T("the kinit cron task already exist, skip create"));
    return;
  }
  inst_->L()->Info(T("set kinit cron task"));
  // Cron runs it with /bin/sh, which has "." but no "source".
  const std::string kinit =
      base::Sprintf(". %s;kinit -k -t %s %s", kEnvFile, keytab(), ServicePrincipal(user()));
  auto chain = task::NewChain("krb5-client-auth", inst_->ExecMixin->GetUserExecutor(ctx),
                              {task::WithLogger(inst_->L())});
  chain->PureCmd(kinit, "kinit", user(), "");
  chain->SetCron("krb5-client-auth-cron", "*/1 * * * * " + kinit, user());
  chain->Run(ctx);
}

void Client::configDB(const base::Context& ctx) {
  auto chain = task::NewChain("config-db", inst_->ExecMixin->GetUserExecutor(ctx),
                              {task::WithLogger(inst_->L())});
  chain->SetGUC(inst_, {{"krb_server_keyfile", "'" + keytab() + "'"}});
  chain->SetHBA(inst_, getHbaConfig());
  chain->Run(ctx);
  cmServerAuth(ctx, "config-cmserver", "gss", keytab());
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
  const std::string stop = base::Sprintf(
      "\n(pid=$(ps x -u %s| grep om_monitor |grep -v grep | awk '{print $1}');\n"
      "if [ ! -z \"$pid\" ];\n"
      "then\n"
      "    kill -9 $pid\n"
      "fi;)",
      ShellQuote(user()));
  const std::string start = base::Sprintf("\n(source %s;\n%s -L %s >> /dev/null 2>&1 &\n)",
                                          kEnvFile, ShellQuote(Join(db().AppDir, "bin/om_monitor")),
                                          ShellQuote(Join(db().LogDir, user(), "cm/om_monitor")));
  cm->ExecMixin->UserExecute(ctx, stop + " && " + start);
}

void Client::unconfigDB(const base::Context& ctx) {
  auto chain = task::NewChain("unconfig-db", inst_->ExecMixin->GetUserExecutor(ctx),
                              {task::WithLogger(inst_->L())});
  chain->SetGUC(inst_, {{"krb_server_keyfile", "''"}});
  // The realm as a whole field: a line of another realm that starts alike stays.
  const std::string realm = base::ReplaceAll(kRealm, ".", "\\.");
  chain->PureCmd(
      base::Sprintf("sed -i %s %s", ShellQuote("/krb_realm=" + realm + "\\([[:space:]]\\|$\\)/d"),
                    ShellQuote(Join(db().DataDir, "pg_hba.conf"))),
      "remove kerberos rules of pg_hba.conf", user(), "");
  chain->Run(ctx);
  cmServerAuth(ctx, "unconfig-cmserver", "trust", "");
}

void Client::unsetCron(const base::Context& ctx) {
  inst_->L()->Info(T("remove kinit cron task"));
  auto chain = task::NewChain("krb5-auth-unsetcron", inst_->ExecMixin->GetUserExecutor(ctx),
                              {task::WithLogger(inst_->L())});
  chain->RmCron("kinit");
  chain->Run(ctx);
}

void Client::unsetEnv(const base::Context& ctx) {
  inst_->L()->Infof(T("unset the krb5 env[%s]"), "KRB5_CONFIG");
  inst_->ExecMixin->UserExecute(
      ctx, base::Sprintf("sed -i -e \"s/export\\s*KRB5_CONFIG\\s*=.*//\" %s", kEnvFile));
}

void Client::unconfig(const base::Context& ctx) {
  inst_->ExecMixin->UserExecute(ctx, "rm -rf " + ShellQuote(authDir_));
}

}  // namespace zuvak::kerberos
