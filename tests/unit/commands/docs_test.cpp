// The docs command: pages of the command tree, the table of contents and the configuration page.
#include "commands/docs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/program_status.h"
#include "support/test_paths.h"

namespace zuvak::commands {
namespace {

namespace fs = std::filesystem;

// Checks the generated documentation at two levels: one test hands a small command tree to the
// generator in process, the others run the built program through a shell and inspect the files it
// leaves. Each test works in its own temporary directory, which holds the pages, the metadata home
// and the captured output, and goes away at the end. A file that cannot be opened reads as an
// empty string here, so a check that text is present fails on a missing page, but one that text is
// absent would pass.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zuvak_docs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs zuvak with the arguments; its exit status, and its output in *output.
  int Zuvak(const std::string& args, std::string* output = nullptr, const std::string& env = "") {
    // Every call overwrites this one file, so the output has to be read before the next run.
    // Standard error is sent there too, which is how the tests find error messages. The shell
    // splits `args`, making "docs a b" two arguments, and takes `env` as assignments in front of
    // the program.
    const std::string out_file = dir_ + "/zuvak.out";
    const std::string cmd = "ZUVAK_HOME=" + dir_ + "/home ZUVAK_NO_CHECK_VERSION=true " + env +
                            " " + zuvak::testing::ProgramPath() + " " + args + " > " + out_file +
                            " 2>&1";
    const int status = zuvak::testing::RunProgram(cmd);
    if (output != nullptr) *output = ReadFile(out_file);
    return status;
  }

  std::vector<std::string> Pages(const std::string& out) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out + "/commands")) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting allows comparison with a literal list. There
    // "r-a-x.md" precedes "r-a.md", as '-' sorts before '.'.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// The handler is empty because the generator test only describes these commands and does not
// execute them.
std::unique_ptr<vipex::Command> Runnable(const char* use, const char* short_text) {
  auto c = std::make_unique<vipex::Command>();
  c->Use = use;
  c->Short = short_text;
  c->Run = [](vipex::Command&, const std::vector<std::string>&) {};
  return c;
}

TEST_F(DocsTest, TableOfContentsOfASmallTree) {
  auto root = Runnable("r", "root");
  // Ownership moves into the tree, so the returned reference is what remains for adding children
  // or setting fields.
  vipex::Command& a = root->AddCommand(Runnable("a", "A"));
  a.AddCommand(Runnable("x", "X"));
  root->AddCommand(Runnable("b", "B"));
  vipex::Command& hidden = root->AddCommand(Runnable("h", "H"));
  hidden.Hidden = true;
  GenCommandDocs(*root, dir_, false);
  // The root stands at the same indent as its direct children, and only x goes a level deeper. The
  // childless b comes before a, although a was added first. The hidden h gets neither an entry nor
  // a page.
  EXPECT_EQ(ReadFile(dir_ + "/toc.md"),
            "+ 命令介绍\n"
            "  + [r](./commands/r.md)\n"
            "  + [r b](./commands/r-b.md)\n"
            "  + [r a](./commands/r-a.md)\n"
            "    + [r a x](./commands/r-a-x.md)");
  EXPECT_EQ(Pages(dir_), (std::vector<std::string>{"r-a-x.md", "r-a.md", "r-b.md", "r.md"}));
  const std::string page = ReadFile(dir_ + "/commands/r-a.md");
  // Cuts off the front matter, whose date varies. The search starts at 4, past the opening
  // "---\n", and 5 is the length of the closing "---\n\n".
  const std::string body = page.substr(page.find("---\n\n", 4) + 5);
  EXPECT_EQ(body,
            "# r a\n\nA\n\n## 语法\n\n```bash\nr a [flags]\n```\n\n## 选项\n\n### -h, --help\n\n"
            "* 说明: help for a\n* 数据类型: bool\n* 默认值: false\n\n## 另请参阅\n\n"
            "* [r](./r.md) - root\n* [r a x](./r-a-x.md) - X\n");
  // Title and summary hold the page's path including the output directory, and the comparison
  // stops at the date key.
  EXPECT_TRUE(page.starts_with("---\ntitle: " + dir_ + "/commands/r-a.md\nsummary: " + dir_ +
                               "/commands/r-a.md\nauthor: zuvak\ndate: "));
}

TEST_F(DocsTest, ArgumentCount) {
  std::string out;
  EXPECT_EQ(Zuvak("docs", &out), 1);
  EXPECT_NE(out.find("accepts 1 arg(s), received 0"), std::string::npos) << out;
  EXPECT_EQ(Zuvak("docs a b", &out), 1);
  EXPECT_NE(out.find("accepts 1 arg(s), received 2"), std::string::npos) << out;
}

