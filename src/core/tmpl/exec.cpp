// Execution of a parsed template against a value, with Go's text/template semantics.
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "core/tmpl/template.h"
#include "core/tmpl/tree.h"

namespace zuvak::tmpl {

namespace {

using internal::Node;
using internal::NodeType;
using Operands = std::span<const std::unique_ptr<Node>>;

// How the walk of a node ended. Anything but kNormal makes the enclosing lists stop and travels up
// through if and with blocks to the nearest range, which consumes it.
enum class Flow { kNormal, kBreak, kContinue };

// One execution of a tree. It keeps references to the tree, the functions and the stream, so they
// must outlive it. `vars_` is a stack that blocks cut back to a remembered size when they end, and
// `node_` is the node that Fail names, so evaluation steps set it before they can fail.
class State {
 public:
  State(const internal::Tree& tree, const FuncMap& funcs, std::ostream& out)
      : tree_(tree), funcs_(funcs), out_(out) {}

  void Run(const Value& data) {
    // "$" lies at the bottom of the stack, below each size a block cuts back to, so it lasts for
    // the whole run.
    vars_.push_back({"$", data});
    Walk(data, *tree_.root);
  }

 private:
  struct Var {
    std::string name;
    Value value;
  };

  [[noreturn]] void Fail(const std::string& msg) const {
    std::string at;
    if (node_ != nullptr) {
      std::string context = node_->String();
      // Shortens the quoted source: a node of 25 bytes shows its first 20 and then "...".
      if (context.size() > 20) context = context.substr(0, 20) + "...";
      at = tree_.Location(node_->pos) + ": executing \"" + tree_.name + "\" at <" + context + ">";
    } else {
      at = tree_.name;
    }
    throw Error("template: " + at + ": " + msg);
  }

  // Runs `fn`; failures other than internal faults become execution errors. `what` names the
  // function or method for "error calling".
  template <typename Fn>
  auto Call(const std::string& what, Fn&& fn) -> decltype(fn()) {
    try {
      return fn();
    } catch (const std::logic_error&) {
      throw;
    } catch (const Error& e) {
      Fail(e.what());
    } catch (const std::exception& e) {
      Fail("error calling " + what + ": " + e.what());
    }
  }

