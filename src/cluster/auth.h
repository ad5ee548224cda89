// The credential store of a cluster: the SSH login of each database OS user (the key pair the
// program installed for it, port, password and jump host) in <data dir>/<cluster>/auth.db, one
// record per host and user, secrets in their scrambled form.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "remote/gorlin/config.h"
#include "topology/config.h"

namespace zuvak::clusterinfo {

struct SSHUserAuth {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string PublicKeyBytes;   // the authorized_keys line; empty: absent
  std::string PrivateKeyBytes;  // PEM text
  std::shared_ptr<config::SSHOption> Proxy;
};

// Nothing stored for a host and user (or no store file).
class AuthNotExistError : public base::Error {
 public:
  AuthNotExistError();
};
bool IsAuthNotExist(const std::exception_ptr& err);

// A stored login ready for an executor. The private key stays in memory: it reaches the SSH
// layer as a signer, never as a key file.
struct LoadedAuth {
  std::shared_ptr<config::SSHOption> Opt;  // host, port, user, password, jump host; no key file
  gorlin::Signer Key;
};

void StoreAuth(const std::string& cluster, const SSHUserAuth& record);
// Throws AuthNotExistError when nothing is stored.
LoadedAuth LoadAuth(const std::string& cluster, const std::string& host, const std::string& user);
// No store file: nothing to do.
void DeleteAuth(const std::string& cluster, const std::string& host, const std::string& user);
// Moves the record of `old_host` to `new_host`; throws AuthNotExistError when there is none.
void UpdateAuthHost(const std::string& cluster, const std::string& old_host,
                    const std::string& new_host, const std::string& user, bool delete_old);

// Forgets which store directories were made in this run. Tests only.
void ResetAuthForTest();

}  // namespace zuvak::clusterinfo
