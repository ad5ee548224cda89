#include "remote/command/user.h"

#include "base/format.h"
#include "core/util.h"

namespace zuvak::command {

using util::ShellQuote;

UserCmd NewUserCmd(UserCmdConfig config) {
  UserCmd out;
  const std::string user = ShellQuote(config.Username);
  const std::string sudoers = ShellQuote("/etc/sudoers.d/" + config.Username);
  if (config.Action == "add") {
    if (config.Group.empty()) config.Group = config.Username;
    std::string useradd = "useradd -m";
    if (!config.Home.empty()) useradd += " -d" + ShellQuote(config.Home);
    useradd = base::Sprintf("%s -s %s", useradd,
                            ShellQuote(config.Shell.empty() ? "/bin/bash" : config.Shell));
    useradd = base::Sprintf("%s -g %s %s", useradd, ShellQuote(config.Group), user);
    std::string groupadd = base::Sprintf("%s -f %s", "groupadd", ShellQuote(config.Group));
    out.cmd_ = base::Sprintf("id -u %s > /dev/null 2>&1 || (%s && %s)", user, groupadd, useradd);
    if (!config.Password.empty()) {
      out.cmd_ += " && chpasswd";
      out.stdin_ = config.Username + ":" + config.Password + "\n";
    }
    if (config.Sudoer) {
      out.cmd_ = base::Sprintf("%s && echo %s > %s", out.cmd_,
                               ShellQuote(config.Username + " ALL=(ALL) NOPASSWD:ALL"), sudoers);
    }
  } else if (config.Action == "del") {
    std::string cleanup = base::Sprintf("test -f %[1]s && rm -f %[1]s", sudoers);
    out.cmd_ = base::Sprintf("%s; %s -rf %s || [ $? -eq 6 ]", cleanup, "userdel", user);
  }
  out.config_ = std::move(config);
  return out;
}

}  // namespace zuvak::command
