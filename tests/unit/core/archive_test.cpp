/*
 * Checks type detection, listing, unpacking and packing of archives against libarchive used
 * directly, so that the code under test is not its own judge. MakeTar builds inputs the packer
 * would not produce, such as names with "../" or a compression that contradicts the file name, and
 * ReadTar inspects what GzipTar wrote. The tests work in a fresh temporary directory under a fixed
 * umask, since many of them compare exact permission bits. Limits and refusals are checked both by
 * the error text and by what is absent from disk afterwards.
 */
#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/file.h"
#include "support/error_text.h"

namespace zuvak::util {
namespace {

// One archive member, used both as input for MakeTar and as result of ReadTar. The defaults make
// {"f"} a regular, empty file with mode 0644.
struct Entry {
  // The parameters share the members' names; inside the initialisers the plain name means the
  // parameter, so the moves take from the arguments.
  Entry(std::string name, mode_t type = AE_IFREG, std::string content = "", mode_t perm = 0644,
        std::string link = "")
      : name(std::move(name)),
        type(type),
        content(std::move(content)),
        perm(perm),
        link(std::move(link)) {}
  std::string name;
  mode_t type;
  std::string content;
  mode_t perm;
  std::string link;  // symbolic-link target, or hard-link source when type is 0
};

// Chosen apart from the file name, so a test can pair a misleading suffix with any of these.
enum class Filter { kNone, kGzip, kBzip2 };

// Writes a tar with exactly these entries; names are stored as given, "../" included.
void MakeTar(const std::string& path, Filter filter, const std::vector<Entry>& entries) {
  // Filter and format have to be set before the file is opened. The ASSERTs here end just this
  // helper and not the calling test, which goes on with whatever was written.
  struct archive* a = archive_write_new();
  if (filter == Filter::kGzip) archive_write_add_filter_gzip(a);
  if (filter == Filter::kBzip2) archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    // A tar hard link is a regular entry that names another member. It gets neither size nor data
    // here, because the later branches test for AE_IFREG and the type is 0.
    if (e.type == 0) {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_hardlink(ae, e.link.c_str());
    } else {
      archive_entry_set_filetype(ae, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    }
    archive_entry_set_perm(ae, e.perm);
    // The size goes into the header ahead of the data, so it must be set before
    // archive_write_header.
    if (e.type == AE_IFREG) archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes the compressor; before that the file is
  // incomplete.
  archive_write_close(a);
  archive_write_free(a);
}

// Names, types and contents of a tar read with libarchive directly.
std::vector<Entry> ReadTar(const std::string& path) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* ae = nullptr;
  // The loop ends on an error just as on the end of the archive, so callers check the number of
  // entries before they index the result.
  while (archive_read_next_header(a, &ae) == ARCHIVE_OK) {
    // The strings are copied at once, as libarchive reuses its entry for the next header.
    Entry e{archive_entry_pathname(ae), archive_entry_filetype(ae), "", archive_entry_perm(ae)};
    if (e.type == AE_IFLNK) e.link = archive_entry_symlink(ae);
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) e.content.append(buf, n);
    out.push_back(e);
  }
  archive_read_free(a);
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // The umask is fixed first, so that expected modes such as 0755 do not depend on the account
  // running the tests.
  void SetUp() override {
    ::umask(022);
    char tmpl[] = "/tmp/zuvak_archive_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  // Existing content is replaced.
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string Read(const std::string& path) { return file::ReadContent(path); }
  // Looks at the path itself, not at a link's target, and keeps the set-id and sticky bits, so a
  // set-uid bit that survived unpacking would show.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // lstat makes a dangling symbolic link count as present; stat would hide one that should not
  // have been created.
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string dir_;
};

using zuvak::testing::ErrorOf;

TEST_F(ArchiveTest, DetectFileTypeByLeadingBytes) {
  const std::vector<Entry> one = {{"f", AE_IFREG, "x"}};
  // The first three names disagree with their content on purpose: a gzip file called .tar, a bzip2
  // file called .tgz and a plain tar called .tar.gz.
  MakeTar(P("gz.tar"), Filter::kGzip, one);
  MakeTar(P("bz.tgz"), Filter::kBzip2, one);
  MakeTar(P("plain.tar.gz"), Filter::kNone, one);
  // The literal is split because a 7 straight after \xfd would be read as part of the hex escape.
  // The explicit length keeps the zero bytes; the eighth byte is the literal's own terminator.
  Write(P("xz"), std::string("\xfd"
                             "7zXZ\0\0",
                             8));
  Write(P("zip"), "PK\x03\x04rest");
  Write(P("notes"), "hello\n");
  Write(P("empty"), "");
  const std::pair<const char*, const char*> cases[] = {
      {"gz.tar", "gz"}, {"bz.tgz", "bz2"}, {"plain.tar.gz", "tar"}, {"xz", "xz"},
      {"zip", "zip"},   {"notes", "text"}, {"empty", "text"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(DetectFileType(P(name)), kind) << name;
  // An empty file is merely "text", but a missing one is an error.
  EXPECT_THROW(DetectFileType(P("missing")), file::PathError);
}

TEST_F(ArchiveTest, ListArchiveReadsEveryCompressionAndKeepsNamesAsStored) {
  const std::vector<Entry> entries = {
      {"./", AE_IFDIR}, {"./pkg/", AE_IFDIR}, {"./pkg/bin/", AE_IFDIR}, {"./pkg/bin/tool"}};
  const std::vector<std::string> all = {"./", "./pkg/", "./pkg/bin/", "./pkg/bin/tool"};
  // The compression comes from the content, never from the file name.
  MakeTar(P("a.tar"), Filter::kGzip, entries);
  MakeTar(P("b.tar.gz"), Filter::kNone, entries);
  MakeTar(P("c.tar.gz"), Filter::kBzip2, entries);
  for (const char* name : {"a.tar", "b.tar.gz", "c.tar.gz"}) {
    EXPECT_EQ(ListArchive(P(name)), all) << name;
  }

  // Depth counts path components with the leading "./" left out: "./" is 0, "./pkg/" is 1 and the
  // tool is 3. A limit of 0 means no limit, which is why it gives the same list as 3.
  const std::pair<int, std::vector<std::string>> depths[] = {
      {0, all},
      {1, {"./", "./pkg/"}},
      {2, {"./", "./pkg/", "./pkg/bin/"}},
      {3, all},
  };
  for (const auto& [depth, want] : depths) {
    EXPECT_EQ(ListArchive(P("a.tar"), depth), want) << "depth " << depth;
  }

  // An empty file gives an empty list, unlike the junk file in the next test, which must throw.
  Write(P("empty"), "");
  EXPECT_TRUE(ListArchive(P("empty")).empty());
}

TEST_F(ArchiveTest, ListArchiveErrors) {
  EXPECT_EQ(ErrorOf([] { ListArchive(""); }), "no tarball specified");
  EXPECT_EQ(ErrorOf([&] { ListArchive(P("missing")); }),
            "detect file type: open " + P("missing") + ": no such file or directory");

  // A gzip stream cut in the middle fails instead of giving a short list.
  MakeTar(P("full.tgz"), Filter::kGzip,
          {{"a", AE_IFREG, std::string(200000, 'a')}, {"b", AE_IFREG, "b"}});
  // Half of the file still has the leading gzip bytes, so it is recognised as gzip and the failure
  // comes from the stream that breaks off.
  const std::string data = Read(P("full.tgz"));
  Write(P("cut.tgz"), data.substr(0, data.size() / 2));
  EXPECT_THROW(ListArchive(P("cut.tgz")), std::exception);
  Write(P("junk"), std::string(1024, 'x'));
  EXPECT_THROW(ListArchive(P("junk")), std::exception);
}

TEST_F(ArchiveTest, UntarWritesFilesAndDirectoriesAndSkipsEverythingElse) {
  // Regular files and directories are mixed with a symbolic link, a hard link and a fifo. The hard
  // link's source is itself in the archive, so it is skipped for its kind and not for a missing
  // source.
  MakeTar(P("p.tar.gz"), Filter::kGzip,
          {
              {"conf/", AE_IFDIR, "", 0700},
              {"conf/app.yml", AE_IFREG, "key: v\n", 0640},
              {"bin/tool", AE_IFREG, "#!/bin/sh\n", 04755},  // no directory entry before it
              {"bin/link", AE_IFLNK, "", 0777, "/etc/passwd"},
              {"bin/hard", 0, "", 0644, "conf/app.yml"},
              {"bin/fifo", AE_IFIFO},
          });
  const std::string out = P("out");
  Untar(P("p.tar.gz"), out);
  // The output directory was not created by the test; Untar makes it.
  EXPECT_EQ(Read(out + "/conf/app.yml"), "key: v\n");
  EXPECT_EQ(Mode(out + "/conf/app.yml"), 0640u);
  EXPECT_EQ(Mode(out + "/bin/tool"), 0755u);  // only the lower nine bits
  // Directory entries go through CreateDir; parents made for a file are 0755.
  EXPECT_EQ(Mode(out + "/conf"), 0750u);
  EXPECT_EQ(Mode(out + "/bin"), 0755u);
  for (const char* skipped : {"bin/link", "bin/hard", "bin/fifo"}) {
    EXPECT_FALSE(Exists(out + "/" + skipped)) << skipped;
  }

  // A second run over existing files truncates them.
  Write(out + "/conf/app.yml", "much longer old content\n");
  // The planted text is longer than the archived "key: v\n", so without truncation its tail would
  // remain after the new content.
  Untar(P("p.tar.gz"), out);
  EXPECT_EQ(Read(out + "/conf/app.yml"), "key: v\n");
}

TEST_F(ArchiveTest, UntarWantedListStopsOnceAllAreFound) {
  MakeTar(P("p.tar"), Filter::kNone,
          {
              {"conf/", AE_IFDIR},
              {"a.txt", AE_IFREG, "a"},
              {"bin/tool", AE_IFREG, "tool"},
              {"b.txt", AE_IFREG, "b"},
              {"late/", AE_IFDIR},
          });
  const std::string out = P("out");
  // The wanted name has a "./" that the stored one lacks, so names must be normalised before they
  // are compared. Directories are created though nobody asked for them; unwanted files are passed
  // over.
  Untar(P("p.tar"), out, {"./bin/tool", "never"});
  EXPECT_EQ(Read(out + "/bin/tool"), "tool");
  EXPECT_TRUE(Exists(out + "/conf"));
  EXPECT_FALSE(Exists(out + "/a.txt"));
  EXPECT_FALSE(Exists(out + "/b.txt"));
  EXPECT_TRUE(Exists(out + "/late"));  // "never" stays missing: the whole archive is read

  const std::string out2 = P("out2");
  // The one wanted file is the third entry, so reading ends before late/ is reached and that
  // directory is not made.
  Untar(P("p.tar"), out2, {"bin/tool"});
  EXPECT_TRUE(Exists(out2 + "/bin/tool"));
  EXPECT_FALSE(Exists(out2 + "/b.txt"));
  EXPECT_FALSE(Exists(out2 + "/late"));  // stopped at b.txt
}

TEST_F(ArchiveTest, UntarRefusesEntriesLeavingTheTarget) {
  // The target sits one level down, so most escapes would still land inside the temporary
  // directory: "../evil" would give jail/evil, and "ok/../../../evil" would give evil beside jail.
  const std::string out = P("jail/out");
  ASSERT_EQ(::mkdir(P("jail").c_str(), 0755), 0);
  for (const std::string name : {"../evil", "a/../../evil", "/evil", "ok/../../../evil"}) {
    SCOPED_TRACE(name);
    // A harmless entry comes first, so the refusal has to work in the middle of an archive as
    // well. The same tar is overwritten in each round.
    MakeTar(P("bad.tar"), Filter::kNone, {{"first", AE_IFREG, "1"}, {name, AE_IFREG, "x"}});
    const std::string err = ErrorOf([&] { Untar(P("bad.tar"), out); });
    // The message must quote the name as stored in the archive, not a cleaned-up path.
    EXPECT_NE(err.find("\"" + name + "\""), std::string::npos) << err;
    EXPECT_FALSE(Exists(P("jail/evil")));
    EXPECT_FALSE(Exists(P("evil")));
    EXPECT_FALSE(Exists("/evil"));
  }
  // Names that only look odd stay inside.
  MakeTar(P("ok.tar"), Filter::kNone, {{"./a/../b", AE_IFREG, "b"}, {"c//d", AE_IFREG, "d"}});
  Untar(P("ok.tar"), out);
  EXPECT_EQ(Read(out + "/b"), "b");
  EXPECT_EQ(Read(out + "/c/d"), "d");
}

// A package that unpacks to more than it may is refused, a large entry by its header before any
// of it is written; the bounds count what is written, not what is skipped.
TEST_F(ArchiveTest, UntarLimitsBytesAndEntries) {
  MakeTar(P("p.tar.gz"), Filter::kGzip,
          {
              {"d/", AE_IFDIR},
              {"d/a", AE_IFREG, std::string(600, 'a')},
              {"d/link", AE_IFLNK, "", 0777, "a"},
              {"d/b", AE_IFREG, std::string(400, 'b')},
          });
  // Both bounds are met exactly and still pass: 600 + 400 is 1000 bytes, and d/, d/a and d/b make
  // 3 entries. The link is skipped and not counted.
  Untar(P("p.tar.gz"), P("fits"), {}, {1000, 3});
  EXPECT_EQ(Read(P("fits/d/b")), std::string(400, 'b'));

  // One byte less: d/a fits with 600, then d/b would bring the total to 1000. The 0 switches the
  // entry limit off.
  EXPECT_EQ(ErrorOf([&] {
              Untar(P("p.tar.gz"), P("bytes"), {}, {999, 0});
            }),
            "untar: " + P("p.tar.gz") + " unpacks to more than 999 bytes");
  EXPECT_FALSE(Exists(P("bytes/d/b")));
  // Now the byte limit is off. The entries d/ and d/a use up the 2, so d/b is the one refused.
  EXPECT_EQ(ErrorOf([&] {
              Untar(P("p.tar.gz"), P("entries"), {}, {0, 2});
            }),
            "untar: " + P("p.tar.gz") + " holds more than 2 entries");
  EXPECT_FALSE(Exists(P("entries/d/b")));
}

TEST_F(ArchiveTest, GzipTarLayoutAndRoundTrip) {
  ASSERT_EQ(::mkdir(P("data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(P("data/sub").c_str(), 0700), 0);
  Write(P("data/a.txt"), "alpha");
  Write(P("data/sub/b.txt"), "beta");
  ASSERT_EQ(::chmod(P("data/sub/b.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(P("x").c_str(), 0755), 0);
  Write(P("x/y.yml"), "y: 1\n");

  // The blank path is ignored. Sources are stored under their last component, so x/y.yml becomes
  // y.yml at the top of the archive.
  GzipTar(P("dump.tar.gz"), {P("data"), "  ", P("x/y.yml")});
  // Under umask 022 a file created the ordinary way would be 0644, so the packer must restrict the
  // mode itself.
  EXPECT_EQ(Mode(P("dump.tar.gz")), 0600u);
  EXPECT_EQ(DetectFileType(P("dump.tar.gz")), "gz");
  // The packed directory itself is stored as "data/" with a slash, while the one below it is
  // "data/sub" without.
  EXPECT_EQ(
      ListArchive(P("dump.tar.gz")),
      (std::vector<std::string>{"data/", "data/a.txt", "data/sub", "data/sub/b.txt", "y.yml"}));
  const auto entries = ReadTar(P("dump.tar.gz"));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].type, static_cast<mode_t>(AE_IFDIR));
  EXPECT_EQ(entries[2].type, static_cast<mode_t>(AE_IFDIR));
  // The modes come from the disk: 0700 and 0600 were set above and differ from the usual defaults,
  // so a fixed mode would be noticed.
  EXPECT_EQ(entries[2].perm, 0700u);
  EXPECT_EQ(entries[3].content, "beta");
  EXPECT_EQ(entries[3].perm, 0600u);

  // The system's tar reads it as well.
  EXPECT_EQ(std::system(("tar -tzf '" + P("dump.tar.gz") + "' >/dev/null").c_str()), 0);

  Untar(P("dump.tar.gz"), P("back"));
  EXPECT_EQ(Read(P("back/data/a.txt")), "alpha");
  EXPECT_EQ(Read(P("back/data/sub/b.txt")), "beta");
  EXPECT_EQ(Mode(P("back/data/sub/b.txt")), 0600u);
  EXPECT_EQ(Read(P("back/y.yml")), "y: 1\n");
}

TEST_F(ArchiveTest, GzipTarLongNamesAndLinks) {
  // Past ustar's 100-byte name and 155-byte prefix: the name travels in a pax record.
  std::string deep = P("t");
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  // Follows deep without the temporary directory, giving the name expected inside the archive.
  // With the leaf it is 1 + 3 * 91 + 121 = 395 characters long.
  std::string rel = "t";
  for (int i = 0; i < 3; ++i) {
    const std::string part(90, static_cast<char>('a' + i));
    deep += "/" + part;
    rel += "/" + part;
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  // At 120 characters the last component alone exceeds the 100-byte name field, so splitting the
  // path at a slash cannot help.
  const std::string leaf(120, 'z');
  Write(deep + "/" + leaf, "deep");
  // The target does not exist, so packing succeeds only if the link is stored as a link and not
  // followed.
  ASSERT_EQ(::symlink("../elsewhere", (P("t") + "/link").c_str()), 0);

  GzipTar(P("t.tgz"), {P("t")});
  const auto entries = ReadTar(P("t.tgz"));
  // Six entries: t, the three nested directories, the leaf and the link. The link comes last
  // because the "aaa..." directory sorts before it.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[4].name, rel + "/" + leaf);
  EXPECT_EQ(entries[4].content, "deep");
  EXPECT_EQ(entries[5].name, "t/link");
  EXPECT_EQ(entries[5].type, static_cast<mode_t>(AE_IFLNK));
  EXPECT_EQ(entries[5].link, "../elsewhere");
}

TEST_F(ArchiveTest, GzipTarErrors) {
  EXPECT_EQ(ErrorOf([&] { GzipTar(P("o.tgz"), {}); }), "no file or dir to be package");
  EXPECT_EQ(ErrorOf([&] { GzipTar(P("o.tgz"), {P("missing")}); }),
            "stat " + P("missing") + ": no such file or directory");
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  // Opening a fifo for reading normally blocks until a writer appears, so it has to be refused by
  // its type and not by a failed read.
  ASSERT_EQ(::mkfifo(P("d/pipe").c_str(), 0644), 0);
  EXPECT_EQ(ErrorOf([&] { GzipTar(P("o.tgz"), {P("d")}); }),
            "tar dir " + P("d") + ": " + P("d/pipe") + ": unsupported file type");
  // The path appears twice: once from the prefix for the argument, once from the error about the
  // entry. In the directory case above, the two paths differ.
  EXPECT_EQ(ErrorOf([&] { GzipTar(P("o.tgz"), {P("d/pipe")}); }),
            "tar file " + P("d/pipe") + ": " + P("d/pipe") + ": unsupported file type");
}

}  // namespace
}  // namespace zuvak::util
