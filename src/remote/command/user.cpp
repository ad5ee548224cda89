/*
 * Builds the shell line for adding or deleting an OS user, along with the text the line reads on
 * standard input. The add line is a chain of steps that runs only if the user doesn't exist; the
 * delete line is written so that it can be repeated.
 */
#include "remote/command/user.h"

#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "core/util.h"

namespace zuvak::command {

using util::ShellQuote;

UserCmd NewUserCmd(UserCmdConfig config) {
  UserCmd out;
  const std::string user = ShellQuote(config.Username);
  const std::string sudoers = ShellQuote("/etc/sudoers.d/" + config.Username);
  if (config.Action == "add") {
    // Stored in the configuration, so Config().Group names the group actually used: user "db" with
    // no group gets group "db".
    if (config.Group.empty()) config.Group = config.Username;
    std::string useradd = "useradd -m";
    if (!config.Home.empty()) useradd += " -d" + ShellQuote(config.Home);
    useradd = base::Sprintf("%s -s %s", useradd,
                            ShellQuote(config.Shell.empty() ? "/bin/bash" : config.Shell));
    useradd = base::Sprintf("%s -g %s %s", useradd, ShellQuote(config.Group), user);
    // groupadd says 9 for a group that is there. useradd can fail after it wrote the account
    // (its home, say): the user counts as made when it is there afterwards.
    std::vector<std::string> steps = {
        base::Sprintf("{ groupadd %s && echo %s || [ $? -eq 9 ]; }", ShellQuote(config.Group),
                      ShellQuote(kGroupCreated)),
        base::Sprintf("{ %[1]s; s=$?; if id -u %[2]s > /dev/null 2>&1; then echo %[3]s; fi; [ $s "
                      "-eq 0 ]; }",
                      useradd, user, ShellQuote(kUserCreated))};
    if (!config.Password.empty()) {
      // chpasswd is the step that reads standard input, which is why the password line is set
      // together with it.
      steps.push_back("chpasswd");
      out.stdin_ = config.Username + ":" + config.Password + "\n";
    }
    if (config.Sudoer) {
      steps.push_back(base::Sprintf(
          "echo %s > %s", ShellQuote(config.Username + " ALL=(ALL) NOPASSWD:ALL"), sudoers));
    }
    // The steps are joined with "&&", so the first failure skips the rest and becomes the line's
    // status. An existing user skips them all and the status is 0.
    out.cmd_ = base::Sprintf("if ! id -u %s > /dev/null 2>&1; then %s; fi", user,
                             base::Join(steps, " && "));
  } else if (config.Action == "del") {
    // The cleanup is followed by ";" because test fails when there is no sudoers file, and that
    // must not keep userdel from running. userdel exits with 6 when the user doesn't exist, which
    // counts as success; its other failures remain failures.
    std::string cleanup = base::Sprintf("test -f %[1]s && rm -f %[1]s", sudoers);
    out.cmd_ = base::Sprintf("%s; %s -rf %s || [ $? -eq 6 ]", cleanup, "userdel", user);
  }
  out.config_ = std::move(config);
  return out;
}

}  // namespace zuvak::command
