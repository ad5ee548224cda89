// The commented YAML encoder, the Markdown reference page and the topology file's reference.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/error_text.h"
#include "topology/config.h"
#include "topology/docs/config_doc.h"
#include "topology/docs/encoder.h"
#include "topology/yaml/emit.h"

namespace zuvak::encoder {
namespace {

// Small documented records.
struct Inner {
  std::string Name;
  int64_t Port = 0;
  static const encoder::Doc& Doc();
};

// The encoder reaches the fields through this function. The constraint admits Inner and const
// Inner, so one body serves reading and writing. The order of the calls must match Fields in
// Inner::Doc(), because entries are paired with fields by position.
template <class S, class V>
requires std::is_same_v<std::remove_const_t<S>, Inner>
void VisitFields(S& s, V& v) {
  v(Tag("Name", "name"), s.Name);
  v(Tag("Port", "port,omitempty"), s.Port);
}

struct Outer {
  int Secret = 0;  // hidden: holds position 0
  std::string Title;
  std::shared_ptr<Inner> Child;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  std::string Lower;
  std::vector<std::string> Opts;
  std::vector<std::string> Plain;
  static const encoder::Doc& Doc();
};

template <class S, class V>
requires std::is_same_v<std::remove_const_t<S>, Outer>
void VisitFields(S& s, V& v) {
  // A hidden field writes nothing but still takes a position. Outer::Doc() answers with an empty
  // entry in first place; without it, each later comment would move to the wrong key.
  v(Tag::Hidden(), s.Secret);
  v(Tag("Title", "title"), s.Title);
  v(Tag("Child", "child"), s.Child);
  v(Tag("List", "list,omitempty"), s.List);
  v(Tag("Map", "map,omitempty"), s.Map);
  // The tag gives no key name, so the key is the member name in lower case, "lower".
  v(Tag("Lower", ",omitempty"), s.Lower);
  v(Tag("Opts", "opts,omitempty"), s.Opts);
  v(Tag("Plain", "plain"), s.Plain);
}

// Builds a field's entry from its key, its line comment and an optional head comment. For a list
// or a record, the line comment serves as head when none is given, as the expected texts below
// show.
Doc Entry(const std::string& name, const std::string& line, const std::string& head = "") {
  Doc d;
  d.Name = name;
  d.Comments[kHead] = head;
  d.Comments[kLine] = line;
  return d;
}

const Doc& Inner::Doc() {
  // Built once, on the first call. The encoder and the tests share this one object afterwards,
  // examples included.
  static const encoder::Doc doc = [] {
    encoder::Doc d;
    d.Type = "Inner";
    d.Comments[kLine] = "inner type";
    encoder::Doc name = Entry("name", "inner name");
    name.AddExample("", Value(std::string("inner-example")));  // for Populate
    d.Fields = {name, Entry("port", "inner port")};
    return d;
  }();
  return doc;
}

const Doc& Outer::Doc() {
  static const encoder::Doc doc = [] {
    encoder::Doc d;
    encoder::Doc opts = Entry("opts", "options line");
    opts.AddExample("opts caption", Value(std::vector<std::string>{"-a", "-b"}));
    encoder::Doc plain = Entry("plain", "plain line");
    plain.AddExample("", Value(std::vector<std::string>{"x"}));
    // The empty entry stands for the hidden Secret and keeps the following entries in step with
    // VisitFields.
    d.Fields = {encoder::Doc{},
                Entry("title", "title line"),
                Entry("child", "child line"),
                Entry("list", "list line", "list own head"),
                Entry("map", "map line"),
                Entry("lower", "lower line"),
                opts,
                plain};
    return d;
  }();
  return doc;
}

// Goes through the node tree to text, so comment placement and indentation are checked together.
std::string Encode(const Outer& o, Options opts) { return yaml::Emit(ToYamlNode(o, opts)); }

TEST(EncoderTest, DocumentationComments) {
  Outer o;
  o.Title = "t";
  o.Child = std::make_shared<Inner>();
  o.Child->Name = "web";
  o.List = {"a"};
  o.Map = {{"1.0.0.2", "/dev/sdc"}, {"1.0.0.1", "/dev/sdb"}};
  o.Lower = "low";
  o.Plain = {"p"};
  // A scalar carries its comment on its own line, while a record, list or map has it above the
  // key. The list has its own head, which wins, so "list line" does not appear. Port is 0 and Opts
  // is empty, so both are left out, and their comments with them.
  EXPECT_EQ(Encode(o, NewOptions({WithComments(kCommentsWithDocs)})),
            "title: t # title line\n"
            "# child line\n"
            "child:\n"
            "    name: web # inner name\n"
            "# list own head\n"
            "list:\n"
            "    - a\n"
            "# map line\n"
            "map:\n"
            "    1.0.0.1: /dev/sdb\n"
            "    1.0.0.2: /dev/sdc\n"
            "lower: low # lower line\n"
            "# plain line\n"
            "plain:\n"
            "    - p\n");
  // Without comments, and with empty "omitempty" fields written.
  Outer empty;
  // With WithOmitEmpty(false) the omitempty marks are ignored, so each visible key appears: a null
  // record as null, an empty list as [] and an empty map as {}.
  EXPECT_EQ(Encode(empty, NewOptions({WithComments(kCommentsNone), WithOmitEmpty(false)})),
            "title: \"\"\nchild: null\nlist: []\nmap: {}\nlower: \"\"\nopts: []\nplain: []\n");
  empty.Child = std::make_shared<Inner>();
  EXPECT_TRUE(Encode(empty, NewOptions({WithComments(kCommentsNone), WithOmitEmpty(false)}))
                  .starts_with("title: \"\"\nchild:\n    name: \"\"\n    port: 0\nlist: []\n"));
}

TEST(EncoderTest, NullRecordKeepsItsFieldComment) {
  Outer o;
  // A null record is printed like a scalar, so its comment goes beside the value instead of above
  // the key as it does for a filled record.
  EXPECT_EQ(Encode(o, NewOptions({WithComments(kCommentsWithDocs)})),
            "title: \"\" # title line\n"
            "child: null # child line\n"
            "# plain line\n"
            "plain: []\n");
}

TEST(EncoderTest, ExamplesAsCommentedLines) {
  Outer o;
  o.Title = "t";
  // The two examples come out differently. Plain is written even when empty, so just its example
  // items follow as comments. Opts is left out, so its whole block is commented, and its own
  // comment lines get a second # in front.
  EXPECT_EQ(Encode(o, NewOptions({WithComments(kCommentsBoth)})),
            "title: t # title line\n"
            "child: null # child line\n"
            "# plain line\n"
            "plain: []\n"
            "#   - x\n"
            "#\n"
            "# # options line\n"
            "# #\n"
            "# # opts caption\n"
            "# opts:\n"
            "#     - -a\n"
            "#     - -b\n");
}

// A hidden field, then a field whose entry has an example.
struct Box {
  int Secret = 0;  // hidden: holds position 0
  std::string Label;
  Inner Content;
  static const encoder::Doc& Doc();
};

template <class S, class V>
requires std::is_same_v<std::remove_const_t<S>, Box>
void VisitFields(S& s, V& v) {
  v(Tag::Hidden(), s.Secret);
  v(Tag("Label", "label,omitempty"), s.Label);
  v(Tag("Content", "value"), s.Content);
}

// Two examples of the type, the second with a reference, a list and a map; entries without
// examples.
struct Crate {
  std::string Label;
  Inner Content;
  std::shared_ptr<Inner> Ref;
  std::vector<Inner> Items;
  std::map<std::string, Inner> ByName;
  static const encoder::Doc& Doc();
};

template <class S, class V>
requires std::is_same_v<std::remove_const_t<S>, Crate>
void VisitFields(S& s, V& v) {
  v(Tag("Label", "label,omitempty"), s.Label);
  // The key "value" differs from the member name Content. Documentation entries use the key, not
  // the member name.
  v(Tag("Content", "value"), s.Content);
  v(Tag("Ref", "ref,omitempty"), s.Ref);
  v(Tag("Items", "items,omitempty"), s.Items);
  v(Tag("ByName", "by_name,omitempty"), s.ByName);
}

// Sets the label and leaves the rest at defaults, so other values seen in the output must come
// from Populate.
std::shared_ptr<Crate> CrateLabelled(const std::string& label) {
  auto c = std::make_shared<Crate>();
  c->Label = label;
  return c;
}

const Doc& Crate::Doc() {
  static const encoder::Doc doc = [] {
    encoder::Doc d;
    d.Type = "Crate";
    // The order of the examples matters: Populate(0) takes "first" and Populate(1) takes "second".
    d.AddExample("first", Value(CrateLabelled("first")));
    auto second = CrateLabelled("second");
    // A non-null reference with an empty record inside shows that Populate does not go through
    // references: its name stays empty in the output.
    second->Ref = std::make_shared<Inner>();
    // Two empty records give Populate something to walk. The map entry below does the same for
    // maps.
    second->Items.resize(2);
    second->ByName["k"] = Inner{};
    d.AddExample("second", Value(second));
    d.Fields = {Entry("label", "crate label"), Entry("value", "crate value"),
                Entry("ref", "crate ref"), Entry("items", "crate items"),
                Entry("by_name", "crate map")};
    return d;
  }();
  return doc;
}

const Doc& Box::Doc() {
  static const encoder::Doc doc = [] {
    encoder::Doc d;
    d.Type = "Box";
    encoder::Doc label = Entry("label", "box label");
    label.AddExample("", Value(std::string("from-entry")));
    // The type has no examples of its own, so a label can only come from the entry's example.
    d.Fields = {encoder::Doc{}, label, Entry("value", "box value")};
    return d;
  }();
  return doc;
}

// Comments are switched off so that the comparison covers values alone.
std::string Emitted(const Example& e) {
  return yaml::Emit(e.Encode(NewOptions({WithComments(kCommentsNone)})));
}

// Populate sets a referenced record from its type's example at the index (the last one past the
// end), then each field from its entry's example, walking records, lists and maps but no
// reference; a plain value and a null reference stay as they are; it runs once.
TEST(EncoderTest, PopulateFillsNestedExamples) {
  auto crate = std::make_shared<Crate>();
  crate->Label = "replaced";
  Example e("", Value(crate));
  // Index 1 replaces the whole crate with the type's second example, so the label "replaced" is
  // lost. The inner names are then filled from the entry's example, in Content, in both items and
  // in the map.
  e.Populate(1);
  EXPECT_EQ(Emitted(e),
            "label: second\n"
            "value:\n    name: inner-example\n"
            "ref:\n    name: \"\"\n"
            "items:\n    - name: inner-example\n    - name: inner-example\n"
            "by_name:\n    k:\n        name: inner-example\n");
  // A second run with index 0 would give "first" if it had any effect.
  e.Populate(0);  // once only
  EXPECT_TRUE(Emitted(e).starts_with("label: second\n"));

  Example past("", Value(std::make_shared<Crate>()));
  // The type has two examples, so index 7 falls back to the last and gives the same start as index
  // 1.
  past.Populate(7);
  EXPECT_TRUE(Emitted(past).starts_with("label: second\nvalue:\n    name: inner-example\n"));

  // An entry's own example replaces the field, after the type's example.
  auto box = std::make_shared<Box>();
  box->Label = "mine";
  Example boxed("", Value(box));
  boxed.Populate(0);
  // Both steps show here: the label from the entry replaces "mine", and the walk continues into
  // Content.
  EXPECT_EQ(Emitted(boxed), "label: from-entry\nvalue:\n    name: inner-example\n");

  // Held by value and not through a pointer, the record is left as it is, even though its name has
  // an example.
  Example plain("", Value(Inner{}));
  plain.Populate(0);
  EXPECT_EQ(Emitted(plain), "name: \"\"\n");
  Example null("", Value(std::shared_ptr<Crate>()));
  null.Populate(0);
  EXPECT_EQ(Emitted(null), "null\n");
}

// The examples of a type's own record find themselves among its type's examples: that must not
// wait for their own lock. The topology examples come out unchanged.
TEST(EncoderTest, PopulateOfATypesOwnExample) {
  const Doc& crate = Crate::Doc();
  // This example belongs to the shared documentation object, so it is filled in place and stays
  // filled for later tests in the process. Its label is still "first" because index 0 picks the
  // example itself.
  crate.Examples[0]->Populate(0);
  EXPECT_TRUE(
      Emitted(*crate.Examples[0]).starts_with("label: first\nvalue:\n    name: inner-example\n"));
  const Doc& topology = config::Config::Doc();
  const std::string before = Emitted(*topology.Examples[1]);
  // Each example gets its own position as the index, so it is filled from itself and keeps its
  // content.
  for (size_t i = 0; i < topology.Examples.size(); ++i) topology.Examples[i]->Populate(i);
  EXPECT_EQ(Emitted(*topology.Examples[1]), before);
}

// A rendered example is populated first.
TEST(EncoderTest, RenderedExamplesArePopulated) {
  Doc field = Entry("crate", "crate line");
  field.AddExample("caption", Value(std::make_shared<Crate>()));
  // The example was given as an empty crate, so the label "first" proves that rendering populated
  // it. The caption and the field's comment are commented twice, while the nested comments come
  // from the documentation of Crate and Inner.
  EXPECT_EQ(RenderExample("crate", &field, NewOptions({WithComments(kCommentsBoth)})),
            "# # crate line\n"
            "# #\n"
            "# # caption\n"
            "crate:\n"
            "    label: first # crate label\n"
            "    # crate value\n"
            "    value:\n"
            "        name: inner-example # inner name\n");
}

TEST(EncoderTest, Helpers) {
  Doc d;
  d.Fields = {Entry("a", ""), Entry("b", "")};
  d.Fields[0].Description = "first\nsecond";
  d.Fields[1].Description = "other";
  EXPECT_EQ(d.Describe("a", false), "first\nsecond");
  // With true, only the text before the first line break is returned. An unknown key gives an
  // empty string, and a position past the end gives null.
  EXPECT_EQ(d.Describe("a", true), "first");
  EXPECT_EQ(d.Describe("zz", false), "");
  EXPECT_EQ(d.Field(1)->Name, "b");
  EXPECT_EQ(d.Field(2), nullptr);
  Options o = NewOptions();
  EXPECT_EQ(o.Comments, kCommentsBoth);
  EXPECT_TRUE(o.OmitEmpty);
  EXPECT_TRUE(Enabled(kCommentsBoth, kCommentsWithDocs));
  // The second argument must be contained in full: both includes docs, but examples alone does not
  // include both.
  EXPECT_FALSE(Enabled(kCommentsWithExamples, kCommentsBoth));
  Doc type = Entry("", "type line", "type head");
  // The field's entry has no head comment, so the merged one takes the type's head. Null is
  // accepted on both sides and gives empty comments.
  Doc merged = MergeDoc(&type, &d.Fields[0]);
  EXPECT_EQ(merged.Comments[kHead], "type head");
  EXPECT_EQ(MergeDoc(nullptr, nullptr).Comments[kLine], "");
}

// ---- Markdown page ----

std::string ReadFile(const std::string& path) {
  // If the file cannot be opened, the result is an empty string, so a missing page shows up as a
  // failed comparison.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MarkdownTest, SmallPages) {
  Doc bare;
  bare.Type = "Bare";
  FileDoc page;
  page.Structs = {&bare};
  // Even a type without description or fields gets its separator and heading.
  EXPECT_EQ(page.Encode(), "\n\n---\n\n## Bare\n\n");

  Doc server;
  server.Type = "DBServer";
  server.Description = "servers";
  server.AppearsIn = {{"Config", "db_servers"}};
  Doc list = Entry("opts", "");
  list.Type = "[]string";
  list.SupportedFrom = "v0.3";
  // In a field's description each line break becomes one <br />, so the four in a row give four. A
  // type's description is treated differently, as the last page of this test shows.
  list.Description = "two\nlines\n\n\n\nafter three blank lines";
  list.AddExample("list caption", Value(std::vector<std::string>{"--a", "-b"}));
  Doc map = Entry("conf", "");
  map.Type = "map[string]string";
  map.SupportedFrom = "v1.0";
  map.Description = "conf";
  map.Values = {"x", "y"};
  // Without a caption the example has no bullet line above it. The keys come out sorted, k1 before
  // k2.
  map.AddExample("", Value(std::map<std::string, std::string>{{"k2", "v2"}, {"k1", "v1"}}));
  Doc servers = Entry("servers", "");
  // The type name becomes a link because DBServer is one of the types on this page. The list mark
  // [] stays outside the link, and string, which has no section, stays plain.
  servers.Type = "[]DBServer";
  servers.SupportedFrom = "v0.1";
  servers.Description = "list";
  Doc config;
  config.Type = "Config";
  // The empty first entry stands for a hidden field and must not produce a section.
  config.Fields = {Doc{}, list, map, servers};
  FileDoc two;
  two.Description = "Intro";
  two.Structs = {&config, &server};
  EXPECT_EQ(
      two.Encode(),
      "\nIntro\n---\n\n## Config\n\n"
      "### opts\n\n**类型**: []string\n\n**描述**: two<br />lines<br /><br /><br /><br />after "
      "three blank lines\n\n"
      "**示例**:\n\n- list caption\n\n```yaml\nopts:\n    - --a\n    - -b\n```\n\n"
      "**新增于**: v0.3\n\n"
      "### conf\n\n**类型**: map[string]string\n\n**描述**: conf\n\n**可选值**: \n\n- x\n- y\n\n"
      "**示例**:\n\n```yaml\nconf:\n    k1: v1\n    k2: v2\n```\n\n**新增于**: v1.0\n\n"
      "### servers\n\n**类型**: []<a href=\"#dbserver\">DBServer</a>\n\n**描述**: list\n\n"
      "**新增于**: v0.1\n\n---\n\n## DBServer\n\nservers\n\nAppears in:\n\n"
      "- <code><a href=\"#config\">Config</a>.db_servers</code>\n");
  EXPECT_EQ(two.EncodeType("map[string]string"), "map[string]string");
  EXPECT_EQ(two.EncodeType("Config"), "<a href=\"#config\">Config</a>");

  // Three blank lines in a type's description collapse to one.
  Doc spaced;
  spaced.Type = "Spaced";
  spaced.Description = "a\n\n\n\nb";
  FileDoc three;
  three.Structs = {&spaced};
  EXPECT_EQ(three.Encode(), "\n\n---\n\n## Spaced\n\na\n\nb\n");
}

TEST(MarkdownTest, Write) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/zuvak_mdwrite_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Doc bare;
  bare.Type = "Bare";
  FileDoc page;
  page.Name = "Page";
  // The first paragraph, "Package v1", is dropped when the page is written, and the text starts at
  // "Intro". The later description without such a paragraph is kept in full.
  page.Description = "Package v1\n\nIntro";
  page.Structs = {&bare};

  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // Write is tried on it.
  std::ofstream(dir + "/file") << "x";
  EXPECT_EQ(testing::ErrorOf([&] { page.Write(dir + "/file", "H\n"); }),
            "destination path should be a directory");
  EXPECT_EQ(ReadFile(dir + "/file"), "x");

