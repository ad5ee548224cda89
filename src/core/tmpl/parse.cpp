// Lexer and parser of the Go text/template syntax subset.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "core/tmpl/tree.h"

namespace zuvak::tmpl::internal {

namespace {

// Turns template source into a tree of nodes in two passes. The lexer cuts the text at "{{" into
// plain text and action tokens, applying trim markers on the way; the parser then walks the
// finished token list by recursive descent, sharing one index between its methods. Runs of spaces
// stay in the list as tokens because they separate operands: ".A.B" is one operand, ".A .B" is
// two. Variable scope, function names and the place of break and continue are checked during
// parsing. The first error throws with template name and line, so no partial tree comes back.
enum class Tok {
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kIdentifier,
  kField,
  kVariable,
  kDot,
  kString,
  kRawString,
  kChar,
  kNumber,
  kBool,
  kNil,
  kIf,
  kElse,
  kEnd,
  kRange,
  kWith,
  kBreak,
  kContinue,
  kLeftParen,
  kRightParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
  kEOF,
};

// `val` points into the tree's text, which outlives the tokens.
struct Token {
  Tok type;
  std::string_view val;
  size_t pos;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so a name with UTF-8 letters stays one word: "é" is the two
// bytes C3 A9 and both pass. Whether the bytes form valid UTF-8 is not checked here.
bool IsAlnum(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Counts the newlines before `pos`, so lines start at 1 and a newline belongs to the line it ends.
// The clamp lets a position at or past the end of the text yield the last line.
size_t LineOf(std::string_view text, size_t pos) {
  return 1 + std::count(text.begin(), text.begin() + std::min(pos, text.size()), '\n');
}

class Lexer {
 public:
  Lexer(std::string_view name, std::string_view text) : name_(name), in_(text) {}

  // Alternates between a stretch of plain text and one action until the input ends. A lexer serves
  // for one run, since the token list is moved out at the end. The closing kEOF token is appended
  // whatever the input, even an empty one, and the parser relies on it.
  std::vector<Token> Run() {
    // Roughly one token per four bytes of action text: no regrowth for the usual templates.
    tokens_.reserve(in_.size() / 4 + 8);
    // Carries the trim marker of the previous action over to the text after it. It starts out
    // false because no action comes before the first text.
    bool trim_left = false;
    while (pos_ < in_.size()) {
      size_t open = in_.find("{{", pos_);
      size_t end = open == std::string_view::npos ? in_.size() : open;
      std::string_view text = in_.substr(pos_, end - pos_);
      size_t text_pos = pos_;
      // The marker of the action that follows has to be read before this text is emitted, as "{{-
      // " strips the whitespace in front of it.
      bool trim_right = open != std::string_view::npos && HasLeftTrim(open + 2);
      if (trim_left) {
        // The position moves along with the view, so the token's position still names the first
        // byte kept.
        while (!text.empty() && IsSpace(text.front())) {
          text.remove_prefix(1);
          ++text_pos;
        }
      }
      if (trim_right) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      // Text that is empty, or empty after trimming, gives no token. "{{.A}} {{- .B}}" therefore
      // yields two actions with nothing between them.
      if (!text.empty()) Emit(Tok::kText, text, text_pos);
      if (open == std::string_view::npos) break;
      // With a marker, the "-" and the one whitespace byte after it are skipped too, so the
      // action's lexing starts behind them and never sees the "-" as a sign.
      pos_ = open + 2 + (trim_right ? 2 : 0);
      trim_left = LexAction(open);
    }
    Emit(Tok::kEOF, "", in_.size());
    return std::move(tokens_);
  }

 private:
  // The whitespace after "-" is required, since it tells a trim marker from a negative number:
  // "{{- 3}}" trims and gives 3, while "{{-3}}" gives -3 and trims nothing.
  bool HasLeftTrim(size_t at) const {
    return at + 1 < in_.size() && in_[at] == '-' && IsSpace(in_[at + 1]);
  }
  // At " -}}" or "}}": the length of the closing delimiter there, else 0.
  size_t RightDelimAt(size_t at, bool* trim) const {
    // The size test comes first so that the reads below stay inside the input. `at` may equal the
    // input's size, where substr gives an empty view, but must not exceed it.
    if (in_.substr(at, 4).size() == 4 && IsSpace(in_[at]) && in_.substr(at + 1, 3) == "-}}") {
      *trim = true;
      return 4;
    }
    if (in_.substr(at, 2) == "}}") {
      *trim = false;
      return 2;
    }
    return 0;
  }

  [[noreturn]] void Fail(size_t pos, const std::string& msg) const {
    throw Error("template: " + std::string(name_) + ":" + std::to_string(LineOf(in_, pos)) + ": " +
                msg);
  }

  void Emit(Tok t, std::string_view val, size_t pos) { tokens_.push_back({t, val, pos}); }

  // Lexes one action whose "{{" is at `open`; returns whether it ends with a trim marker.
  bool LexAction(size_t open) {
    // Comments: "{{/*" ... "*/}}", with optional trim markers.
    if (in_.substr(pos_, 2) == "/*") {
      size_t close = in_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) Fail(open, "unclosed comment");
      pos_ = close + 2;
      bool trim = false;
      size_t n = RightDelimAt(pos_, &trim);
      if (n == 0) Fail(open, "comment ends before closing delimiter");
      pos_ += n;
      return trim;
    }
    Emit(Tok::kLeftDelim, "{{", open);
    int paren_depth = 0;
    while (true) {
      // Reports the place where the action opened, as the end of the input would say little about
      // which action lacks its "}}".
      if (pos_ >= in_.size()) Fail(open, "unclosed action");
      bool trim = false;
      // Tested before anything else at this position. Otherwise the space of " -}}" would become a
      // space token and its "-" the start of a number.
      if (size_t n = RightDelimAt(pos_, &trim); n != 0) {
        if (paren_depth > 0) Fail(pos_, "unclosed left paren");
        Emit(Tok::kRightDelim, "}}", pos_);
        pos_ += n;
        return trim;
      }
      char c = in_[pos_];
      size_t start = pos_;
      if (IsSpace(c)) {
        // Stops in front of a space that belongs to " -}}", so the delimiter is still whole for
        // the next round. With two spaces before "-}}", the first gives the space token and the
        // second is part of the delimiter.
        while (pos_ < in_.size() && IsSpace(in_[pos_])) {
          bool t = false;
          if (RightDelimAt(pos_, &t) == 4) break;
          ++pos_;
        }
        if (pos_ > start) Emit(Tok::kSpace, " ", start);
        continue;
      }
      ++pos_;
      switch (c) {
        case '=':
          Emit(Tok::kAssign, "=", start);
          break;
        case ':':
          if (pos_ >= in_.size() || in_[pos_] != '=') Fail(start, "expected :=");
          ++pos_;
          Emit(Tok::kDeclare, ":=", start);
          break;
        case '|':
          Emit(Tok::kPipe, "|", start);
          break;
        case ',':
          Emit(Tok::kComma, ",", start);
          break;
        case '(':
          ++paren_depth;
          Emit(Tok::kLeftParen, "(", start);
          break;
        case ')':
          // Together with the test at the closing delimiter this makes parentheses balance within
          // each action, so the parser does not meet a ")" without its "(".
          if (--paren_depth < 0) Fail(start, "unexpected right paren");
          Emit(Tok::kRightParen, ")", start);
          break;
        case '"':
          LexQuote(start);
          break;
        case '`': {
          size_t close = in_.find('`', pos_);
          // The closing backquote is searched for in the whole rest of the input, so a raw string
          // may span lines and may contain "}}".
          if (close == std::string_view::npos) Fail(start, "unterminated raw quoted string");
          pos_ = close + 1;
          Emit(Tok::kRawString, in_.substr(start, pos_ - start), start);
          break;
        }
        case '\'':
          LexChar(start);
          break;
        case '$':
          LexWord(start, Tok::kVariable);
          break;
        case '.':
          // A dot has three readings, chosen by the byte after it: ".5" is a number, ".Name" a
          // field, and anything else leaves the bare dot. The digit test has to come first, as
          // digits also pass IsAlnum.
          if (pos_ < in_.size() && IsDigit(in_[pos_])) {
            pos_ = start;
            LexNumber(start);
          } else if (pos_ < in_.size() && IsAlnum(in_[pos_])) {
            LexWord(start, Tok::kField);
          } else {
            Emit(Tok::kDot, ".", start);
          }
          break;
        default:
          if (c == '+' || c == '-' || IsDigit(c)) {
            // Steps back to the first byte, because LexNumber reads the sign itself.
            pos_ = start;
            LexNumber(start);
          } else if (IsAlnum(c)) {
            LexWord(start, Tok::kIdentifier);
          } else {
            Fail(start, std::string("unexpected \"") + c + "\" in command");
          }
      }
    }
  }

  // Keeps words and numbers from running into what follows: "$x:=1" passes because ":" may end a
  // word, while ".A\"b\"" is refused at the quote. The end of the input passes here, and LexAction
  // then reports the unclosed action.
  void CheckTerminator(size_t start) const {
    if (pos_ >= in_.size()) return;
    char c = in_[pos_];
    bool trim = false;
    if (IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' ||
        c == '=' || RightDelimAt(pos_, &trim) != 0) {
      return;
    }
    Fail(start, std::string("bad character \"") + c + "\"");
  }

  void LexWord(size_t start, Tok type) {
    while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
    std::string_view word = in_.substr(start, pos_ - start);
    CheckTerminator(start);
    // Only bare words are looked up, so ".end" remains a field and "$if" a variable. The token
    // keeps its leading "." or "$", and the parser strips the dot where it builds a field.
    if (type == Tok::kIdentifier) {
      static const std::pair<const char*, Tok> kKeywords[] = {
          {"if", Tok::kIf},       {"else", Tok::kElse},         {"end", Tok::kEnd},
          {"range", Tok::kRange}, {"with", Tok::kWith},         {"break", Tok::kBreak},
          {"nil", Tok::kNil},     {"continue", Tok::kContinue}, {"true", Tok::kBool},
          {"false", Tok::kBool},
      };
      for (const auto& [kw, tok] : kKeywords) {
        if (word == kw) type = tok;
      }
    }
    Emit(type, word, start);
  }

  // Only finds where the literal ends. The token keeps its quotes and escapes, which Term decodes
  // later.
  void LexQuote(size_t start) {
    while (true) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') Fail(start, "unterminated quoted string");
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size()) Fail(start, "unterminated quoted string");
        // Skips the byte after a backslash unseen, so an escaped quote does not end the string and
        // an escaped backslash does not escape the quote behind it.
        ++pos_;
      } else if (c == '"') {
        break;
      }
    }
    Emit(Tok::kString, in_.substr(start, pos_ - start), start);
  }

