/*
 * Applies a termios change to a terminal and takes it back. The TermMode constructor saves the old
 * mode, enters it in a process-wide list and then switches; Restore or the destructor undoes the
 * switch and removes the entry. A handler registered with atexit on first use undoes whatever is
 * still listed. The list is guarded by one mutex, as dialogues and the exit may run on different
 * threads.
 */
#include "cli/tui/term.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "core/fd.h"

namespace zuvak::tui {
namespace {

// Modes still switched, so that an exit from any thread leaves the terminal usable.
struct Switched {
  int fd;
  int seq_fd;
  termios saved;
  std::string leave;
  const TermMode* owner;
};

std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}

std::vector<Switched>& Registry() {
  static auto* list = new std::vector<Switched>();  // never destroyed: used by the exit handler
  return *list;
}

void RestoreAllAtExit() {
  std::lock_guard lock(RegistryMu());
  auto& list = Registry();
  // Newest first: with nested switches of one terminal, the oldest saved mode is the one left in
  // place.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    tcsetattr(it->fd, TCSANOW, &it->saved);
    WriteAll(it->seq_fd, it->leave);
  }
  list.clear();
}

void Register(int fd, int seq_fd, const termios& saved, const std::string& leave,
              const TermMode* owner) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(RestoreAllAtExit); });
  std::lock_guard lock(RegistryMu());
  Registry().push_back({fd, seq_fd, saved, leave, owner});
}

void Unregister(const TermMode* owner) {
  std::lock_guard lock(RegistryMu());
  auto& list = Registry();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->owner == owner) {
      list.erase(it);
      return;
    }
  }
}

}  // namespace

TermMode::TermMode(int fd, const std::function<void(termios&)>& change, int seq_fd,
                   std::string enter, std::string leave)
    : fd_(fd), seq_fd_(seq_fd < 0 ? fd : seq_fd), leave_(std::move(leave)) {
  if (tcgetattr(fd, &saved_) != 0) {
    throw base::Error(std::string("Can't get terminal settings: ") + std::strerror(errno));
  }
  termios t = saved_;
  change(t);
  // Listed before the switch, so that the terminal is not changed while the exit handler knows
  // nothing of it.
  Register(fd, seq_fd_, saved_, leave_, this);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    // Unregister may change errno, so it is kept for the message.
    int err = errno;
    Unregister(this);
    throw base::Error(std::string("Can't set terminal settings: ") + std::strerror(err));
  }
  WriteAll(seq_fd_, enter);
  active_ = true;
}

TermMode::~TermMode() {
  if (active_) {
    tcsetattr(fd_, TCSANOW, &saved_);
    WriteAll(seq_fd_, leave_);
  }
  Unregister(this);
}

void TermMode::Restore() {
  if (!active_) return;
  // Thrown with active_ still set, so the destructor tries again.
  if (tcsetattr(fd_, TCSANOW, &saved_) != 0) throw base::Error("Can't set terminal settings");
  WriteAll(seq_fd_, leave_);
  active_ = false;
  Unregister(this);
}

void MakeRaw(termios& t) {
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CS8;
  // A read waits for one byte and has no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

}  // namespace zuvak::tui