TEST_F(DocsTest, RealTree) {
  const std::string out = dir_ + "/out";
  ASSERT_EQ(Zuvak("docs " + out), 0);
  const std::vector<std::string> pages = Pages(out);
  for (const char* want : {"zuvak.md", "zuvak-meta-home.md", "zuvak-completion.md",
                           "zuvak-completion-bash.md", "zuvak-completion-powershell.md"}) {
    EXPECT_NE(std::find(pages.begin(), pages.end(), want), pages.end()) << want;
  }
  // These commands exist in the program but are left out of the pages by default.
  for (const char* hidden : {"zuvak-docs.md", "zuvak-dump-os-profiles.md", "zuvak-help.md"}) {
    EXPECT_EQ(std::find(pages.begin(), pages.end(), hidden), pages.end()) << hidden;
  }
  const std::string toc = ReadFile(out + "/toc.md");
  EXPECT_TRUE(
      toc.starts_with("+ 命令介绍\n  + [zuvak](./commands/zuvak.md)\n  + [zuvak completion]"))
      << toc;
  EXPECT_NE(toc.find("\n  + [zuvak meta](./commands/zuvak-meta.md)\n    + [zuvak meta merge]"),
            std::string::npos);
  // This holds only while links are relative: the temporary directory's own name contains "docs",
  // so an absolute path in the table would fail here.
  EXPECT_EQ(toc.find("docs"), std::string::npos);
  for (const std::string& name : pages) {
    const std::string page = ReadFile(out + "/commands/" + name);
    EXPECT_EQ(page.find('\t'), std::string::npos) << name;
    // Three newlines in a row would mean two blank lines; one blank line is the most a page may
    // have.
    EXPECT_EQ(page.find("\n\n\n"), std::string::npos) << name;
    EXPECT_TRUE(page.ends_with("\n") && !page.ends_with("\n\n")) << name;
  }
  const std::string home = ReadFile(out + "/commands/zuvak-meta-home.md");
  EXPECT_NE(home.find("## 从父命令继承的选项\n"), std::string::npos);
  EXPECT_NE(home.find("### --log-file string\n\n* 说明: "), std::string::npos);
  EXPECT_NE(home.find("* 默认值: \"\"\n"), std::string::npos);
  EXPECT_NE(home.find("## 开始支持的版本\n\nv0.4\n"), std::string::npos);
  const std::string root = ReadFile(out + "/commands/zuvak.md");
  EXPECT_NE(root.find("## 选项\n\n### --disable-color\n"), std::string::npos);
  // The root has no parent, so its flags appear as its own options, while the subcommand above
  // lists --log-file as inherited.
  EXPECT_EQ(root.find("从父命令继承的选项"), std::string::npos);
  EXPECT_TRUE(ReadFile(out + "/config.md").starts_with("---\ntitle: Configuration\n"));

  // A rerun overwrites; the experimental switch gives docs its own page.
  fs::resize_file(out + "/commands/zuvak.md", 0);
  // Both files are emptied first, so what is read afterwards must come from the second run.
  fs::resize_file(out + "/toc.md", 0);
  ASSERT_EQ(Zuvak("docs " + out, nullptr, "ZUVAK_EXPERIMENTAL=true"), 0);
  EXPECT_EQ(ReadFile(out + "/commands/zuvak.md").substr(0, 4), "---\n");
  EXPECT_NE(ReadFile(out + "/toc.md").find("[zuvak docs](./commands/zuvak-docs.md)"),
            std::string::npos);
}

TEST_F(DocsTest, LanguageAndParts) {
  // Both spellings must give English headings. Each gets its own directory, so pages from one pass
  // cannot satisfy the other.
  for (const char* lang : {"en", "EN"}) {
    const std::string out = dir_ + "/" + lang;
    ASSERT_EQ(Zuvak(std::string("docs --cli --language ") + lang + " " + out), 0);
    EXPECT_FALSE(fs::exists(out + "/config.md"));
    const std::string page = ReadFile(out + "/commands/zuvak-meta-home.md");
    // The last heading, for the supporting version, stays Chinese even in English pages.
    for (const char* heading : {"## Usage\n", "## Examples\n",
                                "## Options inherited from parent "
                                "commands\n",
                                "## See Also\n", "## 开始支持的版本\n"}) {
      EXPECT_NE(page.find(heading), std::string::npos) << lang << heading;
    }
    // The newline after "Options" keeps the heading for inherited options from matching.
    EXPECT_NE(ReadFile(out + "/commands/zuvak-demo.md").find("## Options\n"), std::string::npos);
  }
  // An unknown language such as "fr" is not an error: the run succeeds with the Chinese headings.
  for (const char* lang : {"zh", "fr"}) {
    const std::string out = dir_ + "/" + lang;
    ASSERT_EQ(Zuvak(std::string("docs --cli --language ") + lang + " " + out), 0);
    EXPECT_NE(ReadFile(out + "/commands/zuvak-meta-home.md").find("## 语法\n"), std::string::npos);
  }
  // With --config alone only the configuration page is written, the reverse of --cli above;
  // RealTree passes neither switch and gets both parts.
  const std::string config_only = dir_ + "/config";
  ASSERT_EQ(Zuvak("docs --config " + config_only), 0);
  EXPECT_TRUE(fs::exists(config_only + "/config.md"));
  EXPECT_FALSE(fs::exists(config_only + "/commands"));
  EXPECT_FALSE(fs::exists(config_only + "/toc.md"));

  // An output path under a regular file cannot be created.
  std::ofstream(dir_ + "/plain") << "x";
  std::string out;
  EXPECT_EQ(Zuvak("docs " + dir_ + "/plain/sub", &out), 1);
  EXPECT_NE(out.find("failed to create output directory \"" + dir_ + "/plain/sub\""),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace zuvak::commands
