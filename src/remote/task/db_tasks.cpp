/*
 * Builds shell commands that edit configuration files, save a version number or set file
 * capabilities on a host, and runs them through the task's executor. Each Execute works only from
 * the values its constructor took and quotes them for the shell; those that go into a sed
 * expression are escaped for sed first. No state passes from one run to the next and the rollbacks
 * are empty, so edits made before a failure stay.
 */
#include "remote/task/db_tasks.h"

#include "base/format.h"
#include "base/strings.h"
#include "core/i18n.h"
#include "core/util.h"
#include "remote/executor/executor.h"
#include "remote/task/pattern.h"

namespace zuvak::task {

using i18n::T;
using util::ShellQuote;

namespace {

// `text` taken literally in the replacement of a sed "s/.../.../" expression.
std::string SedReplacement(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A raw line break would end the sed expression, so it goes in as the two characters \n, which
    // sed turns back into a break. For example, a/b&c becomes a\/b\&c.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == '/' || c == '&') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// --- TaskRmHBA

std::string TaskRmHBA::String() const { return T("clear hba"); }

void TaskRmHBA::Execute(const base::Context& ctx, logger::Logger&) {
  if (rm_hosts_.empty()) return;
  // The fourth field of a host rule, compared whole up to its mask: 10.0.0.1 is not 110.0.0.1.
  const std::string field = "[^[:space:]][^[:space:]]*[[:space:]][[:space:]]*";
  std::vector<std::string> cmds;
  for (const auto& host : rm_hosts_) {
    cmds.push_back(
        base::Sprintf("sed -i %s %s",
                      ShellQuote("/^[[:space:]]*host[^[:space:]]*[[:space:]][[:space:]]*" + field +
                                 field + RegexLiteral(host) + "\\//d"),
                      ShellQuote(hba_path_)));
  }
  ExecCmd(ctx, base::Join(cmds, " && "));
}

// --- TaskSetCMConf

std::string TaskSetCMConf::String() const {
  return base::Sprintf(T("update cm config file: %s"), filepath_);
}

void TaskSetCMConf::Execute(const base::Context& ctx, logger::Logger&) {
  const std::string file = ShellQuote(filepath_);
  for (const auto& [key, value] : kv_map_) {
    // The key is matched up to its "=": "port" is not "port_x".
    const std::string line_re = "^\\s*" + RegexLiteral(key) + "\\s*=";
    // The \1 is added outside SedReplacement, which would escape its backslash and turn the
    // back-reference into plain text.
    const std::string head = SedReplacement(key) + " = " + SedReplacement(value) + " \\1";
    // Three cases: no such key appends, a key without "#" has its line rewritten, one with "#"
    // keeps the text from its last "#". With 6000 for port, "port = 5432 # main" becomes "port =
    // 6000 # main". The appended value is an argument of printf, not its format, so a "%" in it
    // stays as it is.
    ExecCmd(ctx, base::Sprintf(
                     "if [ 0 -eq $(grep -c %[1]s %[2]s) ]; then printf '\\n%%s = %%s\\n' %[3]s "
                     "%[4]s >> %[2]s; elif [ 0 -eq $(grep %[1]s %[2]s | grep -c '#') ]; then "
                     "sed -i %[5]s %[2]s; else sed -i %[6]s %[2]s; fi",
                     ShellQuote(line_re), file, ShellQuote(key), ShellQuote(value),
                     ShellQuote("s/" + line_re + ".*\\(\\s*.*\\)/" + head + "/g"),
                     ShellQuote("s/" + line_re + ".*\\(\\s*#.*\\)/" + head + "/g")));
  }
}

// --- TaskSaveUpgradeVersion

std::string TaskSaveUpgradeVersion::String() const { return T("save version to upgrade_version"); }

void TaskSaveUpgradeVersion::Execute(const base::Context& ctx, logger::Logger&) {
  // The arrays need bash. A first word such as "db-5.0.1" is cut to "5.0.1", and the old target is
  // removed first because the loop only appends.
  Exec().ExecAsScript(
      ctx, base::Sprintf("#!/usr/bin/env bash\nsrc=%s\ndst=%s\nif [ ! -f \"$src\" ];then\n"
                         "\techo \"$src not found\";\n\texit 1;\nfi\n"
                         "lines=($(awk '{print $1}' \"$src\"))\n"
                         "version=$(echo ${lines[0]} | grep -E '[0-9]+\\.[0-9]+\\.[0-9]+' -o | "
                         "head -n 1)\nlines[0]=$version\n[ -f \"$dst\" ] && rm -f \"$dst\"\n"
                         "for line in ${lines[@]}; do echo $line >> \"$dst\"; done\n",
                         ShellQuote(version_cfg_path_), ShellQuote(upgrade_version_path_)));
}

// --- TaskSetCap

std::string TaskSetCap::String() const {
  return base::Sprintf("setcap %s to %s", base::Join(caps_, ","), file_path_);
}

void TaskSetCap::Execute(const base::Context& ctx, logger::Logger&) {
  // Two capabilities a and b give "a,b+ep", effective and permitted for both. setcap replaces the
  // file's whole set, so `caps_` has to name all that the file should have.
  ExecCmd(ctx, base::Sprintf("sudo setcap %s %s", ShellQuote(base::Join(caps_, ",") + "+ep"),
                             ShellQuote(file_path_)));
}

// --- constructors

std::unique_ptr<TaskRmHBA> NewTaskRmHBA(std::string hba_path, std::vector<std::string> rm_hosts) {
  return std::make_unique<TaskRmHBA>(std::move(hba_path), std::move(rm_hosts));
}
std::unique_ptr<TaskSetCMConf> NewTaskSetCMConf(std::string filepath,
                                                std::map<std::string, std::string> kv_map) {
  return std::make_unique<TaskSetCMConf>(std::move(filepath), std::move(kv_map));
}
std::unique_ptr<TaskSaveUpgradeVersion> NewTaskSaveUpgradeVersion(
    std::string user, std::string version_cfg_path, std::string upgrade_version_path) {
  return std::make_unique<TaskSaveUpgradeVersion>(std::move(user), std::move(version_cfg_path),
                                                  std::move(upgrade_version_path));
}
std::unique_ptr<TaskSetCap> NewTaskSetCap(std::string file_path, std::vector<std::string> caps) {
  return std::make_unique<TaskSetCap>(std::move(file_path), std::move(caps));
}

}  // namespace zuvak::task
