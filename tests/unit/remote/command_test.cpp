// Golden lines of the database tool and OS user command builders.
#include <gtest/gtest.h>

#include <chrono>

#include "core/encrypt.h"
#include "remote/command/db_tools.h"
#include "remote/command/user.h"
#include "support/error_text.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zuvak::command {
namespace {

using std::chrono::seconds;

// Unset fields drop their option: no NodeID gives no -n, no Timeout no -t. Without AppDir the path
// becomes '/bin/cm_ctl'. 90600 ms comes out as -t 91, not cut down to 90. The quote in AZ'1 closes
// the string, adds an escaped quote and opens it again. ResAttr goes out as --res_attr when adding
// but as --add_inst when editing.
TEST(CommandLines, CmCtl) {
  struct Case {
    CmCtlCmdConfig cfg;
    std::string line;
  } cases[] = {
      {{.Action = "start", .AppDir = "/opt/app", .Timeout = seconds(300), .NodeID = 2},
       ". ~/.zuvak_vyxdb_env; '/opt/app/bin/cm_ctl' start -n 2 -t 300"},
      {{.Action = "res",
        .AppDir = "/opt/app",
        .ResName = "vip",
        .ResAttr = {{"a", "1"}, {"b", "2"}}},
       ". ~/.zuvak_vyxdb_env; '/opt/app/bin/cm_ctl' res --add --res_name 'vip' --res_attr "
       "'a=1,b=2'"},
      {{.Action = "res", .ResAction = "edit", .ResName = "vip", .ResAttr = {{"a", "1"}}},
       ". ~/.zuvak_vyxdb_env; '/bin/cm_ctl' res --edit --res_name 'vip' --add_inst 'a=1'"},
      {{.Action = "res", .ResAction = "del", .ResName = "vip"},
       ". ~/.zuvak_vyxdb_env; '/bin/cm_ctl' res --del --res_name 'vip'"},
      {{.Action = "stop",
        .AppDir = "/o",
        .DataDir = "/d 1",
        .Timeout = std::chrono::milliseconds(90600),
        .AzName = "AZ'1",
        .IgnoreErr = true},
       ". ~/.zuvak_vyxdb_env; '/o/bin/cm_ctl' stop -D '/d 1' -t 91 -z 'AZ'\\''1'  > /dev/null 2>&1 "
       "|| true"},
      {{.Action = "query", .AppDir = "/o"}, ". ~/.zuvak_vyxdb_env; '/o/bin/cm_ctl' query"},
  };
  for (const auto& tc : cases) {
    auto cmd = NewCmCtlCmd(tc.cfg);
    EXPECT_EQ(cmd.String(), tc.line);
    // The second case leaves ResAction empty. The builder fills in add in the config it holds, so
    // Config() shows the action that went into the line, while tc.cfg stays as given.
    if (tc.cfg.Action == "res" && tc.cfg.ResAction.empty()) {
      EXPECT_EQ(cmd.Config().ResAction, "add");
    }
  }
}

// Without AppDir the tool is called by its bare name, to be found through PATH after the
// environment file is read. Ten minutes become -t 600, and build adds -b 'full' -r 300 though the
// case sets neither. The query case sets a Role, yet no -M comes out.
TEST(CommandLines, GsCtl) {
  struct Case {
    // SwitchoverMode is mapped, not copied: smart adds nothing, fast adds -m fast, f adds -f.
    GsctlCmdConfig cfg;
    std::string line;
  } cases[] = {
      {{.Action = "build",
        .AppDir = "/opt/app",
        .DataDir = "/data/dn1",
        .Timeout = std::chrono::minutes(10),
        .Role = "Standby"},
       ". ~/.zuvak_vyxdb_env; '/opt/app/bin/gs_ctl' build -w -D '/data/dn1' -t 600 -M 'standby' -b "
       "'full' -r 300"},
      {{.Action = "switchover", .DataDir = "/d", .SwitchoverMode = "smart"},
       ". ~/.zuvak_vyxdb_env; gs_ctl switchover -w -D '/d'"},
      {{.Action = "switchover", .DataDir = "/d", .SwitchoverMode = "fast"},
       ". ~/.zuvak_vyxdb_env; gs_ctl switchover -w -D '/d' -m fast"},
      {{.Action = "switchover", .SwitchoverMode = "f"},
       ". ~/.zuvak_vyxdb_env; gs_ctl switchover -w -f"},
      {{.Action = "restart", .Role = "primary", .ShutdownMode = "fast", .IgnoreOutput = true},
       ". ~/.zuvak_vyxdb_env; gs_ctl restart -w -M 'primary' -m 'fast'  > /dev/null 2>&1 || true"},
      {{.Action = "failover", .Term = "3"}, ". ~/.zuvak_vyxdb_env; gs_ctl failover -w -T '3'"},
      {{.Action = "stop", .User = "omm", .DataDir = "/d", .ShutdownMode = "immediate"},
       "sudo su - omm -c \". ~/.zuvak_vyxdb_env; gs_ctl stop -w -D '/d' -m 'immediate'\""},
      {{.Action = "query", .DataDir = "/d", .Role = "primary"},
       ". ~/.zuvak_vyxdb_env; gs_ctl query -w -D '/d'"},
  };
  for (const auto& tc : cases) EXPECT_EQ(NewGsctlCmd(tc.cfg).String(), tc.line);
}

TEST(CommandLines, GsInitDB) {
  GsInitDBCmdCfg base{.AppDir = "/opt/app", .DataDir = "/data/dn1", .NodeName = "dn_6001"};
  auto plain = NewGsInitDBCmd(base);
  EXPECT_EQ(plain.String(),
            ". ~/.zuvak_vyxdb_env && '/opt/app/bin/gs_initdb' --nodename 'dn_6001' --no-locale "
            "--encoding=UTF-8 -D '/data/dn1'");
  EXPECT_FALSE(plain.CarriesPassword());

  auto cfg = base;
  // -w, --pgdata and -D are dropped, so the data directory comes from DataDir alone. "-E  LATIN1"
  // is split at its blanks into two words. $(reboot) is held in single quotes, and its $ is also
  // escaped for the double quotes that the su -c wrapper adds.
  cfg.Opts = {" -w", "--pgdata=/x", "-D /y", "--locale=C", "--lc-ctype=$(reboot)", "-E  LATIN1"};
  cfg.XlogDir = "/xlog";
  cfg.DBPassword = encrypt::Encrypt("it's$ecret");
  cfg.OSUser = "omm";
  auto full = NewGsInitDBCmd(cfg);
  EXPECT_EQ(full.String(),
            "sudo su - omm -c \". ~/.zuvak_vyxdb_env && '/opt/app/bin/gs_initdb' --nodename "
            "'dn_6001' '--locale=C' '--lc-ctype=\\$(reboot)' '-E' 'LATIN1' -D '/data/dn1' "
            "-X '/xlog' --pwpasswd 'it'\\\\''s\\$ecret'\"");
  EXPECT_TRUE(full.CarriesPassword());

  // For this value the builder leaves out --pwpasswd and does not throw. CarriesPassword follows
  // what the line really holds, not whether the field was set.
  cfg.DBPassword = "zUv6broken";
  cfg.OSUser.clear();
  auto bad = NewGsInitDBCmd(cfg);
  EXPECT_EQ(bad.String().find("--pwpasswd"), std::string::npos);
  EXPECT_FALSE(bad.CarriesPassword());

  cfg.NodeName.clear();
  EXPECT_EQ(testing::ErrorOf([&] { NewGsInitDBCmd(cfg); }), "nodename cannot be empty");
}

// Status 9 of groupadd means the group exists and 6 of userdel that the user does not, so both
// count as success. The status of useradd is kept in s because the id check after it would
// overwrite $?. Password and sudoers steps sit inside the id guard, so an existing user gets
// neither.
TEST(CommandLines, User) {
  struct Case {
    UserCmdConfig cfg;
    std::string line;
    // The password travels on standard input for chpasswd and stays out of the command line. No
    // shell parses it there, hence its quote and blank are left unescaped.
    std::string stdin_text;
  } cases[] = {
      {{.Action = "add", .Username = "omm", .Group = "dbgrp", .Home = "/home/omm"},
       "if ! id -u 'omm' > /dev/null 2>&1; then { groupadd 'dbgrp' && echo 'group created' || [ "
       "$? -eq 9 ]; } && { useradd -m -d'/home/omm' -s '/bin/bash' -g 'dbgrp' 'omm'; s=$?; if id "
       "-u 'omm' > /dev/null 2>&1; then echo 'user created'; fi; [ $s -eq 0 ]; }; fi",
       ""},
      {{.Action = "add",
        .Username = "omm",
        .Password = "pa'ss word",
        .Shell = "/bin/sh",
        .Sudoer = true},
       "if ! id -u 'omm' > /dev/null 2>&1; then { groupadd 'omm' && echo 'group created' || [ $? "
       "-eq 9 ]; } && { useradd -m -s '/bin/sh' -g 'omm' 'omm'; s=$?; if id -u 'omm' > /dev/null "
       "2>&1; then echo 'user created'; fi; [ $s -eq 0 ]; } && chpasswd && echo 'omm ALL=(ALL) "
       "NOPASSWD:ALL' > '/etc/sudoers.d/omm'; fi",
       "omm:pa'ss word\n"},
      {{.Action = "del", .Username = "omm"},
       "test -f '/etc/sudoers.d/omm' && rm -f '/etc/sudoers.d/omm'; userdel -rf 'omm' || [ $? -eq "
       "6 ]",
       ""},
      {{.Action = "mod", .Username = "omm"}, "", ""},
  };
  for (const auto& tc : cases) {
    auto cmd = NewUserCmd(tc.cfg);
    EXPECT_EQ(cmd.String(), tc.line);
    EXPECT_EQ(cmd.Stdin(), tc.stdin_text);
  }
  // The group falls back to the user name in the stored config too, not just in the line.
  EXPECT_EQ(NewUserCmd({.Action = "add", .Username = "omm"}).Config().Group, "omm");
}

}  // namespace
}  // namespace zuvak::command
