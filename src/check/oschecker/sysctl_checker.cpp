// The kernel parameter checker (A6): every rule of the sysctl table against /proc/sys, then the
// core pattern and the login manager's IPC settings.
#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "check/oschecker/checkers.h"
#include "check/oschecker/host_checker.h"
#include "check/recommend/cmper.h"
#include "check/recommend/formula.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "remote/platform/distro.h"

namespace zuvak::oschecker {
namespace {

using i18n::T;

constexpr const char* kSysctlConf = "/etc/sysctl.conf";
constexpr const char* kLogindConf = "/etc/systemd/logind.conf";
constexpr const char* kCorePattern = "/var/log/coredump/%e.%p.%u.%t.core";
// Deletes the lines that mention the parameter before appending the new one, so repeated runs do
// not pile up entries. For vm.swappiness and 0 it appends "vm.swappiness = 0". The indexed verbs
// let the name and the file be used twice.
constexpr const char* kParamFix = "sed -i '/%[1]s/d' %[3]s;echo %[1]s = %[2]s  >> %[3]s";

// The parameter is not under /proc/sys.
class KeyNotFound : public base::Error {
 public:
  KeyNotFound() : base::Error("key not found") {}
};

class SysctlParamsChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;

  // The messages are returned together at the end, so an exception from any step discards those
  // gathered so far and the item becomes one execution error.
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    try {
      return CheckResult{name_, check(ctx)};
    } catch (const std::exception& e) {
      lg_->Error(T("failed to check sysctl configs, error: ") + e.what());
      return ErrResult(name_, e);
    }
  }

 private:
  std::vector<message> check(const base::Context& ctx) {
    // A modifiable copy, because checkProcSysValue writes the expanded limits back into the rule.
    auto rules = recommend::LoadSysctlCmpers();
    const auto d = inst_->GetDistro(ctx);
    std::set<std::string> skip;
    if (d->IsSuseSeries() && d->Release.ends_with(".1")) skip.insert("vm.extfrag_threshold");
    // Values read during this run, by parameter. A parameter that several rules depend on is
    // fetched from the host once.
    std::map<std::string, std::string> cache;
    std::vector<message> out;
    for (auto& [key, rule] : rules) {
      if (skip.count(key) > 0) {
        lg_->Infof(T("skip check sysctl param '%s'"), key);
        continue;
      }
      if (auto it = cache.find(key); it != cache.end()) {
        out.push_back(checkProcSysValue(ctx, key, rule, it->second));
        continue;
      }
      bool applies = true;
      // Each dependency must have exactly the listed value, compared as text. The first that
      // differs or does not exist drops the rule without a message.
      for (const auto& dep : rule.DependsOn) {
        auto it = cache.find(dep.Key);
        std::string value;
        if (it != cache.end()) {
          value = it->second;
        } else {
          try {
            value = getProcSysValue(ctx, dep.Key);
          } catch (const KeyNotFound&) {
            // Without the parameter it depends on, the rule cannot be judged.
            lg_->Warnf(T("not found %s, skip"), key);
            applies = false;
            break;
          }
          cache[dep.Key] = value;
        }
        if (value != dep.Value) {
          applies = false;
          break;
        }
      }
      if (!applies) continue;
      std::string value;
      try {
        // A missing parameter skips this rule alone; other exceptions pass through and end the
        // item.
        value = getProcSysValue(ctx, key);
      } catch (const KeyNotFound&) {
        lg_->Warnf(T("not found %s, skip"), key);
        continue;
      }
      cache[key] = value;
      out.push_back(checkProcSysValue(ctx, key, rule, value));
    }
    // These two run whatever the table gave, and each adds exactly one message.
    out.push_back(checkCorePattern(ctx));
    out.push_back(checkLogindConf(ctx));
    return out;
  }

  // Maps the dotted name to a file: "vm.swappiness" is read from /proc/sys/vm/swappiness. A
  // missing file is signalled by the text "not found", which keeps it apart from a command that
  // failed.
  std::string getProcSysValue(const base::Context& ctx, const std::string& key) {
    const std::string path = "/proc/sys/" + base::ReplaceAll(key, ".", "/");
    std::string out;
    try {
      out = Exec(ctx,
                 base::Sprintf("if [ -f %[1]s ]; then cat %[1]s; else echo 'not found'; fi", path));
    } catch (const std::exception& e) {
      lg_->Errorf("error occur during get sysctl param '%s', err: %s", key, e.what());
      throw;
    }
    if (out == "not found") {
      // Kernels without it behave as if it were on.
      if (key == "net.ipv4.tcp_tw_recycle") return "1";
      // Thrown outside the try block above, so a missing parameter is not logged as a read error.
      throw KeyNotFound();
    }
    return out;
  }

  std::string replaceMacro(const base::Context& ctx, const std::string& text) {
    // The memory size is asked for only when the macro occurs, which spares a lookup for plain
    // limits.
    if (text.empty() || !base::Contains(text, "TOTAL_MEMORY")) return text;
    return recommend::ReplaceMemoryMacro(text, inst_->GetKBMemory(ctx));
  }

