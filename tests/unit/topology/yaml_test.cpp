/*
 * Checks the YAML layer in both directions: node trees are emitted as text, and text is parsed and
 * then decoded into typed values. Parsing leaves scalars untyped; the decode function that the
 * caller picks decides whether 00123 is a number or a text. Many tests therefore make a round trip
 * through Emit, Parse, MappingEntries and a decoder, and compare the result with the input. The
 * failure tests compare whole messages, since users rely on the line and key path in them. The
 * last test sets limits on what aliases may add to a document.
 */
#include <gtest/gtest.h>

#include "topology/yaml/decode.h"
#include "topology/yaml/emit.h"
#include "topology/yaml/parse.h"

namespace zuvak::yaml {
namespace {

TEST(YamlEmitTest, QuotesTextsThatWouldReadAsAnotherType) {
  // Quotes are due where a plain text would read as a boolean, null, number or date, or as YAML
  // syntax. A colon or hash counts by its surroundings: "a: b" and "x:" need quotes, "a:b"
  // doesn't. "1:20" is quoted because YAML 1.1 reads it as a base-60 number.
  const struct {
    const char* text;
    bool quoted;
  } cases[] = {
      {"", true},
      {"on", true},
      {"Yes", true},
      {"null", true},
      {"~", true},
      {"123", true},
      {"-5", true},
      {"0x1F", true},
      {"1.5", true},
      {"1e3", true},
      {".inf", true},
      {"1:20", true},
      {"2024-01-01", true},
      {"-", true},
      {"- a", true},
      {"a: b", true},
      {"a #b", true},
      {"#x", true},
      {"'x'", true},
      {"\"x\"", true},
      {" lead", true},
      {"trail ", true},
      {"x:", true},
      {"a\nb", true},
      {"tab\there", true},
      {"{a}", true},
      {"10.0.0.1", false},
      {"/opt/vyxdb", false},
      {"--locale=C", false},
      {"abc", false},
      {"TCP", false},
      {"1m30s", false},
      {"a:b", false},
      {"中文", false},
      {"on-site", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsQuotes(c.text), c.quoted) << c.text;
  // Quote, backslash and newline get short escapes, while the control byte 1 is written as the
  // four characters \x01.
  EXPECT_EQ(DoubleQuote("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\x01")");
}

TEST(YamlEmitTest, BlockLayoutWithFourSpacesAndComments) {
  // The tree is built from the inside out, so each node is filled before it is added to its
  // parent.
  Node item = Node::Mapping();
  item.Add("host", Node::Text("10.0.0.1"));
  Node ips = Node::Sequence();
  ips.Push(Node::Text("10.0.1.1"));
  item.Add("ha_ips", ips);
  Node conf = Node::Mapping();
  conf.Add("a", Node::Text("on"));
  item.Add("conf", conf);
  Node servers = Node::Sequence();
  servers.Push(item);
  Node root = Node::Mapping();
  // Raw text is written as it stands. Node::Text("26000") would come out in quotes, to keep it
  // from reading as a number.
  Node port = Node::Raw("26000");
  port.line_comment = "database port";
  Node key = Node::Text("db_port");
  // Each line of a head comment gets a hash sign unless it has one already, so the second line
  // isn't marked twice.
  key.head_comment = "first line\n# already a comment";
  root.Add(key, port);
  root.Add("db_servers", servers);
  root.Add("cm_servers", Node::Sequence());
  root.Add("env", Node::Mapping());
  root.Add("none", Node::Null());
  // Keys of a list item line up behind the dash, at column 6, and their children go four further,
  // to column 10. Empty collections are written as [] and {}, because a key with nothing after it
  // would read back as null.
  EXPECT_EQ(Emit(root),
            "# first line\n"
            "# already a comment\n"
            "db_port: 26000 # database port\n"
            "db_servers:\n"
            "    - host: 10.0.0.1\n"
            "      ha_ips:\n"
            "          - 10.0.1.1\n"
            "      conf:\n"
            "          a: \"on\"\n"
            "cm_servers: []\n"
            "env: {}\n"
            "none: null\n");
}

TEST(YamlEmitTest, AwkwardTextsReadBackUnchanged) {
  const std::vector<std::string> texts = {"",       "on",     "00123",     "a: b",  "'q'",
                                          "\"dq\"", "x\ny",   " lead",     "#hash", "-",
                                          "null",   "\\back", "2024-01-01"};
  Node root = Node::Mapping();
  for (size_t i = 0; i < texts.size(); ++i) root.Add("k" + std::to_string(i), Node::Text(texts[i]));
  // The entries point to nodes inside this tree, so it has to stay alive while they are used.
  const Node back = Parse(Emit(root));
  const Entries entries = MappingEntries(back, "");
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(DecodeText(*entries.at("k" + std::to_string(i)), "k"), texts[i]);
  }
}

// Texts of several lines go into literal blocks where they read back unchanged, else into quotes.
TEST(YamlEmitTest, LiteralBlocksReadBackUnchanged) {
  struct Case {
    std::string text;
    bool block;
  };
  // A block is refused where reading would alter the text: a leading space or tab would blur the
  // indentation, a line of blanks or a second final newline could be lost, and a carriage return
  // would be read as a line break. Text of one line gains nothing from a block.
  const std::vector<Case> cases = {
      {"a\nb", true},       {"a\n\nb: c\n", true},         {"x\t: 1\n# y\n  z ", true},
      {"one line", false},  {" lead\nx", false},           {"x\n  \ny", false},
      {"x\n\tlead", false}, {"x\n\n  indented\n y", true}, {"x\n\n", false},
      {"a\r\nb", false},    {"- a\n- b\n'q'", true},
  };
  Node root = Node::Mapping();
  Node seq = Node::Sequence();
  for (size_t i = 0; i < cases.size(); ++i) {
    Node n = Node::Text(cases[i].text);
    // This flag is a request; the emitter still falls back to quotes for texts that a block can't
    // carry.
    n.literal = true;
    root.Add("k" + std::to_string(i), n);
    // The same node also goes into a list, where the block's indentation has a different parent.
    seq.Push(n);
  }
  root.Add("list", seq);
  const std::string text = Emit(root);
  const Node back = Parse(text);
  const Entries entries = MappingEntries(back, "");
  const auto list = DecodeTextList(*entries.at("list"), "list");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(DecodeText(*entries.at("k" + std::to_string(i)), "k"), cases[i].text) << text;
    EXPECT_EQ(list.at(i), cases[i].text) << text;
    // The colon ends the number, so the search for k1 can't match k10.
    const std::string head = "k" + std::to_string(i) + ": |";
    EXPECT_EQ(text.find(head) != std::string::npos, cases[i].block) << text;
  }
  // The header keeps the final newline exact: "|-" for a text without one, "|" for a text with
  // one. The blank line inside the block carries no indentation.
  EXPECT_NE(text.find("k0: |-\n    a\n    b\nk1: |\n    a\n\n    b: c\nk2"), std::string::npos)
      << text;
}

// Returns the message of the failure, or "no error", so that a missing exception shows as a
// mismatch. Errors from Parse are caught as well, and then decode isn't called. The exception type
// is written with its namespace because this function has the same name.
std::string DecodeError(const char* text, void (*decode)(const Node&)) {
  try {
    decode(Parse(text));
  } catch (const yaml::DecodeError& e) {
    return e.what();
  }
  return "no error";
}

TEST(YamlDecodeTest, ScalarsAreConvertedHere) {
  const Node doc = Parse(
      "port: 00123\nneg: -7\nflag: yes\noff: Off\nd: 90s\nt: 2024-05-06T07:08:09.5+02:00\n"
      "list: [a, 1, ~]\nmap: {k: 1}\n");
  const Entries e = MappingEntries(doc, "");
  EXPECT_EQ(DecodeInt(*e.at("port"), "port"), 123);  // not octal
  EXPECT_EQ(DecodeInt(*e.at("neg"), "neg"), -7);
  EXPECT_TRUE(DecodeBool(*e.at("flag"), "flag"));
  EXPECT_FALSE(DecodeBool(*e.at("off"), "off"));
  // The duration is compared in its normal form, so 90s prints as 1m30s.
  EXPECT_EQ(DecodeDuration(*e.at("d"), "d").String(), "1m30s");
  EXPECT_EQ(DecodeTime(*e.at("t"), "t").Format(base::kRFC3339Nano), "2024-05-06T07:08:09.5+02:00");
  // In a list of texts the number stays "1" and the null becomes an empty text.
  EXPECT_EQ(DecodeTextList(*e.at("list"), "list"), (std::vector<std::string>{"a", "1", ""}));
  EXPECT_EQ(DecodeTextMap(*e.at("map"), "map").at("k"), "1");
}

TEST(YamlDecodeTest, FailuresNameLineAndKey) {
  auto first = [](const Node& n) {
    // The path given here is put before the key in errors found while the entries are collected,
    // as for a duplicate key, which is reported before DecodeInt runs.
    const Entries e = MappingEntries(n, "global");
    DecodeInt(*e.at("port"), "global.port");
  };
  auto duration = [](const Node& n) {
    DecodeDuration(*MappingEntries(n, "ssh").at("t"), "ssh.conn_timeout");
  };
  EXPECT_EQ(DecodeError("a: 1\nport: 1\nport: 2\n", first),
            "line 3: global.port: key \"port\" is given twice (first at line 2)");
  EXPECT_EQ(DecodeError("port: \"26000\"\n", first),
            "line 1: global.port: cannot read \"26000\" as an integer");
  EXPECT_EQ(DecodeError("port: 0x10\n", first),
            "line 1: global.port: cannot read \"0x10\" as an integer");
  // Twenty nines exceed the 64-bit maximum of 9223372036854775807, and the message says so instead
  // of calling the text unreadable.
  EXPECT_EQ(DecodeError("port: 99999999999999999999\n", first),
            "line 1: global.port: integer 99999999999999999999 out of range");
  EXPECT_EQ(DecodeError("port: {a: 1}\n", first),
            "line 1: global.port: cannot read a mapping as an integer");
  EXPECT_EQ(DecodeError("t: 90\n", duration),
            "line 1: ssh.conn_timeout: cannot read the bare number 90 as a duration: give a unit, "
            "as in 90s");
  EXPECT_EQ(DecodeError("t: soon\n", duration),
            "line 1: ssh.conn_timeout: time: invalid duration \"soon\"");
  // Bytes outside ASCII are escaped in the message: é is the two UTF-8 bytes c3 a9.
  EXPECT_EQ(DecodeError("t: é\n", duration),
            R"(line 1: ssh.conn_timeout: time: invalid duration "\xc3\xa9")");
  EXPECT_EQ(DecodeError("t: '5\"s'\n", duration),
            R"(line 1: ssh.conn_timeout: time: unknown unit "\"s" in duration "5\"s")");
  EXPECT_EQ(DecodeError("a: [1\n", [](const Node&) {}).substr(0, 14), "yaml: line 2: ");
  // The alias lies inside its own anchor, so expansion would never end; the nesting limit stops
  // it.
  EXPECT_EQ(DecodeError("a: &x [1, *x]\n", [](const Node&) {}),
            "yaml: line 1: nesting deeper than 200 levels");
}

// Aliases that multiply one another are refused once they add more than the allowance to the
// document, however small its text; anchors reused as topologies reuse them, and large documents
// without aliases, read as before.
TEST(YamlDecodeTest, AliasExpansionIsBounded) {
  // Some 1.3 KiB of text that expands to 10 MiB.
  std::string bomb = "a: &a \"" + std::string(1024, 'x') + "\"\n";
  // Each level holds ten aliases of the level before, found by stepping back one letter: b expands
  // to about 10 KiB, c to 100 KiB, and e to 10 MiB.
  for (const char* level : {"b", "c", "d", "e"}) {
    const std::string prev(1, static_cast<char>(level[0] - 1));
    bomb += std::string(level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) bomb += (i == 0 ? "*" : ", *") + prev;
    bomb += "]\n";
  }
  // The allowance is twice the text plus 64 KiB. The text has 1221 bytes, which gives 67978, and
  // level c alone would exceed that.
  EXPECT_EQ(DecodeError(bomb.c_str(), [](const Node&) {}),
            "yaml: line 1: aliases expand the document beyond " +
                std::to_string(2 * bomb.size() + 64 * 1024) + " bytes");

  std::string reused = "login: &s {user: root, port: 22, key_file: /root/.ssh/id_rsa}\nservers:\n";
  for (int i = 1; i <= 9; ++i) reused += "  - {host: 10.0.0." + std::to_string(i) + ", ssh: *s}\n";
  const Node doc = Parse(reused);
  // This reference stays valid after the temporary entries are gone, because the node belongs to
  // doc.
  const Node& last = MappingEntries(doc, "").at("servers")->children.back();
  EXPECT_EQ(DecodeText(*MappingEntries(*MappingEntries(last, "").at("ssh"), "").at("user"), ""),
            "root");

  // About 100 KB without an alias: more than the fixed 64 KiB, yet accepted, since only what
  // aliases add is counted.
  std::string large = "[";
  for (int i = 0; i < 100; ++i) large += std::string(1000, 'a') + ",";
  // Turns the last comma into the closing bracket, which leaves exactly 100 items.
  large.back() = ']';
  EXPECT_EQ(Parse(large).children.size(), 100u);
}

}  // namespace
}  // namespace zuvak::yaml
