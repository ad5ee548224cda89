// SSH settings of one host login as the topology writes them (ssh_option), with an optional jump
// host. Stands in until the topology model provides the record; the executors only read it,
// complete a copy (Tidy) and write recovered credentials back.
#pragma once

#include <memory>
#include <string>

#include "base/duration.h"

namespace zuvak::executor {

struct SSHOption {
  std::string Host;
  int Port = 0;
  std::string NicName;  // interface of an IPv6 link-local host
  std::string User;
  std::string Password;    // scrambled or plain
  std::string KeyFile;     // private key file
  std::string Passphrase;  // scrambled or plain
  base::Duration ConnTimeout;
  base::Duration ExecTimeout;
  std::shared_ptr<SSHOption> Proxy;  // jump host

  // A copy that shares nothing with this one (the jump host included).
  SSHOption DeepCopy() const;
  // Port 22, time-outs from the process settings, key file "~/.ssh/id_rsa" with "~" expanded;
  // the jump host likewise.
  void Tidy();
  // Password and passphrase restored from their scrambled form (plain text passes); jump host too.
  void DecryptPass();
  void EncryptPass();
};

}  // namespace zuvak::executor
