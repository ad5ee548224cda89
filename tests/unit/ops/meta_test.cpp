// meta dump and merge: what a package holds, names that are not stored, the kinds of file merge
// refuses, renames of clashing clusters through the prompter, and names that cannot be
// directories.
#include "ops/meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/archive.h"
#include "core/consts.h"
#include "core/file.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "topology/codec.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::meta {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::ScopedPrompter;
using zuvak::testing::ScriptedPrompter;

// Fixture for round trips: Store plants clusters, Dump packs them, SecondHome switches to an empty
// home and Merge unpacks there. Dump and Merge keep their results in the fields below, so each
// call overwrites those of the call before.
class MetaTest : public clusterinfo::testing::ClusterTest {
 protected:
  // Plants a cluster with files on both sides of the dump's filter. auth.db and the top-level tmp
  // are expected to stay out of a package, while ca/tmp/kept must get in, which shows that tmp is
  // dropped only at the top.
  void Store(const std::string& name) {
    config::Config cfg = config::testing::Load("global:\n  cluster_name: " + name +
                                               "\ndb_servers:\n  - host: 10.0.0.1\n");
    fs::create_directories(metadata::ClusterPath(name));
    metadata::SaveConfig(&cfg);
    std::ofstream(metadata::ClusterPath(name, {"auth.db"})) << "secret";
    // std::ofstream creates no directories, so each parent has to exist before its file is
    // written; otherwise the file would be missing without an error.
    fs::create_directories(metadata::ClusterPath(name, {"tmp", "upgrade"}));
    std::ofstream(metadata::ClusterPath(name, {"tmp", "upgrade", ".upgrade.meta"})) << "{}";
    fs::create_directories(metadata::ClusterPath(name, {"ca", "tmp"}));
    std::ofstream(metadata::ClusterPath(name, {"ca", "tmp", "kept"})) << "deep";
  }
  // Dumps into root_/out and returns the package's path.
  std::string Dump(std::vector<std::string> names, bool all = false) {
    fs::create_directories(root_ / "out");
    DumpOption opt{std::move(names), (root_ / "out").string(), all, {}};
    // Validate runs outside ErrorOf, so dump_error_ holds only what DumpMeta reports.
    opt.Validate();
    dump_error_ = ErrorOf([&] { DumpMeta(ctx_, opt); });
    // Read back after the run because the list is rewritten: {b, x, a} comes back as {b, a}, and
    // with --all {x} becomes {a, b}.
    names_ = opt.ClusterNames;
    // Returns the first entry found, in unspecified order, so the directory must hold one package
    // at most. An empty string means that nothing was written.
    for (const auto& e : fs::directory_iterator(root_ / "out")) return e.path().string();
    return "";
  }
  // Moves to a second, empty metadata home.
  void SecondHome() {
    // Packages and other files directly under root_ stay reachable after the switch, since only
    // the home moves to root_/home2. The last argument of setenv makes it replace a value that is
    // already set.
    metadata::ResetForTest();
    setenv(consts::kEnvHome, (root_ / "home2").c_str(), 1);
    metadata::InitMetadata();
  }
  // Returns the error text, empty on success. What was printed is kept in out_ and err_, also when
  // the merge fails.
  std::string Merge(const std::string& package) {
    std::ostringstream out, err;
    const std::string e = ErrorOf([&] { MergeMeta(ctx_, package, out, err); });
    out_ = out.str();
    err_ = err.str();
    return e;
  }
  static std::vector<std::string> Entries(const std::string& package) {
    std::vector<std::string> names;
    for (auto n : util::ListArchive(package)) {
      // Directories may be listed with a trailing slash; without it they compare like files.
      // Sorting then makes the result independent of the order in the archive.
      if (n.ends_with("/")) n.pop_back();
      names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dump_error_, out_, err_;
  std::vector<std::string> names_;
};

TEST_F(MetaTest, DumpPacksStoredClustersWithoutSecrets) {
  // Has to come before the first Store: with nothing stored, even a named cluster gets this
  // message. The check of an empty name list further down needs stored clusters to get a different
  // one.
  EXPECT_EQ(ErrorOf([&] {
              DumpOption{{"a"}, "", false, {}}.Validate();
            }),
            "not found any cluster under current user");
  Store("a");
  Store("b");
  const std::string package = Dump({"b", "x", "a"});
  // A missing name is an error, yet the package is still written with the clusters that were
  // found, in the order they were asked for.
  EXPECT_EQ(dump_error_, "[ZUVAK-50209] not found cluster 'x'");
  EXPECT_EQ(names_, (std::vector<std::string>{"b", "a"}));
  EXPECT_NE(Logged().find("ignore these nonexistent clusters: x"), std::string::npos);
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(fs::path(package).filename().string().rfind("zuvak_meta_", 0), 0u);
  EXPECT_EQ(Entries(package),
            (std::vector<std::string>{"a", "a/ca", "a/ca/tmp", "a/ca/tmp/kept", "a/topology.yml",
                                      "b", "b/ca", "b/ca/tmp", "b/ca/tmp/kept", "b/topology.yml"}));
  EXPECT_EQ(fs::status(package).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(fs::is_empty(metadata::Path({"tmp"})));
  // The next Dump must return an empty path, and would find this package if it stayed.
  fs::remove(package);

  // Only names that are not stored: nothing to pack.
  EXPECT_EQ(Dump({"x"}), "");
  EXPECT_EQ(dump_error_, "no file or dir to be package");
  EXPECT_EQ(ErrorOf([&] {
              DumpOption{{}, "", false, {}}.Validate();
            }),
            "please specify '-n <cluster_name>' or '--all'");

  // --all wins over -n.
  const std::string all = Dump({"x"}, true);
  EXPECT_EQ(dump_error_, "");
  EXPECT_EQ(names_, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(Logged().find("flag '--all' takes effect and the '-n' will be ignored"),
            std::string::npos);
  EXPECT_NE(Logged().find("dump metadata to " + all + " success"), std::string::npos);
}

TEST_F(MetaTest, MergeRefusesOtherFilesAndEmptyPackages) {
  Store("a");
  const std::string tar = (root_ / "plain.tar").string();
  const std::string zip = (root_ / "plain.zip").string();
  // The && chain returns 0 only if both archives were made; ASSERT stops the test here otherwise,
  // as the merges below need them.
  ASSERT_EQ(std::system(("tar -cf '" + tar + "' -C '" + metadata::ClusterPath("a") + "' . && " +
                         "python3 -c \"import zipfile; zipfile.ZipFile('" + zip +
                         "', 'w').writestr('a/topology.yml', 'x')\"")
                            .c_str()),
            0);
  SecondHome();
  EXPECT_EQ(Merge(tar), "invalid file type of \"" + tar + "\", expect 'gzip', got 'tar'");
  EXPECT_EQ(Merge(zip), "invalid file type of \"" + zip + "\", expect 'gzip', got 'zip'");
  EXPECT_EQ(Merge(""), "[ZUVAK-50205] file '' not exist");

  // One directory without a topology and one plain file: each is skipped with a log line, and the
  // error comes from having nothing left to merge.
  const fs::path bare = root_ / "bare";
  fs::create_directories(bare / "lonely");
  std::ofstream(bare / "lonely" / "version.yml") << "x";
  std::ofstream(bare / "stray") << "x";
  const std::string package = (root_ / "bare.tar.gz").string();
  util::GzipTar(package, {(bare / "lonely").string(), (bare / "stray").string()});
  EXPECT_EQ(Merge(package), "no valid cluster to be merged");
  EXPECT_NE(Logged().find("not found topology.yml in \"lonely\", ignore"), std::string::npos);
  EXPECT_NE(Logged().find("file \"stray\" is not dir, ignore"), std::string::npos);

  // A directory whose name cannot be a cluster's is refused before anything is copied.
  fs::create_directories(bare / "ok");
  // Packed together with the valid \"ok\", so that the empty list below shows the good neighbour
  // was not merged either.
  fs::create_directories(bare / "-x");
  std::ofstream(bare / "ok" / "topology.yml") << "global:\n  cluster_name: ok\n";
  std::ofstream(bare / "-x" / "topology.yml") << "global:\n  cluster_name: -x\n";
  util::GzipTar(package, {(bare / "ok").string(), (bare / "-x").string()});
  EXPECT_NE(Merge(package).find("[ZUVAK-4017]"), std::string::npos);
  EXPECT_TRUE(metadata::List().empty());
  EXPECT_TRUE(fs::is_empty(metadata::Path({"tmp"})));
}

TEST_F(MetaTest, MergeRenamesClashesThroughThePrompter) {
  Store("a");
  Store("b");
  const config::Config before = metadata::GetClusterConfig("a");
  const std::string package = Dump({"a", "b"});
  SecondHome();
  // This home holds a and c while the package holds a and b, so only a clashes and needs a new
  // name.
  Store("a");
  Store("c");

  // Three refused names: nothing is copied.
  auto refused = std::make_shared<ScriptedPrompter>();
  // Each answer fails for a different reason: b is taken by the package itself, c is stored in
  // this home, and ../z is no valid cluster name.
  refused->Text("b", "please rename cluster \"a\": ").Text("c").Text("../z");
  {
    ScopedPrompter scoped(refused);
    EXPECT_EQ(Merge(package), "[ZUVAK-4045] maximum retries was exceeded");
  }
  // Three attempts in all: the first two refusals print 2 and 1 left, and the third ends in the
  // error instead of another count.
  EXPECT_EQ(out_,
            "these cluster names already exist, please rename them first:\n[a]\n"
            "2 attempt(s) left\n1 attempt(s) left\n");
  EXPECT_NE(err_.find("cluster name \"b\" conflicts with the name in the list to be merged"),
            std::string::npos);
  EXPECT_NE(err_.find("cluster name \"c\" already exists, please rename it"), std::string::npos);
  EXPECT_NE(err_.find("[ZUVAK-4017]"), std::string::npos) << err_;
  // b had no clash, but it is not merged either once the renaming of a fails.
  EXPECT_EQ(metadata::List(), (std::vector<std::string>{"a", "c"}));

  auto renamed = std::make_shared<ScriptedPrompter>();
  renamed->Text("a2");
  {
    ScopedPrompter scoped(renamed);
    EXPECT_EQ(Merge(package), "");
  }
  EXPECT_EQ(metadata::List(), (std::vector<std::string>{"a", "a2", "b", "c"}));
  const config::Config after = metadata::GetClusterConfig("a2");
  // The new name must also reach the topology inside the directory, while the create and update
  // times stay those of the dumped cluster.
  EXPECT_EQ(after.Global->ClusterName, "a2");
  EXPECT_TRUE(after.CreateTime.Equal(before.CreateTime));
  EXPECT_TRUE(after.UpdateTime.Equal(before.UpdateTime));
  EXPECT_FALSE(fs::exists(metadata::ClusterPath("a2", {"auth.db"})));
  EXPECT_TRUE(fs::exists(metadata::ClusterPath("a2", {"ca", "tmp", "kept"})));
  // The merged clusters' directories are private, as those the program makes itself.
  for (const char* name : {"a2", "b"}) {
    EXPECT_EQ(fs::status(metadata::ClusterPath(name)).permissions() & fs::perms::all,
              fs::perms::owner_all)
        << name;
  }
  EXPECT_NE(Logged().find("merge cluster \"a2\" success"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(metadata::Path({"tmp"})));
}

// A cluster whose copy fails half-way (a file over the bound) leaves nothing of itself in the
// metadata home, clusters merged before it stay, and a directory of its name that was there (one
// without a topology: no stored cluster) keeps exactly what it had, also when a merge succeeds.
TEST_F(MetaTest, MergeThatFailsHalfWayLeavesNoPartOfTheCluster) {
  Store("a");
  Store("big");
  // Builds the package by hand, because big gets extra files that Store does not make. Removing
  // tmp and auth.db leaves the same kind of content as a real dump.
  const fs::path src = root_ / "pkg";
  fs::create_directories(src);
  for (const char* name : {"a", "big"}) {
    fs::copy(metadata::ClusterPath(name), src / name, fs::copy_options::recursive);
    fs::remove_all(src / name / "tmp");
    fs::remove(src / name / "auth.db");
  }
  std::ofstream(src / "big" / "ca" / "new.crt") << "new";
  // Copied after topology.yml: a half copy would be a stored cluster.
  fs::create_directories(src / "big" / "zz");
  std::ofstream(src / "big" / "zz" / "huge").close();
  // Grows the empty file to one byte over the limit, the smallest size that must fail, without
  // writing the content out.
  fs::resize_file(src / "big" / "zz" / "huge", file::kMaxConfigFileSize + 1);
  const std::string package = (root_ / "pkg.tar.gz").string();
  util::GzipTar(package, {(src / "a").string(), (src / "big").string()});
  SecondHome();
  const fs::path data = fs::path(metadata::ClusterPath("a")).parent_path();
  // Each entry below `dir` with its mode and a file's text.
  auto tree = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::ostringstream line;
      // symlink_status looks at a link itself rather than its target, and std::oct prints modes in
      // the usual form, such as 750.
      line << fs::relative(e.path(), dir).string() << " " << std::oct
           << static_cast<unsigned>(e.symlink_status().permissions() & fs::perms::mask);
      if (e.is_regular_file()) line << " " << std::ifstream(e.path()).rdbuf();
      out.push_back(line.str());
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  EXPECT_NE(Merge(package).find("copy cluster: \"big\""), std::string::npos);
  EXPECT_EQ(metadata::List(), (std::vector<std::string>{"a"}));
  // List names stored clusters, whereas ListDir shows every entry, so a half-copied directory or a
  // leftover working copy would appear here.
  EXPECT_EQ(file::ListDir(data.string()), (std::vector<std::string>{"a"}));

  // A directory of that name that was there before, with an entry the package also has.
  fs::create_directories(data / "big" / "ca");
  // No topology.yml is put here, so the name does not count as taken and the merge asks for no
  // rename.
  fs::create_directories(data / "big" / "tmp" / "upgrade");
  std::ofstream(data / "big" / "ca" / "new.crt") << "mine";
  std::ofstream(data / "big" / "tmp" / "upgrade" / "keep") << "kept";
  fs::permissions(data / "big", fs::perms(0750));
  const std::vector<std::string> before = tree(data / "big");
  // Packs big alone: a is stored by now and would clash.
  util::GzipTar(package, {(src / "big").string()});
  EXPECT_NE(Merge(package).find("copy cluster: \"big\""), std::string::npos);
  EXPECT_EQ(tree(data / "big"), before);
  EXPECT_EQ(file::ListDir(data.string()), (std::vector<std::string>{"a", "big"}));
  EXPECT_TRUE(fs::is_empty(metadata::Path({"tmp"})));

  // Without the oversized file the cluster is merged into that directory, which keeps the rest.
  fs::remove_all(src / "big" / "zz");
  util::GzipTar(package, {(src / "big").string()});
  EXPECT_EQ(Merge(package), "");
  EXPECT_EQ(metadata::List(), (std::vector<std::string>{"a", "big"}));
  EXPECT_EQ(metadata::GetClusterConfig("big").Global->ClusterName, "big");
  // One file for each case: new.crt is in both places and the package's text replaces \"mine\",
  // kept comes from the package only, and keep was only in the directory.
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"ca/new.crt", "new"}, {"ca/tmp/kept", "deep"}, {"tmp/upgrade/keep", "kept"}}) {
    EXPECT_EQ(file::ReadContent((data / "big" / path).string()), text) << path;
  }
  EXPECT_EQ(file::ListDir(data.string()), (std::vector<std::string>{"a", "big"}));
}

}  // namespace
}  // namespace zuvak::meta
