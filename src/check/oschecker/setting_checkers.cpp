// Checkers of host settings the database needs off or raised: firewall (A13), transparent huge
// pages (A14), SELinux (A18) and the database user's resource limits (A19).
#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "check/oschecker/checkers.h"
#include "check/oschecker/host_checker.h"
#include "cluster/exec_mixin.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/util.h"
#include "remote/platform/distro.h"
#include "remote/task/user_tasks.h"

namespace zuvak::oschecker {

// Held in a replaceable pointer, so other code can substitute the probe; it must not be null when
// the firewall check runs.
bool (*inDockerProbe)() = util::IsInDocker;

namespace {

using i18n::T;

// THPChecker reads this path if the file exists and the standard one otherwise; THPFix writes to
// whichever exist.
constexpr const char* kTHPRedHat = "/sys/kernel/mm/redhat_transparent_hugepage/enabled";
constexpr const char* kTHPStandard = "/sys/kernel/mm/transparent_hugepage/enabled";

// Chooses a status command, a marker and a repair per distribution, then reduces the command's
// output to enabled or disabled by looking for the marker.
class firewallStatusChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    // Tested before anything is run on the host, so inside docker not even the distribution is
    // looked up.
    if (inDockerProbe()) {
      lg_->Info(T("skip check firewalld due to running in docker"));
      return NormalResult(name_);
    }
    std::shared_ptr<platform::Distro> d;
    try {
      d = inst_->GetDistro(ctx);
    } catch (const std::exception& e) {
      return Fail(e.what(), e);
    }
    // The three strings belong together: the marker has to be text that the status command prints
    // when the firewall is on. These defaults serve distributions that match neither branch below.
    std::string state_cmd = "systemctl status firewalld | grep 'Active'";
    std::string marker = "Active: active (running)";
    std::string fix = "systemctl disable firewalld\nsystemctl stop firewalld";
    if (d->IsDebianSeries()) {
      state_cmd = "sudo ufw status";
      // The prefix matters: "Status: inactive" does not contain "Status: active", although it does
      // contain "active".
      marker = "Status: active";
      fix = "sudo ufw disable";
    } else if (d->IsSuseSeries() && d->Version == "12") {
      state_cmd = "systemctl status SuSEfirewall2 | grep 'Active'";
      // Shorter than the firewalld marker, so it also matches "Active: active (exited)", the state
      // systemd shows for a unit that has done its work and left no process.
      marker = "Active: active";
      fix = "systemctl disable SuSEfirewall2\nsystemctl stop SuSEfirewall2";
    }
    try {
      if (d->IsDebianSeries()) {
        std::string path;
        // A failing lookup is swallowed so that it leaves the path empty. Both cases then raise
        // the same "not installed" error, which the outer handler turns into a failed result.
        try {
          path = Exec(ctx, "command -v ufw");
        } catch (const std::exception&) {
        }
        if (path.empty()) throw errx::ErrNotInstalled.WithArgs("ufw");
      }
      status_ = base::Contains(Exec(ctx, state_cmd), marker) ? "enabled" : "disabled";
    } catch (const std::exception& e) {
      return Fail(e.what(), e);
    }
    if (status_ == "disabled") return NormalResult(name_);
    const std::string text =
        base::Sprintf("firewall status='%s', expect '%s'.", status_, "disabled");
    lg_->Error(text);
    return CheckResult{name_, {{consts::kMsgLevelAbnormal, text, fix}}};
  }

 private:
  std::string status_;
};