  Flow Walk(const Value& dot, const Node& node) {
    node_ = &node;
    switch (node.type) {
      case NodeType::kText:
        out_ << node.text;
        return Flow::kNormal;
      case NodeType::kAction: {
        Value v = EvalPipeline(dot, *node.pipe);
        // A pipeline that declares or assigns variables prints nothing. A variable declared here
        // stays on the stack until the enclosing block is cut back.
        if (node.pipe->decl.empty()) {
          node_ = &node;
          out_ << v.String();
        }
        return Flow::kNormal;
      }
      case NodeType::kList:
        for (const auto& n : node.nodes) {
          if (Flow f = Walk(dot, *n); f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith: {
        // Taken before the condition runs, so that a variable declared in it is visible in both
        // branches and gone after the block.
        size_t mark = vars_.size();
        Value v = EvalPipeline(dot, *node.pipe);
        Flow f = Flow::kNormal;
        if (v.Truth()) {
          // Only the true branch of a with gets the value as its dot; an else branch keeps the
          // outer one.
          f = Walk(node.type == NodeType::kIf ? dot : v, *node.list);
        } else if (node.else_list) {
          f = Walk(dot, *node.else_list);
        }
        vars_.resize(mark);
        return f;
      }
      case NodeType::kRange:
        WalkRange(dot, node);
        return Flow::kNormal;
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      default:
        Fail("unknown node: " + node.String());
    }
  }

  void WalkRange(const Value& dot, const Node& r) {
    // Two marks are needed. `outer` lies below the loop variables and removes them when the range
    // ends; `mark` lies above them, so that cutting back after each round drops what the body
    // declared but keeps the loop variables.
    size_t outer = vars_.size();
    Value v = EvalPipeline(dot, *r.pipe);
    node_ = &r;
    size_t mark = vars_.size();
    const auto& decl = r.pipe->decl;
    // Returns false on {{break}}.
    auto one = [&](const Value& index, const Value& elem) {
      if (!decl.empty()) {
        if (r.pipe->is_assign) {
          // A single name receives the element; with two names the first receives the index or
          // key.
          SetVar(decl[0], decl.size() > 1 ? index : elem);
          if (decl.size() > 1) SetVar(decl[1], elem);
        } else {
          // EvalPipeline has pushed the declared names in order, so they are on top of the stack:
          // for $i, $e the last entry is $e and the one before it $i. Each round overwrites them
          // in place, which relies on the stack being cut back to `mark` after the previous round.
          vars_[vars_.size() - 1].value = elem;
          if (decl.size() > 1) vars_[vars_.size() - 2].value = index;
        }
      }
      Flow f = Walk(elem, *r.list);
      vars_.resize(mark);
      // A continue has already ended the body's walk early, so here it counts like a normal end.
      return f != Flow::kBreak;
    };
    bool empty = true;
    switch (v.kind()) {
      case Value::Kind::kList: {
        const auto& list = v.AsList();
        empty = list.empty();
        for (size_t i = 0; i < list.size(); ++i) {
          if (!one(Value(static_cast<int64_t>(i)), list[i])) break;
        }
        break;
      }
      case Value::Kind::kMap: {
        const auto& map = v.AsMap();
        empty = map.empty();
        for (const auto& [k, e] : map) {
          if (!one(Value(k), e)) break;
        }
        break;
      }
      case Value::Kind::kNil:
        // Ranging over nil is no error: `empty` stays true and the else branch runs.
        break;
      default:
        Fail("range can't iterate over " + v.String());
    }
    if (empty && r.else_list) Walk(dot, *r.else_list);
    vars_.resize(outer);
  }

  // Runs the commands from left to right and hands each result to the next command as its last
  // argument: 5 | printf "%d" calls printf with "%d" and 5. The pipe must have at least one
  // command, since the result is read without a check. Each declared or assigned name receives the
  // final result.
  Value EvalPipeline(const Value& dot, const Node& pipe) {
    node_ = &pipe;
    std::optional<Value> value;
    for (const auto& cmd : pipe.nodes) {
      value = EvalCommand(dot, *cmd, value ? &*value : nullptr);
    }
    for (const auto& name : pipe.decl) {
      if (pipe.is_assign) {
        SetVar(name, *value);
      } else {
        vars_.push_back({name, *value});
      }
    }
    return *value;
  }

  void SetVar(const std::string& name, const Value& v) {
    // Searches from the top, so the innermost variable of that name is changed. When that one
    // belongs to an outer block, the new value is still there after the inner block ends.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) {
        it->value = v;
        return;
      }
    }
    Fail("undefined variable: " + name);
  }

  // The reference points into `vars_` and is valid only until the stack changes; EvalVariable
  // copies the value at once.
  const Value& VarValue(const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) return it->value;
    }
    Fail("undefined variable: " + name);
  }

  // Refuses operands for something that can't take them. A piped value counts as one, so 1 | 2
  // fails here.
  void NotAFunction(Operands args, const Value* final, const Node& head) {
    if (!args.empty() || final != nullptr) {
      Fail("can't give argument to non-function " + head.String());
    }
  }

