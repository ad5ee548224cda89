/*
 * Checks the file helpers in a temporary directory made anew for each test: existence checks,
 * reading, creating, saving, copying and digests. Three promises run through the tests: what is
 * not a regular file is refused by name and never waited for, a save replaces the file whole or
 * not at all, and permission bits come out as stated. Failures are compared by their text through
 * ErrorOf, which gives an empty string when nothing was thrown. Some tests fork a child, either to
 * write from a second process or to keep a resource limit away from the test itself.
 */
#include "core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "core/archive.h"
#include "core/ctxio.h"
#include "core/fsutil.h"
#include "core/mapped_file.h"
#include "support/error_text.h"

namespace zuvak::file {
namespace {

// Each test gets its own directory, and P builds paths inside it. The umask is fixed at 022
// because the modes checked below depend on it.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    char tmpl[] = "/tmp/zuvak_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the set-id and sticky bits too, so an unexpected one would show up in a
    // comparison.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

using zuvak::testing::ErrorOf;

TEST_F(FileTest, ExistenceTests) {
  ::mkdir(P("d").c_str(), 0755);
  Write(P("f"), "x");
  EXPECT_FALSE(IsExist(""));
  EXPECT_TRUE(IsExist(P("d")));
  EXPECT_FALSE(IsExist(P("missing")));
  EXPECT_TRUE(IsDir(P("d")));
  EXPECT_FALSE(IsDir(P("missing")));
  EXPECT_FALSE(IsFile(P("d")));
  EXPECT_TRUE(IsFile(P("f")));
  EXPECT_FALSE(IsFile(P("missing")));
}

TEST_F(FileTest, ExpandHomeDir) {
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(ExpandHomeDir("~"), dir_);
  // The tilde counts only as the whole path or before the first slash. The expanded path is also
  // cleaned of double and trailing slashes.
  EXPECT_EQ(ExpandHomeDir("~/a//b/"), dir_ + "/a/b");
  EXPECT_EQ(ExpandHomeDir("/x/~"), "/x/~");
  EXPECT_EQ(ExpandHomeDir(""), "");
  EXPECT_EQ(ExpandHomeDir("~other/x"), "~other/x");
}

TEST_F(FileTest, ReadListCreate) {
  Write(P("empty"), "");
  EXPECT_EQ(ReadContent(P("empty")), "");
  const std::string big(100000, 'z');
  Write(P("big"), big);
  EXPECT_EQ(ReadContent(P("big")), big);
  EXPECT_EQ(ErrorOf([&] { ReadContent(P("missing")); }),
            "open " + P("missing") + ": no such file or directory");
  // ErrorOf keeps only the text, while IsNotExist needs the exception itself, so the call is made
  // again and caught here.
  try {
    ReadContent(P("missing"));
  } catch (...) {
    EXPECT_TRUE(IsNotExist(std::current_exception()));
  }

  CreateDir(P("empty"));  // an existing regular file is left alone
  EXPECT_TRUE(IsFile(P("empty")));
  CreateDir(P("a/b/c"));
  EXPECT_TRUE(IsDir(P("a/b/c")));
  // The levels created on the way get the same mode as the last one.
  EXPECT_EQ(Mode(P("a")), 0750u);
  EXPECT_EQ(Mode(P("a/b/c")), 0750u);
  // A regular file in the middle of the path is an error, unlike one at its end.
  EXPECT_NE(ErrorOf([&] { CreateDir(P("empty/x")); }), "");

  // The names come back sorted, files and directories together.
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"a", "big", "empty"}));
  EXPECT_NE(ErrorOf([&] { ListDir(P("missing")); }), "");
}

// What a topology or a metadata record is read with: a pipe nobody writes to and an endless
// device are refused at once, by name, as is a file beyond the bound.
TEST_F(FileTest, ReadRegularFileRefusesPipesDevicesAndLargeFiles) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  Write(P("ten"), std::string(10, 'x'));
  ::mkdir(P("d").c_str(), 0755);
  ASSERT_EQ(::symlink(P("fifo").c_str(), P("link").c_str()), 0);
  // The limit is inclusive: ten bytes pass at 10 and are refused at 9.
  EXPECT_EQ(ReadRegularFile(P("ten"), 10), std::string(10, 'x'));
  const struct {
    std::string path;
    size_t limit;
    std::string want;
  } refused[] = {
      {P("fifo"), 100, P("fifo") + " is not a regular file"},
      {P("link"), 100, P("link") + " is not a regular file"},
      {"/dev/zero", 100, "/dev/zero is not a regular file"},
      {P("ten"), 9, P("ten") + " is larger than 9 bytes"},
      {P("d"), 100, "read " + P("d") + ": is a directory"},
      {P("missing"), 100, "open " + P("missing") + ": no such file or directory"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(ErrorOf([&] { ReadRegularFile(c.path, c.limit); }), c.want);
  }
  EXPECT_EQ(ErrorOf([&] { CheckRegularFile(P("fifo")); }), P("fifo") + " is not a regular file");
  EXPECT_EQ(ErrorOf([&] { CheckRegularFile(P("ten")); }), "");
}

