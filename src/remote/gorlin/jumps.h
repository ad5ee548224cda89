// Connections to jump hosts shared by the connections dialled through them: with one pool, all the
// hosts behind a jump host travel over one connection to it per jump login (user, host, port).
//
// Lifetime: each connection through a jump host holds a Ride on the jump host's connection from
// its dial until its Close. The ride that leaves last closes the jump host's connection, outside
// the pool's lock; rides and the clients they hold keep the pool's state alive, so a pool may go
// before its rides. A jump host's connection found lost is no longer handed out (the next dial
// makes a new one) but stays with the rides still on it, which fail as their hop did.
//
// Threads: any thread may Board and drop rides. One lock guards the logins, their connections and
// ride counts; it is never held across a dial, and under it only the jump host's connection's own
// lock is taken (to ask whether it broke), never the other way round.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zuvak::gorlin {

class Client;
class DialCanceller;
struct Config;

class JumpPool {
 public:
  JumpPool();
  ~JumpPool();
  JumpPool(const JumpPool&) = delete;
  JumpPool& operator=(const JumpPool&) = delete;

  // A connection's hold on its jump host's connection.
  class Ride {
   public:
    ~Ride();
    Ride(const Ride&) = delete;
    Ride& operator=(const Ride&) = delete;
    const std::shared_ptr<Client>& client() const;

   private:
    friend class JumpPool;
    struct Login;
    struct State;
    Ride(std::shared_ptr<State> state, std::shared_ptr<Login> login);
    std::shared_ptr<State> state_;
    std::shared_ptr<Login> login_;
  };

  // The open connection of the login `cfg` names, else one made by `dial`. One dial per login at
  // a time: the others wait for it, and dial themselves once when it failed (their credentials
  // may be the right ones). A waiter whose canceller fires stops waiting.
  std::unique_ptr<Ride> Board(const Config& cfg, DialCanceller* canceller,
                              const std::function<std::shared_ptr<Client>()>& dial);

  // How many connections to jump hosts the pool has made.
  int Dialled() const;

 private:
  std::shared_ptr<Ride::State> state_;
};

}  // namespace zuvak::gorlin
