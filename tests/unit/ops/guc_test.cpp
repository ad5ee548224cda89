// Parameters, access rules and the autostart unit on scripted executors: what is read and
// printed, what each host is sent (one shell word per value, whatever it holds), how failures of
// one host leave the others, and the unit file installed as root's.
#include "ops/guc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/strings.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"
#include "ops/autostart.h"
#include "support/error_text.h"
#include "support/test_paths.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Drives the parameter, access-rule and autostart code against fake executors, then checks the
// printed text, the commands each host recorded and the log. GucTest's Make builds the object
// under test and fills execs_, so it has to run before replies are scripted or Sent is called.
// Words hands a recorded command to a real shell, which shows the arguments a host would end up
// with. The autostart case skips Make and binds its own pair of executors, one for the plain login
// and one for root.
FakeExecutor::Reply Fail(std::string out, std::string err) {
  return {std::move(out), std::move(err), std::make_exception_ptr(base::ExitError(1))};
}

class GucTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  // Primary 10.0.0.1 (data in /data/db), standby 10.0.0.2, cascade standby 10.0.0.3.
  GUC& Make() {
    // The config stays in the fixture because NewGUC receives only a raw pointer to it. cfg_ is
    // declared before guc_, so it is destroyed after it.
    cfg_ = std::make_unique<config::Config>(
        config::InitFromYaml(config::testing::FixturePath("replication.yml"), false));
    guc_ = NewGUC(ctx_, cfg_.get(), {clusterinfo::WithSaveConfig(false)});
    guc_->SetOut(&out_);
    // Binds one fake per host and records it in execs_ under the host's address. A later
    // execs_.at() throws for a host that is not in the topology.
    clusterinfo::testing::BindFakeExecutors(*guc_->cinfo, execs_);
    return *guc_;
  }
  std::vector<std::string> Sent(const std::string& host, const std::string& fragment) {
    std::vector<std::string> got;
    // Matches by plain substring and keeps the order of sending, so callers can compare the result
    // with an ordered list.
    for (const auto& c : execs_.at(host)->Commands()) {
      if (c.find(fragment) != std::string::npos) got.push_back(c);
    }
    return got;
  }
  // The words a shell makes of the tool's arguments in `cmd` (the tool path replaced by printf).
  static std::vector<std::string> Words(const std::string& cmd, const std::string& tool,
                                        const std::filesystem::path& cwd) {
    // The tool path is expected in single quotes. The cut below skips the path plus 2 for those
    // quotes: for /data/vyx/app/bin/gs_guc that is 24 + 2 = 26 characters, leaving just the
    // arguments.
    const auto at = cmd.find("'" + tool + "'");
    EXPECT_NE(at, std::string::npos) << cmd;
    // printf repeats its format for each argument, so each shell word lands on its own line. The
    // cd comes first so that a command substitution that did run would leave its file in cwd,
    // where the caller looks.
    const std::string line =
        "cd '" + cwd.string() + "' && printf '%s\\n' " + cmd.substr(at + tool.size() + 2);
    // popen already starts a shell, so the line is quoted once more to reach bash as a single -c
    // argument. The quoting being checked is then undone by bash alone.
    FILE* p = popen(("bash -c " + util::ShellQuote(line)).c_str(), "r");
    std::string out;
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    // Drops the newline after the last word; otherwise Split would add an empty word at the end.
    if (!out.empty()) out.pop_back();
    return base::Split(out, "\n");
  }
  std::string Log() const { return file::ReadContent(log_); }

  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<GUC> guc_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
  std::ostringstream out_;
};

TEST_F(GucTest, ShowReadsTheFileAndTheViewOfThePrimary) {
  auto& g = Make();
  auto& primary = *execs_.at("10.0.0.1");
  // The first line has a trailing comment that must be dropped while the value keeps both kinds of
  // quotes. The second has two equals signs, so it cannot be split into a name and a value and is
  // reported.
  primary.On("grep -E", Out("application_name = '\"app\"'  # set at install\nbroken = a = b"));
  // Rows are split at the bar: two fields make a setting, while the three fields of the second row
  // are reported as unknown.
  primary.On("pg_settings", Out("max_connections|1000\nodd|row|x"));
  // max_connections is asked for twice and printed twice. Settings come out in the order of the
  // request, after the complaints about unreadable rows.
  g.Show(ctx_, {"max_connections", "application_name", "nosuch", "max_connections"});
  EXPECT_EQ(out_.str(),
            "Unknow row value: \"broken = a = b\"\n"
            "Unknow row value: [odd row x]\n"
            "max_connections = 1000\n"
            "application_name = '\"app\"'\n"
            "nosuch not found\n"
            "max_connections = 1000\n");
  // Of the names requested, only application_name is looked up in postgresql.conf.
  EXPECT_EQ(
      Sent("10.0.0.1", "grep -E"),
      (std::vector<std::string>{"grep -E \"^\\s*(application_name)\" '/data/db/postgresql.conf'"}));
  EXPECT_TRUE(execs_.at("10.0.0.2")->Commands().empty());
}

