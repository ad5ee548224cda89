/*
 * Compares path functions with expected strings, so nothing on disk has to exist. Two tests are
 * table driven and stream the failing input into the message; joining and splitting are checked by
 * single calls. The cases concentrate on the edges: empty input, the root, repeated slashes and
 * `..`.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zuvak::base::path {
namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

TEST(PathTest, Clean) {
  // A `..` removes the element before it, stays when a relative path has none left, and vanishes
  // at the root. In the row ending in mno the first three leave `..`, the next three remove jkl
  // and ghi and add another, giving ../../mno.
  const Table cases = {
      {"", "."},
      {"abc", "abc"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"abc/def/", "abc/def"},
      {"//abc//", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/../data", "/data"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  // With nothing to join the result stays empty, although Clean turns an empty path into `.`.
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/opt/app/", "../data", std::string("x")), "/opt/data/x");
}

TEST(PathTest, BaseDirExtSplit) {
  // For x/ Base drops the trailing slash first, while Dir cuts at it, so both give x.
  const std::vector<std::vector<std::string>> cases = {
      // path, Base, Dir, Ext
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {"/.", ".", "/", "."},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"/foo", "foo", "/", ""},
      {"x/", "x", "x", ""},
      {"abc", "abc", ".", ""},
      {"abc////def", "def", "abc", ""},
      {"a/b/.x", ".x", "a/b", ".x"},
      {"a/b/c.tar.gz", "c.tar.gz", "a/b", ".gz"},
      {"a.dir/b", "b", "a.dir", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c[0]), c[1]) << c[0];
    EXPECT_EQ(Dir(c[0]), c[2]) << c[0];
    EXPECT_EQ(Ext(c[0]), c[3]) << c[0];
  }
  EXPECT_EQ(Split("static/myfile.css"),
            std::make_pair(std::string("static/"), std::string("myfile.css")));
  EXPECT_EQ(Split("myfile.css"), std::make_pair(std::string(), std::string("myfile.css")));
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
}

}  // namespace
}  // namespace zuvak::base::path
