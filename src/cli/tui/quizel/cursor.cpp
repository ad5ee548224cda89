/*
 * Keeps an editable line as code points plus a position, so that one move or one Backspace covers
 * one code point however many UTF-8 bytes it takes. Listen turns key events into changes of input_
 * and position_, with moves clamped by Place, and Format or FormatMask renders the line with the
 * cursor drawn in.
 */
#include "cli/tui/quizel/cursor.h"

#include <algorithm>

#include "base/utf8.h"
#include "cli/tui/quizel/editor.h"

namespace zuvak::tui::quizel {

std::u32string ToRunes(std::string_view text) {
  std::u32string out;
  for (size_t i = 0, w = 0; i < text.size(); i += w)
    out.push_back(base::utf8::DecodeRune(text, i, &w));
  return out;
}

std::string ToUtf8(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) base::utf8::AppendRune(out, r);
  return out;
}

std::u32string BlockCursor(std::u32string_view) { return U"\u2588"; }

Cursor::Cursor(std::string_view input, PointerFunc pointer, bool erase)
    : pointer_(pointer ? std::move(pointer) : PointerFunc(BlockCursor)),
      input_(ToRunes(input)),
      erase_(erase) {
  End();
}

std::string Cursor::Get() const { return ToUtf8(input_); }

std::string Cursor::GetMask(char32_t mask) const {
  return ToUtf8(std::u32string(input_.size(), mask));
}

void Cursor::Replace(std::string_view input) {
  input_ = ToRunes(input);
  End();
}

void Cursor::Place(int position) {
  position_ = std::clamp(position, 0, static_cast<int>(input_.size()));
}

void Cursor::Move(int shift) { Place(position_ + shift); }

void Cursor::Update(std::u32string_view text) {
  // The text goes in before the move because Place clamps to the current size: adding "cd" at the
  // end of "ab" must reach 4, and moving first would stop at 2.
  input_.insert(static_cast<size_t>(position_), text);
  Move(static_cast<int>(text.size()));
}

void Cursor::Backspace() {
  if (position_ == 0) return;
  input_.erase(static_cast<size_t>(position_ - 1), 1);
  Move(-1);
}

// The cursor replaces the code point it stands on, or is appended at the end: with the block
// cursor, "abc" gives "a█c" at position 1 and "abc█" at 3.
std::string Cursor::FormatRunes(const std::u32string& runes) const {
  std::u32string out;
  auto i = static_cast<size_t>(position_);
  if (i < runes.size()) {
    out.append(runes, 0, i);
    out += pointer_(std::u32string_view(runes).substr(i, 1));
    out.append(runes, i + 1);
  } else {
    out = runes;
    out += pointer_(U"");
  }
  return ToUtf8(out);
}

std::string Cursor::Format() const { return FormatRunes(input_); }

std::string Cursor::FormatMask(char32_t mask) const {
  return FormatRunes(std::u32string(input_.size(), mask));
}

// Returns false only on Enter. While erase_ is set, the first printable key or Backspace discards
// the initial text, and the right arrow keeps it for editing.
bool Cursor::Listen(std::u32string_view chars, int key) {
  if (!chars.empty()) Update(chars);
  switch (key) {
    case kKeyNone:
      break;
    case kKeyEnter:
      return false;
    case kKeyBackspace:
      if (erase_) {
        erase_ = false;
        Replace("");
      }
      Backspace();
      break;
    case kKeyRight:
      erase_ = false;
      Move(1);
      break;
    case kKeyLeft:
      Move(-1);
      break;
    default:
      // chars were inserted above and Replace drops them too, so the key is added again: "def"
      // with chars "x" and key 'x' becomes "defx", then "", then "x".
      if (erase_ && key >= 0x20) {
        erase_ = false;
        Replace("");
        Update(std::u32string(1, static_cast<char32_t>(key)));
      }
      break;
  }
  return true;
}

}  // namespace zuvak::tui::quizel
