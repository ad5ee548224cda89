// Text editing of the prompt: the typed characters, the cursor position, and how the line is shown
// with the cursor drawn in it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zuvak::tui::quizel {

// Draws the cursor given the character under it (empty at the end of the input).
using PointerFunc = std::function<std::u32string(std::u32string_view)>;

// The default pointer: a full block "█" hiding the character under it.
std::u32string BlockCursor(std::u32string_view);

class Cursor {
 public:
  // The position starts at the end of `input`; with `erase` the first key replaces the input.
  Cursor(std::string_view input, PointerFunc pointer, bool erase);

  std::string Get() const;
  // The mask character once per input character.
  std::string GetMask(char32_t mask) const;
  // Sets the input and moves to its end.
  void Replace(std::string_view input);
  // Position changes are clamped to 0 and the input length.
  void Place(int position);
  void Move(int shift);
  void End() { Place(static_cast<int>(input_.size())); }
  // Inserts at the position and moves past the inserted text.
  void Update(std::u32string_view text);
  // Deletes the character before the cursor.
  void Backspace();
  // The input with the pointer's output in place of the character under the cursor.
  std::string Format() const;
  // The same over the mask character repeated once per input character.
  std::string FormatMask(char32_t mask) const;
  // Applies one key reported by the line editor; returns false for Enter, true otherwise.
  bool Listen(std::u32string_view chars, int key);

  int Position() const { return position_; }

 private:
  std::string FormatRunes(const std::u32string& runes) const;

  PointerFunc pointer_;
  std::u32string input_;
  int position_ = 0;
  bool erase_ = false;
};

// UTF-8 and UTF-32 conversions of dialogue texts (malformed bytes become U+FFFD).
std::u32string ToRunes(std::string_view text);
std::string ToUtf8(std::u32string_view runes);

}  // namespace zuvak::tui::quizel