// Everything that reads a file the operator names (a package, an archive, a keytab) refuses a pipe
// by name without waiting for a writer; RefuseIrregularFile, the check at each entry, lets a
// missing path or a URL pass to the caller's own refusal.
TEST_F(FileTest, NamedFilesRefuseAPipeWithoutWaiting) {
  const std::string fifo = P("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A read still waiting after two seconds is let go by a writer, so that the test fails instead
  // of hanging.
  std::atomic<bool> done = false, waited = false;
  // Opening a pipe for writing with O_NONBLOCK succeeds only while a reader has it open, so a
  // descriptor here proves that some call was waiting. The first 40 rounds of 50 ms are the two
  // seconds of grace; the loop gives up after 200 rounds, ten seconds.
  std::thread release([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (i < 40) continue;
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        waited = true;
        ::close(fd);
      }
    }
  });
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"OpenRegularFile", [&] { OpenRegularFile(fifo); }},
      {"RefuseIrregularFile", [&] { RefuseIrregularFile(fifo); }},
      {"ReadContent", [&] { ReadContent(fifo); }},
      {"CalcMD5", [&] { CalcMD5(fifo); }},
      {"CalcFileSha256", [&] { util::CalcFileSha256(fifo); }},
      {"CopyFile", [&] { CopyFile(fifo, P("copy"), 0600); }},
      {"MappedFile", [&] { MappedFile mapped(fifo); }},
      {"DetectFileType", [&] { util::DetectFileType(fifo); }},
      {"ListArchive", [&] { util::ListArchive(fifo); }},
      {"Untar", [&] { util::Untar(fifo, P("out")); }},
  };
  for (const auto& [name, read] : reads) {
    // Only a part of the text is compared, since a function may put words of its own around the
    // refusal.
    EXPECT_TRUE(base::Contains(ErrorOf(read), fifo + " is not a regular file")) << name;
  }
  // The flag lets the thread stop early, and the join comes before waited is read so that the
  // thread's last round is counted.
  done = true;
  release.join();
  EXPECT_FALSE(waited) << "a read waited for a writer";
  for (const std::string& passes :
       {P("missing"), std::string("https://example.invalid/p.tar.gz"), std::string()}) {
    EXPECT_EQ(ErrorOf([&] { RefuseIrregularFile(passes); }), "") << passes;
  }
  // The same path passes while it does not exist and is refused once it is a directory.
  EXPECT_EQ(ErrorOf([&] { RefuseIrregularFile(P("d")); }), "");
  ::mkdir(P("d").c_str(), 0755);
  EXPECT_EQ(ErrorOf([&] { RefuseIrregularFile(P("d")); }), "read " + P("d") + ": is a directory");
}

TEST_F(FileTest, MkdirAllMakesEachMissingLevelWithTheGivenMode) {
  MkdirAll(P("p/q/r"), 0700);
  EXPECT_EQ(Mode(P("p")), 0700u);
  EXPECT_EQ(Mode(P("p/q/r")), 0700u);
  MkdirAll(P("p/q"), 0755);  // an existing directory stays as it is
  EXPECT_EQ(Mode(P("p/q")), 0700u);
  Write(P("f"), "x");
  // For both paths the message names f, the level that is in the way, and not the longer path that
  // was asked for.
  for (const char* path : {"f", "f/sub"}) {
    EXPECT_EQ(ErrorOf([&] { MkdirAll(P(path), 0700); }), "mkdir " + P("f") + ": not a directory");
  }
}

