/*
 * Renders short template texts against one fixed data value and compares the output or the error
 * message. Render makes a fresh Template for each call, registers the given functions, parses,
 * then executes against a newly built Data() map, so no table row sees state left by another. The
 * table tests go through Render, while the tests on partial output and on an unparsed template
 * drive Template directly.
 */
#include "core/tmpl/template.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace zuvak::tmpl {
namespace {

// A record with a field, a method taking one argument, and a method that fails.
class Person : public Object {
 public:
  // An unknown name gives nullopt instead of throwing, and the engine turns that into its own
  // message, as the {{.P.Nope}} row in ExecutionErrors expects. Name ignores any arguments passed
  // to it.
  std::optional<Value> Member(std::string_view name, std::span<const Value> args) const override {
    if (name == "Name") return Value("ann");
    if (name == "Greet") {
      // Has to run before args[0] is read: {{.P.Greet}} passes an empty span, and indexing that is
      // undefined. The row expecting "want 1 got 0" depends on this check.
      CheckArgCount("Greet", args, 1);
      return Value("hello " + args[0].AsString());
    }
    // Serves two purposes: ExecutionErrors expects it wrapped as "error calling Fail: boom", and
    // the {{or .T .P.Fail}} row proves short-circuiting, since evaluating the second operand would
    // throw.
    if (name == "Fail") throw std::runtime_error("boom");
    return std::nullopt;
  }
  std::string TypeName() const override { return "Person"; }
};

// M lists b before a, so the expected "map[a:1 b:2]" and "a1b2" show that maps print and iterate
// in key order. The key Missing must stay absent, because many rows use it as the undefined value.
Value Data() {
  return Map{
      {"Name", "x"},
      {"T", true},
      {"F", false},
      {"N", 3},
      {"L", List{"a", "b", "c"}},
      {"Empty", List{}},
      {"M", Map{{"b", 2}, {"a", 1}}},
      {"P", std::shared_ptr<const Object>(std::make_shared<Person>())},
  };
}

std::string Render(std::string_view text, const FuncMap& funcs = {}) {
  Template t("t");
  // Functions are registered before Parse because an unknown name is already refused while
  // parsing: the nofunc message has no "executing" part.
  t.Funcs(funcs).Parse(text);
  return t.ExecuteToString(Data());
}

TEST(TemplateTest, Renders) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Some results worth tracing: "and" returns its first false operand or else the last one, so 1 0
  // 2 gives 0 and 1 2 gives 2; "or" returns the first true one, and {{or 0 ""}} ends in the empty
  // string, hence the trailing blank in "0 2 z ". eq with several arguments compares the first
  // with each later one, so 1 2 1 is true. 2.25 under %5.1f is an exact tie that rounds to the
  // even 2.2, padded to five columns.
  const Case cases[] = {
      {"plain", "plain"},
      {"{{.Name}}-{{.N}}-{{.T}}", "x-3-true"},
      {"{{.Missing}}", "<no value>"},
      {"{{.L}} {{.M}}", "[a b c] map[a:1 b:2]"},
      {"{{if .T}}yes{{else}}no{{end}}", "yes"},
      {"{{if .F}}a{{else if .Missing}}b{{else if .N}}c{{else}}d{{end}}", "c"},
      {"{{if .Empty}}a{{else}}b{{end}}{{if .Name}}c{{end}}", "bc"},
      {"{{range .L}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $e := .L}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
      {"{{range $e := .L}}{{$e}}{{end}}", "abc"},
      {"{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"{{range .L}}{{$.Name}}{{end}}", "xxx"},
      {"{{range .L}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      {"{{range .L}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"{{with .Name}}<{{.}}>{{end}}", "<x>"},
      {"{{with .Missing}}x{{else}}y{{end}}", "y"},
      {"{{with $x := .N}}{{$x}}{{.}}{{end}}", "33"},
      {"{{$x := .Name}}{{$x}}{{$x = \"y\"}}{{$x}}", "xy"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{end}}{{$x}}", "2"},
      {"{{.Name | printf \"%q\"}}", "\"x\""},
      {"{{printf \"%s-%d-%v\" .Name .N .T}}", "x-3-true"},
      {"{{printf \"%5.1f|%-4s|\" 2.25 \"ab\"}}", "  2.2|ab  |"},
      {"{{len .L}} {{len .Name}} {{len .M}}", "3 1 2"},
      {"{{index .L 1}} {{index .M \"b\"}} {{index .M \"zz\"}}", "b 2 <no value>"},
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"z\"}} {{or 0 \"\"}}", "0 2 z "},
      {"{{or .T .P.Fail}} {{and .F .P.Fail}}", "true false"},
      {"{{not .T}} {{not .Empty}}", "false true"},
      {"{{eq 1 1}} {{eq \"a\" \"b\"}} {{eq 1 2 1}} {{ne 1 2}}", "true false true true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}}", "true true true false"},
      {"{{eq .Missing .Missing}} {{eq .Missing 1}}", "true false"},
      {"a  {{- .Name -}}  b", "axb"},
      {"a {{- /* note */ -}}\n b{{/* c */}}", "ab"},
      {"{{.P.Name}} {{.P.Greet \"bob\"}} {{\"sue\" | .P.Greet}}", "ann hello bob hello sue"},
      {"{{(len .L) | printf \"%d items\"}} {{(.P).Name}}", "3 items ann"},
      {"{{$p := .P}}{{$p.Greet $.Name}}", "hello x"},
      {"{{\"a\\tb\\u00e9\"}} {{`raw\\n`}}", "a\tbé raw\\n"},
      {"{{0x10}} {{1.5}} {{'a'}} {{-3}} {{1_000}} {{1e3}}", "16 1.5 97 -3 1000 1000"},
      {"{{print \"a\" 1 2 \"b\"}}|{{println 1 \"a\"}}", "a1 2b|1 a\n"},
      {"{{.P}}", "{Person}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text), c.want) << c.text;
  }
}

TEST(TemplateTest, FunctionMapAddsAndReplacesBuiltins) {
  // The replacements give results the builtins could not: eq says true for 1 and 2, and "and"
  // returns its own text where the builtin would return 0.
  FuncMap funcs = {
      {"twice",
       [](std::span<const Value> a) -> Value { return a[0].AsString() + a[0].AsString(); }},
      {"eq", [](std::span<const Value>) -> Value { return true; }},
      {"and", [](std::span<const Value>) -> Value { return "own and"; }},
  };
  EXPECT_EQ(Render("{{twice .Name}} {{.Name | twice}} {{eq 1 2}} {{and 0 1}}", funcs),
            "xx xx true own and");
  // Functions are known to the template that registered them only.
  EXPECT_THROW(Render("{{twice .Name}}"), Error);
}

TEST(TemplateTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{{.Name", "template: t:1: unclosed action"},
      {"a\n{{if .T}}x", "template: t:2: unexpected EOF in input"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{nofunc 1}}", "template: t:1: function \"nofunc\" not defined"},
      {"{{$u}}", "template: t:1: undefined variable \"$u\""},
      {"{{if .T}}{{$v := 1}}{{end}}{{$v}}", "undefined variable \"$v\""},
      {"{{break}}", "{{break}} outside {{range}}"},
      {"{{/* open", "unclosed comment"},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{.Name | 3}}", "non executable command in pipeline stage 2"},
      {"{{range $a, $b, $c := .L}}{{end}}", "too many declarations in range"},
      {"{{if}}{{end}}", "missing value for if"},
      {"{{(.Name}}", "unclosed left paren"},
      {"{{12ab}}", "bad number syntax: \"12ab\""},
  };
  for (const auto& c : cases) {
    try {
      Render(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Error& e) {
      // A substring search, since some rows give the full message with its "template: t:1:" prefix
      // and others just the telling part.
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos)
          << c.text << " gave: " << e.what();
    }
  }
}

TEST(TemplateTest, ExecutionErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Positions are line:column with the column counted from zero: in {{.Name.Sub}} the first dot is
  // at 1:2, and in the second row, after one blank and two braces, at 2:3.
  const Case cases[] = {
      {"{{.Name.Sub}}",
       "template: t:1:2: executing \"t\" at <.Name.Sub>: can't evaluate field Sub in type string"},
      {"ab\n {{.P.Nope}}",
       "template: t:2:3: executing \"t\" at <.P.Nope>: can't evaluate field "
       "Nope in type Person"},
      {"{{.P.Greet}}", "wrong number of args for Greet: want 1 got 0"},
      {"{{.P.Fail}}", "error calling Fail: boom"},
      {"{{index .L 5}}", "error calling index: index out of range: 5"},
      {"{{len 3}}", "error calling len: len of type int"},
      {"{{1 2}}", "can't give argument to non-function 1"},
      {"{{nil}}", "nil is not a command"},
      {"{{eq 1 \"a\"}}", "error calling eq: incompatible types for comparison"},
      {"{{.M.a 1}}", "a is not a method but has arguments"},
      {"{{range .N}}{{end}}", "range can't iterate over 3"},
  };
  for (const auto& c : cases) {
    try {
      Render(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos)
          << c.text << " gave: " << e.what();
    }
  }
}

TEST(TemplateTest, OutputBeforeAnErrorIsWritten) {
  Template t("t");
  t.Parse("before {{.Name.Sub}} after");
  std::ostringstream out;
  EXPECT_THROW(t.Execute(out, Data()), Error);
  // Output goes to the stream as execution proceeds and is not taken back, so a caller that needs
  // all or nothing must render to a string first.
  EXPECT_EQ(out.str(), "before ");
}

TEST(TemplateTest, InternalFaultsOfFunctionsPassThrough) {
  FuncMap funcs = {{"bug", [](std::span<const Value>) -> Value {
                      // A std::logic_error must reach the caller with its own type, unlike the
                      // std::runtime_error of Person's Fail, which comes out as a template Error.
                      throw std::logic_error("programming error");
                    }}};
  EXPECT_THROW(Render("{{bug}}", funcs), std::logic_error);
}

TEST(TemplateTest, UnparsedTemplateRefusesToExecute) {
  Template t("empty");
  EXPECT_THROW(t.ExecuteToString(Value()), Error);
}

}  // namespace
}  // namespace zuvak::tmpl
