#include "topology/yaml/parse.h"

#include <yaml-cpp/yaml.h>

#include <string>

#include "base/format.h"

namespace zuvak::yaml {
namespace {

// Aliases may refer to an enclosing node; expansion stops at this depth.
constexpr int kMaxDepth = 200;
// What alias expansion may add to a document, over what its text can hold without aliases.
constexpr size_t kAliasAllowance = 64 * 1024;

// Expansion is paid for by the node (one unit, plus its scalar's bytes): a few hundred bytes of
// nested aliases would otherwise expand to gigabytes, beyond the reach of any signal.
class Budget {
 public:
  // Without aliases a document costs about twice its text at most: a node needs a byte of text,
  // or is the empty value of a key that needs one.
  explicit Budget(size_t text_size) : left_(2 * text_size + kAliasAllowance), limit_(left_) {}
  void Pay(size_t cost, int line) {
    if (cost > left_) {
      throw DecodeError(base::Sprintf("yaml: line %d: aliases expand the document beyond %d bytes",
                                      line, limit_));
    }
    left_ -= cost;
  }

 private:
  size_t left_;
  size_t limit_;
};

Node Convert(const YAML::Node& in, int depth, Budget& budget) {
  Node out;
  const YAML::Mark mark = in.Mark();
  out.line = mark.line >= 0 ? mark.line + 1 : 0;
  out.column = mark.column >= 0 ? mark.column + 1 : 0;
  if (depth > kMaxDepth) {
    throw DecodeError(
        base::Sprintf("yaml: line %d: nesting deeper than %d levels", out.line, kMaxDepth));
  }
  switch (in.Type()) {
    case YAML::NodeType::Scalar:
      budget.Pay(1 + in.Scalar().size(), out.line);
      out.kind = Kind::kScalar;
      out.value = in.Scalar();
      out.plain = in.Tag() == "?";
      break;
    case YAML::NodeType::Sequence:
      budget.Pay(1, out.line);
      out.kind = Kind::kSequence;
      for (const auto& item : in) out.children.push_back(Convert(item, depth + 1, budget));
      break;
    case YAML::NodeType::Map:
      budget.Pay(1, out.line);
      out.kind = Kind::kMapping;
      for (const auto& pair : in) {
        out.children.push_back(Convert(pair.first, depth + 1, budget));
        out.children.push_back(Convert(pair.second, depth + 1, budget));
      }
      break;
    default:
      budget.Pay(1, out.line);
      out.kind = Kind::kNull;
  }
  return out;
}

}  // namespace

Node Parse(std::string_view text) {
  try {
    Budget budget(text.size());
    return Convert(YAML::Load(std::string(text)), 0, budget);
  } catch (const YAML::Exception& e) {
    throw DecodeError(base::Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
}

}  // namespace zuvak::yaml
