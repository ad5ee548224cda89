/*
 * Checks coded errors from the table entry to what the user finally sees. WithArgs and WithHost
 * turn an entry into an Errx that can be thrown, Wrapf puts a message in front of a cause,
 * ExitCodeOf searches the chain for the process status, and HumanizeError rewrites known failures
 * or moves long texts to a file. Errors travel as std::exception_ptr, with a null pointer standing
 * for no error, and several checks rely on the very same pointer coming back.
 */
#include "core/errx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <type_traits>

namespace zuvak::errx {
namespace {

std::string Text(const std::exception_ptr& e) { return base::ErrorText(e); }

// An entry thrown as it is would not be an Errx: only its Errx forms can be thrown.
static_assert(!std::is_copy_constructible_v<ErrxSpec>);

TEST(Errx, TableCodesAreUniqueAndOrdered) {
  const auto& table = Table();
  ASSERT_FALSE(table.empty());
  // The plain message heads the table, so its code is the lowest.
  EXPECT_EQ(table.front(), &ErrPlainMessage);
  std::set<int64_t> seen;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_TRUE(seen.insert(table[i]->Code()).second) << table[i]->Code();
    if (i > 0) {
      EXPECT_LT(table[i - 1]->Code(), table[i]->Code());
    }
  }
  EXPECT_EQ(ErrExecute.Code(), 50000);
  EXPECT_EQ(ErrNotInstalled.Code(), 50805);
}

// The text is the code in brackets, then the host if there is one, then the formatted message. The
// plain message and the negative code show no code, but a host is still shown.
TEST(Errx, Texts) {
  struct Case {
    Errx err;
    std::string want;
  };
  const Case cases[] = {
      {ErrReservedClusterName.WithArgs("start"),
       "[ZUVAK-4019] cluster name 'start' is a reserved word"},
      {ErrReservedClusterName.WithArgs("start").WithHost("10.0.0.5"),
       "[ZUVAK-4019] [HOST:10.0.0.5] cluster name 'start' is a reserved word"},
      {ErrPlainMessage.WithArgs("receive signal: ^C"), "receive signal: ^C"},
      {ErrPlainMessage.WithArgs("free text").WithHost("h1"), "[HOST:h1] free text"},
      {ErrDuplicateBaseDir.WithArgs("/opt/a b", "h1"),
       "[ZUVAK-4040] base_dir can not use same dir \"/opt/a b\" on host \"h1\""},
      {ErrInvalidDBPort.WithArgs(80),
       "[ZUVAK-4002] invalid db port '80', should between 1024~65534"},
      {ErrPlainPasswordInConfig.WithArgs("db_password"),
       "[ZUVAK-4036] password field [db_password] must be encrypted with zuvak, raw password in "
       "config is not allowed\nPlease type \"zuvak encrypt -h\" for more help"},
      // Without arguments the format prints as it is, placeholders included.
      {ErrClusterNotExist, "[ZUVAK-4030] cluster %s doesn't exist"},
      {ErrMissingParams, "[ZUVAK-4011] missing required param(s)"},
      // Too few arguments: the formatter's marker stands in.
      {ErrRootUserOrGroup.WithArgs("root"),
       "[ZUVAK-4001] user or group cannot be root [root:%!s(MISSING)]"},
      // An error argument prints its text.
      {ErrCreateDir.WithArgs("/x", base::Error("permission denied")),
       "[ZUVAK-50202] failed to create dir '/x', because permission denied"},
      {Errx(-5, "negative %d", {7}), "negative 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Error(), c.want);
    // what() has to give the same text as Error(), since a handler that catches std::exception
    // sees nothing else.
    EXPECT_STREQ(c.err.what(), c.want.c_str());
  }
}

TEST(Errx, WithArgsMakesIndependentCopies) {
  Errx a = ErrClusterNotFound.WithArgs("one");
  Errx b = ErrClusterNotFound.WithArgs("two");
  EXPECT_EQ(a.Error(), "[ZUVAK-50209] not found cluster 'one'");
  EXPECT_EQ(b.Error(), "[ZUVAK-50209] not found cluster 'two'");
  // The shared entry still prints its placeholder after two uses, so neither call wrote its
  // argument into it.
  EXPECT_EQ(ErrClusterNotFound.Error(), "[ZUVAK-50209] not found cluster '%s'");
  // WithHost also works on a copy: the host is on h and not on a, while code and unformatted
  // message carry over.
  Errx h = a.WithHost("h1");
  EXPECT_EQ(h.Code(), 50209);
  EXPECT_EQ(h.Msg(), "not found cluster '%s'");
  EXPECT_EQ(a.Host(), "");
}

// Codes from 4000 to 4999 exit with 127, and both ends of the range are tested, with 5000 just
// outside it. The plain message exits with 0 unless its text is the interrupt text, which gives
// 130, the shell's usual 128 plus signal number 2. SIGTERM gives 130 as well.
TEST(Errx, ExitCodes) {
  struct Case {
    Errx err;
    int want;
  };
  const Case cases[] = {
      {ErrReservedClusterName.WithArgs("start"), 127},
      {ErrFileNotExist.WithArgs("f"), 1},
      {ErrPlainMessage.WithArgs("done"), 0},
      {Errx(-5, "x"), 1},
      {Errx(4999, "x"), 127},
      {Errx(4000, "x"), 127},
      {Errx(5000, "x"), 1},
      {ErrExecute, 1},
      // Ctrl-C at a prompt keeps its text but never reports success; nor does a run ended by a
      // signal, whichever it was.
      {ErrPlainMessage.WithArgs(std::string(kInterruptedText)), 130},
      {Interrupted(SIGINT), 130},
      {Interrupted(SIGTERM), 130},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.ExitCode(), c.want) << c.err.Error();
    // An Errx that is not wrapped must give the same status through ExitCodeOf.
    EXPECT_EQ(ExitCodeOf(std::make_exception_ptr(c.err)), c.want) << c.err.Error();
  }
}

TEST(Errx, ExitCodeFollowsTheChain) {
  EXPECT_EQ(ExitCodeOf(nullptr), 0);
  // An error with neither a code nor a child's status counts as a general failure, 1.
  EXPECT_EQ(ExitCodeOf(std::make_exception_ptr(base::Error("plain"))), 1);
  auto coded = std::make_exception_ptr(ErrReservedClusterName.WithArgs("ls"));
  EXPECT_EQ(ExitCodeOf(base::WrapPtr("check name", coded)), 127);
  auto child = std::make_exception_ptr(base::ExitError(3));
  EXPECT_EQ(ExitCodeOf(base::WrapPtr("run", child)), 3);
  // The child's status is passed on as it is, negative or not.
  EXPECT_EQ(ExitCodeOf(std::make_exception_ptr(base::ExitError(-1))), -1);
  // A child's status wins over a coded error met first along the chain.
  EXPECT_EQ(ExitCodeOf(std::make_exception_ptr(base::MultiError({coded, child}))), 3);
}

TEST(Errx, WrapfKeepsTheCause) {
  // No error stays no error, so a caller can wrap a result without testing it first.
  EXPECT_EQ(Wrapf(nullptr, "anything"), nullptr);

  auto child = std::make_exception_ptr(base::ExitError(3));
  auto wrapped = Wrapf(child, "copy %s to %s", "a", "b");
  EXPECT_EQ(Text(wrapped), "[ZUVAK-50000] execute error: copy a to b: exit status 3");
  // The wrapper has a code of its own, 50000, yet the status comes from the cause: 3 here, and 127
  // for the coded cause below.
  EXPECT_EQ(ExitCodeOf(wrapped), 3);

  // Without values the format is the message as it stands.
  auto coded = std::make_exception_ptr(ErrReservedClusterName.WithArgs("ls"));
  // The percent sign must survive, because a message without values may already contain text from
  // elsewhere.
  auto w2 = Wrapf(coded, "50%s done");
  EXPECT_EQ(Text(w2),
            "[ZUVAK-50000] execute error: 50%s done: [ZUVAK-4019] cluster name 'ls' is a reserved "
            "word");
  EXPECT_EQ(ExitCodeOf(w2), 127);
  EXPECT_EQ(ExitCodeOf(Wrapf(std::make_exception_ptr(base::Error("x")), "y")), 1);
}

// Gives each test an empty working directory. HumanizeError writes its dump into the current
// directory, so whatever Dumps lists was put there by the call under test.
class HumanizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/errx_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The process leaves the directory before it is deleted; otherwise the next test would start
    // in a path that is gone.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::filesystem::path> Dumps() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path());
    return out;
  }

  std::filesystem::path dir_, old_;
};

