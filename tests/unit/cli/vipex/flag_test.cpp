/*
 * Fixes how a FlagSet turns command-line words into typed values, leftover arguments, error texts
 * and a usage listing. Options registers one flag for each of its members; Parse then writes
 * through the stored pointers, so the tests read results straight from the struct or by name from
 * the set. The larger tests are tables in which each case gets a fresh set, because values,
 * leftover arguments and changed marks stay in the set after a parse. Error and listing texts are
 * compared in full, so a change of wording or spacing counts as a change of behaviour.
 */
#include "cli/vipex/flag.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "base/strings.h"

namespace zuvak::vipex {
namespace {

// The flags of a typical command, bound to plain variables.
struct Options {
  bool verbose = false;
  std::string name;
  int port = 0;
  int64_t size = 0;
  unsigned count = 0;
  base::Duration timeout;
  std::vector<std::string> tags;
  std::vector<std::string> hosts;
  std::vector<int> ids;

  // The set keeps the addresses of these members, so the object must stay where it is for as long
  // as the set is used. Registration also stores the default in the variable: port starts as 0 but
  // reads 22 when no flag is given.
  explicit Options(FlagSet& f) {
    f.BoolVarP(&verbose, "verbose", "v", false, "verbose output");
    // The word in backquotes replaces the type name in the listing, which shows `--name NAME` with
    // the text "cluster NAME".
    f.StringVarP(&name, "name", "n", "", "cluster `NAME`");
    f.IntVarP(&port, "port", "p", 22, "ssh port");
    f.Int64Var(&size, "size", 0, "size in bytes");
    f.UintVar(&count, "count", 0, "how many");
    f.DurationVar(&timeout, "timeout", std::chrono::minutes(1), "time limit");
    f.StringSliceVar(&tags, "tags", {}, "tags");
    // Unlike the slice flag above, an array flag doesn't split at commas: "x,y" stays one element.
    // The first value given replaces the default and later ones are appended, so x,y and then z
    // leave two elements and no "a".
    f.StringArrayVar(&hosts, "hosts", {"a"}, "hosts");
    f.IntSliceVar(&ids, "ids", {}, "ids");
  }
};

// Returns the message of whatever the parser throws. A successful parse gives an empty string,
// which matches no expected text, so a missing error fails its case.
std::string ParseError(const std::vector<std::string>& args) {
  FlagSet f("test");
  Options o(f);
  try {
    f.Parse(args);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(FlagSetTest, ParsesValuesInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "name|port|verbose|tags|hosts|ids|timeout|size|count|args|dash"
  };
  // The last field is the number of arguments before `--`, or -1 if there was none: `a -- b` gives
  // 1 and a leading `--` gives 0. Integers take a base prefix and single underscores, so 0x10 is
  // 16, 0o17 is 15, 1_000 is 1000, and the leading zero of -010 makes it octal, -8. In a shorthand
  // group a flag that needs a value takes the rest of the word: in `-vnx`, v is set and n gets
  // "x".
  const Case cases[] = {
      {{"--name=x"}, "x|22|0||a||1m0s|0|0||-1"},
      {{"--name", "x", "-p", "8"}, "x|8|0||a||1m0s|0|0||-1"},
      {{"-n", "x"}, "x|22|0||a||1m0s|0|0||-1"},
      {{"-nx"}, "x|22|0||a||1m0s|0|0||-1"},
      {{"-n=x"}, "x|22|0||a||1m0s|0|0||-1"},
      {{"-vn", "x"}, "x|22|1||a||1m0s|0|0||-1"},
      {{"-vnx"}, "x|22|1||a||1m0s|0|0||-1"},
      {{"--verbose"}, "|22|1||a||1m0s|0|0||-1"},
      {{"-v", "--verbose=false"}, "|22|0||a||1m0s|0|0||-1"},
      {{"a", "--name", "x", "b"}, "x|22|0||a||1m0s|0|0|a,b|-1"},
      {{"--", "--name", "x"}, "|22|0||a||1m0s|0|0|--name,x|0"},
      {{"a", "--", "b"}, "|22|0||a||1m0s|0|0|a,b|1"},
      {{"-", ""}, "|22|0||a||1m0s|0|0|-,|-1"},
      {{"--port", "0x10", "--size=1_000", "--count", "0o17"}, "|16|0||a||1m0s|1000|15||-1"},
      {{"--port=-010"}, "|-8|0||a||1m0s|0|0||-1"},
      {{"--tags", "a,b", "--tags", "c"}, "|22|0|a,b,c|a||1m0s|0|0||-1"},
      {{"--tags", "\"a,b\",c"}, "|22|0|a;b,c|a||1m0s|0|0||-1"},
      {{"--tags", ""}, "|22|0||a||1m0s|0|0||-1"},
      {{"--hosts", "x,y", "--hosts", "z"}, "|22|0||x;y,z||1m0s|0|0||-1"},
      {{"--ids", "1,2", "--ids=3"}, "|22|0||a|1,2,3|1m0s|0|0||-1"},
      {{"--timeout", "1.5h"}, "|22|0||a||1h30m0s|0|0||-1"},
  };
  for (const auto& c : cases) {
    FlagSet f("test");
    Options o(f);
    f.Parse(c.args);
    // Joins a list with commas for the comparison string. A comma inside an element is turned into
    // a semicolon, so one element "a,b" shows as a;b and can't be confused with two.
    auto join = [](const auto& v) {
      std::string s;
      for (const auto& e : v) {
        if (!s.empty()) s += ',';
        std::string item;
        // The choice has to be made at compile time: the lambda is also instantiated for a list of
        // ints, for which the ReplaceAll branch wouldn't compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, int>) {
          item = std::to_string(e);
        } else {
          item = base::ReplaceAll(e, ",", ";");
        }
        s += item;
      }
      return s;
    };
    std::string got = o.name + "|" + std::to_string(o.port) + "|" + (o.verbose ? "1" : "0") + "|" +
                      join(o.tags) + "|" + join(o.hosts) + "|" + join(o.ids) + "|" +
                      o.timeout.String() + "|" + std::to_string(o.size) + "|" +
                      std::to_string(o.count) + "|" + join(f.Args()) + "|" +
                      std::to_string(f.ArgsLenAtDash());
    EXPECT_EQ(got, c.want) << base::Join(c.args, " ");
  }
}

TEST(FlagSetTest, ParseErrorsHaveTheParserTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // In a shorthand group the message names only what is left: `-vx` reports "in -x" because v was
  // already used up. Numbers are read from left to right, so an overflow is met before junk behind
  // it: 99999999999999999999x is out of range, not bad syntax. For list flags the outer text
  // quotes the whole value and the inner one the failing element, as in "1,x" and "x". Quote
  // errors count columns from 1, so the stray quote in a"b is at column 2.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"-vn"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--port", "abc"},
       "invalid argument \"abc\" for \"-p, --port\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"--port", "99999999999"},
       "invalid argument \"99999999999\" for \"-p, --port\" flag: strconv.ParseInt: parsing "
       "\"99999999999\": value out of range"},
      {{"--port=1__0"},
       "invalid argument \"1__0\" for \"-p, --port\" flag: strconv.ParseInt: parsing \"1__0\": "
       "invalid syntax"},
      {{"--count", "-1"},
       "invalid argument \"-1\" for \"--count\" flag: strconv.ParseUint: parsing \"-1\": invalid "
       "syntax"},
      {{"--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"--timeout", "10"},
       "invalid argument \"10\" for \"--timeout\" flag: time: missing unit in duration \"10\""},
      {{"--timeout", "é"},
       R"(invalid argument "é" for "--timeout" flag: time: invalid duration "\xc3\xa9")"},
      {{"--timeout", "1\"m"},
       R"(invalid argument "1\"m" for "--timeout" flag: time: unknown unit "\"m" in duration "1\"m")"},
      {{"--port", "99999999999999999999x"},
       "invalid argument \"99999999999999999999x\" for \"-p, --port\" flag: strconv.ParseInt: "
       "parsing \"99999999999999999999x\": value out of range"},
      {{"--port", "0x1ffffffffffffffff_"},
       "invalid argument \"0x1ffffffffffffffff_\" for \"-p, --port\" flag: strconv.ParseInt: "
       "parsing \"0x1ffffffffffffffff_\": value out of range"},
      // An int flag reads 32 bits: junk decides only while the number fits them.
      {{"--port", "4294967295x"},
       "invalid argument \"4294967295x\" for \"-p, --port\" flag: strconv.ParseInt: parsing "
       "\"4294967295x\": invalid syntax"},
      {{"--port", "4294967296x"},
       "invalid argument \"4294967296x\" for \"-p, --port\" flag: strconv.ParseInt: parsing "
       "\"4294967296x\": value out of range"},
      {{"--tags", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--tags\" flag: parse error on line 1, column 2: bare "
       "\" in non-quoted-field"},
      {{"--tags", "\"a\"b"},
       "invalid argument \"\\\"a\\\"b\" for \"--tags\" flag: parse error on line 1, column 4: "
       "extraneous or missing \" in quoted-field"},
      {{"--ids", "1,x"},
       "invalid argument \"1,x\" for \"--ids\" flag: strconv.Atoi: parsing \"x\": invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseError(c.args), c.want) << base::Join(c.args, " ");
  }
}

TEST(FlagSetTest, UndefinedHelpFlagRequestsHelp) {
  // Options defines no help flag, so asking for one throws HelpRequested instead of an unknown
  // flag error. `-vh` shows that this also holds inside a group, after v has been handled.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-vh"}}) {
    FlagSet f("test");
    Options o(f);
    EXPECT_THROW(f.Parse(args), HelpRequested) << args[0];
  }
}

TEST(FlagSetTest, WhitelistSkipsUnknownFlagsAndTheirValues) {
  FlagSet f("test");
  Options o(f);
  f.ParseErrorsWhitelist.UnknownFlags = true;
  // An unknown flag without `=` takes the next word as its value unless that word looks like a
  // flag. So `--nope` swallows val, `--nope2=1` leaves b alone, and `-x` takes nothing because
  // `--name` follows it.
  f.Parse({"--nope", "val", "a", "--nope2=1", "b", "-x", "--name", "n", "-y=1", "c"});
  EXPECT_EQ(f.Args(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(o.name, "n");
}

TEST(FlagSetTest, DeprecationNoticesAndChangedMarks) {
  std::ostringstream out;
  FlagSet f("test");
  // Notices are written to this stream while parsing, so it must be set before Parse.
  f.SetOutput(&out);
  Options o(f);
  f.MarkDeprecated("size", "use --count");
  // Only the short form is deprecated: `-p 2` triggers the notice, and --port remains in the
  // listing below without its shorthand.
  f.MarkShorthandDeprecated("port", "use --port");
  f.Parse({"--size", "1", "-p", "2"});
  EXPECT_EQ(out.str(),
            "Flag --size has been deprecated, use --count\n"
            "Flag shorthand -p has been deprecated, use --port\n");
  // Changed tells a flag that was given from one that merely holds its default.
  EXPECT_TRUE(f.Changed("size"));
  EXPECT_FALSE(f.Changed("name"));
  // A deprecated flag is hidden from the listing; a deprecated shorthand is not shown.
  std::string usages = f.FlagUsages();
  EXPECT_EQ(usages.find("--size"), std::string::npos);
  EXPECT_NE(usages.find("      --port int"), std::string::npos);
  // Marking needs a flag that exists and a message that isn't empty.
  EXPECT_THROW(f.MarkDeprecated("nope", "x"), base::Error);
  EXPECT_THROW(f.MarkDeprecated("name", ""), base::Error);
}

TEST(FlagSetTest, NormalizerMapsSpellingsToOneName) {
  FlagSet f("test");
  std::string level;
  f.StringVar(&level, "log_level", "info", "level");
  // Set after the flag was defined, so the stored name has to be converted too: log_level becomes
  // log-level. Names passed to Lookup go through the same function, so either spelling finds the
  // one flag.
  f.SetNormalizeFunc(
      [](const FlagSet&, std::string_view name) { return base::ReplaceAll(name, "_", "-"); });
  f.Parse({"--log-level", "debug"});
  EXPECT_EQ(level, "debug");
  ASSERT_NE(f.Lookup("log_level"), nullptr);
  EXPECT_EQ(f.Lookup("log_level")->Name, "log-level");
}

TEST(FlagSetTest, WithoutInterspersingFlagsEndAtTheFirstArgument) {
  FlagSet f("test");
  Options o(f);
  f.SetInterspersed(false);
  // Flags stop at "a", so `--name` and its value become plain arguments, although the default mode
  // would have parsed them.
  f.Parse({"-v", "a", "--name", "x"});
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(f.Args(), (std::vector<std::string>{"a", "--name", "x"}));
}

// These mistakes throw std::logic_error, not base::Error. The three cases are a name already in
// use, a shorthand already taken by y, and a shorthand longer than one character.
TEST(FlagSetTest, RedefinitionIsAProgrammingError) {
  FlagSet f("test");
  f.Bool("x", false, "");
  f.BoolP("y", "v", false, "");
  EXPECT_THROW(f.Bool("x", false, ""), std::logic_error);
  EXPECT_THROW(f.BoolP("z", "v", false, ""), std::logic_error);
  EXPECT_THROW(f.BoolP("w", "ab", false, ""), std::logic_error);
}

TEST(FlagSetTest, TypedReads) {
  FlagSet f("test");
  Options o(f);
  f.Parse({"--tags", "a,b", "-v", "--timeout", "2s"});
  EXPECT_TRUE(f.GetBool("verbose"));
  // No --port was given, so the typed read returns the default.
  EXPECT_EQ(f.GetInt("port"), 22);
  EXPECT_EQ(f.GetDuration("timeout"), base::Duration(std::chrono::seconds(2)));
  EXPECT_EQ(f.GetStringSlice("tags"), (std::vector<std::string>{"a", "b"}));
  try {
    // The getter must match the type the flag was defined with; a string flag isn't converted to
    // bool.
    f.GetBool("name");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "trying to get bool value of flag of type string");
  }
  try {
    f.GetString("nope");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "flag accessed but not defined: nope");
  }
}

TEST(FlagSetTest, UsageListing) {
  FlagSet f("test");
  Options o(f);
  f.StringP("mode", "m", "fast", "first line\nsecond line");
  f.Bool("secret", false, "hidden");
  f.MarkHidden("secret");
  // This is the value a flag gets when given without one. The listing puts it in brackets after
  // the type, quoted for a string flag and bare for an int.
  f.Lookup("name")->NoOptDefVal = "me";
  f.Lookup("port")->NoOptDefVal = "2222";
  // Defaults that are zero, false or empty are left out, so port shows 22 but size shows nothing.
  // Continuation lines are indented to the usage column, and the hidden flag is missing
  // altogether. Lines are sorted by name without regard to shorthands.
  EXPECT_EQ(f.FlagUsages(),
            "      --count uint          how many\n"
            "      --hosts stringArray   hosts (default [a])\n"
            "      --ids ints            ids\n"
            "  -m, --mode string         first line\n"
            "                            second line (default \"fast\")\n"
            "  -n, --name NAME[=\"me\"]    cluster NAME\n"
            "  -p, --port int[=2222]     ssh port (default 22)\n"
            "      --size int            size in bytes\n"
            "      --tags strings        tags\n"
            "      --timeout duration    time limit (default 1m0s)\n"
            "  -v, --verbose             verbose output\n");
  // Without sorting the flags appear in the order of definition, and verbose is the first one
  // Options registers.
  f.SortFlags = false;
  EXPECT_TRUE(f.FlagUsages().starts_with("  -v, --verbose"));
}

}  // namespace
}  // namespace zuvak::vipex
