// A block of terminal lines that a dialogue redraws in place on every key.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zuvak::tui::quizel {

class ScreenBuf {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit ScreenBuf(Sink out) : out_(std::move(out)) {}

  // Drops pending output and marks the block for clearing before the next write.
  void Reset();
  // Erases the block's lines on screen.
  void Clear();
  // Writes one line of the block; throws base::Error for text with "\r" or "\n" and for a cursor
  // beyond the block.
  void Write(std::string_view line);
  // Writes `text` line by line: split at line feeds, carriage returns dropped.
  void WriteString(std::string_view text);
  // Blanks the lines not written this frame, emits the frame, and queues the moves back to the
  // block's first line for the next frame.
  void Flush();

 private:
  Sink out_;
  std::string buf_;
  bool reset_ = false;
  int cursor_ = 0;
  int height_ = 0;
};

}  // namespace zuvak::tui::quizel