// Names holding quotes, a command substitution or a backquote are one SQL literal each, in one
// shell word: nothing runs on the host.
TEST_F(GucTest, ShowNamesStayLiterals) {
  auto& g = Make();
  const std::filesystem::path cwd = root_;
  const std::vector<std::string> names = {"a'b", "c\"d", "$(touch ran1)", "`touch ran2`"};
  g.Show(ctx_, names);
  // All names travel in a single query, so one command is expected however many names are given.
  const auto sent = Sent("10.0.0.1", "pg_settings");
  ASSERT_EQ(sent.size(), 1u);
  const auto words = Words(sent[0], "/data/vyx/app/bin/gsql", cwd);
  ASSERT_FALSE(words.empty());
  // The SQL text is the last argument. A single quote inside a name is doubled, so a'b becomes
  // 'a''b', while the double quote, the $() and the backquotes pass unchanged.
  EXPECT_EQ(words.back(),
            "select name, setting from pg_settings where name in ('a''b', 'c\"d', "
            "'$(touch ran1)', '`touch ran2`')");
  // These checks depend on Words having run above: an unquoted substitution would have created the
  // files in cwd.
  EXPECT_FALSE(std::filesystem::exists(cwd / "ran1"));
  EXPECT_FALSE(std::filesystem::exists(cwd / "ran2"));
  // No rows are scripted for the query, so each name is reported as not found, spelled as it was
  // given.
  EXPECT_EQ(out_.str(),
            "a'b not found\nc\"d not found\n$(touch ran1) not found\n`touch ran2` not found\n");
}

// Every target runs its pairs in order up to its first failure; the others are not held back.
TEST_F(GucTest, SetAppliesEveryPairPerTargetAndNamesTheFailedOne) {
  auto& g = Make();
  execs_.at("10.0.0.2")->On("gs_guc", Fail("", "gs_guc: parameter refused"));
  GucSetOption opt;
  // Three shapes of value: one already quoted, which is sent as it is; an empty one, sent as the
  // bare name work_mem; and one with backquotes, which gets single quotes for gs_guc.
  opt.KVs = {"search_path='$user, public'", "work_mem=", "application_name=`id`"};
  opt.Hosts = {"10.0.0.1"};
  opt.InstIDs = {guc_->cinfo->GetInstanceByIP("10.0.0.2")->ID};
  const std::string err = ErrorOf([&] { g.Set(ctx_, opt); });
  EXPECT_TRUE(err.starts_with("[10.0.0.2]: gs_guc: ")) << err;
  // The first pair fails here, so the other two are not sent to this host.
  EXPECT_EQ(Sent("10.0.0.2", "gs_guc").size(), 1u);
  EXPECT_TRUE(Sent("10.0.0.3", "gs_guc").empty());
  const auto sent = Sent("10.0.0.1", "gs_guc");
  // One reload per pair: three pairs make three commands on the host that accepts them.
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<std::vector<std::string>> want = {
      {"reload", "-D", "/data/db", "-c", "search_path='$user, public'"},
      {"reload", "-D", "/data/db", "-c", "work_mem"},
      {"reload", "-D", "/data/db", "-c", "application_name='`id`'"},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(Words(sent[i], "/data/vyx/app/bin/gs_guc", root_), want[i]) << sent[i];
  }
}

TEST_F(GucTest, SetRefusalsComeBeforeAnyHost) {
  auto& g = Make();
  struct Case {
    GucSetOption opt;
    std::string error;
  };
  // The option's fields are, in order, the pairs, the hosts and the instance IDs. In the last case
  // "a=1" is valid and comes before "b", yet it is not sent either: the pairs are checked before
  // the first command goes out.
  for (const Case& c : std::vector<Case>{
           {{{}, {"10.0.0.1"}, {}}, "no key value to set"},
           {{{"a=1"}, {}, {}}, "no db server specified to set guc"},
           {{{"a=1", "b"}, {"10.0.0.1"}, {}}, "invalid guc setting \"b\", expected key=value"},
       }) {
    EXPECT_EQ(ErrorOf([&] { g.Set(ctx_, c.opt); }), c.error);
  }
  // An address outside the topology is refused too; only the error code at the start of the
  // message is compared.
  EXPECT_TRUE(ErrorOf([&] {
                g.Set(ctx_, {{"a=1"}, {"10.9.9.9"}, {}});
              }).starts_with("[ZUVAK-50106]"));
  // execs_ is shared by all the calls above, so this one pass covers every refusal.
  for (const auto& [host, exec] : execs_) EXPECT_TRUE(exec->Commands().empty()) << host;
}

