#include "check/recommend/formula.h"

#include <muParser.h>

#include "base/errors.h"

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

}  // namespace zuvak::recommend
