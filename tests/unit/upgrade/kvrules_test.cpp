// The version-conditioned parameter rules: the rule file's format and checks, which upgrades a
// set applies to, the values found and set on a datanode, and the package's delete list.
#include "upgrade/kvrules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "cluster/instance.h"
#include "core/embed.h"
#include "core/semver.h"
#include "core/util.h"
#include "support/error_text.h"
#include "upgrade_testing.h"

namespace zuvak::upgrade {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Builds a document that holds one rule set. An empty argument leaves its key out altogether, so
// "" tests a missing condition or combine option, not a blank one. The rule text goes in verbatim
// and must bring its own indentation and closing newline.
std::string Set(
    const std::string& src, const std::string& to, const std::string& combine,
    const std::string& rule = "    - {tool: gs_guc, action: append, key: k, value: v}\n") {
  std::string s = "- rules:\n" + rule;
  if (!src.empty()) s += "  src_ver: " + src + "\n";
  if (!to.empty()) s += "  to_ver: " + to + "\n";
  if (!combine.empty()) s += "  combine_opt: " + combine + "\n";
  return s;
}

TEST(KVRulesTest, FileChecks) {
  struct Case {
    std::string doc, error;
  };
  const std::string lt502 = "{compare: lt, ver: 5.0.2}", ge502 = "{compare: ge, ver: 5.0.2}";
  // An empty error means the document must load; any other text must appear somewhere in the
  // message. The combine option is judged only when both conditions are present, so leaving it out
  // is refused beside two conditions, while "xor" passes beside one. A document with no content is
  // "EOF", but a set with an empty rule list and an unknown key still loads.
  const Case cases[] = {
      {Set(lt502, ge502, "and"), ""},
      {Set(lt502, ge502, "xor"), "ilegal combine option: xor"},
      {Set(lt502, ge502, ""), "ilegal combine option: "},
      {Set(lt502, "", "xor"), ""},  // ignored with one condition
      {Set("{compare: ne, ver: 5.0.2}", "", ""), "ilegal compare sign: ne"},
      {Set("{compare: lt, ver: abc}", "", ""), "Invalid Semantic Version"},
      {Set("", "", "", "    - {tool: sed, action: append, key: k}\n"), "ilegal tool: sed"},
      {Set("", "", "", "    - {tool: gs_guc, action: drop, key: k}\n"), "ilegal vaction: drop"},
      {Set("", "", "", "    - {tool: gs_guc, action: rewrite}\n"), "must specify key"},
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"- rules: []\n  future_key: 1\n", ""},
  };
  for (const Case& c : cases) {
    const std::string err = ErrorOf([&] { InitAllKVRules(c.doc); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.doc;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.doc << " -> " << err;
    }
  }
  // The shipped file: one set, from below 5.0.2 to 5.0.2 or later, appending reduce_orderby.
  InitAllKVRules(embed::Read("upgrade/postgresql.yaml"));
  const KVs& all = AllKVRules();
  // The table's last document also held one set, but without rules. One set here, with one rule in
  // it, shows that loading replaces the earlier sets instead of adding to them.
  ASSERT_EQ(all.Sets.size(), 1u);
  const KV& kv = all.Sets[0];
  EXPECT_EQ(kv.CombineOpt, "and");
  ASSERT_EQ(kv.Rules.size(), 1u);
  EXPECT_EQ(kv.Rules[0].Key, "rewrite_rule");
  EXPECT_EQ(kv.Rules[0].Value, "reduce_orderby");
  struct Upgrade {
    const char *src, *to;
    bool applies;
  };
  // Both conditions must hold: 5.0.1 -> 5.0.6 passes since 5.0.1 < 5.0.2 <= 5.0.6, 5.0.2 -> 5.0.6
  // fails on the source, and 3.0.0 -> 5.0.1 fails on the target.
  for (const Upgrade& u : {Upgrade{"5.0.1", "5.0.6", true}, Upgrade{"3.0.6", "5.0.2", true},
                           Upgrade{"5.0.2", "5.0.6", false}, Upgrade{"3.0.0", "5.0.1", false}}) {
    EXPECT_EQ(kv.match(u.src, u.to), u.applies) << u.src << " -> " << u.to;
  }
  // A version that does not parse raises an error; it is not taken as a plain mismatch.
  EXPECT_NE(ErrorOf([&] { kv.match("x", "5.0.6"); }), "");
}

TEST(KVRulesTest, Matching) {
  struct Case {
    std::optional<Cond> src, to;
    std::string combine;
    bool applies;
  };
  const Cond lt{"lt", "5.0.2"}, ge{"ge", "5.0.2"}, gt{"gt", "5.0.2"}, eq{"eq", "5.0.2"};
  // Each row is judged for 3.0.0 -> 5.0.6, and an absent condition restricts nothing. The target
  // 5.0.6 fails "lt 5.0.0", so "and" gives false, while "or" is saved by 3.0.0 < 5.0.2. In the
  // second "or" row both sides fail, because "gt 3.0.0" is strict.
  const Case cases[] = {
      {lt, std::nullopt, "", true},  // only src_ver: 3.0.0 -> 5.0.6
      {std::nullopt, gt, "", true},  // only to_ver
      {std::nullopt, std::nullopt, "", true},
      {lt, Cond{"lt", "5.0.0"}, "and", false},
      {lt, Cond{"lt", "5.0.0"}, "or", true},
      {Cond{"gt", "3.0.0"}, Cond{"lt", "5.0.0"}, "or", false},
      {eq, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    KV kv{c.src, c.to, c.combine, {}, {}};
    EXPECT_EQ(kv.match("3.0.0", "5.0.6"), c.applies)
        << (c.src ? c.src->Cmpr : "-") << " " << (c.to ? c.to->Cmpr : "-") << c.combine;
  }
  // Identical texts match without comparing further.
  EXPECT_TRUE(ge.match(semver::NewVersion("5.0.2")));
  EXPECT_TRUE(eq.match(semver::NewVersion("5.0.2")));
  EXPECT_FALSE(gt.match(semver::NewVersion("5.0.2")));
  EXPECT_FALSE(lt.match(semver::NewVersion("5.0.2")));
  // A condition built directly skips the checks made on loading. Its unknown sign then gives no
  // match, even though the two versions do differ.
  EXPECT_FALSE((Cond{"ne", "5.0.2"}).match(semver::NewVersion("5.0.3")));

  const KVRule append{"gs_guc", "append", "k", "v", "", false};
  const KVRule rewrite{"gs_guc", "rewrite", "k", "v", "", false};
  const KVRule other{"gs_guc", "x", "k", "v", "", false};
  // Append puts in a comma only when there is a current value, and does not look for duplicates:
  // "a,v" becomes "a,v,v". Rewrite hands back the current value and ignores its own "v". An
  // unknown action yields an empty string.
  EXPECT_EQ(append.newV("").second, "v");
  EXPECT_EQ(append.newV("a,v").second, "a,v,v");
  EXPECT_EQ(rewrite.newV("a").second, "a");
  EXPECT_EQ(other.newV("a").second, "");
}

class KVCheckTest : public testing::UpgradeTest {};

// What gs_guc check prints decides what is set, on the checked datanode only.
TEST_F(KVCheckTest, CheckThenSet) {
  struct Case {
    const char* check_out;
    std::string set;  // the gs_guc set argument, or empty for no set
  };
  // The value is taken from the parameter's own line, with or without the tool's prefix and
  // quotes, and other lines are passed over. NULL means there is no value, so nothing is set. An
  // empty value does count as one: the result is then the bare rule value, without a leading
  // comma.
  const Case cases[] = {
      {"expected instance path: [/data/vyx/data/dn]\ngs_guc check: rewrite_rule='magicset'\n",
       "rewrite_rule='magicset,reduce_orderby'"},
      {"rewrite_rule=magicset\n", "rewrite_rule='magicset,reduce_orderby'"},
      {"gs_guc check: rewrite_rule=NULL\n", ""},
      {"rewrite_rule=\n", "rewrite_rule='reduce_orderby'"},
      {"rewrite_rule=''\n", "rewrite_rule='reduce_orderby'"},
  };
  for (const Case& c : cases) {
    auto m = Model();
    std::map<std::string, std::shared_ptr<FakeExecutor>> execs;
    clusterinfo::testing::BindFakeExecutors(
        *m, execs, [&](auto&, FakeExecutor& e) { e.On("gs_guc' check", Out(c.check_out)); });
    InitAllKVRules(embed::Read("upgrade/postgresql.yaml"));
    KVs& rules = AllKVRules();
    auto primary = m->GetPrimary();
    // SetNewV is not given the versions, so it depends on what Check found for this datanode;
    // Check has to run first.
    rules.Check(ctx_, "5.0.1", "5.0.6", *primary);
    rules.SetNewV(ctx_, *primary);
    // Another datanode was never checked: it gets nothing.
    rules.SetNewV(ctx_, *m->GetInstanceByIP("10.0.0.2"));
    std::vector<std::string> sets;
    // Commands are gathered from all hosts and prefixed with the host, so a set sent to the wrong
    // datanode would show up too.
    for (const auto& [host, e] : execs) {
      for (const auto& cmd : e->Commands()) {
        if (cmd.find("' set ") != std::string::npos) sets.push_back(host + " " + cmd);
      }
    }
    if (c.set.empty()) {
      EXPECT_TRUE(sets.empty()) << c.check_out;
    } else {
      ASSERT_EQ(sets.size(), 1u) << c.check_out;
      EXPECT_EQ(sets[0].rfind("10.0.0.1 ", 0), 0u) << sets[0];
      // The whole assignment, inner quotes included, must reach the shell as one quoted argument.
      EXPECT_NE(sets[0].find("-c " + util::ShellQuote(c.set)), std::string::npos) << sets[0];
    }
    // The shared rule keeps its value.
    EXPECT_EQ(rules.Sets[0].Rules[0].Value, "reduce_orderby");
  }
}

// Within a set only the first rule whose parameter has a value is applied.
TEST_F(KVCheckTest, FirstValuedRuleOfASet) {
  // The set has no version condition, so it applies to any upgrade.
  InitAllKVRules(
      "- rules:\n"
      "    - {tool: gs_guc, action: append, key: a, value: x}\n"
      "    - {tool: gs_guc, action: rewrite, key: b}\n"
      "    - {tool: gs_guc, action: append, key: c, value: z}\n");
  auto m = Model();
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs;
  clusterinfo::testing::BindFakeExecutors(*m, execs, [&](auto&, FakeExecutor& e) {
    // "a" has no value and is passed over, "b" is the first with one, and "c" has one but comes
    // too late.
    e.On("-c 'a'", Out("a=NULL\n")).On("-c 'b'", Out("b=1\n")).On("-c 'c'", Out("c=2\n"));
  });
  auto primary = m->GetPrimary();
  AllKVRules().Check(ctx_, "1.0.0", "2.0.0", *primary);
  AllKVRules().SetNewV(ctx_, *primary);
  std::vector<std::string> cmds = execs.at("10.0.0.1")->Commands();
  std::string joined = base::Join(cmds, "\n");
  // The search covers the check commands as well: once "b" has a value, "c" is not even looked up.
  EXPECT_EQ(joined.find("-c 'c'"), std::string::npos) << joined;
  // The rewrite sets the value just read, 1, back in quoted form.
  EXPECT_NE(joined.find("-c " + util::ShellQuote("b='1'")), std::string::npos) << joined;
}

TEST_F(KVCheckTest, DeleteList) {
  struct Case {
    std::string content;
    std::map<std::string, std::vector<std::string>> want;
    std::string error;
  };
  // Fields may be parted by several spaces, and comments, blank lines and a carriage return at the
  // line end are dropped. One line without exactly two fields fails the whole file, even after
  // good lines. The 70000-character name is refused for its length alone, being over 65536 bytes.
  const Case cases[] = {
      {"enable_x datanode\nenable_y   datanode\n# a comment\n\n",
       {{"datanode", {"enable_x", "enable_y"}}},
       ""},
      {"a datanode\r\nb cmserver\n", {{"datanode", {"a"}}, {"cmserver", {"b"}}}, ""},
      {"enable_x datanode\nenable_z\n", {}, "bad data in delete_guc: enable_z"},
      {"a b c\n", {}, "bad data in delete_guc: a b c"},
      {"x datanode\n" + std::string(70000, 'y') + " datanode\n",
       {},
       "bad data in delete_guc: a line longer than 64 KiB"},
  };
  const std::string path = (root_ / "delete_guc").string();
  for (const Case& c : cases) {
    std::ofstream(path) << c.content;
    std::optional<std::map<std::string, std::vector<std::string>>> got;
    EXPECT_EQ(ErrorOf([&] { got = parseDeleteGuc(path); }), c.error) << c.content;
    if (c.error.empty()) {
      EXPECT_EQ(got, c.want) << c.content;
    }
  }
  // A missing file is no error: it gives nullopt, which differs from an empty list.
  EXPECT_EQ(parseDeleteGuc((root_ / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace zuvak::upgrade