TEST_F(GucTest, HbaShowAndSet) {
  Make();
  // Works on the cluster info owned by guc_, so its commands reach the same fakes and guc_ must
  // outlive it.
  HBA hba(guc_->cinfo.get());
  std::ostringstream out;
  hba.SetOut(&out);
  execs_.at("10.0.0.1")->On("pg_hba.conf", Out("local all all trust"));
  const int64_t cascade = guc_->cinfo->GetInstanceByIP("10.0.0.3")->ID;
  // With no host and ID 0 the primary's file is shown.
  hba.Show(ctx_, "", 0);
  EXPECT_EQ(out.str(), "local all all trust\n");
  // The command tests for the file first, so a missing one prints a message instead of failing in
  // cat.
  EXPECT_EQ(Sent("10.0.0.1", "pg_hba.conf"),
            (std::vector<std::string>{
                "if test -f '/data/db/pg_hba.conf'; then cat '/data/db/pg_hba.conf'; else "
                "echo 'not found pg_hba.conf'; fi"}));
  hba.Show(ctx_, "", cascade);
  EXPECT_EQ(Sent("10.0.0.3", "pg_hba.conf").size(), 1u);

  EXPECT_EQ(ErrorOf([&] {
              hba.Set(ctx_, {{}, {}, "host all all 10.0.0.9/32 sha256"});
            }),
            "no db server specify");
  EXPECT_EQ(ErrorOf([&] { hba.Set(ctx_, {{"10.0.0.2"}, {}, ""}); }), "no value");
  // Spaces, double quotes and a command substitution in one rule: it must arrive as a single word
  // after -h.
  const std::string rule = "host all \"a b\" 10.0.0.9/32 $(reboot)";
  hba.Set(ctx_, {{"10.0.0.2"}, {cascade}, rule});
  // One host was chosen by address and the other by ID. Their data directory is /data/vyx/data,
  // unlike the primary's /data/db.
  for (const char* host : {"10.0.0.2", "10.0.0.3"}) {
    const auto sent = Sent(host, "gs_guc");
    ASSERT_EQ(sent.size(), 1u) << host;
    EXPECT_EQ(Words(sent[0], "/data/vyx/app/bin/gs_guc", root_),
              (std::vector<std::string>{"reload", "-D", "/data/vyx/data", "-h", rule}));
  }
  EXPECT_TRUE(Sent("10.0.0.1", "gs_guc").empty());
  EXPECT_TRUE(base::Contains(Log(), "set done")) << Log();
}

// The unit goes in through the sudo login as root's file, 0644, then is enabled; the second
// enable finds it enabled.
TEST_F(GucTest, AutostartInstallsARootOwnedUnit) {
  auto cfg = config::InitFromYaml(config::testing::FixturePath("single.yml"), false);
  std::filesystem::create_directories(metadata::ClusterPath("solo"));
  auto svc = autostart::NewService(ctx_, &cfg);
  // Two logins to one host, kept as separate fakes so that the checks can tell which of them did
  // each step.
  auto user = std::make_shared<FakeExecutor>("10.0.0.1", "omm");
  auto sudo = std::make_shared<FakeExecutor>("10.0.0.1", "root");
  sudo->SetSudo(true);
  auto& inst = *svc->Cinfo->DBInsts().front();
  inst.ExecMixin = clusterinfo::testing::FakeMixin(user, sudo, "solo");
  user->On("command -v systemctl", Out("/usr/bin/systemctl"));
  user->On("if test -f", Out("1"));
  user->On("is-enabled", Out("enabled"));
  // The one-time reply is used before the standing one: the first Enable sees "disabled" and
  // installs the unit, the second sees "enabled".
  user->Once("is-enabled", Out("disabled"));
  svc->Enable(ctx_, inst);
  ASSERT_EQ(sudo->Uploads().size(), 1u);
  EXPECT_TRUE(user->Uploads().empty());
  // The upload goes to a temporary path; the install command checked below then sets owner and
  // mode while copying it into the systemd directory.
  EXPECT_EQ(sudo->Uploads()[0].To, "/tmp/tmp.fake/vyxdb_solo.service");
  EXPECT_EQ(sudo->Uploads()[0].Content,
            file::ReadContent(zuvak::testing::SourceDir() + "/tests/fixtures/autostart/unit.txt"));
  EXPECT_FALSE(std::filesystem::exists(sudo->Uploads()[0].From)) << "local copy removed";
  const auto cmds = sudo->Commands();
  EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](const std::string& c) {
    return base::Contains(c,
                          "install -o root -g root -m 0644 '/tmp/tmp.fake/vyxdb_solo.service' "
                          "'/usr/lib/systemd/system/vyxdb_solo.service'");
  }));
  EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](const std::string& c) {
    return base::Contains(c, "systemctl enable 'vyxdb_solo.service'");
  }));
  svc->Enable(ctx_, inst);
  EXPECT_TRUE(base::Contains(Log(), "is already enabled")) << Log();
}

}  // namespace
}  // namespace zuvak::cluster
