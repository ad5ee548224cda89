// Arithmetic formulas of recommended values (after their macros were replaced by numbers): the
// four operations on decimal numbers, signs and parentheses.
#pragma once

#include <cstdint>
#include <string>

namespace zuvak::recommend {

// The value of `expr`; throws base::Error with the evaluator's message when it does not parse.
double EvalFormula(const std::string& expr);

// A kernel parameter's recommended value with every TOTAL_MEMORY replaced by `kb` (the host's
// memory in kB), evaluated and truncated toward zero; text without the macro comes back as it is.
// Throws "parse formula '%s' failed, error: %s" with the substituted formula.
std::string ReplaceMemoryMacro(const std::string& text, int64_t kb);

}  // namespace zuvak::recommend
