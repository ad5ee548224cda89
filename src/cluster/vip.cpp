/*
 * Loads, removes or refreshes a cluster's virtual IP by running a Python script on the host of the
 * first CM instance. Exec drives it all: it checks the version and the instances, fills in
 * defaults, validates the options, secures the sudo right for ifconfig on the CM nodes, then
 * brings the script over and runs it. The options in opt_ are the shared state: fixDefault
 * completes them, and validate and getScriptAndCmd read them, so that order must be kept.
 */
#include "cluster/vip.h"

#include <filesystem>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/status.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/util.h"

namespace zuvak::clusterinfo {

namespace {

using i18n::T;

// Each name also becomes a script flag, "install" giving "--install". The error text in validate
// prints exactly three entries by index, so a new action needs a change there as well.
constexpr const char* kActions[] = {"install", "uninstall", "refresh"};

bool KnownAction(const std::string& action) {
  for (const char* a : kActions) {
    if (action == a) return true;
  }
  return false;
}

// A local directory removed with everything in it when it goes out of scope.
struct LocalTempDir {
  std::string path = file::TempDir();
  ~LocalTempDir() {
    // The error_code overload keeps remove_all from throwing on a file system error; an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The same text is shown to the operator and written to the host, so what was agreed to is what
// gets installed.
std::string SudoersLine(const std::string& user) {
  return base::Sprintf("%s ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig", user);
}

std::string SudoersLine(const CMInstance& cm) { return SudoersLine(cm.CMServer->User); }

// sudo skips files whose names hold a dot: the name keeps letters, digits, "_" and "-" only.
std::string SudoersDropIn(const std::string& user) {
  // User "db.admin" gives /etc/sudoers.d/zuvak_ifconfig_db_admin. The same user always gets the
  // same name, so installing again replaces the file and does not add a second one.
  std::string name = "zuvak_ifconfig_";
  for (const char c : user) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    name += keep ? c : '_';
  }
  return "/etc/sudoers.d/" + name;
}

std::string Hosts(const std::vector<std::shared_ptr<CMInstance>>& cms) {
  std::vector<std::string> hosts;
  for (const auto& cm : cms) hosts.push_back(cm->CMServer->Host);
  return base::Join(hosts, ",");
}

// Each CM host's own line, every distinct line once.
std::vector<std::string> Lines(const std::vector<std::shared_ptr<CMInstance>>& cms) {
  std::vector<std::string> lines;
  for (const auto& cm : cms) {
    const std::string line = SudoersLine(*cm);
    // The linear search keeps the order of the nodes; nodes sharing one user name give a single
    // line.
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

// Refuses clusters without CM at once; the other options are not checked until Exec runs.
CMVIP NewCMVIP(ClusterInfo& cluster, CMVIPOption opt) {
  if (!cluster.Global->EnableCM) throw base::Error("only cm cluster support to load vip");
  return CMVIP(cluster, std::move(opt));
}

// Fills only what the caller left out. The default script is written in the "host:path" form, such
// as host1:/opt/app/bin/cm_manage_vip.py, and is therefore fetched from the cluster later. A port
// of zero or less counts as not given.
void CMVIP::fixDefault(const Instance& primary, const Instance& first_db) {
  if (opt_.ScriptPath.empty()) {
    opt_.ScriptPath =
        base::Sprintf("%s:%s", primary.DBServer->Host,
                      base::path::Join(first_db.DBServer->AppDir, "bin/cm_manage_vip.py"));
  }
  if (opt_.VIPPort <= 0) opt_.VIPPort = primary.DBServer->DBPort;
}

// Expects fixDefault to have run, since an empty script path or an unset port is an error here.
// The first failed check throws, before anything on the hosts is changed.
void CMVIP::validate(const base::Context& ctx, const Instance& primary) {
  if (opt_.ScriptPath.empty()) throw base::Error("must specify --load-script value");
  // Without a colon the script is a file on this machine; with one it is "host:path", and the host
  // must belong to the cluster.
  const auto colon = opt_.ScriptPath.find(':');
  if (colon == std::string::npos) {
    if (!file::IsExist(opt_.ScriptPath)) throw errx::ErrFileNotExist.WithArgs(opt_.ScriptPath);
  } else {
    // Called just to split host and path. The empty directory and the still unchecked action
    // affect only RemotePath and Cmd, which are not used here.
    const auto s = getScriptAndCmd("");
    const auto inst = cluster_->GetInstanceByIP(s.Host);
    if (!inst) throw errx::ErrHostNotInCluster.WithArgs(s.Host);
    const auto out = inst->ExecMixin->ExecCommand(
        ctx, base::Sprintf("if [ ! -f %s ];then echo notexist;fi", util::ShellQuote(s.Path)));
    if (out.Stdout == "notexist") {
      throw base::Error(base::Sprintf("not found script file %s in node[%s]", s.Path, s.Host));
    }
  }
  if (!KnownAction(opt_.Action)) {
    throw base::Error(
        base::Sprintf("action must one of [%s %s %s]", kActions[0], kActions[1], kActions[2]));
  }
  if (opt_.Action == "install") {
    // An install needs fewer active VIPs than the primary has distinct addresses, counting its
    // host and HA addresses once each. With HA addresses a and b and host a there are two: one
    // active VIP allows the install, two refuse it.
    const std::string active = QueryCMActiveVIP(ctx, *cluster_);
    if (!active.empty()) {
      std::set<std::string> addrs(primary.DBServer->HAIPs.begin(), primary.DBServer->HAIPs.end());
      addrs.insert(primary.DBServer->Host);
      if (base::Split(active, ",").size() >= addrs.size()) {
        throw base::Error("too many VIPs, no more VIPs can be installed");
      }
    }
  }
  // An empty VIP is allowed and leaves the flag out. Every comma-separated part must be an IP,
  // because getScriptAndCmd puts the value into the shell command without quotes.
  if (!opt_.VIP.empty()) {
    for (const auto& vip : base::Split(opt_.VIP, ",")) {
      if (!util::IsIP(vip)) throw base::Error(base::Sprintf("invalid ip: %s", vip));
    }
  }
  // Both limits are valid ports here. A port taken over from the primary by fixDefault is checked
  // as well.
  if (opt_.VIPPort < 1024 || opt_.VIPPort > 65534) {
    throw errx::ErrInvalidDBPort.WithArgs(opt_.VIPPort);
  }
}

// For host1:/opt/vip.py, action install and directory /tmp/db, Host is host1, Path is /opt/vip.py,
// RemotePath is /tmp/db/vip.py, and Cmd runs that remote file with --install. Host stays empty for
// a local script, which is how Exec knows that no download is needed.
CMVIP::ScriptAndCmd CMVIP::getScriptAndCmd(const std::string& dir) const {
  ScriptAndCmd s;
  const auto colon = opt_.ScriptPath.find(':');
  if (colon == std::string::npos) {
    s.Path = opt_.ScriptPath;
  } else {
    s.Host = opt_.ScriptPath.substr(0, colon);
    const std::string rest = opt_.ScriptPath.substr(colon + 1);
    // A second colon ends the path: "h:/a:b" gives "/a".
    s.Path = rest.substr(0, rest.find(':'));
  }
  s.RemotePath = base::path::Join(dir, base::path::Base(s.Path));
  // An unknown action is passed on as it stands; Exec never runs such a command, because validate
  // rejects it first.
  const std::string action = KnownAction(opt_.Action) ? "--" + opt_.Action : opt_.Action;
  s.Cmd = base::Sprintf("python3 %s ", util::ShellQuote(s.RemotePath)) + action;
  if (!opt_.VIP.empty()) s.Cmd += base::Sprintf(" --db_service_vip=%s", opt_.VIP);
  if (opt_.VIPPort > 0) s.Cmd += base::Sprintf(" --db_service_vip_port=%d", opt_.VIPPort);
  return s;
}

// Every CM node's database user must run ifconfig under sudo; nodes without the right get their
// own user's sudoers line once the operator agrees.
void CMVIP::fixIfconfigRights(const base::Context& ctx) {
  std::vector<std::shared_ptr<CMInstance>> to_fix;
  std::vector<std::shared_ptr<CMInstance>> by_hand;
  for (const auto& cm : cluster_->CMInsts()) {
    const auto [has_sudo, has_right] = cm->ExecMixin->HasIfconfigSudo(ctx);
    if (has_right) continue;
    (has_sudo ? to_fix : by_hand).push_back(cm);
  }
  // Tested before any node is changed: if even one node lacks both the right and a sudo login, the
  // operator gets the lines to add and no node is touched.
  if (!by_hand.empty()) {
    throw base::Error(base::Sprintf(
        T("in order to load vip, please add follow lines to /etc/sudoers on nodes [%s] "
          "manually:\n\t%s"),
        Hosts(by_hand), base::Join(Lines(by_hand), "\n\t")));
  }
  if (to_fix.empty()) return;
  const bool yes = prompter::Current()->PromptForConfirm(
      false, base::Sprintf(T("zuvak will add '%s' to /etc/sudoers on nodes [%s]"),
                           base::Join(Lines(to_fix), "', '"), Hosts(to_fix)));
  if (!yes) throw errx::Errx(errx::ErrAbortedByUser);
  for (const auto& cm : to_fix) AllowIfconfigUnderSudo(ctx, *cm->ExecMixin, cm->CMServer->User);
}

// The script first makes sure /etc/sudoers includes the drop-in directory, in the "#" or "@"
// spelling, as the file would otherwise have no effect. The temporary file is made in the same
// directory, so mv is a plain rename and sudo never sees a half-written rule. If writing, chmod,
// visudo or mv fails, the temporary file is removed and the script exits with 1.
void AllowIfconfigUnderSudo(const base::Context& ctx, ExecMixin& m, const std::string& user) {
  const std::string dest = SudoersDropIn(user);
  // A rule sudo cannot parse would lock every sudo user out: it is written under a name sudo
  // ignores (a dot in it) and moved into place only once visudo accepts it.
  const std::string script = base::Sprintf(
      "if ! grep -Eq '^[@#]includedir[[:space:]]+/etc/sudoers\\.d/?[[:space:]]*$' /etc/sudoers; "
      "then echo '/etc/sudoers does not include /etc/sudoers.d' >&2; exit 1; fi; "
      "t=$(mktemp /etc/sudoers.d/.zuvak.XXXXXX) || exit 1; "
      "if printf '%%s\\n' %[1]s > \"$t\" && chmod 0440 \"$t\" && visudo -cf \"$t\" >&2 && "
      "mv -f \"$t\" %[2]s; then exit 0; fi; rm -f \"$t\"; exit 1",
      util::ShellQuote(SudoersLine(user)), util::ShellQuote(dest));
  try {
    m.SudoExecute(ctx, script);
  } catch (const std::exception&) {
    base::Wrap(base::Sprintf("install %s on %s", dest, m.Host()));
  }
  m.NoteIfconfigSudo();
}

void CMVIP::Exec(const base::Context& ctx) {
  const auto ver = cluster_->GetVersionCfg(ctx);
  if (!ver) throw base::Error("no database version to check the VIP support against");
  // 5.0.4 itself is accepted.
  if (!ver->GreaterThanOrEqual("5.0.4")) {
    throw base::Error("not support to load vip before VyxDB v5.0.4");
  }
  const auto primary = cluster_->GetPrimary();
  const auto cms = cluster_->CMInsts();
  const auto dbs = cluster_->DBInsts();
  if (!primary || cms.empty() || dbs.empty()) {
    throw base::Error("load vip needs a cm instance and a database instance");
  }
  // The script runs on this one host, but fixIfconfigRights covers every CM node.
  const auto& runner = cms.front();
  fixDefault(*primary, *dbs.front());
  validate(ctx, *primary);
  fixIfconfigRights(ctx);

  const auto s = getScriptAndCmd(primary->DBServer->TmpDir);
  // Lives until Exec returns or throws, so the downloaded copy outlasts the upload and is removed
  // on errors as well.
  LocalTempDir local_dir;
  std::string local = s.Path;
  if (!s.Host.empty()) {
    // Not checked for null, because validate has already rejected a host outside the cluster.
    const auto inst = cluster_->GetInstanceByIP(s.Host);
    local = base::path::Join(local_dir.path, base::path::Base(s.Path));
    inst->ExecMixin->UserDownload(ctx, s.Path, local);
  }
  // Uploaded under the name the command runs.
  runner->ExecMixin->UserUpload(ctx, local, s.RemotePath);
  const auto lg = cluster_->L() ? cluster_->L() : logger::Default();
  lg->Infof("execute load vip script, action: %s", opt_.Action);
  const auto out =
      runner->ExecMixin->UserExecute(ctx, s.Cmd, {executor::WithCombineStderrAndErr(true)});
  if (!out.Stdout.empty()) lg->Infof("load vip script output:\n%s", out.Stdout);
  lg->Info("script executed successful");
}

bool CMInstance::IsVIPInstalled(const base::Context& ctx) {
  // The pipeline's status is that of wc, so a grep without a match gives "0" and not a failed
  // command.
  const auto out = ExecMixin->UserExecuteWithDBEnv(ctx, "cm_ctl show | grep float_ip_name | wc -l");
  return base::TrimSpace(out.Stdout) != "0";
}

}  // namespace zuvak::clusterinfo
