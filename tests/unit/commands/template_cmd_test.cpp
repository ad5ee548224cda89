// The template command: the samples with the current user's defaults (as root and as another
// user), the checks of name and port, and the wizard on a pseudo-terminal with its end at Ctrl-C.
#include "commands/template_cmd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands_testing.h"
#include "core/file.h"
#include "support/error_text.h"
#include "support/pty.h"
#include "topology/codec.h"

namespace zuvak::commands {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::Child;
using zuvak::testing::ErrorOf;
using zuvak::testing::PtyPair;

// StoreCluster is what the duplicate-name check needs: the template command writes its sample to
// stdout, so a cluster has to be saved apart from it before a name counts as taken.
class TemplateCmdTest : public testing::CommandTest {
 protected:
  // Saves a minimal one-host topology under the cluster's metadata directory. The name is pasted
  // into the YAML unquoted and also becomes a path component, so pass a plain word such as "c1".
  void StoreCluster(const std::string& name) {
    Run({"meta", "home"});
    config::Config cfg = config::ConfigFromYaml("global:\n  cluster_name: " + name +
                                                "\ndb_servers:\n  - host: 10.0.0.1\n");
    cfg.Tidy();
    fs::create_directories(metadata::ClusterPath(name));
    metadata::SaveConfig(&cfg);
  }
};

TEST_F(TemplateCmdTest, LocalSampleAndChecks) {
  // The expected text names user and group omm and base dir /opt/vyxdb. Another user gets defaults
  // from its own account, as DefaultsOfAnotherUser shows, so the comparison would fail there.
  if (::getuid() != 0) GTEST_SKIP() << "the root defaults need root";
  // The comparison is exact, so a reworded hint or a moved blank line in the sample has to be
  // changed here too. The port given with -p lands on the host entry, not in the global section.
  EXPECT_EQ(Run({"template", "-l", "-n", "c1", "-p", "5432"}),
            "global:\n"
            "  # cluster name (required)\n"
            "  cluster_name: c1\n"
            "  # system user that runs the database\n"
            "  user: omm\n"
            "  # group of the system user\n"
            "  group: omm\n"
            "  # base dir of the database\n"
            "  base_dir: /opt/vyxdb\n"
            "\n"
            "db_servers:\n"
            "  - host: 127.0.0.1\n"
            "    db_port: 5432\n");
  // Without -l the text is parsed instead of compared: this holds the values that matter and
  // leaves layout and the default cluster name free, as long as that name is not empty.
  const std::string demo = Run({"template"});
  config::Config cfg = config::ConfigFromYaml(demo);
  EXPECT_FALSE(cfg.Global->ClusterName.empty());
  EXPECT_EQ(cfg.Global->User, "omm");
  EXPECT_EQ(cfg.Global->DBPort, 26000);
  EXPECT_EQ(cfg.DBServers.size(), 2u);

  // The same name passed above because printing a sample stores nothing. Storing it here, after
  // that run, is what turns it into a duplicate.
  StoreCluster("c1");
  EXPECT_EQ(ErrorOf([&] {
              Run({"template", "-n", "c1"});
            }),
            "[ZUVAK-4012] cluster name 'c1' already exist");
  // These are the nearest values on either side of the accepted range; 65534, the last good port,
  // is tried below. The name c2 is not stored, so the duplicate check cannot fail first.
  for (const char* port : {"1023", "65535"}) {
    EXPECT_EQ(
        ErrorOf([&] {
          Run({"template", "-n", "c2", "-p", port});
        }),
        std::string("[ZUVAK-4002] invalid db port '") + port + "', should between 1024~65534");
  }
  EXPECT_NE(Run({"template", "-n", "c2", "-p", "65534"}).find("db_port: 65534"), std::string::npos);
}

TEST_F(TemplateCmdTest, DefaultsOfAnotherUser) {
  const passwd* pw = ::getpwnam("nobody");
  if (::getuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  // A home the other user may write, on a path it can reach.
  char tmpl[] = "/tmp/zuvak_template_XXXXXX";
  // mkdtemp fills in the X's in place, which is why tmpl is a writable array. It creates the
  // directory with mode 0700 for root, so the chmod that follows is needed before the child can
  // write there.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::chmod(tmpl, 0777);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int devnull = ::open("/dev/null", O_RDWR);
  std::string text;
  {
    Child child({"template", "-n", "c9"}, devnull, out[1], devnull, false, tmpl, pw->pw_uid,
                pw->pw_gid);
    ::close(out[1]);
    // The marker is a string the output is not expected to hold, so the read runs on to end of
    // file. That end comes only once the parent has closed its own copy of the write end. Reading
    // before Wait also keeps the child from blocking on a full pipe.
    text = testing::ReadUntil(out[0], "\x04never");
    EXPECT_EQ(child.Wait(), 0);
  }
  ::close(out[0]);
  ::close(devnull);
  fs::remove_all(tmpl);
  config::Config cfg = config::ConfigFromYaml(text);
  EXPECT_EQ(cfg.Global->User, pw->pw_name);
  // The literal relies on the primary group of nobody being called nogroup on the test host.
  EXPECT_EQ(cfg.Global->Group, "nogroup");
  // The base dir follows the home in the passwd entry, not the temporary home handed to the child:
  // a pw_dir of /nonexistent gives /nonexistent/vyxdb.
  EXPECT_EQ(cfg.Global->BaseDir, std::string(pw->pw_dir) + "/vyxdb");
}

// The wizard's questions answered on a terminal, and a second run left with Ctrl-C.
TEST_F(TemplateCmdTest, WizardOnATerminal) {
  const std::string path = dir_ + "/pty.yaml";
  {
    PtyPair pty;
    Child child({"template", "create", "-o", path}, pty.slave(), pty.slave(), pty.slave(), true,
                home_);
    // Offset just past the last label found. The search resumes there, so text already answered
    // cannot match a later label.
    size_t from = 0;
    // Labels are in the order the wizard asks and must match its text letter by letter. "\r" is
    // what the Enter key sends; alone it accepts the default offered.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"Please enter cluster name", "pty1\r"},
        {"Please enter system username", "\r"},
        {"Please enter group of user", "\r"},
        {"Please enter db password", "Vyx@12345\r"},
        {"Retype db password", "Vyx@12345\r"},
        {"Please enter db port", "\r"},
        {"Please enter vyxdb base dir", "/data/x\r"},
        {"Do you want to intall cm component", "y\r"},
        {"Please enter server ip", "127.0.0.1\r"},
        {"Please choose db role", "\r"},
        {"Please enter available zone name", "\r"},
        {"priority", "\r"},
        {"Do you want to add another db server", "\r"},
    };
    for (const auto& [label, keys] : steps) {
      // Keys are typed only after their question has appeared, so an answer cannot reach the wrong
      // prompt. A missing label stops the test and prints the transcript so far.
      const std::string got = pty.ReadUntil(label, from);
      const size_t at = got.find(label, from);
      ASSERT_NE(at, std::string::npos) << label << "\n" << got;
      from = at + label.size();
      pty.Type(keys);
    }
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(pty.Drain().find("Generate " + path + " successfully"), std::string::npos)
        << pty.Output();
  }
  // The mask drops set-id and sticky bits; what remains must be exactly owner read and write, as
  // the file is made from answers that include a password.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  config::Config cfg = config::ConfigFromYaml(file::ReadContent(path));
  EXPECT_EQ(cfg.Global->ClusterName, "pty1");
  // No question asked for this directory: it is derived from the base dir typed above, /data/x
  // plus /cm.
  EXPECT_EQ(cfg.Global->CMOption->Dir, "/data/x/cm");
  ASSERT_EQ(cfg.DBServers.size(), 1u);
  EXPECT_EQ(cfg.DBServers[0]->Role, "primary");
  // The password typed twice above must not appear in the file as plain text.
  EXPECT_EQ(file::ReadContent(path).find("Vyx@12345"), std::string::npos);

  // Ctrl-C at a question: status 130 and no file.
  const std::string never = dir_ + "/never.yaml";
  PtyPair pty;
  Child child({"template", "create", "-o", never}, pty.slave(), pty.slave(), pty.slave(), true,
              home_);
  ASSERT_NE(pty.ReadUntil("Please enter cluster name").find("Please enter cluster name"),
            std::string::npos)
      << pty.Output();
  // One question is answered first, so the interrupt meets a wizard that already holds input.
  pty.Type("pty2\r");
  ASSERT_NE(pty.ReadUntil("Please enter system username").find("Please enter system username"),
            std::string::npos)
      << pty.Output();
  // Byte 3 is what Ctrl-C sends on a terminal. The status 130 follows the shell convention of 128
  // plus signal 2, SIGINT.
  pty.Type("\x03");
  EXPECT_EQ(child.Wait(), 130) << pty.Drain();
  EXPECT_FALSE(fs::exists(never));
}

}  // namespace
}  // namespace zuvak::commands