// Builds a script that switches huge pages off now and installs a oneshot unit that repeats it at
// boot, because values written under /sys are lost on restart. The here-document delimiter is
// unquoted, so a dollar sign or backquote added to the unit text would be expanded while the
// script runs.
std::string THPFix() {
  return base::Sprintf(
      "\n"
      "[ -f %[1]s ] && echo 'never' | sudo tee %[1]s >/dev/null\n"
      "[ -f %[2]s ] && echo 'never' | sudo tee %[2]s >/dev/null\n"
      "\n"
      "cat > /etc/systemd/system/disable-transparent-huge-pages.service << EOF\n"
      "[Unit]\n"
      "Description=Disable Transparent Huge Pages (THP)\n"
      "DefaultDependencies=no\n"
      "After=sysinit.target local-fs.target\n"
      "Before=mongod.service\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart=/bin/sh -c '[ -f %[1]s ] && echo never | sudo tee %[1]s > /dev/null || echo "
      "never | sudo tee %[2]s > /dev/null'\n"
      "[Install]\n"
      "WantedBy=basic.target\n"
      "EOF\n"
      "\n"
      "sudo systemctl daemon-reload\n"
      "sudo systemctl start disable-transparent-huge-pages\n"
      "sudo systemctl enable disable-transparent-huge-pages\n"
      "echo \"WARNING: You should reboot host to disable transparent huge pages(THP) "
      "permanently!\"\n",
      kTHPRedHat, kTHPStandard);
}

// Reads the active mode from the kernel's list of modes, where brackets mark the selected one, and
// reports a finding for "always" alone.
class THPChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    std::string mode;
    try {
      const std::string out =
          Exec(ctx, base::Sprintf("if [ -f %[1]s ]; then cat %[1]s; else cat %[2]s; fi", kTHPRedHat,
                                  kTHPStandard));
      // For "always [madvise] never" the second word is the first one in brackets, so the mode
      // becomes "madvise" and the loop stops.
      for (const auto& word : base::Split(out, " ")) {
        const std::string_view w = base::TrimSpace(word);
        if (w.size() >= 2 && w.front() == '[' && w.back() == ']') {
          mode = std::string(w.substr(1, w.size() - 2));
          break;
        }
      }
      // Without a bracketed word the state is unknown. The throw is caught just below, so this
      // becomes a failed check and not a normal one.
      if (mode.empty()) {
        throw base::Error(base::Sprintf("invalid enabled value of transparent_hugepage: %s", out));
      }
    } catch (const std::exception& e) {
      return Fail(e.what(), e);
    }
    // Both "madvise" and "never" pass, which is why the message can name "always" as a constant.
    if (mode != "always") return NormalResult(name_);
    const std::string text =
        base::Sprintf("transparent_hugepage status is '%s', expect '%s'", "always", "never");
    lg_->Error(text);
    return CheckResult{name_, {{consts::kMsgLevelAbnormal, text, THPFix()}}};
  }
};

// Looks at the running mode first and the configuration file second, and returns at the first
// finding. The first repair covers both places, so stopping there loses nothing.
class SelinuxChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    try {
      // The shell test makes the command print nothing where getenforce is not installed, and the
      // check moves on to the file.
      if (Exec(ctx, "if command -v getenforce >/dev/null; then getenforce; fi") == "Enforcing") {
        lg_->Error("selinux mode is Enforcing");
        return CheckResult{name_,
                           {{consts::kMsgLevelAbnormal, "selinux mode is Enforcing",
                             "setenforce 0; sudo sed -i 's/SELINUX=enforcing/SELINUX=disabled/g' "
                             "/etc/selinux/config"}}};
      }
      // A host that is permissive now can still return to enforcing at the next boot, so the file
      // is read too. The anchored pattern leaves out comment lines and the SELINUXTYPE setting.
      const std::string conf = Exec(ctx,
                                    "if test -f /etc/selinux/config; then grep -Eo "
                                    "\"^SELINUX=\\S.*\" /etc/selinux/config; fi");
      if (base::Contains(conf, "enforcing")) {
        const std::string text = "selinux mode in /etc/selinux/config is 'enforcing'";
        lg_->Error(text);
        return CheckResult{
            name_,
            {{consts::kMsgLevelAbnormal, text,
              "sudo sed -i 's/SELINUX=enforcing/SELINUX=disabled/g' /etc/selinux/config"}}};
      }
    } catch (const std::exception& e) {
      return Fail(T("failed to check selinux, error: ") + e.what(), e);
    }
    return CheckResult{name_, {{consts::kMsgLevelOK, "", ""}}};
  }
};