TEST_F(FileTest, SaveNewExistingLinkedAndRefused) {
  // A new file gets 0644, while one that exists keeps its own mode, so a 0600 secret does not
  // become readable through a save.
  Save(P("new"), "one");
  EXPECT_EQ(ReadContent(P("new")), "one");
  EXPECT_EQ(Mode(P("new")), 0644u);

  Write(P("secret"), "old old old");
  ::chmod(P("secret").c_str(), 0600);
  Save(P("secret"), "new");
  EXPECT_EQ(ReadContent(P("secret")), "new");
  EXPECT_EQ(Mode(P("secret")), 0600u);

  // The link's target is relative, so it has to be resolved from the link's directory. Save must
  // write to the target and leave the link a link; renaming a new file onto the link would replace
  // it.
  ASSERT_EQ(::symlink("secret", P("link").c_str()), 0);
  Save(P("link"), "through the link");
  EXPECT_EQ(ReadContent(P("secret")), "through the link");
  struct stat st;
  ASSERT_EQ(::lstat(P("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  ::mkdir(P("dir").c_str(), 0755);
  EXPECT_EQ(ErrorOf([&] { Save(P("dir"), "x"); }), P("dir") + " is directory");
  EXPECT_TRUE(IsDir(P("dir")));
  // The message names the path that was asked for, not a temporary one.
  EXPECT_EQ(ErrorOf([&] { Save(P("nodir/f"), "x"); }),
            "open " + P("nodir/f") + ": no such file or directory");
  // No temporary file is left behind.
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"dir", "link", "new", "secret"}));
}

TEST_F(FileTest, ConcurrentSavesLeaveACompleteFile) {
  const std::string path = P("meta.yml");
  // Writer and round can be read back from the content: the letter gives the writer, the length
  // the round. Writer 2 in round 7 writes 52007 times 'c', and 52007 - 50000 - 2000 is 7 again.
  auto content = [](int writer, int round) {
    return std::string(50000 + writer * 1000 + round, static_cast<char>('a' + writer));
  };
  // The reader must find a complete file from its first read on.
  Save(path, content(0, 0));
  // A second process writes too: the per-path locks do not reach it, the rename does. It is
  // forked before any thread starts, so it inherits no held lock.
  const pid_t child = ::fork();
  if (child == 0) {
    // The child is writer 7, a letter the threads do not use, and it leaves through _exit so that
    // it does not go on to run the rest of the tests.
    for (int r = 0; r < 30; ++r) Save(path, content(7, r));
    ::_exit(0);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string s = ReadContent(path);
      // An empty read is a torn file as well, as happens when a file is truncated before it is
      // written.
      if (s.empty()) {
        ++torn;
        continue;
      }
      const long round = static_cast<long>(s.size()) - 50000 - (s[0] - 'a') * 1000;
      // Torn means a mixture of letters, or a length that fits no round from 0 to 29 of the writer
      // the letter names.
      if (s.find_first_not_of(s[0]) != std::string::npos || round < 0 || round >= 30) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < 30; ++r) Save(path, content(w, r));
    });
  }
  for (auto& t : writers) t.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  // The reader is stopped only after the threads and the child are done, so it watches the whole
  // of the writing.
  done = true;
  reader.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(torn.load(), 0);
  const std::string last = ReadContent(path);
  // Which save came last is open; it only has to be one writer's content.
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"meta.yml"}));
}

TEST_F(FileTest, FailedSaveKeepsTheOldFile) {
  const std::string path = P("topology.yml");
  Write(path, "old content\n");
  ::chmod(path.c_str(), 0640);
  // The size limit is set in a child, since lowering it here would bind the rest of the test run.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 100000 bytes cannot be written under a limit of 4096. With SIGXFSZ ignored the write fails
    // with an error instead of killing the child, and the exit status tells the parent whether
    // Save reported it.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string err = ErrorOf([&] { Save(path, std::string(100000, 'n')); });
    ::_exit(err.find("file too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Content and mode are the old ones and no partial file is left, so the failed write never
  // touched the target.
  EXPECT_EQ(ReadContent(path), "old content\n");
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"topology.yml"}));
}