  // The first node decides what the command is and the rest are its arguments; `final` is the
  // value piped in, or null for the first command. Fields, chains, functions and variables may
  // pass arguments on, so they are handled before the check that refuses them for constants and
  // the dot.
  Value EvalCommand(const Value& dot, const Node& cmd, const Value* final) {
    const Node& first = *cmd.nodes[0];
    Operands args = Operands(cmd.nodes).subspan(1);
    switch (first.type) {
      case NodeType::kField:
        node_ = &first;
        return EvalFieldChain(dot, dot, first, first.idents, args, final);
      case NodeType::kChain:
        return EvalChain(dot, first, args, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, first, args, final);
      case NodeType::kPipe:
        NotAFunction(args, final, first);
        return EvalPipeline(dot, first);
      case NodeType::kVariable:
        return EvalVariable(dot, first, args, final);
      default:
        break;
    }
    node_ = &first;
    NotAFunction(args, final, first);
    switch (first.type) {
      case NodeType::kBool:
      case NodeType::kNumber:
      case NodeType::kString:
        return first.constant;
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        Fail("nil is not a command");
      default:
        Fail("can't evaluate command " + first.String());
    }
  }

  // Evaluates one operand. It gets no arguments and no piped value, as those belong to the command
  // around it. Nil is accepted here, though EvalCommand refuses it as a command of its own.
  Value EvalArg(const Value& dot, const Node& n) {
    node_ = &n;
    switch (n.type) {
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        return Value();
      case NodeType::kField:
        return EvalFieldChain(dot, dot, n, n.idents, {}, nullptr);
      case NodeType::kVariable:
        return EvalVariable(dot, n, {}, nullptr);
      case NodeType::kPipe:
        return EvalPipeline(dot, n);
      case NodeType::kIdentifier:
        return EvalFunction(dot, n, {}, nullptr);
      case NodeType::kChain:
        return EvalChain(dot, n, {}, nullptr);
      case NodeType::kBool:
      case NodeType::kNumber:
      case NodeType::kString:
        return n.constant;
      default:
        Fail("can't handle " + n.String() + " as an argument");
    }
  }

  Value EvalChain(const Value& dot, const Node& chain, Operands args, const Value* final) {
    node_ = &chain;
    if (chain.pipe->type == NodeType::kNil) {
      Fail("indirection through explicit nil in " + chain.String());
    }
    // Evaluates the part in front of the fields first and then starts the field lookup from its
    // result instead of from the dot.
    Value receiver = EvalArg(dot, *chain.pipe);
    return EvalFieldChain(dot, receiver, chain, chain.idents, args, final);
  }

  Value EvalVariable(const Value& dot, const Node& var, Operands args, const Value* final) {
    node_ = &var;
    Value v = VarValue(var.idents[0]);
    // The first identifier is the variable's name and the others are fields: $x.A.B looks up $x,
    // then A, then B. A bare variable takes no arguments.
    if (var.idents.size() == 1) {
      NotAFunction(args, final, var);
      return v;
    }
    std::span<const std::string> fields(var.idents);
    return EvalFieldChain(dot, v, var, fields.subspan(1), args, final);
  }

  // Follows the fields one by one; only the last may receive arguments, so .A.B 1 reads A without
  // any and passes 1 to B. `idents` must not be empty.
  Value EvalFieldChain(const Value& dot, Value receiver, const Node& node,
                       std::span<const std::string> idents, Operands args, const Value* final) {
    for (size_t i = 0; i + 1 < idents.size(); ++i) {
      receiver = EvalField(dot, idents[i], node, {}, nullptr, receiver);
    }
    return EvalField(dot, idents.back(), node, args, final, receiver);
  }

  std::vector<Value> EvalArgs(const Value& dot, Operands args, const Value* final) {
    std::vector<Value> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(EvalArg(dot, *a));
    if (final != nullptr) argv.push_back(*final);
    return argv;
  }

