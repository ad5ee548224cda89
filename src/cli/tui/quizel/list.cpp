/*
 * Keeps a sliding window over a filtered view of the item vector. scope_ holds indexes into items_
 * in their original order, while cursor_ and start_ are positions in scope_. Searching or
 * cancelling a search rebuilds scope_ and puts both positions back to 0, and Index() maps the
 * cursor back to the full list.
 */
#include "cli/tui/quizel/list.h"

#include <algorithm>

#include "base/errors.h"
#include "base/strings.h"
#include "fmt/format.h"

namespace zuvak::tui::quizel {

List::List(std::vector<std::string> items, int size) : items_(std::move(items)), size_(size) {
  if (size < 1) throw base::Error(fmt::format("list size {} must be greater than 0", size));
  CancelSearch();
}

void List::Prev() {
  if (cursor_ > 0) --cursor_;
  if (start_ > cursor_) start_ = cursor_;
}

void List::Next() {
  int max = static_cast<int>(scope_.size()) - 1;
  if (cursor_ < max) ++cursor_;
  // Stepping past the window slides it by one: with size 5, start 0 and cursor 5, start becomes 1.
  if (start_ + size_ <= cursor_) start_ = cursor_ - size_ + 1;
}

void List::PageUp() {
  start_ = std::max(0, start_ - size_);
  cursor_ = std::min(cursor_, start_);
}

void List::PageDown() {
  int count = static_cast<int>(scope_.size());
  int start = start_ + size_;
  int max = count - size_;
  if (count < size_) {
    start_ = 0;
  } else {
    start_ = std::min(start, max);
  }
  // With 12 items and size 5, paging from the top gives start 5 and cursor 5, then 7 and 7,
  // because the last page is kept full. One more call leaves start at 7, equal to the cursor, so
  // the cursor jumps to the last position, 11.
  if (start_ == cursor_) {
    cursor_ = count - 1;
  } else if (start_ > cursor_) {
    cursor_ = start_;
  }
}

void List::Search(std::string_view term) {
  std::string trimmed(base::TrimSpace(term));
  cursor_ = 0;
  start_ = 0;
  scope_.clear();
  for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
    if (searcher && searcher(trimmed, i)) scope_.push_back(i);
  }
}

void List::CancelSearch() {
  cursor_ = 0;
  start_ = 0;
  scope_.clear();
  for (int i = 0; i < static_cast<int>(items_.size()); ++i) scope_.push_back(i);
}

void List::SetCursor(int i) {
  int max = static_cast<int>(scope_.size()) - 1;
  // An empty scope makes max -1; the outer max then yields 0, and Index() reports -1.
  i = std::max(std::min(i, max), 0);
  cursor_ = i;
  if (start_ > cursor_) {
    start_ = cursor_;
  } else if (start_ + size_ <= cursor_) {
    start_ = cursor_ - size_ + 1;
  }
}

void List::SetStart(int i) { start_ = std::max(std::min(cursor_, i), 0); }

int List::Index() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(scope_.size())) return -1;
  return scope_[static_cast<size_t>(cursor_)];
}

List::Page List::Items() const {
  Page page;
  int end = std::min(start_ + size_, static_cast<int>(scope_.size()));
  for (int i = start_; i < end; ++i) {
    if (i == cursor_) page.cursor = i - start_;
    page.items.push_back(items_[static_cast<size_t>(scope_[static_cast<size_t>(i)])]);
  }
  return page;
}

}  // namespace zuvak::tui::quizel