  void LexChar(size_t start) {
    while (true) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') Fail(start, "unterminated character constant");
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size()) Fail(start, "unterminated character constant");
        ++pos_;
      } else if (c == '\'') {
        break;
      }
    }
    Emit(Tok::kChar, in_.substr(start, pos_ - start), start);
  }

  // Takes in everything that could belong to a number and leaves the verdict to ParseNumber, so
  // "12abc" is one token here and fails there.
  void LexNumber(size_t start) {
    if (in_[pos_] == '+' || in_[pos_] == '-') ++pos_;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (IsAlnum(c) || c == '.') {
        ++pos_;
      } else if ((c == '+' || c == '-') && pos_ > start &&
                 std::strchr("eEpP", in_[pos_ - 1]) != nullptr) {
        ++pos_;
      } else {
        break;
      }
    }
    CheckTerminator(start);
    Emit(Tok::kNumber, in_.substr(start, pos_ - start), start);
  }

  std::string_view name_;
  std::string_view in_;
  size_t pos_ = 0;
  std::vector<Token> tokens_;
};

// A number literal as Go's template gives it to a function: int unless it is written as a float.
bool ParseNumber(std::string_view text, Value* out) {
  // Underscores are dropped wherever they stand, so "1_000" reads as 1000.
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // A sign alone gets this far, since LexNumber accepts it without digits.
  if (body.empty()) return false;
  int base = 10;
  std::string_view digits = body;
  // Prefixes choose the base: "0x1F" gives 31, "0b101" gives 5, and both "0o17" and "017" give 15.
  // A plain "0" is too short for this branch and stays decimal, and "0.5" falls through all four
  // cases to be read as a float.
  if (body.size() > 1 && body[0] == '0') {
    char p = static_cast<char>(std::tolower(body[1]));
    if (p == 'x') {
      base = 16;
      digits = body.substr(2);
    } else if (p == 'o') {
      base = 8;
      digits = body.substr(2);
    } else if (p == 'b') {
      base = 2;
      digits = body.substr(2);
    } else if (body.find_first_of(".eE") == std::string_view::npos) {
      base = 8;
      digits = body.substr(1);
    }
  }
  // The base is part of the test because "e" is a digit in hexadecimal: "0x1e3" is the integer
  // 483, but "1e3" is the float 1000.
  bool is_float = base == 10 && body.find_first_of(".eE") != std::string_view::npos;
  if (!is_float) {
    if (digits.empty()) return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a range error.
    errno = 0;
    std::string d(digits);
    char* end = nullptr;
    unsigned long long v = std::strtoull(d.c_str(), &end, base);
    // The whole string must be used up, which is what refuses "08", where octal reading stops at
    // the 8. The sign test is needed because strtoull would accept a second sign after the one
    // already removed.
    if (*end != '\0' || errno == ERANGE || d[0] == '-' || d[0] == '+') return false;
    // A negative number may be one larger in size, so -9223372036854775808 passes while the same
    // digits without the sign fail. The negation below is done unsigned, because negating that
    // value as int64_t would overflow.
    if (v > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0)) return false;
    *out = Value(neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
    return true;
  }
  errno = 0;
  char* end = nullptr;
  // Reads `s`, not `body`, so the sign is still included.
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno == ERANGE) return false;
  *out = Value(v);
  return true;
}

