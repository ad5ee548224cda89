// The paged choice: a list moved through with the arrow keys (j/k/h/l too), optional search, and
// one summary line left behind when an item is chosen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/tui/quizel/cursor.h"
#include "cli/tui/quizel/list.h"
#include "core/tmpl/value.h"

namespace zuvak::tui::quizel {

struct Key {
  int Code;
  std::string Display;  // shown in the help line
};

struct SelectKeys {
  Key Next{14, "\u2193"};
  Key Prev{16, "\u2191"};
  Key PageUp{2, "\u2190"};
  Key PageDown{6, "\u2192"};
  Key Search{47, "/"};
};

// Template texts; an empty one gets the default look. Details are not drawn.
struct SelectTemplates {
  std::string Label;
  std::string Active;
  std::string Inactive;
  std::string Selected;
  std::string Success;
  std::string Help;
  tmpl::FuncMap FuncMap;
};

class Select {
 public:
  std::string Label;
  std::vector<std::string> Items;
  // Items per page; 0 means 5.
  int Size = 0;
  int CursorPos = 0;
  bool HideHelp = false;
  // Clear the block instead of leaving the summary line.
  bool HideSelected = false;
  SelectTemplates Templates;
  SelectKeys Keys;
  // Enables search (the Search key toggles it); absent means no search.
  SearchFunc Searcher;
  bool StartInSearchMode = false;
  PointerFunc Pointer;
  int Stdin = -1;
  int Stdout = -1;
  // Ends the wait for a key with its error.
  base::Context Context;

  struct Result {
    int index;  // in Items, or -1
    std::string item;
  };

  // RunCursorAt(CursorPos, 0).
  Result Run();
  // Starts with the cursor on `cursor_pos` (clamped) and the page scrolled to `scroll` at most.
  // Throws InterruptError, EndOfInputError, tmpl::Error, base::Error as Prompt::Run does.
  Result RunCursorAt(int cursor_pos, int scroll);
  // The first visible index of the running list.
  int ScrollPosition() const;

 private:
  std::unique_ptr<List> list_;
};

}  // namespace zuvak::tui::quizel
