/*
 * Keeps SSH logins in a key-value file per cluster, one JSON record per host and user. Storing
 * scrambles the password, the private key and the proxy's passwords, encodes the record and sets
 * it; loading runs that path backwards and ends in a parsed key plus an SSH option. Each operation
 * that touches the store opens it for itself and closes it on the way out, so no record is cached.
 * The one shared state is the set of directories already made, guarded by a mutex.
 */
#include "cluster/auth.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/kvstore.h"
#include "core/logger.h"
#include "remote/gorlin/base64.h"
#include "remote/gorlin/client.h"
#include "topology/codec.h"
#include "topology/metadata.h"

namespace zuvak::clusterinfo {
namespace {

using json = nlohmann::ordered_json;

std::mutex g_dir_mu;
std::set<std::string> g_dirs_made;  // store directories made (or tried) in this run

std::string AuthKey(const std::string& host, const std::string& user) {
  return base::Sprintf("/%s/%s", host, user);
}

json BytesJSON(const std::string& bytes) {
  // Empty bytes are written as null, which BytesFrom turns back into an empty string, so "absent"
  // survives the round trip.
  if (bytes.empty()) return nullptr;
  return gorlin::internal::EncodeBase64(bytes);
}

std::string BytesFrom(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  std::string out;
  if (!gorlin::internal::DecodeBase64(it->get<std::string>(), out)) {
    throw base::Error(base::Sprintf("illegal base64 data in %q", key));
  }
  return out;
}

// The record as stored: secrets in whatever form `r` holds them.
std::string Encode(const SSHUserAuth& r) {
  json j;
  j["host"] = r.Host;
  j["port"] = r.Port;
  j["user"] = r.User;
  j["password"] = r.Password;
  j["public_key_bytes"] = BytesJSON(r.PublicKeyBytes);
  j["private_key_bytes"] = BytesJSON(r.PrivateKeyBytes);
  j["proxy"] = r.Proxy ? config::ToJSON(*r.Proxy) : json(nullptr);
  return j.dump();
}

// Host, port and user must be present, since at() throws without them; the password, keys and
// proxy may be missing and then stay empty.
SSHUserAuth Decode(const std::string& value) {
  try {
    const json j = json::parse(value);
    SSHUserAuth r;
    r.Host = j.at("host").get<std::string>();
    r.Port = j.at("port").get<int64_t>();
    r.User = j.at("user").get<std::string>();
    r.Password = j.value("password", "");
    r.PublicKeyBytes = BytesFrom(j, "public_key_bytes");
    r.PrivateKeyBytes = BytesFrom(j, "private_key_bytes");
    if (const auto it = j.find("proxy"); it != j.end() && !it->is_null()) {
      r.Proxy = std::make_shared<config::SSHOption>(config::SSHOptionFromJSON(*it));
    }
    return r;
  } catch (const std::exception&) {
    base::Wrap("unmarshal auth data");
  }
}

void EnsureStoreDir(const std::string& path) {
  const std::string dir = base::path::Dir(path);
  std::lock_guard<std::mutex> lock(g_dir_mu);
  // insert() reports false for a directory already in the set, so each one gets a single attempt
  // per run. The lock is held while the directory is made, so a second thread cannot go on to open
  // a store before that attempt has ended.
  if (!g_dirs_made.insert(dir).second) return;
  try {
    file::MkdirAll(dir, 0700);  // the cluster's metadata directory, when it is not there yet
  } catch (const std::exception& e) {
    throw errx::ErrCreateDir.WithArgs(dir, e.what());
  }
}

// Whether the store file is there; any other failure to look is an error, not an absence.
bool StoreExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw file::PathError("stat", path, errno);
}

// The open store, closed on every way out.
struct Store {
  db::KVStore kv;
  // If Open throws, the object was never fully built and the destructor does not run, so Close is
  // called only on an opened store.
  explicit Store(const std::string& path) { kv.Open(path); }
  ~Store() { kv.Close(); }
};

}  // namespace

AuthNotExistError::AuthNotExistError() : base::Error(i18n::T("auth data not exist")) {}

