// Arithmetic formulas of recommended values (after their macros were replaced by numbers).
#pragma once

#include <string>

namespace zuvak::recommend {

// The value of `expr`; throws base::Error with the evaluator's message when it does not parse.
double EvalFormula(const std::string& expr);

}  // namespace zuvak::recommend
