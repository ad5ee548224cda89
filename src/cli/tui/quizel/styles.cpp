/*
 * Supplies the looks of the dialogues: functions that wrap text in ANSI style codes, the template
 * functions and icons built from them, and View, which pairs a parsed template with a forgiving
 * render. Styler is the base of the rest. The shared map and the icons are function-local statics,
 * built on first use and then returned by reference.
 */
#include "cli/tui/quizel/styles.h"

#include <map>

namespace zuvak::tui::quizel {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

tmpl::Func StyleTemplateFunc(std::string name, StyleFunc style) {
  return [name = std::move(name), style = std::move(style)](std::span<const tmpl::Value> args) {
    tmpl::CheckArgCount(name, args, 1);
    return tmpl::Value(style(args[0].String()));
  };
}

}  // namespace

// Joins the attributes with semicolons: {1, 31} gives the prefix ESC[1;31m. Text that already ends
// with a reset gets no second one, so nested styles close once.
StyleFunc Styler(std::initializer_list<int> attrs) {
  std::string prefix = "\x1b[";
  bool first = true;
  for (int a : attrs) {
    if (!first) prefix += ';';
    prefix += std::to_string(a);
    first = false;
  }
  prefix += 'm';
  return [prefix](std::string_view text) {
    std::string out = prefix + std::string(text);
    if (!text.ends_with(kReset)) out += kReset;
    return out;
  };
}

const tmpl::FuncMap& DefaultFuncMap() {
  // The map is allocated once and not destroyed, so the reference stays valid even while other
  // statics are torn down at exit.
  static const tmpl::FuncMap* funcs = [] {
    auto* m = new tmpl::FuncMap();
    const char* const colors[] = {"black", "red",     "green", "yellow",
                                  "blue",  "magenta", "cyan",  "white"};
    const char* const backgrounds[] = {"bgBlack", "bgRed",     "bgGreen", "bgYellow",
                                       "bgBlue",  "bgMagenta", "bgCyan",  "bgWhite"};
    // Both arrays must keep the ANSI colour order, because the position gives the code: red is at
    // 1, so its text code is 31 and its background code 41.
    for (int i = 0; i < 8; ++i) {
      (*m)[colors[i]] = StyleTemplateFunc(colors[i], Styler({30 + i}));
      (*m)[backgrounds[i]] = StyleTemplateFunc(backgrounds[i], Styler({40 + i}));
    }
    (*m)["bold"] = StyleTemplateFunc("bold", Styler({1}));
    (*m)["faint"] = StyleTemplateFunc("faint", Styler({2}));
    (*m)["italic"] = StyleTemplateFunc("italic", Styler({3}));
    (*m)["underline"] = StyleTemplateFunc("underline", Styler({4}));
    return m;
  }();
  return *funcs;
}

const std::string& IconInitial() {
  static const std::string icon = Styler({34})("?");
  return icon;
}
const std::string& IconGood() {
  static const std::string icon = Styler({32})("v");
  return icon;
}
const std::string& IconWarn() {
  static const std::string icon = Styler({33})("!");
  return icon;
}
const std::string& IconBad() {
  static const std::string icon = Styler({31})("x");
  return icon;
}
const std::string& IconSelect() {
  static const std::string icon = Styler({1})(">");
  return icon;
}

View::View(const std::string& name, std::string_view text, const tmpl::FuncMap& funcs)
    : tmpl_(std::make_shared<tmpl::Template>(name)) {
  tmpl_->Funcs(funcs);
  tmpl_->Parse(text);
}

// A default-constructed View renders as empty text. When execution fails, the plain value is shown
// unstyled and the dialogue goes on; parse errors surface earlier, from the constructor.
std::string View::Render(const tmpl::Value& data) const {
  if (!tmpl_) return "";
  try {
    return tmpl_->ExecuteToString(data);
  } catch (const std::exception&) {
    return data.String();
  }
}

}  // namespace zuvak::tui::quizel
