// The Markdown reference page of a configuration file format.
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "core/file.h"
#include "topology/docs/doc.h"
#include "topology/yaml/emit.h"

namespace zuvak::encoder {

namespace {

// Runs of two or more line breaks become one blank line.
std::string CollapseBlankLines(std::string text) {
  // The pattern is compiled once, on the first call. It needs at least two newlines, so
  // "a\n\n\n\nb" becomes "a\n\nb" while "a\nb" stays as it is. Encode runs it over the finished
  // page, YAML examples included.
  static const RE2 kRuns("\n\n+");
  RE2::GlobalReplace(&text, kRuns, "\n\n");
  return text;
}

}  // namespace

std::string FormatDescription(std::string_view text) {
  // An HTML break keeps a description of several lines inside the single Markdown line that starts
  // with its label.
  return base::ReplaceAll(text, "\n", "<br />");
}

std::string FormatLink(std::string_view text, std::string_view link) {
  return base::Sprintf("<a href=\"%s\">%s</a>", link, text);
}

// With a key, the example is wrapped in a one-entry mapping so that it reads as it would in the
// configuration file. An encoding failure is not thrown: its message takes the example's place on
// the page.
std::string EncodeYaml(const Example& example, const std::string& key, const std::string& caption) {
  std::string text;
  try {
    const Options options = NewOptions({WithComments(kCommentsWithDocs), WithOmitEmpty(true)});
    yaml::Node node = example.Encode(options);
    if (!key.empty()) {
      yaml::Node wrapped = yaml::Node::Mapping();
      AddToMap(wrapped, nullptr, key, std::move(node), false, options);
      node = std::move(wrapped);
    }
    std::vector<std::string> lines = base::Split(yaml::Emit(node), "\n");
    for (std::string& line : lines) line = std::string(base::TrimRight(line, " "));
    text = base::Join(lines, "\n");
  } catch (const std::exception& e) {
    return base::Sprintf("yaml encoding failed %s", e.what());
  }
  std::string out;
  if (!caption.empty()) out += "- " + caption + "\n\n";
  return out + "```yaml\n" + text + "```";
}

// Scans the words of the label and links those that name a documented struct. With DBServer among
// the anchors, "[]DBServer" keeps its brackets and gets a link to "#dbserver". The scan walks the
// label while replacements go to the copy, so inserted markup is never scanned.
std::string FileDoc::EncodeType(std::string_view label) const {
  static const RE2 kWord("(\\w+)");
  std::string out(label);
  re2::StringPiece rest(label.data(), label.size());
  std::string word;
  while (RE2::FindAndConsume(&rest, kWord, &word)) {
    auto it = Anchors.find(word);
    if (it != Anchors.end()) out = base::ReplaceAll(out, word, FormatLink(word, "#" + it->second));
  }
  return out;
}

std::string FileDoc::Encode() {
  // The anchors of all structs must be known before the first section is written, because a struct
  // may refer to one that comes later in the list.
  Anchors.clear();
  for (const Doc* s : Structs) Anchors[s->Type] = base::ToLower(s->Type);

  std::string out = "\n" + Description;
  for (const Doc* s : Structs) {
    out += "\n---\n\n## " + s->Type + "\n\n";
    if (!s->Description.empty()) out += s->Description + "\n";
    if (!s->AppearsIn.empty()) {
      out += "\nAppears in:\n\n";
      for (const Appearance& a : s->AppearsIn) {
        out += "- <code>" + EncodeType(a.TypeName) + "." + a.FieldName + "</code>\n";
      }
    }
    if (!s->Examples.empty()) {
      out += "\n**示例**:\n";
      for (const auto& ex : s->Examples) {
        // The empty key leaves a struct's example unwrapped; a field's example below is put under
        // the field's name.
        out += "\n" + EncodeYaml(*ex, "", ex->Name) + "\n";
      }
      out += "\n";
    }
    for (const Doc& f : s->Fields) {
      // An entry without a name only holds a position and gets no section.
      if (f.Name.empty()) continue;
      out += "\n### " + f.Name + "\n\n**类型**: " + EncodeType(f.Type) +
             "\n\n**描述**: " + FormatDescription(f.Description);
      if (!f.Values.empty()) {
        out += "\n\n**可选值**: \n\n";
        for (const std::string& v : f.Values) out += "- " + v + "\n";
      }
      out += "\n";
      if (!f.Examples.empty()) {
        out += "\n**示例**:\n";
        for (const auto& ex : f.Examples) {
          out += "\n" + EncodeYaml(*ex, f.Name, ex->Name) + "\n";
        }
      }
      out += "\n**新增于**: " + f.SupportedFrom + "\n";
    }
  }
  return CollapseBlankLines(std::move(out));
}

void FileDoc::Write(const std::string& dir, const std::string& header) {
  const std::string body_text = Encode();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // ENOENT is the one failure that leads to creating the directory; errno is read before another
    // call can change it.
    if (errno != ENOENT) throw file::PathError("stat", dir, errno);
    file::MkdirAll(dir, 0777);
  } else if (!S_ISDIR(st.st_mode)) {
    throw base::Error("destination path should be a directory");
  }
  std::string body(base::TrimSpace(body_text));
  // "Package v1" is 10 characters long, hence the 10. The trim comes first because the encoded
  // page starts with a newline, which would hide the prefix.
  if (body.starts_with("Package v1")) body = std::string(base::TrimSpace(body.substr(10)));
  const std::string text =
      header + "# 配置文件\n\nZUVAK 的配置文件采用 [YAML格式](./yaml-grammar.md)。\n\n" + body;
  file::WriteFile(dir + "/" + base::ToLower(Name) + ".md", text, 0666);
}

}  // namespace zuvak::encoder
