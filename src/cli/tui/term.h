// Terminal modes of dialogues and progress output: a termios switch that is undone when its owner
// ends and, should the process exit while it is on, at exit.
#pragma once

#include <termios.h>

#include <functional>
#include <string>

namespace zuvak::tui {

// Switches the terminal on `fd` with `change` applied to its current termios and writes `enter`
// to `seq_fd` (`fd` when negative); the saved mode is set again and `leave` written by Restore,
// by the destructor, or at process exit, whichever comes first. Throws base::Error "Can't get
// terminal settings: %v" / "Can't set terminal settings: %v".
class TermMode {
 public:
  TermMode(int fd, const std::function<void(termios&)>& change, int seq_fd = -1,
           std::string enter = {}, std::string leave = {});
  ~TermMode();
  TermMode(const TermMode&) = delete;
  TermMode& operator=(const TermMode&) = delete;

  // Sets the saved mode again; throws "Can't set terminal settings" and stays switched on failure.
  void Restore();
  bool Active() const { return active_; }

 private:
  int fd_;
  int seq_fd_;
  termios saved_{};
  std::string leave_;
  bool active_ = false;
};

// Raw input for a dialogue: no echo, no line buffering, no signals from keys (Ctrl-C arrives as a
// key), no input translation; output processing stays on.
void MakeRaw(termios& t);

// Whether `fd` is a terminal.
bool IsTerminal(int fd);

}  // namespace zuvak::tui
