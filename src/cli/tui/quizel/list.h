// The paged list behind a choice: cursor, visible page and the search scope.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvak::tui::quizel {

// Whether the item at `index` of the full list matches the search term.
using SearchFunc = std::function<bool(const std::string& term, int index)>;

class List {
 public:
  // Throws base::Error "list size %d must be greater than 0" when `size` is below 1.
  List(std::vector<std::string> items, int size);

  SearchFunc searcher;

  void Prev();
  void Next();
  void PageUp();
  void PageDown();
  bool CanPageUp() const { return start_ > 0; }
  bool CanPageDown() const { return start_ + size_ < static_cast<int>(scope_.size()); }
  // Narrows the scope to the items the searcher accepts for the trimmed term.
  void Search(std::string_view term);
  void CancelSearch();
  // Clamps the cursor to the scope and moves the page so that it shows the cursor.
  void SetCursor(int i);
  // The start becomes the smaller of the cursor and `i`, at least 0.
  void SetStart(int i);
  int Start() const { return start_; }
  // The cursor's item as an index of the full list, or -1.
  int Index() const;

  struct Page {
    std::vector<std::string> items;
    int cursor = -1;  // position of the cursor in `items`, or -1
  };
  Page Items() const;

  const std::vector<std::string>& All() const { return items_; }

 private:
  std::vector<std::string> items_;
  std::vector<int> scope_;  // indexes into items_
  int cursor_ = 0;          // index in scope_
  int size_;
  int start_ = 0;
};

}  // namespace zuvak::tui::quizel