// Asks for the limits as the database user, since limits belong to a login and those of the
// connecting user may differ.
class UserUlimitChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    auto& mixin = *inst_->ExecMixin;
    if (!mixin.DBUserExec) return NormalResult(name_);
    const bool in_container = mixin.IsInContainer(ctx);
    // awk keeps the last column, so "open files (-n) 1024" becomes "1024". The lines are then used
    // by position: open files, processes, memory, stack. Change the flags and the indexes below
    // together.
    const std::string out = mixin.UserExecute(ctx, "ulimit -n -u -m -s | awk '{print $NF}'").Stdout;
    const auto lines = base::Split(out, "\n");
    // Four limits are asked for; anything shorter cannot be judged.
    if (lines.size() < 4) {
      throw base::Error(base::Sprintf("unexpected output of ulimit: %q", out));
    }
    const std::string& user = inst_->DBServer->User;
    std::string warning;
    const auto trim = [](const std::string& s) { return std::string(base::TrimSpace(s)); };
    const std::string open_files = trim(lines[0]);
    // Text that is not a number leaves this at 0, which fails the threshold, while the warning
    // still shows the original text.
    int64_t files = 0;
    try {
      files = base::Atoi(open_files);
    } catch (const std::exception&) {
    }
    // The chain stops at the first limit that falls short, so one warning is logged even if
    // several are too low. For open files, 65535 is reported, while 1000000 and "unlimited" pass.
    // The process limit is not judged inside a container.
    if (open_files != "unlimited" && files <= 999999) {
      warning = base::Sprintf(T("user %q ulimit: open files: expect 1000000, actual: %s"), user,
                              open_files);
    } else if (trim(lines[1]) != "unlimited" && !in_container) {
      warning = base::Sprintf(T("user %q ulimit: max user processes: expect unlimited, actual: %s"),
                              user, trim(lines[1]));
    } else if (trim(lines[2]) != "unlimited") {
      warning = base::Sprintf(T("user %q ulimit: %s: expect unlimited, actual: %s"), user,
                              "max memory size", trim(lines[2]));
    } else if (trim(lines[3]) != "unlimited") {
      warning = base::Sprintf(T("user %q ulimit: %s: expect unlimited, actual: %s"), user,
                              "stack size", trim(lines[3]));
    }
    // No messages means level OK with an empty text.
    if (warning.empty()) return CheckResult{name_, {}};
    lg_->Warn(warning);
    // The result carries a general text; which limit fell short is told by the log line above.
    return CheckResult{
        name_,
        {{consts::kMsgLevelAbnormal, "ulimit configuration is insufficient",
          base::Sprintf("sudo echo '%s' >> %s", task::GetUlimitsFormLines(user, in_container),
                        "/etc/security/limits.conf")}}};
  }
};

}  // namespace

// The checker classes are local to this file, so these factories are how other code obtains them.
// The string is the item name that the results carry.
std::unique_ptr<Checker> newFirewallStatusChecker(Inst inst) {
  return std::make_unique<firewallStatusChecker>("Check_Firewall_Status", std::move(inst));
}
std::unique_ptr<Checker> newTHPChecker(Inst inst) {
  return std::make_unique<THPChecker>("Check_THP_Status", std::move(inst));
}
std::unique_ptr<Checker> newSelinuxChecker(Inst inst) {
  return std::make_unique<SelinuxChecker>("Check_Selinux", std::move(inst));
}
std::unique_ptr<Checker> newUserUlimitChecker(Inst inst) {
  return std::make_unique<UserUlimitChecker>("Check_User_Ulimit", std::move(inst));
}

}  // namespace zuvak::oschecker