TEST_F(HumanizeTest, Rules) {
  auto err = [](std::string s) { return std::make_exception_ptr(base::Error(std::move(s))); };
  EXPECT_EQ(HumanizeError(nullptr), nullptr);

  // The phrase is found anywhere in the chain's text, and the timeout advice replaces the whole of
  // it, "run gs_ctl" included.
  EXPECT_EQ(Text(HumanizeError(base::WrapPtr("run gs_ctl", err("context deadline exceeded")))),
            "Execute timeout.\nYou can adjust the timeout value by setting "
            "\"ZUVAK_CMD_EXECUTE_TIMEOUT\"");
  // Here the original text stays and the advice is added below it, as with the undefined symbol
  // further down; the semaphore case replaces the text.
  EXPECT_EQ(Text(HumanizeError(err("open session: ssh: setenv failed"))),
            "open session: ssh: setenv failed\n\nThis error occurs often due to the 'LANG' "
            "environment variable which zuvak set is not accepted by sshd.\nIt can be fixed as "
            "follows:\n    1. Login to target host with sudo user\n    2. Run command: sudo echo "
            "\"AcceptEnv LANG\" >> /etc/ssh/sshd_config\n    3. Restart sshd service: sudo "
            "systemctl restart sshd");
  EXPECT_EQ(Text(HumanizeError(err("initdb: could not create semaphores: No space left"))),
            "could not create semaphores during init db.\nIt can be fixed to modify this system "
            "parameter:\n\t1. Login to target host with sudo user\n    2. Run command: sudo echo "
            "\"kernel.sem = 250 6400000 1000 25600\" >> /etc/sysctl.conf");
  EXPECT_EQ(Text(HumanizeError(err("gaussdb: undefined symbol: EVP_KDF_ctrl"))),
            "gaussdb: undefined symbol: EVP_KDF_ctrl\nMaybe you should use [openEuler] package to "
            "deploy");
  // The first rule that applies decides.
  EXPECT_EQ(Text(HumanizeError(err("ssh: setenv failed\ncontext deadline exceeded"))).substr(0, 16),
            "Execute timeout.");

  // Rewritten errors lose their code; others keep it.
  auto timeout_coded = std::make_exception_ptr(ErrExecute.WithArgs("context deadline exceeded"));
  EXPECT_EQ(ExitCodeOf(HumanizeError(timeout_coded)), 1);
  auto coded = std::make_exception_ptr(ErrReservedClusterName.WithArgs("ls"));
  // An error that no rule touches comes back as the same pointer, which is how its type and code
  // survive.
  EXPECT_EQ(HumanizeError(coded), coded);
  // None of the texts above is long enough for a dump, so the directory is still empty.
  EXPECT_TRUE(Dumps().empty());
}

