/*
 * Repairs what a binary or the psutil modules need by running shell commands on the host and
 * acting on the text they print. For libraries, ldd names the unresolved ones, each is looked up
 * in the ldconfig cache, and the accepted hit is linked into the library directory under the
 * required name. For psutil, the host's Python version selects the module variant to copy into
 * place. Finding no candidate ends either task with a warning, but a failing command throws out of
 * the library repair and only warns in the psutil one.
 */
#include "remote/task/lib_tasks.h"

#include <exception>
#include <optional>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/semver.h"
#include "core/util.h"
#include "remote/command/db_tools.h"
#include "remote/executor/executor.h"

namespace zuvak::task {

using i18n::T;
using util::ShellQuote;

namespace {

// Empty and unparsable text both give nullopt, so a library without a usable version can match by
// name but not by comparison.
std::optional<semver::Version> ParseVersion(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    return semver::NewVersion(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Required <= candidate; nothing to compare when either is not a version.
bool VersionSuffices(const std::string& required, const std::string& candidate) {
  auto r = ParseVersion(required);
  auto c = ParseVersion(candidate);
  return r && c && !r->GreaterThan(*c);
}

}  // namespace

// For "libssl.so.1.1" the ".so" is at 6, so the rest from 9 is ".1.1" and loses its dot to become
// "1.1". A name without ".so" comes back whole with no version.
std::pair<std::string, std::string> SplitLibName(const std::string& name) {
  const auto at = name.find(".so");
  if (at == std::string::npos) return {name, ""};
  std::string version = name.substr(at + 3);
  if (!version.empty() && version.front() == '.') version.erase(0, 1);
  return {name.substr(0, at), version};
}

// --- TaskFixLdLib

std::string TaskFixLdLib::String() const {
  return base::Sprintf(T("validate and try to fix ld library for %s"), base::path::Base(binary_));
}

// The `|| true` absorbs grep's failure status when nothing matches, so a fully resolved binary
// gives empty output, just as an absent one does, and the task ends there.
void TaskFixLdLib::Execute(const base::Context& ctx, logger::Logger& lg) {
  const std::string bin = ShellQuote(binary_);
  // The library path of the database user's environment applies.
  const std::string missing =
      ExecCmd(ctx, base::Sprintf("if test -f %[1]s; then . ~/%[2]s; ldd %[1]s | grep 'not found' "
                                 "|| true; fi",
                                 bin, command::kDBEnvFile));
  if (base::TrimSpace(missing).empty()) return;
  for (const auto& line : base::Split(std::string(base::TrimSpace(missing)), "\n")) {
    const auto fields = base::Fields(line);
    if (fields.empty()) continue;
    // The first library without a substitute ends the task; those listed after it are not tried.
    if (!FixOne(ctx, lg, fields[0])) return;
  }
}

// Takes the first entry in listing order that fits by exact name, plain ".so" name or sufficient
// version, so a closer version further down is not considered.
bool TaskFixLdLib::FixOne(const base::Context& ctx, logger::Logger& lg,
                          const std::string& required) {
  const auto [base_name, version] = SplitLibName(required);
  const std::string listing =
      ExecCmd(ctx, base::Sprintf("ldconfig -p | grep -v \"not found\" | grep -F -- %s || true",
                                 ShellQuote(base_name)));
  const auto not_found = [&] {
    lg.Warnf(T("not found available dynamic lib: %s (%s required)"), required,
             base::path::Base(binary_));
    return false;
  };
  if (base::TrimSpace(listing).empty()) return not_found();

  std::string chosen;
  std::string readline;
  for (const auto& line : base::Split(listing, "\n")) {
    // A cache line reads like "libssl.so.3 (libc6,x86-64) => /lib64/libssl.so.3"; what follows the
    // arrow is the path. A line without an arrow is kept whole and normally falls to the absolute
    // path check below.
    const auto arrow = line.rfind("=>");
    const std::string path(
        base::TrimSpace(arrow == std::string::npos ? line : line.substr(arrow + 2)));
    if (path.empty()) continue;
    if (path.front() != '/') {
      lg.Debugf("libpath %s is not abspath, skip", path);
      continue;
    }
    const std::string file = base::path::Base(path);
    if (file == required || file == base_name + ".so") {
      chosen = path;
      break;
    }
    const auto [cand_base, cand_version] = SplitLibName(file);
    // The grep matched the base name anywhere in the line, so a longer library name can turn up
    // here and has to be dropped.
    if (cand_base != base_name) continue;
    // Any readline version is acceptable, but only as a fallback: the scan goes on in case an
    // exact name follows, and a later readline replaces an earlier one. So libreadline.so.7 can
    // end up linked to libreadline.so.8.
    if (cand_base == "libreadline") {
      readline = path;
      continue;
    }
    if (VersionSuffices(version, cand_version)) {
      chosen = path;
      break;
    }
  }
  if (chosen.empty()) chosen = readline;
  if (chosen.empty()) return not_found();

  lg.Warnf(T("try to use %s to compat %s (%s required)"), chosen, required, binary_);
  // `-f` follows links, so a link from an earlier run that still resolves is left alone.
  ExecCmd(ctx, base::Sprintf("if [ ! -f %[2]s ]; then ln -s %[1]s %[2]s; fi", ShellQuote(chosen),
                             ShellQuote(base::path::Join(libdir_, required))));
  return true;
}

// --- TaskFixPsutil

std::string TaskFixPsutil::String() const { return T("try to fix psutil python lib"); }

void TaskFixPsutil::Execute(const base::Context& ctx, logger::Logger& lg) {
  const char* not_found_text = i18n::N_(
      "Not found %s, skip fix psutil dynamic lib,\nplease install proper python and fix it "
      "manually or reinstall by zuvak\nif you don't fix this, it will cause that gs_om and cm_ctl "
      "cannot run properly, but not zuvak and database");
  // Every failure only warns: the database runs without these modules.
  const auto run = [&](const std::string& cmd, const char* failure) -> std::optional<std::string> {
    // nullopt means the command failed and the warning is already out; an empty string means it
    // ran but found nothing, which callers report themselves.
    try {
      return std::string(base::TrimSpace(ExecCmd(ctx, cmd)));
    } catch (...) {
      lg.Warnf(T(failure), base::ErrorText(std::current_exception()));
      return std::nullopt;
    }
  };
  auto python = run("command -v python3 || true", i18n::N_("get python3 path failed: %s"));
  if (!python) return;
  if (python->empty()) {
    lg.Warnf(T(not_found_text), "python3");
    return;
  }
  // "Python 3.10.4" is cut to "3.10": the second field, then its first two parts.
  auto version = run(base::Sprintf("%s -V | awk '{print $2}' | awk -F'.' '{print $1\".\"$2}'",
                                   ShellQuote(*python)),
                     i18n::N_("get python3 version failed: %s"));
  if (!version) return;
  std::string use = *version;
  if (use != "3.6" && use != "3.7") {
    // The `||` chain prefers 3.6 and asks for 3.7 only when 3.6 is absent.
    auto other = run("command -v python3.6 || command -v python3.7 || true",
                     i18n::N_("get python3.x path failed: %s"));
    if (!other) return;
    if (other->empty()) {
      lg.Warnf(T(not_found_text), "python3.6 or 3.7");
      return;
    }
    lg.Warnf("%[1]s exists, but python3 version is %[2]s, please link python3 to %[1]s", *other,
             *version);
    // The last three characters of the path are the version: "/usr/bin/python3.6" gives "3.6".
    use = other->size() >= 3 ? other->substr(other->size() - 3) : *other;
  }
  std::string cmd;
  for (const char* module : {"_psutil_linux.so", "_psutil_posix.so"}) {
    const std::string path = base::path::Join(pylibdir_, module);
    // Each module is replaced by its sibling with the version suffix, such as
    // "_psutil_linux.so_3.6".
    cmd += base::Sprintf("rm -rf %[1]s && cp -r %[2]s %[1]s;", ShellQuote(path),
                         ShellQuote(path + "_" + use));
  }
  run(cmd, i18n::N_("fix psutil lib failed: %s"));
}

// --- constructors

std::unique_ptr<TaskFixLdLib> NewTaskFixLdLib(std::string binary, std::string libdir) {
  return std::make_unique<TaskFixLdLib>(std::move(binary), std::move(libdir));
}
std::unique_ptr<TaskFixPsutil> NewTaskFixPsutil(std::string pylibdir) {
  return std::make_unique<TaskFixPsutil>(std::move(pylibdir));
}

}  // namespace zuvak::task
