#include "check/recommend/formula.h"

#include <muParser.h>

#include <cmath>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"

namespace zuvak::recommend {

double EvalFormula(const std::string& expr) {
  try {
    mu::Parser parser;
    parser.SetExpr(expr);
    return parser.Eval();
  } catch (const mu::Parser::exception_type& e) {
    throw base::Error(e.GetMsg());
  }
}

std::string ReplaceMemoryMacro(const std::string& text, int64_t kb) {
  if (!base::Contains(text, "TOTAL_MEMORY")) return text;
  const std::string formula = base::ReplaceAll(text, "TOTAL_MEMORY", std::to_string(kb));
  double v = 0;
  try {
    v = EvalFormula(formula);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("parse formula '%s' failed, error: %s", formula, e.what()));
  }
  return std::to_string(static_cast<int64_t>(std::trunc(v)));
}

}  // namespace zuvak::recommend