TEST_F(FileTest, DigestsAndCopies) {
  Write(P("abc"), "abc");
  EXPECT_EQ(CalcMD5(P("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(util::CalcFileSha256(P("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(ErrorOf([&] { CalcMD5(P("missing")); }), "");

  Write(P("long"), "a much longer old content");
  // The target was longer than the source, so its old tail must be cut off.
  CopyFile(P("abc"), P("long"), 0600);
  EXPECT_EQ(ReadContent(P("long")), "abc");
  CopyFile(P("abc"), P("created"), 0600);
  EXPECT_EQ(Mode(P("created")), 0600u);
}

TEST_F(FileTest, CopyDirSkipsTopLevelNamesOnly) {
  CreateDir(P("src/log"));
  CreateDir(P("src/data/log"));
  Write(P("src/log/x"), "1");
  Write(P("src/data/log/y"), "2");
  Write(P("src/top"), "3");
  ::chmod(P("src/top").c_str(), 0600);
  ::chmod(P("src/data").c_str(), 0711);
  // The skip list holds for the top level alone: src/log is left out while src/data/log is copied.
  // The last argument is the largest file size in bytes.
  util::CopyDir(base::Context::Background(), P("src"), P("dst"), {"log"}, 16);
  EXPECT_EQ(ListDir(P("dst")), (std::vector<std::string>{"data", "top"}));
  EXPECT_EQ(ReadContent(P("dst/data/log/y")), "2");
  // Modes of files and directories come from the source; 0600 and 0711 are not what the umask
  // would give.
  EXPECT_EQ(Mode(P("dst/top")), 0600u);
  EXPECT_EQ(Mode(P("dst/data")), 0711u);
  // A search limited to position 0 acts as a test for the beginning, leaving the system's part of
  // the message open.
  EXPECT_EQ(ErrorOf([&] {
              util::CopyDir(base::Context::Background(), P("none"), P("dst2"), {}, 16);
            }).rfind("failed to read dir \"" + P("none") + "\", open ", 0),
            0u);
}

// What is not a bounded regular file is refused at once, before its content is waited for or
// drained; a cancelled context copies nothing more.
TEST_F(FileTest, CopyDirRefusesWhatIsNoBoundedRegularFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string error;  // after the entry's path
  };
  const std::vector<Case> cases = {
      {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file"},
      {"zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       " is not a regular file"},
      {"large", [](const std::string& p) { Write(p, std::string(17, 'x')); },
       " is larger than 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own source tree, so that an entry from an earlier case cannot cause the
    // error. The bad entry lies one level down, which shows that the refusal also holds inside
    // subdirectories.
    const std::string src = P(std::string("src_") + c.name);
    CreateDir(src + "/sub");
    c.make(src + "/sub/" + c.name);
    EXPECT_EQ(ErrorOf([&] { util::CopyDir(base::Context::Background(), src, P("dst"), {}, 16); }),
              src + "/sub/" + c.name + c.error);
  }
  CreateDir(P("ok"));
  Write(P("ok/a"), "1");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the copy begins, so not even the first file may appear.
  cancel();
  EXPECT_EQ(ErrorOf([&] { util::CopyDir(ctx, P("ok"), P("cancelled"), {}, 16); }),
            "context canceled");
  EXPECT_FALSE(IsExist(P("cancelled/a")));
}

TEST_F(FileTest, IsSub) {
  // The paths are compared after cleaning and by whole components: /opt/application is not below
  // /opt/app, and /opt/app/../data is really /opt/data. A path counts as below itself, and an
  // empty one on either side gives false.
  const struct {
    const char* parent;
    const char* other;
    bool want;
  } cases[] = {{"/opt/app", "/opt/app", true},
               {"/opt/app", "/opt/app/data", true},
               {"/opt/app/", "/opt/app/./d/", true},
               {"/opt/app", "/opt/application", false},
               {"/opt/app", "/opt/app/../data", false},
               {"", "/x", false},
               {"/x", "", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsSub(c.parent, c.other), c.want) << c.parent << " " << c.other;
}

TEST_F(FileTest, TempDirIsPrivate) {
  ::setenv("TMPDIR", dir_.c_str(), 1);
  // TMPDIR is set only for these two calls and cleared before the checks, as the directory it
  // names goes away with the test.
  const std::string a = TempDir(), b = TempDir();
  ::unsetenv("TMPDIR");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(dir_ + "/zuvak_tmp_", 0), 0u);
  EXPECT_TRUE(IsDir(a));
  EXPECT_EQ(Mode(a), 0700u);
}

TEST(CopyTest, CopyIOAndContextCopy) {
  const std::string data(5000, 'q');
  std::istringstream in(data);
  std::ostringstream out;
  CopyIO(in, out);
  EXPECT_EQ(out.str(), data);

  std::istringstream in2(data);
  std::ostringstream out2;
  // The result is the number of bytes copied.
  EXPECT_EQ(ctxio::Copy(base::Context::Background(), out2, in2), 5000);
  EXPECT_EQ(out2.str(), data);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  std::istringstream in3(data);
  std::ostringstream out3;
  // A cancelled context throws before anything is written, so the output is still empty.
  EXPECT_THROW(ctxio::Copy(ctx, out3, in3), base::ContextCanceled);
  EXPECT_EQ(out3.str(), "");
}

}  // namespace
}  // namespace zuvak::file