class Parser {
 public:
  // Keeps a reference to `funcs`, which must therefore outlive the parser. The token list must end
  // with kEOF.
  Parser(Tree* tree, std::vector<Token> tokens, const FuncMap& funcs)
      : tree_(tree), tokens_(std::move(tokens)), funcs_(funcs) {}

  std::unique_ptr<Node> Run() {
    // "$" is known from the start and in every scope, since Control cuts the list back only to a
    // length it had before.
    vars_ = {"$"};
    auto list = std::make_unique<Node>(NodeType::kList, 0);
    while (Peek().type != Tok::kEOF) {
      auto n = TextOrAction();
      // A marker arriving here has no open control structure to close, as the others are consumed
      // by ItemList.
      if (n->type == kEndMark) Fail(n->pos, "unexpected {{" + n->text + "}}");
      list->nodes.push_back(std::move(n));
    }
    return list;
  }

 private:
  // Markers returned by TextOrAction for {{end}} and {{else}}.
  static constexpr NodeType kEndMark = NodeType::kList;

  const Token& Peek() const { return tokens_[pos_]; }
  // The last token is returned again and again without moving on, so the index cannot leave the
  // list. The list must not be empty, or the size minus one would wrap around.
  const Token& Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  void Backup() { --pos_; }
  // Backup undoes just the one token, so the spaces skipped on the way stay consumed. The
  // reference remains valid after it because the list does not change during parsing.
  const Token& PeekNonSpace() {
    const Token& t = NextNonSpace();
    Backup();
    return t;
  }
  const Token& NextNonSpace() {
    while (Peek().type == Tok::kSpace) Next();
    return Next();
  }

