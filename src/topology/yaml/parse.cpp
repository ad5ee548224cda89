#include "topology/yaml/parse.h"

#include <yaml-cpp/yaml.h>

#include <string>

#include "base/format.h"

namespace zuvak::yaml {
namespace {

// Aliases may refer to an enclosing node; expansion stops at this depth.
constexpr int kMaxDepth = 200;

Node Convert(const YAML::Node& in, int depth) {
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
      out.kind = Kind::kScalar;
      out.value = in.Scalar();
      out.plain = in.Tag() == "?";
      break;
    case YAML::NodeType::Sequence:
      out.kind = Kind::kSequence;
      for (const auto& item : in) out.children.push_back(Convert(item, depth + 1));
      break;
    case YAML::NodeType::Map:
      out.kind = Kind::kMapping;
      for (const auto& pair : in) {
        out.children.push_back(Convert(pair.first, depth + 1));
        out.children.push_back(Convert(pair.second, depth + 1));
      }
      break;
    default:
      out.kind = Kind::kNull;
  }
  return out;
}

}  // namespace

Node Parse(std::string_view text) {
  try {
    return Convert(YAML::Load(std::string(text)), 0);
  } catch (const YAML::Exception& e) {
    throw DecodeError(base::Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
}

}  // namespace zuvak::yaml
