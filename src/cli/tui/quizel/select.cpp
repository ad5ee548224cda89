/*
 * Runs a paged choice: keys change a List, and each key redraws the visible page through ScreenBuf
 * and LineEditor. The act lambda turns a key into a list movement or an edit of the search term,
 * and the listener then draws the help or search line, the label and the rows. Search state lives
 * in the locals of RunCursorAt, so it carries over when a read has to be repeated. The list itself
 * is a member, which lets its scroll position be read after the run.
 */
#include "cli/tui/quizel/select.h"

#include <unistd.h>

#include "cli/tui/quizel/editor.h"
#include "cli/tui/quizel/screenbuf.h"
#include "cli/tui/quizel/styles.h"
#include "fmt/format.h"

namespace zuvak::tui::quizel {
namespace {

struct Views {
  View label, active, inactive, selected, success, help;
};

Views PrepareTemplates(const SelectTemplates& t) {
  const tmpl::FuncMap& funcs = t.FuncMap.empty() ? DefaultFuncMap() : t.FuncMap;
  auto pick = [](const std::string& text, std::string def) { return text.empty() ? def : text; };
  auto faint = Styler({2});
  Views v;
  v.label = View("label", pick(t.Label, fmt::format("{} {{{{.}}}}: ", IconInitial())), funcs);
  v.active = View("active", pick(t.Active, fmt::format("{} {{{{ . | underline }}}}", IconSelect())),
                  funcs);
  v.inactive = View("inactive", pick(t.Inactive, "  {{.}}"), funcs);
  v.selected = View(
      "selected",
      pick(t.Selected, fmt::format(R"({{{{ "{}" | green }}}} {{{{ . | faint }}}})", IconGood())),
      funcs);
  v.success =
      View("success", pick(t.Success, fmt::format("{{{{ . | faint }}}}{} ", faint(":"))), funcs);
  v.help = View("help",
                pick(t.Help, R"({{ "Use the arrow keys to navigate:" | faint }} )"
                             R"({{ .NextKey | faint }} {{ .PrevKey | faint }} )"
                             R"({{ .PageDownKey | faint }} {{ .PageUpKey | faint }})"
                             R"({{ if .Search }} {{ "and" | faint }} {{ .SearchKey | faint }} )"
                             R"({{ "toggles search" | faint }}{{ end }})"),
                funcs);
  return v;
}

}  // namespace

Select::Result Select::Run() { return RunCursorAt(CursorPos, 0); }

int Select::ScrollPosition() const { return list_ ? list_->Start() : 0; }

Select::Result Select::RunCursorAt(int cursor_pos, int scroll) {
  // A size of 0 becomes 5 here, while a negative one makes the List constructor throw before the
  // terminal is touched.
  list_ = std::make_unique<List>(Items, Size == 0 ? 5 : Size);
  List& list = *list_;
  list.searcher = Searcher;
  Views views = PrepareTemplates(Templates);

  LineEditor editor(Stdin < 0 ? STDIN_FILENO : Stdin, Stdout < 0 ? STDOUT_FILENO : Stdout, Context);
  ScreenBuf sb([&](std::string_view s) { editor.Write(s); });
  // The cursor is set first because SetStart limits the start to it. With size 5, cursor 7 and
  // scroll 6, SetCursor gives start 3 and SetStart then 6; in the reverse order the scroll would
  // be cut to 0.
  list.SetCursor(cursor_pos);
  list.SetStart(scroll);

  const bool can_search = static_cast<bool>(Searcher);
  bool search_mode = StartInSearchMode;
  Cursor term("", Pointer, false);
  const tmpl::Value label(Label);
  const tmpl::Value help_data(tmpl::Map{{"NextKey", Keys.Next.Display},
                                        {"PrevKey", Keys.Prev.Display},
                                        {"PageDownKey", Keys.PageDown.Display},
                                        {"PageUpKey", Keys.PageUp.Display},
                                        {"SearchKey", Keys.Search.Display},
                                        {"Search", can_search}});

  // The order of the branches decides what can be typed into a search. The letters j, k, h and l
  // move the list outside search mode and fall through to the last branch inside it, but the codes
  // in Keys are tested regardless of mode, so with the default keys "/" leaves the search instead
  // of entering the term.
  auto act = [&](std::u32string_view chars, int key) {
    if (key == Keys.Next.Code || (key == 'j' && !search_mode)) {
      list.Next();
    } else if (key == Keys.Prev.Code || (key == 'k' && !search_mode)) {
      list.Prev();
    } else if (key == Keys.Search.Code) {
      if (!can_search) return;
      if (search_mode) {
        search_mode = false;
        term.Replace("");
        list.CancelSearch();
      } else {
        search_mode = true;
      }
    } else if (key == kKeyBackspace && search_mode) {
      term.Backspace();
      if (!term.Get().empty()) {
        list.Search(term.Get());
      } else {
        // An emptied term brings back the full list rather than asking the searcher about an empty
        // string.
        list.CancelSearch();
      }
    } else if (key == Keys.PageUp.Code || (key == 'h' && !search_mode)) {
      list.PageUp();
    } else if (key == Keys.PageDown.Code || (key == 'l' && !search_mode)) {
      list.PageDown();
    } else if (search_mode) {
      term.Update(chars);
      list.Search(term.Get());
    }
  };

  auto listener = [&](std::u32string_view chars, int key) {
    // With the default keys, Enter in search mode would reach the last branch of act, where a new
    // Search puts the cursor back on the first match and so changes the choice.
    if (key != kKeyEnter) act(chars, key);
    if (search_mode) {
      // There is no Reset in this listener: rows are overwritten in place, and Flush blanks those
      // left over when the page gets shorter.
      sb.WriteString("Search: " + term.Format());
    } else if (!HideHelp) {
      sb.WriteString(views.help.Render(help_data));
    }
    sb.WriteString(views.label.Render(label));
    List::Page page = list.Items();
    for (size_t i = 0; i < page.items.size(); ++i) {
      // Rows without an arrow get a space so the items stay aligned. With 12 items, size 5 and
      // start 5, the first row shows the up arrow and the last the down arrow.
      std::string marker = " ";
      if (i == 0) {
        if (list.CanPageUp()) marker = "\u2191";
      } else if (i == page.items.size() - 1) {
        if (list.CanPageDown()) marker = "\u2193";
      }
      const View& look = static_cast<int>(i) == page.cursor ? views.active : views.inactive;
      sb.WriteString(marker + " " + look.Render(tmpl::Value(page.items[i])));
    }
    if (page.cursor == -1) {
      sb.WriteString("");
      sb.WriteString("No results");
    }
    sb.Flush();
  };

  for (;;) {
    editor.ReadLine(listener);
    if (list.Items().cursor != -1) break;  // Enter on an empty page does nothing
  }

  // The index refers to the full Items even after a search: with matches 2 and 7 and the cursor on
  // the second, it is 7.
  int index = list.Index();
  std::string item = index >= 0 ? Items[static_cast<size_t>(index)] : std::string();
  sb.Reset();
  if (HideSelected) {
    sb.Clear();
  } else {
    sb.WriteString(views.success.Render(label) + item);
  }
  sb.Flush();
  return {index, item};
}

}  // namespace zuvak::tui::quizel
