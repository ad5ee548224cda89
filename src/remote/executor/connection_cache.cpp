/*
 * Keeps one client per key for the whole process, together with the dials that are under way. Join
 * lets the first caller for a key create the dial state and hands that same state to later
 * callers; Finish ends the dial and records its client for Get. The free functions forward to a
 * single instance, and its mutex guards both maps.
 */
#include "remote/executor/connection_cache.h"

#include <map>

#include "remote/executor/ssh.h"

namespace zuvak::executor {

namespace {

class ConnectionCache {
 public:
  // True goes to the caller that created the entry. That caller must reach Finish even when
  // dialing fails, or later callers keep joining the old state.
  std::pair<std::shared_ptr<DialState>, bool> Join(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = dialing_.find(key); it != dialing_.end()) return {it->second, false};
    auto state = std::make_shared<DialState>();
    dialing_[key] = state;
    return {state, true};
  }
  void Finish(const std::string& key, const std::shared_ptr<DialState>& state,
              std::shared_ptr<gorlin::Client> client) {
    std::lock_guard<std::mutex> lock(mu_);
    // The state is compared so that a late Finish can't remove a newer dial registered under the
    // same key.
    if (auto it = dialing_.find(key); it != dialing_.end() && it->second == state) {
      dialing_.erase(it);
    }
    if (client) {
      clients_[key] = std::move(client);
    } else {
      // A null client also drops the one cached so far.
      clients_.erase(key);
    }
  }
  std::shared_ptr<gorlin::Client> Get(const std::string& key) {
    std::shared_ptr<gorlin::Client> lost;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = clients_.find(key);
      if (it == clients_.end()) return nullptr;
      if (!it->second->Lost()) return it->second;
      // Taken out under the lock but closed after it is released, so a slow Close doesn't hold up
      // other keys.
      lost = std::move(it->second);
      clients_.erase(it);
    }
    lost->Close();
    return nullptr;
  }
  void Reset() {
    std::map<std::string, std::shared_ptr<gorlin::Client>> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Dials under way are left in place and may still add a client afterwards.
      old.swap(clients_);
    }
    for (auto& [key, client] : old) client->Close();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<gorlin::Client>> clients_;
  std::map<std::string, std::shared_ptr<DialState>> dialing_;
};

// Never destroyed: a dial left behind by a cancelled caller may finish during exit.
ConnectionCache& Cache() {
  static auto* cache = new ConnectionCache();
  return *cache;
}

}  // namespace

namespace connection_cache {

std::pair<std::shared_ptr<DialState>, bool> Join(const std::string& key) {
  return Cache().Join(key);
}
void Finish(const std::string& key, const std::shared_ptr<DialState>& state,
            std::shared_ptr<gorlin::Client> client) {
  Cache().Finish(key, state, std::move(client));
}
std::shared_ptr<gorlin::Client> Get(const std::string& key) { return Cache().Get(key); }
std::shared_ptr<gorlin::JumpPool> Jumps() {
  // The pointer is never deleted, so the pool remains usable during static destruction at exit.
  static auto* pool = new std::shared_ptr<gorlin::JumpPool>(std::make_shared<gorlin::JumpPool>());
  return *pool;
}

}  // namespace connection_cache

void ResetConnectionCacheForTest() { Cache().Reset(); }

}  // namespace zuvak::executor