  Value EvalField(const Value& dot, const std::string& name, const Node& node, Operands args,
                  const Value* final, const Value& receiver) {
    // A field of nil is nil again, so a path through a missing map entry ends as nil instead of
    // failing. Arguments are not evaluated in that case.
    if (receiver.IsNil()) return Value();
    bool has_args = !args.empty() || final != nullptr;
    if (receiver.kind() == Value::Kind::kObject) {
      std::vector<Value> argv = EvalArgs(dot, args, final);
      // Evaluating the arguments has moved `node_`, so it is set back for the errors below.
      node_ = &node;
      const Object& obj = receiver.AsObject();
      std::optional<Value> v = Call(name, [&] { return obj.Member(name, argv); });
      // An empty optional means that the object has no such member, which differs from a member
      // whose value is nil.
      if (!v) Fail("can't evaluate field " + name + " in type " + obj.TypeName());
      return *std::move(v);
    }
    node_ = &node;
    if (receiver.kind() == Value::Kind::kMap) {
      if (has_args) Fail(name + " is not a method but has arguments");
      const auto& map = receiver.AsMap();
      auto it = map.find(name);
      return it == map.end() ? Value() : it->second;
    }
    Fail("can't evaluate field " + name + " in type " + receiver.TypeName());
  }

  Value EvalFunction(const Value& dot, const Node& ident, Operands args, const Value* final) {
    node_ = &ident;
    const std::string& name = ident.text;
    auto own = funcs_.find(name);
    // A function registered under the name "and" or "or" replaces the built-in form, and then all
    // its operands are evaluated before the call.
    if (own == funcs_.end() && (name == "and" || name == "or")) {
      size_t n = args.size() + (final != nullptr ? 1 : 0);
      if (n == 0) Fail("wrong number of args for " + name + ": want at least 1 got 0");
      // Evaluated left to right, stopping at the first operand that decides.
      bool stop_on = name == "or";
      Value v;
      for (const auto& a : args) {
        v = EvalArg(dot, *a);
        // The result is the deciding operand itself, not a boolean made from it. For or with
        // false, true and a third operand, the second is returned and the third never evaluated.
        if (v.Truth() == stop_on) return v;
      }
      // Reached only when no written operand decided, so the piped value, being last, is the
      // result whatever its truth.
      if (final != nullptr) v = *final;
      return v;
    }
    const Func* fn = nullptr;
    // Registered functions are looked up before the built-ins and so can replace them.
    if (own != funcs_.end()) {
      fn = &own->second;
    } else if (auto b = internal::Builtins().find(name); b != internal::Builtins().end()) {
      fn = &b->second;
    } else {
      Fail("\"" + name + "\" is not a defined function");
    }
    std::vector<Value> argv = EvalArgs(dot, args, final);
    node_ = &ident;
    return Call(name, [&] { return (*fn)(argv); });
  }

  const internal::Tree& tree_;
  const FuncMap& funcs_;
  std::ostream& out_;
  std::vector<Var> vars_;
  const Node* node_ = nullptr;
};

}  // namespace

Template::Template(std::string name) : name_(std::move(name)) {}
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

Template& Template::Funcs(const FuncMap& funcs) {
  // A name already present is replaced. Parse hands this map to the parser, so functions the text
  // uses belong here before Parse is called.
  for (const auto& [k, v] : funcs) funcs_[k] = v;
  return *this;
}

Template& Template::Parse(std::string_view text) {
  // The tree is assigned only once parsing has succeeded; if it throws, an earlier tree stays in
  // place.
  tree_ = internal::Parse(name_, text, funcs_);
  return *this;
}

void Template::Execute(std::ostream& out, const Value& data) const {
  if (!tree_) {
    throw Error("template: " + name_ + ": \"" + name_ + "\" is an incomplete or empty template");
  }
  // Each call has its own State, so no variables carry over between runs. Output is written as the
  // walk goes, so a failure leaves the text produced so far in `out`.
  State(*tree_, funcs_, out).Run(data);
}

std::string Template::ExecuteToString(const Value& data) const {
  std::ostringstream out;
  // Collects the output in a local buffer, so a failing template gives the caller an exception and
  // no partial text.
  Execute(out, data);
  return out.str();
}

}  // namespace zuvak::tmpl