  // Missing parent directories are created, and the file name is the page's name in lower case,
  // page.md.
  page.Write(dir + "/new/sub", "---\nheader\n---\n\n");
  // The given header comes first, then the fixed title. The line breaks that Encode leaves at the
  // end are trimmed, so the file stops right after "Bare".
  EXPECT_EQ(ReadFile(dir + "/new/sub/page.md"),
            "---\nheader\n---\n\n# 配置文件\n\nZUVAK 的配置文件采用 "
            "[YAML格式](./yaml-grammar.md)。\n\nIntro\n---\n\n## Bare");
  page.Description = "Other text";
  // Writing to the same directory again replaces the file, and an existing directory is accepted.
  page.Write(dir + "/new/sub", "");
  EXPECT_TRUE(ReadFile(dir + "/new/sub/page.md").find("\n\nOther text\n---") != std::string::npos);
  std::filesystem::remove_all(dir);
}

// ---- The topology file's reference ----

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches are counted too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ConfigDocTest, ReferencePage) {
  char tmpl[] = "/tmp/zuvak_configdoc_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  config::GetConfigDoc().Write(dir, "");
  const std::string page = ReadFile(dir + "/config.md");
  // The page is already in memory, so the directory is removed before the checks and an early exit
  // from a failed ASSERT leaves nothing behind.
  std::filesystem::remove_all(dir);

  size_t at = 0;
  for (const char* section : {"Config", "Global", "DSSOption", "CMOption", "CMServer", "serverFlag",
                              "DBServer", "SSHOption"}) {
    // Each search starts after the previous match, so the sections must exist and also come in
    // this order.
    const size_t next = page.find("\n---\n\n## " + std::string(section) + "\n", at);
    ASSERT_NE(next, std::string::npos) << section;
    at = next + 1;
  }
  // Matches the eight names above, so an extra section would fail here. The space after ## keeps
  // field headings out of the count.
  EXPECT_EQ(Count(page, "\n## "), 8u);
  EXPECT_EQ(Count(page, "\n### "), 68u);
  for (const char* hidden : {"enable_cm", "enable_dss", "cm_server_level", "nic_name", "inst_id",
                             "create_time", "kerberos_server",
                             "base_dir\n\n**类型**: string\n\n"
                             "**描述**: \n"}) {
    // The last item in the list is more than a key: it matches a base_dir section with an empty
    // description, so a described base_dir may appear.
    EXPECT_EQ(page.find("### " + std::string(hidden) + "\n"), std::string::npos) << hidden;
  }
  // serverFlag has its heading only; DSSOption and CMOption no description line.
  EXPECT_NE(page.find("\n## serverFlag\n\n---\n"), std::string::npos);
  EXPECT_NE(page.find("\n## DSSOption\n\nAppears in:"), std::string::npos);
  EXPECT_NE(page.find("\n## CMOption\n\nAppears in:"), std::string::npos);
  // Allowed values are listed in the order the documentation gives them, not sorted.
  EXPECT_NE(page.find("**可选值**: \n\n- primary\n- standby\n- cascade_standby\n"),
            std::string::npos);
  EXPECT_NE(page.find("### db_servers\n\n**类型**: []<a href=\"#dbserver\">DBServer</a>\n"),
            std::string::npos);
  EXPECT_NE(page.find("### ssh_option\n\n**类型**: <a href=\"#sshoption\">SSHOption</a>\n"),
            std::string::npos);
  EXPECT_TRUE(page.starts_with("# 配置文件\n\n"));
  EXPECT_EQ(page.find("Package v1"), std::string::npos);

  // Each key of the topology examples carries its own field's line.
  EXPECT_NE(
      page.find("# 集群级别的全局配置\nglobal:\n    cluster_name: cluster_simple # 集群名称\n"),
      std::string::npos);
  EXPECT_NE(page.find("    - host: 10.1.1.100 # 服务器的 IP 地址\n"), std::string::npos);
  EXPECT_NE(page.find("      port: 25300 # CM 服务监听端口\n"), std::string::npos);
  EXPECT_NE(page.find("conn_timeout: 5m0s # SSH 连接超时时间\n"), std::string::npos);
  // The SSH example is a plain four-key record without comments.
  EXPECT_NE(
      page.find("```yaml\nhost: 10.1.1.100\nport: 22\nuser: root\nkey_file: ~/.ssh/id_rsa\n```"),
      std::string::npos);
  // Two descriptions end in a link to the database's own documentation.
  for (const auto& [doc, key] : {std::pair{&config::Global::Doc(), "gs_initdb_opts"},
                                 std::pair{&config::DSSOption::Doc(), "ss_guc_config"}}) {
    // The (?s) flag lets the dot cross line breaks, since a description may span several.
    // FullMatch requires the link to be the very end of the text.
    EXPECT_TRUE(RE2::FullMatch(doc->Describe(key, false), "(?s).*\\[[^]]+\\]\\(https://[^)]+\\)"))
        << doc->Describe(key, false);
  }
  // Field examples wrap the value under the key, map keys in order.
  EXPECT_NE(page.find("- inst_vg_map example\n\n```yaml\ninst_vg_map:\n    1.0.0.1: /dev/sdb\n    "
                      "1.0.0.2: /dev/sdc\n```"),
            std::string::npos);
}

}  // namespace
}  // namespace zuvak::encoder
