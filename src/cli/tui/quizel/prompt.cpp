/*
 * Runs a one-line text entry as a loop of line reads. The listener feeds each key to the Cursor,
 * checks the text unless validation is lazy, and redraws the block through ScreenBuf, whose output
 * goes out through the LineEditor. Enter ends a read; the validator then decides whether the loop
 * stops or another read starts with the typed text kept in the same Cursor.
 */
#include "cli/tui/quizel/prompt.h"

#include <unistd.h>

#include <optional>

#include "cli/tui/quizel/editor.h"
#include "cli/tui/quizel/screenbuf.h"
#include "cli/tui/quizel/styles.h"
#include "fmt/format.h"

namespace zuvak::tui::quizel {
namespace {

struct Views {
  View prompt, valid, invalid, success, validation;
};

Views PrepareTemplates(const PromptTemplates& t) {
  auto bold = Styler({1});
  auto faint = Styler({2});
  auto line = [&](const std::string& icon) {
    // Quadrupled braces are fmt escapes, so the template text contains {{ . | bold }}. The icon
    // already ends with a reset, so bold adds just its own prefix.
    return fmt::format("{} {{{{ . | bold }}}}{} ", bold(icon), bold(":"));
  };
  const tmpl::FuncMap& funcs = t.FuncMap.empty() ? DefaultFuncMap() : t.FuncMap;
  auto pick = [](const std::string& text, std::string def) { return text.empty() ? def : text; };
  Views v;
  v.prompt = View("prompt", pick(t.Prompt, line(IconInitial())), funcs);
  v.valid = View("valid", pick(t.Valid, line(IconGood())), funcs);
  v.invalid = View("invalid", pick(t.Invalid, line(IconBad())), funcs);
  v.validation =
      View("validation", pick(t.ValidationError, R"({{ ">>" | red }} {{ . | red }})"), funcs);
  v.success =
      View("success", pick(t.Success, fmt::format("{{{{ . | faint }}}}{} ", faint(":"))), funcs);
  return v;
}

}  // namespace

std::string Prompt::Run() {
  // Templates are parsed before the LineEditor exists, so a parse error leaves before the terminal
  // is switched to raw mode.
  Views views = PrepareTemplates(Templates);
  LineEditor editor(Stdin < 0 ? STDIN_FILENO : Stdin, Stdout < 0 ? STDOUT_FILENO : Stdout, Context);
  ScreenBuf sb([&](std::string_view s) { editor.Write(s); });

  ValidateFunc validate = Validate ? Validate : [](const std::string&) {};
  Cursor cur(Default, Pointer, !Default.empty() && !AllowEdit);
  const tmpl::Value label(Label);
  std::optional<std::string> pending;

  auto listener = [&](std::u32string_view chars, int key) {
    cur.Listen(chars, key);
    const View* look = &views.valid;
    if (!LazyValidation) {
      try {
        validate(cur.Get());
      } catch (const std::exception&) {
        look = &views.invalid;
      }
    }
    std::string line = look->Render(label) + (Mask != 0 ? cur.FormatMask(Mask) : cur.Format());
    sb.Reset();
    sb.WriteString(line);
    // A refusal at Enter is drawn by the no-key call that opens the next ReadLine. Being dropped
    // here after one frame, it disappears with the next key.
    if (pending) {
      sb.WriteString(views.validation.Render(tmpl::Value(*pending)));
      pending.reset();
    }
    sb.Flush();
  };

  for (;;) {
    editor.ReadLine(listener);
    try {
      validate(cur.Get());
      break;
    } catch (const std::exception& e) {
      pending = e.what();
    }
  }

  std::string summary = views.success.Render(label) + (Mask != 0 ? cur.GetMask(Mask) : cur.Get());
  sb.Reset();
  if (HideEntered) {
    sb.Clear();
  } else {
    sb.WriteString(summary);
  }
  sb.Flush();
  return cur.Get();
}

}  // namespace zuvak::tui::quizel
