// Checkers of host facts: platform (A1), kernel (A2), locale (A3), time zone (A4), memory and
// swap (A5), clock (A12), CPU instruction set (A16) and the database port (A17).
#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "check/oschecker/checkers.h"
#include "check/oschecker/host_checker.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "remote/platform/distro.h"

namespace zuvak::oschecker {

// With Suse set, Vendor "v", Version "15.4" and CPUBit 64 give "v_15_SP4_64bit"; without Suse the
// same facts give "v_15.4_64bit". A third part of the version, as in "15.4.1", is split off and
// left out of the SUSE form.
std::string platformString(const PlatformFacts& d) {
  if (d.Suse) {
    const auto parts = base::SplitN(d.Version, ".", 3);
    // A release without a dot has no service pack to name.
    if (parts.size() >= 2) {
      return base::Sprintf("%s_%s_SP%s_%dbit", d.Vendor, parts[0], parts[1], d.CPUBit);
    }
  }
  return base::Sprintf("%s_%s_%dbit", d.Vendor, d.Version, d.CPUBit);
}

namespace {

using i18n::T;
// 2147483648 bytes, or 2097152 kB. The shift is done in int64_t because the value does not fit a
// 32-bit int.
constexpr int64_t kTwoGiB = int64_t{1} << 31;

// Holds the platform against no list: the result is normal once the distribution could be
// determined, and the facts go to the log.
class osVersionChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    std::shared_ptr<platform::Distro> d;
    try {
      d = inst_->GetDistro(ctx);
    } catch (const std::exception& e) {
      return Fail(e.what(), e);
    }
    // The braces fill PlatformFacts by position, so the order must follow its fields.
    lg_->Infof(T("platform: %s"),
               platformString({d->Vendor, d->Version, d->CPUBit, d->IsSuseSeries()}));
    return NormalResult(name_);
  }
};

// A check that runs one command, logs its output and reports "Normal" (or, with `report`, the
// output itself).
class FactChecker : public HostChecker {
 public:
  // Four of the parameters are plain strings, so the compiler won't notice a swap. fail_fmt takes
  // the error's text and info_fmt the command's output; an empty info_fmt turns the log line off.
  FactChecker(std::string name, Inst inst, std::string cmd, std::string fail_fmt,
              std::string info_fmt, bool report)
      : HostChecker(std::move(name), std::move(inst)),
        cmd_(std::move(cmd)),
        fail_fmt_(std::move(fail_fmt)),
        info_fmt_(std::move(info_fmt)),
        report_(report) {}
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    std::string out;
    try {
      out = Exec(ctx, cmd_);
    } catch (const std::exception& e) {
      return Fail(base::Sprintf(fail_fmt_, e.what()), e);
    }
    if (!info_fmt_.empty()) lg_->Infof(info_fmt_, out);
    if (!report_) return NormalResult(name_);
    // The output travels as the text of a message at the OK level, so the caller can read the
    // value without it counting as a finding.
    return CheckResult{name_, {{consts::kMsgLevelOK, out, ""}}};
  }

 private:
  std::string cmd_;
  std::string fail_fmt_;
  std::string info_fmt_;
  bool report_;
};

// Works in bytes and converts back to kB for its texts. The swap finding is independent of the
// other two, so a result holds at most two messages.
class memoryChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    const std::string out =
        Exec(ctx, "cat /proc/meminfo | grep -E 'MemTotal|SwapTotal|MemAvailable'");
    // A value whose line is absent stays 0 and is judged as 0. Without a MemAvailable line, a
    // large enough host therefore gets the warning on available memory.
    int64_t total = 0;
    int64_t swap = 0;
    int64_t available = 0;
    for (const auto& line : base::Split(out, "\n")) {
      if (base::TrimSpace(line).empty()) continue;
      const auto f = base::Fields(line);
      // A line such as "MemTotal: 4194304 kB" has exactly three fields. Another shape throws, and
      // HostChecker::Check turns that into a level 4 result, so no judgement rests on half-read
      // data.
      if (f.size() != 3) throw base::Error(base::Sprintf("unrecognized memory data: %s", line));
      int64_t v = 0;
      try {
        v = base::Atoi(f[1]);
      } catch (const std::exception&) {
        base::Wrap("atoi parse " + f[1]);
      }
      // 4194304 kB becomes 4294967296 bytes, the unit of kTwoGiB.
      if (f[2] == "kB") v *= 1024;
      if (f[0] == "MemTotal:") total = v;
      if (f[0] == "SwapTotal:") swap = v;
      if (f[0] == "MemAvailable:") available = v;
    }
    lg_->Infof(T("swap memory %dkB, total memory %dkB"), swap / 1024, total / 1024);
    CheckResult r{name_, {}};
    if (swap > total) {
      r.Append({consts::kMsgLevelWarning,
                base::Sprintf("swap memory (%d KB) is lager than total memory (%d KB)", swap / 1024,
                              total / 1024),
                ""});
    }
    // Available memory is looked at only when the total reaches 2 GiB. A host with 1 GiB in total
    // gets the advice to expand its memory, without a second message that follows from the first.
    if (total < kTwoGiB) {
      r.Append({consts::kMsgLevelWarning,
                base::Sprintf("total memory (%d KB) is less than 2 GB", total / 1024),
                "# please expand the memory capacity"});
    } else if (available < kTwoGiB) {
      r.Append({consts::kMsgLevelWarning,
                base::Sprintf("available memory (%d KB) is less than 2 GB", available / 1024),
                "# please stop some unnecessary programs to free up more available memory"});
    }
    // With no finding the message list is empty, and Level() then gives 1.
    return r;
  }
};

class CPUInstructionSetChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    const auto required = inst_->GetDistro(ctx)->RequiredInstructionSet();
    // A platform that requires no instruction set is done here, without a command on the host.
    if (required.empty()) return NormalResult(name_);
    // Reads the flags of the first processor listed and takes them to stand for the rest.
    const std::string out =
        Exec(ctx, "grep -E '^flags.*' /proc/cpuinfo  | head -1 | awk -F':' '{print $2}'");
    // Splitting into words makes the comparison exact: a required "sse4" is not met by "sse4_2",
    // as a search in the whole text would have it.
    const auto flags = base::Split(out, " ");
    lg_->Debugf("get cpu flags: %s", flags);
    std::vector<std::string> missing;
    for (const auto& f : required) {
      if (std::find(flags.begin(), flags.end(), f) == flags.end()) missing.push_back(f);
    }
    if (missing.empty()) return NormalResult(name_);
    // One message names the missing flags together, so the operator sees the full list at once.
    return CheckResult{
        name_,
        {{consts::kMsgLevelAbnormal, errx::ErrCPUInstructionSet.WithArgs(missing).Error(), ""}}};
  }
};

class portChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    const int64_t port = inst_->DBServer->DBPort;
    lg_->Infof(T("check port %d"), port);
    bool free = false;
    try {
      free = inst_->ExecMixin->IsPortFree(ctx, static_cast<int>(port));
    } catch (const std::exception& e) {
      // A port that could not be probed counts as a failure and not as free. The text goes to the
      // log, while the result carries the error itself.
      return Fail(T("failed to check port, error: ") + e.what(), e);
    }
    if (free) {
      lg_->Infof(T("port %d is free"), port);
      // Reported as an OK message with empty text, where the other checks use NormalResult.
      return CheckResult{name_, {{consts::kMsgLevelOK, "", ""}}};
    }
    lg_->Errorf(T("port %d already in use"), port);
    return CheckResult{name_,
                       {{consts::kMsgLevelAbnormal,
                         errx::ErrPortInUse.WithArgs(port, "db listen port").Error(), ""}}};
  }
};

}  // namespace

std::unique_ptr<Checker> newOSVersionChecker(Inst inst) {
  return std::make_unique<osVersionChecker>("Check_OS_Version", std::move(inst));
}
std::unique_ptr<Checker> newUnameChecker(Inst inst) {
  return std::make_unique<FactChecker>("Check_Kernel_Version", std::move(inst), "uname -r",
                                       T("failed to get kernel version: %s\n"),
                                       T("kernel version: %s"), false);
}
// grep exits with 1 when locale prints no LANG line, so that case ends as a failed check.
std::unique_ptr<Checker> newUnicodeChecker(Inst inst) {
  return std::make_unique<FactChecker>("Check_Unicode", std::move(inst), "locale | grep '^LANG='",
                                       T("get unicode failed %s\n"), "locale: %s", false);
}
// The last field of date -R is the offset from UTC, such as +0800, so zones with different names
// but the same offset give the same text.
std::unique_ptr<Checker> newTimeZoneChecker(Inst inst) {
  return std::make_unique<FactChecker>("Check_TimeZone", std::move(inst),
                                       "date -R | awk '{print $NF}'",
                                       "failed to get timezone: %s\n", T("timezone: %s"), true);
}
// The result's message is the host's clock in seconds since the epoch. The empty info_fmt keeps
// that number out of the log, and the fail_fmt "%s" logs the bare error.
std::unique_ptr<Checker> newTimeConsistencyChecker(Inst inst) {
  return std::make_unique<FactChecker>("Check_Time_Consistency", std::move(inst), "date +%s", "%s",
                                       "", true);
}
std::unique_ptr<Checker> newMemoryChecker(Inst inst) {
  return std::make_unique<memoryChecker>("Check_Swap_Memory_Configure", std::move(inst));
}
std::unique_ptr<Checker> newCPUInstructionSetChecker(Inst inst) {
  return std::make_unique<CPUInstructionSetChecker>("Check_CPU_Instruction_Set", std::move(inst));
}
std::unique_ptr<Checker> newPortChecker(Inst inst) {
  return std::make_unique<portChecker>("Check_Port", std::move(inst));
}

}  // namespace zuvak::oschecker
