// Looks of the dialogues: SGR style functions for templates, the icons, and template rendering
// that falls back to the plain value when a template fails.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/tmpl/template.h"

namespace zuvak::tui::quizel {

// A function wrapping a text in ESC "[" attrs joined by ";" "m" ... ESC "[0m"; the reset is left
// out when the text ends with it already. Styles are written whatever the terminal shows.
using StyleFunc = std::function<std::string(std::string_view)>;
StyleFunc Styler(std::initializer_list<int> attrs);

// black ... white (30-37), bgBlack ... bgWhite (40-47), bold, faint, italic, underline (1-4).
const tmpl::FuncMap& DefaultFuncMap();

const std::string& IconInitial();  // blue "?"
const std::string& IconGood();     // green "v"
const std::string& IconWarn();     // yellow "!"
const std::string& IconBad();      // red "x"
const std::string& IconSelect();   // bold ">"

// A parsed dialogue template; rendering failures give the value's default text form.
class View {
 public:
  View() = default;
  // Throws tmpl::Error when `text` does not parse.
  View(const std::string& name, std::string_view text, const tmpl::FuncMap& funcs);
  std::string Render(const tmpl::Value& data) const;
  bool Empty() const { return !tmpl_; }

 private:
  std::shared_ptr<tmpl::Template> tmpl_;
};

}  // namespace zuvak::tui::quizel