// Tries both sides of the limit, which goes by newlines: nine of them, ten lines in all, pass
// through untouched, and ten send the text to a file.
TEST_F(HumanizeTest, LongTextsGoToADumpFile) {
  std::string nine, ten;
  for (int i = 0; i < 9; ++i) nine += "line " + std::to_string(i) + "\n";
  nine += "last";
  ten = "first\n" + nine;
  auto short_err = std::make_exception_ptr(base::Error(nine));
  EXPECT_EQ(HumanizeError(short_err), short_err);
  EXPECT_TRUE(Dumps().empty());

  std::string text = Text(HumanizeError(std::make_exception_ptr(base::Error(ten))));
  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::string name = dumps[0].filename().string();
  // Only the bare file name is shown, so the user has to look for it in the directory the command
  // ran in.
  EXPECT_EQ(text, "error message is too long\nOpen file " + name + " to checkout error detail");
  // zuvak_error.2024-05-14T14_25_55
  ASSERT_EQ(name.size(), std::string("zuvak_error.2024-05-14T14_25_55").size()) << name;
  EXPECT_EQ(name.substr(0, 12), "zuvak_error.");
  EXPECT_EQ(name[16], '-');
  EXPECT_EQ(name[22], 'T');
  EXPECT_EQ(name[25], '_');
  std::ifstream in(dumps[0]);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), ten);
  struct stat st {};
  ASSERT_EQ(stat(dumps[0].c_str(), &st), 0);
  // The full error text may hold details of the hosts, so only the owner can read the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HumanizeTest, ShortAnswerEvenWhenTheDumpCannotBeWritten) {
  // Without write permission on the directory no file can be created in it.
  std::filesystem::permissions(
      dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Ten newlines and nothing else are enough to count as too long.
  std::string ten(10, '\n');
  std::string text = Text(HumanizeError(std::make_exception_ptr(base::Error(ten))));
  // Only the first line is compared, 26 characters with its newline; what follows is left open, so
  // the check also holds where permissions do not bind, as for root.
  EXPECT_EQ(text.substr(0, 26), "error message is too long\n");
  // TearDown could not empty the directory without this.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace zuvak::errx
