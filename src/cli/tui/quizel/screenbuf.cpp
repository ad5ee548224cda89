/*
 * Redraws a block of lines by moving the terminal cursor over it. height_ counts the lines the
 * block has on screen and cursor_ the line written next in this frame. Output collects in buf_
 * until Flush, which leaves the moves back to the top queued as the start of the next frame.
 */
#include "cli/tui/quizel/screenbuf.h"

#include "base/errors.h"
#include "base/format.h"
#include "fmt/format.h"

namespace zuvak::tui::quizel {
namespace {

constexpr std::string_view kClearLine = "\x1b[2K\r";
constexpr std::string_view kUp = "\x1b[1A";
constexpr std::string_view kDown = "\x1b[1B";

}  // namespace

void ScreenBuf::Reset() {
  buf_.clear();
  reset_ = true;
}

// Starts from below the block and climbs one line per erased row. Reset must therefore drop the
// moves queued by Flush first, or the climb would go twice as far.
void ScreenBuf::Clear() {
  for (int i = 0; i < height_; ++i) {
    buf_ += kUp;
    buf_ += kClearLine;
  }
  cursor_ = 0;
  height_ = 0;
  reset_ = false;
}

void ScreenBuf::Write(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    throw base::Error(fmt::format("{} should not contain either \\r or \\n", base::Quote(line)));
  }
  if (reset_) Clear();
  if (cursor_ == height_) {
    buf_ += kClearLine;
    buf_ += line;
    buf_ += '\n';
    ++height_;
  } else if (cursor_ < height_) {
    // An existing row needs just a move down, whereas the line feed above adds a row. Neither has
    // to restore the column, as kClearLine ends with a carriage return.
    buf_ += kClearLine;
    buf_ += line;
    buf_ += kDown;
  } else {
    throw base::Error(fmt::format("Invalid write cursor position ({}) exceeded line height: {}",
                                  cursor_, height_));
  }
  ++cursor_;
}

void ScreenBuf::WriteString(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    std::erase(line, '\r');
    Write(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void ScreenBuf::Flush() {
  for (int i = cursor_; i < height_; ++i) {
    buf_ += kClearLine;
    buf_ += kDown;
  }
  out_(buf_);
  buf_.clear();
  for (int i = 0; i < height_; ++i) buf_ += kUp;
  cursor_ = 0;
}

}  // namespace zuvak::tui::quizel