  [[noreturn]] void Fail(size_t pos, const std::string& msg) const {
    throw Error("template: " + tree_->name + ":" + std::to_string(LineOf(tree_->text, pos)) + ": " +
                msg);
  }
  [[noreturn]] void Unexpected(const Token& t, const std::string& context) const {
    std::string what = t.type == Tok::kEOF ? "EOF" : "\"" + std::string(t.val) + "\"";
    Fail(t.pos, "unexpected " + what + " in " + context);
  }

  const Token& Expect(Tok type, const std::string& context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
    return t;
  }

  // One text, action or control structure. {{end}} comes back as a kList node with text "end",
  // {{else}} with text "else".
  std::unique_ptr<Node> TextOrAction() {
    const Token& t = Next();
    if (t.type == Tok::kText) {
      auto n = std::make_unique<Node>(NodeType::kText, t.pos);
      n->text = std::string(t.val);
      return n;
    }
    if (t.type == Tok::kLeftDelim) return Action();
    Unexpected(t, "input");
  }

  std::unique_ptr<Node> Mark(const char* what, size_t pos) {
    auto n = std::make_unique<Node>(kEndMark, pos);
    n->text = what;
    return n;
  }

  std::unique_ptr<Node> Action() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kBreak:
      case Tok::kContinue: {
        bool is_break = t.type == Tok::kBreak;
        // An if or with inside the range does not matter here, as only the range bodies around
        // this point are counted.
        if (range_depth_ == 0) {
          Fail(t.pos, "{{" + std::string(t.val) + "}} outside {{range}}");
        }
        Expect(Tok::kRightDelim, std::string(t.val));
        return std::make_unique<Node>(is_break ? NodeType::kBreak : NodeType::kContinue, t.pos);
      }
      case Tok::kElse: {
        size_t pos = t.pos;
        // "else if" and "else with" keep their keyword for the control that sees them.
        Tok next = PeekNonSpace().type;
        // The "if" or "with" is left unread. Only Control can tell whether it suits the structure
        // being parsed, and any other mix, such as "else if" in a range, then fails as unexpected
        // input.
        if (next == Tok::kIf || next == Tok::kWith) return Mark("else", pos);
        Expect(Tok::kRightDelim, "else");
        return Mark("else", pos);
      }
      case Tok::kEnd: {
        size_t pos = t.pos;
        Expect(Tok::kRightDelim, "end");
        return Mark("end", pos);
      }
      case Tok::kIf:
        return Control(NodeType::kIf, "if", t.pos);
      case Tok::kRange:
        return Control(NodeType::kRange, "range", t.pos);
      case Tok::kWith:
        return Control(NodeType::kWith, "with", t.pos);
      default:
        break;
    }
    // The token read above is the start of the pipeline, so it is given back.
    Backup();
    auto n = std::make_unique<Node>(NodeType::kAction, t.pos);
    n->pipe = Pipeline("command", Tok::kRightDelim);
    return n;
  }

  // Items up to {{end}} or {{else}}; `*stop` receives the marker.
  std::unique_ptr<Node> ItemList(std::unique_ptr<Node>* stop) {
    auto list = std::make_unique<Node>(NodeType::kList, Peek().pos);
    while (true) {
      // Reaching the end inside a body means that its {{end}} is absent.
      if (Peek().type == Tok::kEOF) Unexpected(Peek(), "input");
      auto n = TextOrAction();
      if (n->type == kEndMark) {
        *stop = std::move(n);
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
  }

  std::unique_ptr<Node> Control(NodeType type, const std::string& context, size_t pos) {
    // Variables declared in the header or in either body last until the matching {{end}}, where
    // the list is cut back to this length.
    size_t vars_mark = vars_.size();
    auto n = std::make_unique<Node>(type, pos);
    n->pipe = Pipeline(context, Tok::kRightDelim);
    if (type == NodeType::kRange) ++range_depth_;
    std::unique_ptr<Node> stop;
    n->list = ItemList(&stop);
    // Lowered before the else part is parsed, so {{break}} in the else of an outermost range is
    // refused: no loop runs there.
    if (type == NodeType::kRange) --range_depth_;
    if (stop->text == "else") {
      // Nothing but a left-over keyword can show up as kIf or kWith at this point, because after a
      // complete {{else}} the next token is text or a new "{{".
      Tok next = PeekNonSpace().type;
      if ((type == NodeType::kIf && next == Tok::kIf) ||
          (type == NodeType::kWith && next == Tok::kWith)) {
        // "else if": a nested control that ends with the same {{end}}.
        size_t at = NextNonSpace().pos;
        n->else_list = std::make_unique<Node>(NodeType::kList, at);
        // The nested call consumes the shared {{end}}, so this level must not look for one. "{{if
        // .A}}x{{else if .B}}y{{end}}" becomes an if whose else list holds a single if node.
        n->else_list->nodes.push_back(Control(type, context, at));
      } else {
        n->else_list = ItemList(&stop);
        if (stop->text != "end") Fail(stop->pos, "expected end; found {{else}}");
      }
    }
    vars_.resize(vars_mark);
    return n;
  }

  // Reads up to and including `end`, which is "}}" for an action and ")" for a parenthesized
  // pipeline. `context` goes into the error messages and also decides whether two variables may be
  // declared, so "range" must be passed exactly.
  std::unique_ptr<Node> Pipeline(const std::string& context, Tok end) {
    auto pipe = std::make_unique<Node>(NodeType::kPipe, PeekNonSpace().pos);
    // Declarations: "$x :=", "$x =", and in range "$i, $e :=".
    while (PeekNonSpace().type == Tok::kVariable) {
      // Remembers the variable itself, for the case that no declaration follows. Backup would not
      // be enough, as skipped spaces would be lost and "$x .A" would then read like "$x.A".
      size_t save = pos_;
      const Token& v = NextNonSpace();
      const Token& after = NextNonSpace();
      if (after.type == Tok::kDeclare || after.type == Tok::kAssign) {
        pipe->is_assign = after.type == Tok::kAssign;
        pipe->decl.emplace_back(v.val);
        if (pipe->is_assign) {
          // "=" needs a variable that already exists, while ":=" adds a new entry even if the name
          // is known, which hides the outer one until the scope ends.
          if (std::find(vars_.begin(), vars_.end(), v.val) == vars_.end()) {
            Fail(v.pos, "undefined variable \"" + std::string(v.val) + "\"");
          }
        } else {
          vars_.emplace_back(v.val);
        }
        break;
      }
      if (after.type == Tok::kComma) {
        pipe->decl.emplace_back(v.val);
        vars_.emplace_back(v.val);
        // The first comma in a range brings the count to 1 and passes; a second one brings it to 2
        // and fails, so two variables are the limit.
        if (context != "range" || pipe->decl.size() >= 2) {
          Fail(v.pos, "too many declarations in " + context);
        }
        if (PeekNonSpace().type != Tok::kVariable)
          Fail(v.pos, "range can only initialize variables");
        continue;
      }
      pos_ = save;
      break;
    }
    while (true) {
      const Token& t = PeekNonSpace();
      if (t.type == end) {
        NextNonSpace();
        break;
      }
      if (t.type == Tok::kEOF || t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        Unexpected(t, context);
      }
      pipe->nodes.push_back(Command());
    }
    if (pipe->nodes.empty()) Fail(pipe->pos, "missing value for " + context);
    // Later stages are checked because they receive the previous result and so must start with
    // something callable: "{{.A | 3}}" fails at stage 2. The access to the first operand relies on
    // Command refusing an empty command.
    for (size_t i = 1; i < pipe->nodes.size(); ++i) {
      NodeType first = pipe->nodes[i]->nodes[0]->type;
      if (first == NodeType::kBool || first == NodeType::kDot || first == NodeType::kNil ||
          first == NodeType::kNumber || first == NodeType::kString) {
        Fail(pipe->nodes[i]->pos,
             "non executable command in pipeline stage " + std::to_string(i + 1));
      }
    }
    return pipe;
  }

  std::unique_ptr<Node> Command() {
    auto cmd = std::make_unique<Node>(NodeType::kCommand, PeekNonSpace().pos);
    while (true) {
      PeekNonSpace();
      // No operand is a normal outcome after a trailing space, as in "{{.A }}"; the token that
      // follows then decides whether the command ends or is wrong.
      if (auto op = Operand()) cmd->nodes.push_back(std::move(op));
      const Token& t = Next();
      // Only a space leads to another operand, so two literals written without one between them
      // are refused below.
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        // The closing token is given back for Pipeline, which checks it against the end it
        // expects. A "|" is consumed here instead, so the next command starts right behind it.
        Backup();
      } else if (t.type != Tok::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->nodes.empty()) Fail(cmd->pos, "empty command");
    return cmd;
  }

  std::unique_ptr<Node> Operand() {
    auto term = Term();
    if (!term) return nullptr;
    // Looks at the very next token without skipping spaces, so only fields attached directly to
    // the term are joined to it.
    if (Peek().type != Tok::kField) return term;
    std::vector<std::string> fields;
    while (Peek().type == Tok::kField) fields.emplace_back(Next().val.substr(1));
    switch (term->type) {
      case NodeType::kField:
      case NodeType::kVariable:
        // Fields and variables take further names into their own list: "$x.A.B" becomes one
        // variable node with "$x", "A" and "B". Other terms that allow it, such as "(f .X).Y", are
        // wrapped in a chain node that owns the term.
        term->idents.insert(term->idents.end(), fields.begin(), fields.end());
        return term;
      case NodeType::kBool:
      case NodeType::kString:
      case NodeType::kNumber:
      case NodeType::kNil:
      case NodeType::kDot:
        Fail(term->pos, "unexpected . after term \"" + term->String() + "\"");
      default: {
        auto chain = std::make_unique<Node>(NodeType::kChain, term->pos);
        chain->pipe = std::move(term);
        chain->idents = std::move(fields);
        return chain;
      }
    }
  }

  std::unique_ptr<Node> Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kIdentifier: {
        // Unknown functions are refused at parse time, so the function map has to be complete
        // before parsing starts.
        if (funcs_.find(t.val) == funcs_.end() && !IsBuiltinName(t.val)) {
          Fail(t.pos, "function \"" + std::string(t.val) + "\" not defined");
        }
        auto n = std::make_unique<Node>(NodeType::kIdentifier, t.pos);
        n->text = std::string(t.val);
        return n;
      }
      case Tok::kDot:
        return std::make_unique<Node>(NodeType::kDot, t.pos);
      case Tok::kNil:
        return std::make_unique<Node>(NodeType::kNil, t.pos);
      case Tok::kVariable: {
        if (std::find(vars_.begin(), vars_.end(), t.val) == vars_.end()) {
          Fail(t.pos, "undefined variable \"" + std::string(t.val) + "\"");
        }
        auto n = std::make_unique<Node>(NodeType::kVariable, t.pos);
        n->idents.emplace_back(t.val);
        return n;
      }
      case Tok::kField: {
        auto n = std::make_unique<Node>(NodeType::kField, t.pos);
        n->idents.emplace_back(t.val.substr(1));
        return n;
      }
      case Tok::kBool: {
        auto n = std::make_unique<Node>(NodeType::kBool, t.pos);
        n->text = std::string(t.val);
        n->constant = Value(t.val == "true");
        return n;
      }
      case Tok::kNumber: {
        auto n = std::make_unique<Node>(NodeType::kNumber, t.pos);
        n->text = std::string(t.val);
        if (!ParseNumber(t.val, &n->constant)) {
          Fail(t.pos, "bad number syntax: \"" + std::string(t.val) + "\"");
        }
        return n;
      }
      case Tok::kChar: {
        auto n = std::make_unique<Node>(NodeType::kNumber, t.pos);
        n->text = std::string(t.val);
        std::string s;
        const bool ok = base::Unquote(t.val, s);
        // One character: its code point (UTF-8 decoded).
        int64_t r = -1;
        if (ok && !s.empty()) {
          auto b = static_cast<unsigned char>(s[0]);
          // The lead byte gives the length of the sequence, and the comparison below refuses
          // constants of more than one character. A failed, empty or longer constant leaves `r` at
          // -1.
          size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
          if (len == s.size()) {
            // The mask keeps the payload bits of the lead byte, 5, 4 or 3 of them for lengths 2, 3
            // and 4. For "é", C3 gives 3 and A9 adds 0x29, so 3 * 64 + 41 = 233.
            r = len == 1 ? b : b & (0x3F >> (len - 1));
            for (size_t i = 1; i < len; ++i) r = (r << 6) | (s[i] & 0x3F);
          }
        }
        if (r < 0) Fail(t.pos, "malformed character constant: " + std::string(t.val));
        n->constant = Value(r);
        return n;
      }
      case Tok::kLeftParen:
        // Pipeline consumes the ")" as well. The kPipe node it returns marks the operand as
        // parenthesized, which String uses to print the parentheses again.
        return Pipeline("parenthesized pipeline", Tok::kRightParen);
      case Tok::kString:
      case Tok::kRawString: {
        auto n = std::make_unique<Node>(NodeType::kString, t.pos);
        n->text = std::string(t.val);
        std::string text;
        if (!base::Unquote(t.val, text)) Fail(t.pos, "invalid syntax: " + std::string(t.val));
        n->constant = Value(std::move(text));
        return n;
      }
      default:
        // Gives the token back, so that Command can end on it or name it in an error.
        Backup();
        return nullptr;
    }
  }

  Tree* tree_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  const FuncMap& funcs_;
  std::vector<std::string> vars_;
  int range_depth_ = 0;
};

}  // namespace

