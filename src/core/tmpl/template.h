// Text templates in the syntax of Go's text/template, for help layouts, unit files and
// configuration files: {{.Field}}, method calls with arguments, $variables, if/else if/else,
// range (with else, break, continue), with, pipelines, comments, "{{-" and "-}}" trimming, the
// built-ins and, or, not, len, index, print, printf, println, eq, ne, lt, le, gt, ge, and a
// function map per template that may replace the built-ins.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "core/tmpl/value.h"

namespace zuvak::tmpl {

namespace internal {
struct Tree;
}

class Template {
 public:
  explicit Template(std::string name);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  const std::string& Name() const { return name_; }

  // Adds functions (replacing earlier ones and built-ins of the same name). Must come before
  // Parse: parsing refuses calls of functions it does not know.
  Template& Funcs(const FuncMap& funcs);
  // Parses `text`; throws Error ("template: <name>:<line>: <reason>").
  Template& Parse(std::string_view text);

  // Runs the template against `data`. Throws Error ("template: <name>:<line>:<col>: executing
  // "<name>" at <<node>>: <reason>"), after the output written so far.
  void Execute(std::ostream& out, const Value& data) const;
  std::string ExecuteToString(const Value& data) const;

 private:
  std::string name_;
  FuncMap funcs_;
  std::unique_ptr<internal::Tree> tree_;
};

}  // namespace zuvak::tmpl