bool IsAuthNotExist(const std::exception_ptr& err) {
  // The whole chain is searched, so the error is still recognised after callers have wrapped it.
  return base::FindInChain<AuthNotExistError>(err) != nullptr;
}

void StoreAuth(const std::string& cluster, const SSHUserAuth& record) {
  const std::string path = metadata::GetAuthDBPath(cluster);
  EnsureStoreDir(path);
  Store store(path);
  SSHUserAuth scrambled = record;
  scrambled.Password = encrypt::Encrypt(record.Password);
  scrambled.PrivateKeyBytes = encrypt::Encrypt(record.PrivateKeyBytes);
  if (record.Proxy) {
    // The struct copy shares the proxy pointer with the caller's record; without a copy of its
    // own, EncryptPass would scramble the caller's proxy too.
    scrambled.Proxy = record.Proxy->Copy();
    scrambled.Proxy->EncryptPass();
  }
  store.kv.Set(AuthKey(record.Host, record.User), Encode(scrambled));
}

LoadedAuth LoadAuth(const std::string& cluster, const std::string& host, const std::string& user) {
  const std::string path = metadata::GetAuthDBPath(cluster);
  // Only a missing record is "not exist": the caller installs a new key for that, which a store
  // that merely failed to read must not cause.
  if (!StoreExists(path)) throw AuthNotExistError();
  std::string value;
  {
    // The inner scope closes the store before the value is decoded and decrypted.
    Store store(path);
    try {
      value = store.kv.Get(AuthKey(host, user));
    } catch (const std::exception&) {
      base::Wrap(base::Sprintf("read auth data of %s@%s", user, host));
    }
  }
  // An empty value means no record: Encode always dumps a JSON object, so it cannot write an empty
  // string.
  if (value.empty()) throw AuthNotExistError();
  SSHUserAuth r = Decode(value);
  r.Password = encrypt::Decrypt(r.Password);
  r.PrivateKeyBytes = encrypt::Decrypt(r.PrivateKeyBytes);
  if (r.Proxy) r.Proxy->DecryptPass();

  LoadedAuth out;
  out.Key = gorlin::ParsePrivateKey(r.PrivateKeyBytes);
  out.Opt = std::make_shared<config::SSHOption>();
  // Host and user come from the arguments, which also formed the key; port, password and proxy
  // come from the record.
  out.Opt->Host = host;
  out.Opt->Port = r.Port;
  out.Opt->User = user;
  out.Opt->Password = r.Password;
  out.Opt->Proxy = r.Proxy;
  return out;
}

void DeleteAuth(const std::string& cluster, const std::string& host, const std::string& user) {
  const std::string path = metadata::GetAuthDBPath(cluster);
  if (!file::IsExist(path)) return;
  Store store(path);
  store.kv.Delete(AuthKey(host, user));
}

void UpdateAuthHost(const std::string& cluster, const std::string& old_host,
                    const std::string& new_host, const std::string& user, bool delete_old) {
  const std::string path = metadata::GetAuthDBPath(cluster);
  if (!StoreExists(path)) throw AuthNotExistError();
  Store store(path);
  const std::string value = store.kv.Get(AuthKey(old_host, user));
  if (value.empty()) throw AuthNotExistError();
  // Moving to the same host would delete the record just written.
  if (old_host == new_host) return;
  SSHUserAuth r = Decode(value);
  // Only the host changes. The secrets go from Decode to Encode still scrambled; encrypting here
  // is not needed.
  r.Host = new_host;
  // The new record is written before the old one goes, so a failure in between leaves two records,
  // not none.
  store.kv.Set(AuthKey(new_host, user), Encode(r));
  if (!delete_old) return;
  try {
    store.kv.Delete(AuthKey(old_host, user));
  } catch (const std::exception& e) {
    // The new record is already in place, so a leftover old one is logged and does not fail the
    // move.
    logger::Debugf("failed to delete old auth value of %s@%s: %s", user, old_host, e.what());
  }
}

void ResetAuthForTest() {
  std::lock_guard<std::mutex> lock(g_dir_mu);
  g_dirs_made.clear();
}

}  // namespace zuvak::clusterinfo
