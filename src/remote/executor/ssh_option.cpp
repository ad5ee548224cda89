/*
 * Copies, completes and scrambles or restores the SSH settings of a login; each operation recurses
 * through Proxy, so a jump host gets the same treatment.
 */
#include "remote/executor/ssh_option.h"

#include "core/consts.h"
#include "core/encrypt.h"
#include "core/file.h"

namespace zuvak::executor {

SSHOption SSHOption::DeepCopy() const {
  SSHOption copy = *this;
  // The plain copy above still shares the Proxy pointer, and a later Tidy or DecryptPass on it
  // would change the original's jump host.
  if (Proxy) copy.Proxy = std::make_shared<SSHOption>(Proxy->DeepCopy());
  return copy;
}

void SSHOption::Tidy() {
  if (Port == 0) Port = 22;
  if (ConnTimeout.Count() == 0) ConnTimeout = consts::SSHConnectTimeout;
  if (ExecTimeout.Count() == 0) ExecTimeout = consts::CmdExecuteTimeout;
  if (KeyFile.empty()) KeyFile = "~/.ssh/id_rsa";
  KeyFile = file::ExpandHomeDir(KeyFile);
  if (Proxy) Proxy->Tidy();
}

void SSHOption::DecryptPass() {
  Password = encrypt::Decrypt(Password);
  Passphrase = encrypt::Decrypt(Passphrase);
  if (Proxy) Proxy->DecryptPass();
}

void SSHOption::EncryptPass() {
  Password = encrypt::Encrypt(Password);
  Passphrase = encrypt::Encrypt(Passphrase);
  if (Proxy) Proxy->EncryptPass();
}

}  // namespace zuvak::executor
