// The one-line text entry: live validation with the valid or invalid look on every key, optional
// masking, a drawn cursor, and one summary line left behind when the answer is accepted.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "cli/tui/quizel/cursor.h"
#include "core/tmpl/value.h"

namespace zuvak::tui::quizel {

// Refuses an input by throwing; the exception's text is shown below the line.
using ValidateFunc = std::function<void(const std::string& input)>;

// Template texts; an empty one gets the default look. Without a FuncMap the default styles serve.
struct PromptTemplates {
  std::string Prompt;
  std::string Valid;
  std::string Invalid;
  std::string Success;
  std::string ValidationError;
  tmpl::FuncMap FuncMap;
};

class Prompt {
 public:
  std::string Label;
  // Initial input; unless AllowEdit the first key replaces it.
  std::string Default;
  bool AllowEdit = false;
  ValidateFunc Validate;
  // Validate only on Enter; the line always has the valid look.
  bool LazyValidation = false;
  // When not 0, every input character is shown as this one.
  char32_t Mask = 0;
  // Clear the block instead of leaving the summary line.
  bool HideEntered = false;
  PromptTemplates Templates;
  PointerFunc Pointer;
  // Descriptors of the terminal; standard input and output when negative.
  int Stdin = -1;
  int Stdout = -1;
  // Ends the wait for a key with its error.
  base::Context Context;

  // Reads until the validator accepts the input at Enter and returns it. Throws InterruptError
  // (Ctrl-C), EndOfInputError (Ctrl-D, end of input), tmpl::Error for a template that does not
  // parse, base::Error when the terminal fails, the context's error when it ends.
  std::string Run();
};

}  // namespace zuvak::tui::quizel
