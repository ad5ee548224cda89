// Key source of the dialogues: reads keys from the input in raw mode and reports each one to a
// listener, with the arrows as the codes of Ctrl-P, Ctrl-N, Ctrl-B and Ctrl-F.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"

namespace zuvak::tui {
class TermMode;
}

namespace zuvak::tui::quizel {

// Key codes as reported to listeners.
inline constexpr int kKeyNone = 0;
inline constexpr int kKeyPageUp = 2;    // left arrow, Ctrl-B
inline constexpr int kKeyPageDown = 6;  // right arrow, Ctrl-F
inline constexpr int kKeyBackspace = 8;
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyNext = 14;  // down arrow, Ctrl-N
inline constexpr int kKeyPrev = 16;  // up arrow, Ctrl-P
inline constexpr int kKeyLeft = kKeyPageUp;
inline constexpr int kKeyRight = kKeyPageDown;

// Ctrl-C in a dialogue.
class InterruptError : public base::Error {
 public:
  InterruptError() : Error("^C") {}
};

// Ctrl-D in a dialogue, or the end of its input.
class EndOfInputError : public base::Error {
 public:
  EndOfInputError() : Error("^D") {}
};

// One dialogue's hold on the terminal: raw mode on the input while it is a terminal (a pipe is
// read as it is) and the terminal cursor hidden, both undone on every way out.
class LineEditor {
 public:
  // Called once with no key when a line read starts, then after every key with the characters the
  // key typed (empty for control keys) and the key code (the character itself for typed keys).
  using Listener = std::function<void(std::u32string_view chars, int key)>;

  // Throws when the input terminal cannot be switched. A wait for a key ends with the error of
  // `ctx` once it ends.
  LineEditor(int in_fd, int out_fd, base::Context ctx = {});
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads keys until Enter. Throws InterruptError on Ctrl-C, EndOfInputError on Ctrl-D or at the
  // end of the input, base::Error on a read failure, the context's error when it ends.
  void ReadLine(const Listener& listener);

  // Writes to the terminal; failures are ignored.
  void Write(std::string_view text);

 private:
  // The next key: its code and typed characters.
  int NextKey(std::u32string& chars);
  int ReadByte(bool wait);

  int in_fd_;
  int out_fd_;
  base::Context ctx_;
  std::unique_ptr<tui::TermMode> mode_;
  std::string pending_;  // bytes read ahead
};

}  // namespace zuvak::tui::quizel