// Rebuilds source form from the node. Literals print as they were written, because `text` holds
// the original token, while spacing is normalized to single spaces. Control structures print only
// their opening action, without the bodies.
std::string Node::String() const {
  auto join_fields = [](const std::vector<std::string>& idents, size_t from) {
    std::string s;
    for (size_t i = from; i < idents.size(); ++i) s += "." + idents[i];
    return s;
  };
  switch (type) {
    case NodeType::kText:
      return text;
    case NodeType::kField:
      return join_fields(idents, 0);
    case NodeType::kVariable:
      // The first name already carries its "$", so only the names after it get a dot.
      return idents[0] + join_fields(idents, 1);
    case NodeType::kChain: {
      std::string term =
          pipe->type == NodeType::kPipe ? "(" + pipe->String() + ")" : pipe->String();
      return term + join_fields(idents, 0);
    }
    case NodeType::kDot:
      return ".";
    case NodeType::kNil:
      return "nil";
    case NodeType::kBool:
    case NodeType::kNumber:
    case NodeType::kString:
    case NodeType::kIdentifier:
      return text;
    case NodeType::kCommand: {
      std::string s;
      for (const auto& n : nodes) {
        if (!s.empty()) s += ' ';
        // A pipeline as an argument needs its parentheses back, or "f (g .X)" would print as "f g
        // .X", which means something else.
        s += n->type == NodeType::kPipe ? "(" + n->String() + ")" : n->String();
      }
      return s;
    }
    case NodeType::kPipe: {
      std::string s;
      for (size_t i = 0; i < decl.size(); ++i) s += (i ? ", " : "") + decl[i];
      if (!decl.empty()) s += is_assign ? " = " : " := ";
      for (size_t i = 0; i < nodes.size(); ++i) s += (i ? " | " : "") + nodes[i]->String();
      return s;
    }
    case NodeType::kAction:
      return "{{" + pipe->String() + "}}";
    case NodeType::kIf:
      return "{{if " + pipe->String() + "}}";
    case NodeType::kRange:
      return "{{range " + pipe->String() + "}}";
    case NodeType::kWith:
      return "{{with " + pipe->String() + "}}";
    case NodeType::kBreak:
      return "{{break}}";
    case NodeType::kContinue:
      return "{{continue}}";
    case NodeType::kList: {
      std::string s;
      for (const auto& n : nodes) s += n->String();
      return s;
    }
  }
  return {};
}

std::string Tree::Location(size_t pos) const {
  std::string_view before = std::string_view(text).substr(0, std::min(pos, text.size()));
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? pos : pos - nl - 1;
  return name + ":" + std::to_string(LineOf(text, pos)) + ":" + std::to_string(col);
}

std::unique_ptr<Tree> Parse(std::string name, std::string_view text, const FuncMap& funcs) {
  auto tree = std::make_unique<Tree>();
  tree->name = std::move(name);
  // Name and text must be in place before the lexer is built and stay unchanged until parsing is
  // done, since lexer and tokens hold views into them. Nodes copy the strings they need.
  tree->text = std::string(text);
  Lexer lexer(tree->name, tree->text);
  Parser parser(tree.get(), lexer.Run(), funcs);
  tree->root = parser.Run();
  return tree;
}

}  // namespace zuvak::tmpl::internal