  // Tests the hard limit first and the soft one second: missing the hard limit is abnormal,
  // missing just the soft one is a warning. An empty limit is not tested, so a rule with neither
  // gives OK.
  message checkProcSysValue(const base::Context& ctx, const std::string& key,
                            recommend::Cmper& rule, const std::string& value) {
    lg_->Debugf("check key: %s, value: %s, cmp: %s", key, value, rule.Cmp);
    // Expanded before the texts are built, so the message and the repair command show figures and
    // not the macro.
    rule.Soft = replaceMacro(ctx, rule.Soft);
    rule.Hard = replaceMacro(ctx, rule.Hard);
    const auto f = rule.CmpFunc();
    // The soft limit is the value to aim for when there is one, so a failed hard limit is also
    // repaired to the soft value.
    const std::string shown = rule.Soft.empty() ? rule.Hard : rule.Soft;
    const std::string text = base::Sprintf("%s=%s, expect %s", key, value, shown);
    const std::string fix = base::Sprintf(kParamFix, key, shown, kSysctlConf);
    if (!rule.Hard.empty()) {
      const bool ok = f(rule.Hard, value);
      lg_->Debugf("hard: %q, value: %q, result: %v", rule.Hard, value, ok);
      if (!ok) {
        lg_->Error(text);
        return {consts::kMsgLevelAbnormal, text, fix};
      }
    }
    if (!rule.Soft.empty()) {
      const bool ok = f(rule.Soft, value);
      lg_->Debugf("soft: %q, value: %q, result: %v", rule.Soft, value, ok);
      if (!ok) {
        lg_->Warn(text);
        return {consts::kMsgLevelWarning, text, fix};
      }
    }
    return {consts::kMsgLevelOK, "", ""};
  }

  message checkCorePattern(const base::Context& ctx) {
    lg_->Info(T("check kernel.core_pattern"));
    // Built in advance because both places below return the same finding. The pattern's percent
    // signs arrive as an argument, not as part of the format, and so are kept.
    const message finding{
        consts::kMsgLevelAbnormal,
        errx::ErrBadSysctlConfig
            .WithArgs("kernel.core_pattern", T("can not combine with 'abrt-hook-ccpp'"))
            .Error(),
        base::Sprintf(kParamFix, "kernel.core_pattern", kCorePattern, kSysctlConf)};
    const auto pipes_to_abrt = [](std::string_view line) {
      return base::Contains(line, "|") && base::Contains(line, "abrt-hook-ccpp");
    };
    // grep exits with 1 when nothing matches; "|| true" keeps that from counting as a failed
    // command.
    const std::string conf =
        Exec(ctx, base::Sprintf("grep kernel.core_pattern %s || true", kSysctlConf));
    for (const auto& line : base::Split(conf, "\n")) {
      if (pipes_to_abrt(line)) return finding;
    }
    // The running value may differ from the file, for example when another program has set it, so
    // it is tested as well.
    if (pipes_to_abrt(Exec(ctx, "cat /proc/sys/kernel/core_pattern"))) return finding;
    return {consts::kMsgLevelOK, "", ""};
  }

  // Both settings should be "no". The repairs are collected first and followed by a single restart
  // of the login service.
  message checkLogindConf(const base::Context& ctx) {
    std::vector<std::string> bad;
    std::vector<std::string> fixes;
    for (const std::string setting : {"RemoveIPC", "KillUserProcesses"}) {
      lg_->Infof(T("check %s value"), setting);
      const auto read = [&](const char* anchor) {
        // tail picks the last matching line and awk the text after the equals sign, so
        // "RemoveIPC=yes" gives "yes". A missing file gives an empty value.
        return Exec(ctx, base::Sprintf("if test -f %[1]s; then grep '%[2]s%[3]s' %[1]s | tail -1 | "
                                       "awk -F'=' '{print $2}'; fi",
                                       kLogindConf, anchor, setting));
      };
      // An active line goes first; without one, the commented line is read, since it shows the
      // built-in default.
      std::string value = read("^");
      if (value.empty()) value = read("^#");
      bool is_bad = !value.empty() && value != "no";
      // With no line at all the default has to be known: for RemoveIPC it is taken as bad on
      // release 7.2 of these two vendors, while a missing KillUserProcesses passes.
      if (value.empty() && setting == "RemoveIPC") {
        const auto d = inst_->GetDistro(ctx);
        is_bad = (d->Vendor == "rhel" || d->Vendor == "centos") && d->Version == "7.2";
      }
      if (!is_bad) continue;
      bad.push_back(setting);
      // The deletion also removes commented lines naming the setting, so the appended one is what
      // remains.
      fixes.push_back(base::Sprintf("\nsed -i '/%[1]s/d' %[3]s\necho %[1]s=%[2]s  >> %[3]s\n",
                                    setting, "no", kLogindConf));
    }
    if (bad.empty()) return {consts::kMsgLevelOK, "", ""};
    return {consts::kMsgLevelAbnormal, errx::ErrBadLogindConf.WithArgs(bad).Error(),
            base::Join(fixes, "\n") + "\nsystemctl restart systemd-logind"};
  }
};

}  // namespace

std::unique_ptr<Checker> newSysctlParamsChecker(Inst inst) {
  // CheckResult::getFixCmds compares the item with this exact name to add "sysctl -p"; renaming it
  // here alone would leave repaired values unloaded.
  return std::make_unique<SysctlParamsChecker>("Check_SysCtl_Parameter", std::move(inst));
}

}  // namespace zuvak::oschecker
