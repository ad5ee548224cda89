// Logins on one test host with the run's key, and the removal of a throwaway OS user there, for
// fixtures that deploy as such a user. Header-only; the test program links
// tests/unit/remote/sshd.cpp for the fleet's file.
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "remote/executor/ssh.h"
#include "sshd.h"

namespace zuvak::testing {

// Mixed into a fixture that sets hosts_ and addr_ in SetUp.
class HostLogins {
 protected:
  // The executor keeps a reference to its option.
  executor::SSHOption& Login(const std::string& user) {
    executor::SSHOption& o = logins_[user];
    o.Host = addr_;
    o.User = user;
    o.KeyFile = (*hosts_)["ZT_KEY"];
    o.ConnTimeout = std::chrono::seconds(20);
    return o;
  }
  std::shared_ptr<executor::Executor> Root() {
    if (!root_exec_) root_exec_ = executor::NewSSH(Login("root"));
    return root_exec_;
  }
  // Removes `user` with its crontab, sessions, processes and home, then runs `also`; for
  // TearDown, so a failure is swallowed. logind ends the user's manager first: killing it from
  // under logind stalls new logins.
  void RemoveUser(const std::string& user, const std::string& also = "") {
    try {
      Root()->ExecCommand(
          base::Context::Background(),
          base::Sprintf("crontab -r -u %[1]s 2>/dev/null; loginctl terminate-user %[1]s "
                        "2>/dev/null; for i in $(seq 100); do loginctl show-user %[1]s "
                        ">/dev/null 2>&1 || break; sleep 0.1; done; pkill -KILL -u %[1]s; "
                        "userdel -r -f %[1]s >/dev/null 2>&1; %[2]s; true",
                        user, also.empty() ? ":" : also));
    } catch (const std::exception&) {
    }
  }

  const TestHosts* hosts_ = nullptr;
  std::string addr_;

 private:
  std::map<std::string, executor::SSHOption> logins_;
  std::shared_ptr<executor::Executor> root_exec_;
};

}  // namespace zuvak::testing
