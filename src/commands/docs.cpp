// The docs command: Markdown pages of every command, their table of contents and the reference
// of the topology file, for the documentation site.
#include "commands/docs.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "commands/commands.h"
#include "core/file.h"
#include "core/i18n.h"
#include "topology/docs/config_doc.h"

namespace zuvak::commands {

namespace {

using Args = std::vector<std::string>;
using i18n::T;

// Section headings of the English pages; the supported-from heading has none and stays.
const std::map<std::string, std::string>& HeadingMap() {
  // Built once, on the first call, and shared by all pages after that.
  static const std::map<std::string, std::string> headings = {
      {"说明", "Synopsis"}, {"语法", "Usage"},
      {"示例", "Examples"}, {"另请参阅", "See Also"},
      {"选项", "Options"},  {"从父命令继承的选项", "Options inherited from parent commands"},
  };
  return headings;
}

// State of one generation run, passed by reference through the recursion so that each page adds
// its line to the same table of contents.
struct DocsRun {
  bool english = false;
  std::string toc;  // one line per page, in the order the pages are written

  // A heading without an entry in the map stays in Chinese, even on English pages.
  std::string Heading(const std::string& chinese) const {
    if (!english) return chinese;
    auto it = HeadingMap().find(chinese);
    return it == HeadingMap().end() ? chinese : it->second;
  }
};

// Spaces in the command path become hyphens: "zuvak gen-static-config" gives
// "zuvak-gen-static-config.md". The links between pages rely on the same rule.
std::string FileName(const vipex::Command& cmd) {
  return base::ReplaceAll(cmd.CommandPath(), " ", "-") + ".md";
}

// Decides both which commands get a page and which children are linked, so that a link to a child
// has a page behind it.
bool Listed(const vipex::Command& cmd) {
  return cmd.IsAvailableCommand() && !cmd.IsAdditionalHelpTopicCommand();
}

void PrintFlagSet(std::string& buf, vipex::FlagSet& flags) {
  flags.VisitAll([&](vipex::Flag& flag) {
    if (flag.Hidden) return;
    auto [varname, usage] = vipex::UnquoteUsage(flag);
    const std::string type = flag.Value->Type();
    std::string line = flag.Shorthand.empty()
                           ? base::Sprintf("### --%s", flag.Name)
                           : base::Sprintf("### -%s, --%s", flag.Shorthand, flag.Name);
    if (!varname.empty()) line += " " + varname;
    // Shows the value a flag takes when it is given without one: a string flag "color" with "auto"
    // there reads --color string[="auto"]. The usual "true" of a bool and "+1" of a count are left
    // out as noise.
    if (!flag.NoOptDefVal.empty()) {
      if (type == "string") {
        line += base::Sprintf("[=\"%s\"]", flag.NoOptDefVal);
      } else if (!(type == "bool" && flag.NoOptDefVal == "true") &&
                 !(type == "count" && flag.NoOptDefVal == "+1")) {
        line += base::Sprintf("[=%s]", flag.NoOptDefVal);
      }
    }
    buf += line + "\n\n";
    buf += "* 说明: " + T(usage) + "\n";
    buf += "* 数据类型: " + (varname.empty() ? std::string("bool") : varname) + "\n";
    // Quoting turns an empty string default into "", so string flags still get a default line; for
    // other types an empty default drops it.
    const std::string def = type == "string" ? base::Sprintf("%q", flag.DefValue) : flag.DefValue;
    if (!def.empty()) buf += "* 默认值: " + def + "\n";
    if (!flag.Deprecated.empty()) buf += "* 废弃：" + flag.Deprecated + "\n";
    buf += "\n";
  });
}

// Keeps the section heading off a page that would have nothing under it: a command with no parent
// and no listed child.
bool HasSeeAlso(vipex::Command& cmd) {
  if (cmd.HasParent()) return true;
  for (vipex::Command* c : cmd.Commands()) {
    if (Listed(*c)) return true;
  }
  return false;
}

// The body of one page.
std::string PageBody(const DocsRun& run, vipex::Command& cmd,
                     const std::function<std::string(const std::string&)>& link) {
  // Both calls come before flags and children are read, so that whatever they add can show on the
  // page.
  cmd.InitDefaultHelpCmd();
  cmd.InitDefaultHelpFlag();
  const std::string path = cmd.CommandPath();
  auto heading = [&](const std::string& h) { return "## " + run.Heading(h) + "\n\n"; };

  std::string buf = "# " + path + "\n\n" + T(cmd.Short) + "\n\n";
  if (!cmd.Long.empty()) {
    buf += heading("说明");
    for (std::string line : base::Split(cmd.Long, "\n")) {
      // A heading line in the long text loses its closing colon: "## Notes:" becomes "## Notes".
      if (line.starts_with("#") && line.ends_with(":")) line.pop_back();
      buf += line + "\n";
    }
    buf += "\n";
  }
  if (cmd.Runnable()) buf += heading("语法") + "```bash\n" + cmd.UseLine() + "\n```\n\n";
  if (!cmd.Example.empty()) buf += heading("示例") + "```bash\n" + cmd.Example + "\n```\n\n";
  if (cmd.LocalFlags().HasAvailableFlags()) {
    buf += heading("选项");
    PrintFlagSet(buf, cmd.LocalFlags());
  }
  if (cmd.InheritedFlags().HasAvailableFlags()) {
    buf += heading("从父命令继承的选项");
    PrintFlagSet(buf, cmd.InheritedFlags());
  }
  if (!cmd.SupportFrom.empty()) buf += "## 开始支持的版本\n\nv" + cmd.SupportFrom + "\n\n";
  if (HasSeeAlso(cmd)) {
    buf += heading("另请参阅");
    if (vipex::Command* parent = cmd.Parent()) {
      buf += base::Sprintf("* [%s](%s)%s\n", parent->CommandPath(), link(FileName(*parent)),
                           parent->Short.empty() ? std::string() : " - " + parent->Short);
    }
    // Sorts a copy by name, leaving the command's own order, which the table of contents follows,
    // untouched.
    std::vector<vipex::Command*> children = cmd.Commands();
    std::stable_sort(children.begin(), children.end(),
                     [](vipex::Command* a, vipex::Command* b) { return a->Name() < b->Name(); });
    for (vipex::Command* child : children) {
      if (!Listed(*child)) continue;
      const std::string child_path = path + " " + child->Name();
      buf += base::Sprintf("* [%s](%s) - %s\n", child_path,
                           link(base::ReplaceAll(child_path, " ", "-") + ".md"), child->Short);
    }
    buf += "\n";
  }

  // Sections end in blank lines of their own, so runs of three or more newlines can arise; they
  // shrink to one blank line.
  static const RE2 kBlankRuns("\n\n+");
  RE2::GlobalReplace(&buf, kBlankRuns, "\n\n");
  buf = base::ReplaceAll(buf, "\t", "");
  buf = base::ReplaceAll(buf, "####", "###");
  // Drops the closing blank line, since the return adds a single newline back.
  if (buf.ends_with("\n\n")) buf.resize(buf.size() - 2);
  return buf + "\n";
}

// The pages of the command's listed descendants, then its own.
void GenMarkdownTree(DocsRun& run, vipex::Command& cmd, const std::string& dir) {
  // Children come before their parent, so their lines also enter the table of contents first;
  // GenCommandDocs relies on this when it reverses the lines.
  for (vipex::Command* child : cmd.Commands()) {
    if (Listed(*child)) GenMarkdownTree(run, *child, dir);
  }
  const std::string path = cmd.CommandPath();
  const size_t words = base::Fields(path).size();
  std::string indent;
  // The root and its direct children share the first level: a path of one or two words is indented
  // by two spaces, one of three words by four.
  for (size_t i = 0; i < std::max<size_t>(1, words - 1); ++i) indent += "  ";
  run.toc += indent + base::Sprintf("+ [%s](./commands/%s)", path, FileName(cmd)) + "\n";

  const std::string file_path = dir + "/" + FileName(cmd);
  const std::string body = PageBody(run, cmd, [](const std::string& name) { return "./" + name; });
  file::WriteFile(file_path, Prepender(file_path) + body, 0666);
}

// Only path errors get the new message, whose one placeholder takes the directory; other
// exceptions pass through unchanged.
void CreateDir(const std::string& dir, const char* message) {
  try {
    file::MkdirAll(dir, 0777);
  } catch (const file::PathError&) {
    throw base::Error(base::Sprintf(message, dir));
  }
}

void RunDocs(vipex::Command& cmd, const std::string& out, const std::string& language, bool cli,
             bool config) {
  // Case does not matter for "en"; any other value, such as "fr", gives the Chinese pages.
  const bool english = base::ToLower(language) == "en";
  const std::string lang = english ? "en_US" : "zh_CN";
  // Has to come before the pages are built, because PageBody looks up its texts through T.
  i18n::LoadTranslations("zuvak", [lang] { return lang; });

  CreateDir(out, "failed to create output directory %q");
  // With neither flag both parts are written; with both flags set this is false, but each part is
  // switched on by its own flag.
  const bool both = !cli && !config;
  if (cli || both) GenCommandDocs(cmd.Root(), out, english);
  if (config || both) {
    try {
      config::GetConfigDoc().Write(out, Prepender("Configuration"));
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception&) {
      base::Wrap("failed to generate config docs");
    }
  }
}

}  // namespace

// Writes the command pages under out/commands and the table of contents beside that directory. It
// creates the commands directory itself, so it does not depend on RunDocs for it.
void GenCommandDocs(vipex::Command& root, const std::string& out, bool english) {
  DocsRun run;
  run.english = english;
  const std::string commands_dir = out + "/commands";
  CreateDir(commands_dir, "failed to create commands directory %q");
  try {
    GenMarkdownTree(run, root, commands_dir);
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    base::Wrap("failed to generate cli docs");
  }
  // Trims line ends only, because a wider trim would also eat the indentation of the first entry;
  // a newline left at the end would become an empty first line after the reversal.
  std::vector<std::string> lines = base::Split(base::Trim(run.toc, "\r\n"), "\n");
  // Puts parents above their children: pages written as a, c, b, root, with c under b, are listed
  // as root, b, c, a. Siblings therefore appear in the reverse of their tree order.
  std::reverse(lines.begin(), lines.end());
  const std::string toc = "+ 命令介绍\n" + base::Join(lines, "\n");
  try {
    file::WriteFile(out + "/toc.md", toc, 0666);
  } catch (const file::PathError& e) {
    base::Wrap(e.Op() == "open" ? "failed to create toc.md" : "failed to write toc.md");
  }
}

// The front matter that opens a generated page; the date is the local time of the run, so two runs
// over the same commands differ in it.
std::string Prepender(const std::string& text) {
  return "---\ntitle: " + text + "\nsummary: " + text +
         "\nauthor: zuvak\ndate: " + base::Time::Now().Local().Format(base::kRFC3339) + "\n---\n\n";
}

std::unique_ptr<vipex::Command> newDocsCmd(const std::string& group) {
  auto cmd = std::make_unique<vipex::Command>();
  cmd->Use = "docs <output> [flags]";
  cmd->Short = "Generate documentation for the CLI or config";
  cmd->Group = group;
  cmd->Hidden = !IsZUVAKExperimental();
  // RunDocs reads args[0] without a check of its own and counts on this rule.
  cmd->Args = vipex::ExactArgs(1);
  auto config = std::make_shared<bool>(false);
  auto cli = std::make_shared<bool>(false);
  auto language = std::make_shared<std::string>();
  // The flag targets are shared pointers held by both callbacks, so they outlive this function and
  // RunE reads what the flags have set.
  cmd->DeferFlags([config, cli, language](vipex::Command& c) {
    c.Flags().BoolVar(config.get(), "config", false,
                      "Generate documentation for the default configuration");
    c.Flags().BoolVar(cli.get(), "cli", false, "Generate documentation for the CLI");
    c.Flags().StringVar(language.get(), "language", "zh",
                        "Switch commands doc language, support: zh,en");
  });
  cmd->RunE = [config, cli, language](vipex::Command& c, const Args& args) {
    RunDocs(c, args[0], *language, *cli, *config);
  };
  return cmd;
}

}  // namespace zuvak::commands
