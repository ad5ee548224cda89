#include "cli/tui/quizel/editor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/tui/term.h"
#include "core/ctxio.h"
#include "core/fd.h"

namespace zuvak::tui::quizel {
namespace {

constexpr int kCtrlC = 3;
constexpr int kCtrlD = 4;
constexpr int kEsc = 27;
constexpr int kDel = 127;
// How long the rest of an escape sequence may take to arrive after ESC.
constexpr int kEscWaitMs = 100;
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

}  // namespace

LineEditor::LineEditor(int in_fd, int out_fd, base::Context ctx)
    : in_fd_(in_fd), out_fd_(out_fd), ctx_(std::move(ctx)) {
  // The terminal cursor is hidden while the dialogue draws its own and shown again on every way
  // out, also when the process exits meanwhile.
  if (IsTerminal(in_fd_)) {
    mode_ = std::make_unique<TermMode>(in_fd_, MakeRaw, out_fd_, std::string(kHideCursor),
                                       std::string(kShowCursor));
  } else {
    Write(kHideCursor);
  }
}

LineEditor::~LineEditor() {
  if (!mode_) Write(kShowCursor);
}

void LineEditor::Write(std::string_view text) { WriteAll(out_fd_, text); }

int LineEditor::ReadByte(bool wait) {
  if (!pending_.empty()) {
    int c = static_cast<unsigned char>(pending_.front());
    pending_.erase(0, 1);
    return c;
  }
  if (wait) {
    ctxio::WaitReadable(ctx_, in_fd_);
  } else {
    pollfd p{in_fd_, POLLIN, 0};
    int r = 0;
    do {
      r = poll(&p, 1, kEscWaitMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return -1;
  }
  unsigned char c = 0;
  for (;;) {
    ssize_t n = ::read(in_fd_, &c, 1);
    if (n == 1) return c;
    if (n == 0) return wait ? -2 : -1;
    if (errno == EINTR) continue;
    throw base::Error(std::string("read input: ") + std::strerror(errno));
  }
}

int LineEditor::NextKey(std::u32string& chars) {
  chars.clear();
  for (;;) {
    int c = ReadByte(true);
    if (c == -2) throw EndOfInputError();
    if (c == kCtrlC) throw InterruptError();
    if (c == kCtrlD) throw EndOfInputError();
    if (c == '\r' || c == '\n') return kKeyEnter;
    if (c == kDel || c == kKeyBackspace) return kKeyBackspace;
    if (c == kEsc) {
      int c1 = ReadByte(false);
      if (c1 != '[' && c1 != 'O') {
        if (c1 >= 0) pending_.insert(pending_.begin(), static_cast<char>(c1));
        continue;  // a lone Escape does nothing
      }
      // Parameters, then the final byte of the sequence.
      int f = ReadByte(false);
      while (f >= 0 && (f < 0x40 || f > 0x7e)) f = ReadByte(false);
      switch (f) {
        case 'A':
          return kKeyPrev;
        case 'B':
          return kKeyNext;
        case 'C':
          return kKeyRight;
        case 'D':
          return kKeyLeft;
        default:
          continue;  // other sequences (Home, Delete, function keys) are not used
      }
    }
    if (c < 0x20) return c;
    // One UTF-8 character; a malformed one stands for U+FFFD.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0) {
      chars.push_back(U'\uFFFD');
      return static_cast<int>(U'\uFFFD');
    }
    char32_t cp = len == 1 ? static_cast<char32_t>(c) : static_cast<char32_t>(c & (0x7f >> len));
    for (int i = 1; i < len; ++i) {
      int cc = ReadByte(true);
      if (cc < 0 || (cc & 0xc0) != 0x80) {
        if (cc >= 0) pending_.insert(pending_.begin(), static_cast<char>(cc));
        cp = U'\uFFFD';
        break;
      }
      cp = (cp << 6) | static_cast<char32_t>(cc & 0x3f);
    }
    chars.push_back(cp);
    return static_cast<int>(cp);
  }
}

void LineEditor::ReadLine(const Listener& listener) {
  listener(U"", kKeyNone);
  std::u32string chars;
  for (;;) {
    int key = NextKey(chars);
    listener(chars, key);
    if (key == kKeyEnter) return;
  }
}

}  // namespace zuvak::tui::quizel
