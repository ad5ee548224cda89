/*
 * Checks the text a progress bar produces, by comparing whole rendered lines. Most tests build a
 * Fixture, which fixes template and width and starts the bar on a clock that moves only through
 * Advance, then read the line with String(). Later tests go through a stream instead: lines
 * written by Write, lines drawn between Start and Finish, and byte counts fed by the proxy reader
 * and writer. Elements added with RegisterElement and the colour switch are not tied to one bar,
 * so tests that depend on colour set the switch themselves.
 */
#include "cli/progress/bar.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/errors.h"
#include "cli/progress/cells.h"
#include "core/color.h"

namespace zuvak::progressbar {
namespace {

using std::chrono::milliseconds;

// A bar with a fixed width and a clock the test moves.
struct Fixture {
  TimePoint now{};
  std::shared_ptr<ProgressBar> bar = std::make_shared<ProgressBar>();

  explicit Fixture(int width, std::string_view tmpl = kDefaultTemplate) {
    // The lambda keeps a pointer to this Fixture, so a Fixture must not be copied or moved.
    // Setting the clock before Start makes the run begin at `now`, which the elapsed times and
    // average speeds below rely on.
    bar->SetClock([this] { return now; });
    bar->SetWidth(width);
    bar->SetTemplateString(tmpl);
    bar->Set(KeyNoRefresh, true);
    bar->Start();
  }
  void Advance(milliseconds d) { now += d; }
};

TEST(Bar, DefaultTemplateFitsTheWidth) {
  Fixture f(60);
  // The head ">" belongs to the filled half: 17 dashes plus the head make 18 cells, followed by 18
  // empty ones.
  f.bar->SetTotal(100).SetCurrent(50);
  // 22 cells of text leave 38 for the bar: "[", 36 inner cells, "]"; half of them filled.
  EXPECT_EQ(f.bar->String(),
            "50 / 100 [-----------------"
            ">"
            "__________________] 50.00% ? p/s");
  EXPECT_EQ(CellCount(f.bar->String()), 60);
}

TEST(Bar, UnknownTotalAndOverrun) {
  Fixture f(40);
  // Total 0 means unknown: the counter drops its " / total" part, the percentage becomes "?%" and
  // the bar stays empty whatever the current value is.
  f.bar->SetTotal(0);
  EXPECT_EQ(f.bar->String(), "0 [___________________________] ?% ? p/s");
  f.bar->SetCurrent(7);
  EXPECT_EQ(f.bar->String(), "7 [___________________________] ?% ? p/s");

  Fixture over(40, R"({{bar . }})");
  over.bar->SetTotal(10).SetCurrent(20);  // the current value serves as the total: full
  EXPECT_EQ(over.bar->String(), "[------------------------------------->]");
  // Finishing replaces the head with a dash, so all 38 inner cells look the same.
  over.bar->Finish();
  EXPECT_EQ(over.bar->String(), "[--------------------------------------]");
}

TEST(Bar, BytesSpeedAndRemainingTime) {
  Fixture f(120, kFullTemplate);
  f.bar->Set(KeyByteUnits, true).SetTotal(10 << 20);
  EXPECT_EQ(f.bar->String().substr(0, 24), "0 B / 10.00 MiB [_______");
  // No speed before 500 ms have passed since the previous point.
  f.Advance(milliseconds(300));
  f.bar->SetCurrent(1 << 19);
  EXPECT_NE(f.bar->String().find("5.00% ? p/s ?"), std::string::npos);
  f.Advance(milliseconds(700));
  // 1 MiB after 1000 ms gives 1.00 MiB p/s, and the 9 MiB left take 9 s. The render at 300 ms must
  // not become the previous point, or the speed would be 512 KiB over 0.7 s, about 0.71 MiB p/s.
  f.bar->SetCurrent(1 << 20);
  std::string line = f.bar->String();
  EXPECT_TRUE(line.starts_with("1.00 MiB / 10.00 MiB [")) << line;
  EXPECT_TRUE(line.ends_with("] 10.00% 1.00 MiB p/s ETA 9s")) << line;
  EXPECT_EQ(CellCount(line), 120);

  // Finished: the average over the whole run and the elapsed time.
  f.Advance(milliseconds(1500));
  // 5 MiB over the full 2.5 s is 2.00 MiB p/s; measured from the last point it would be 4 MiB in
  // 1.5 s, about 2.67.
  f.bar->SetCurrent(5 << 20);
  f.bar->Finish();
  line = f.bar->String();
  EXPECT_TRUE(line.ends_with("] 50.00% 2.00 MiB p/s 2.5s")) << line;
}

TEST(Bar, ElapsedTimePrecision) {
  struct Case {
    int64_t ms;
    Var precision;
    std::string want;
  };
  // An empty precision picks the format by size: milliseconds below one second, then one decimal,
  // then whole seconds. 9960 ms would round to 10.0, so it already prints as "10s". An explicit
  // precision sets the decimals, so 10 ms gives two.
  const Case cases[] = {
      {9940, {}, "9.9s"},
      {9960, {}, "10s"},
      {2500, {}, "2.5s"},
      {3000, {}, "3.0s"},
      {400, {}, "400ms"},
      {3000, base::Duration(milliseconds(10)), "3.00s"},
      {65300, base::Duration(milliseconds(100)), "1m5.3s"},
      {65000, base::Duration(milliseconds(100)), "1m5.0s"},
  };
  for (const auto& c : cases) {
    Fixture f(40, R"({{etime . }})");
    f.bar->Set(KeyElapsedPrecision, c.precision);
    f.Advance(milliseconds(c.ms));
    EXPECT_EQ(f.bar->String(), c.want) << c.ms;
  }
}

TEST(Bar, ElementsAndArguments) {
  Fixture f(40, R"({{string . "prefix"}}{{counters . "%s of %s"}} {{percent . "%.1f%%"}})"
                R"({{cycle . "a" "b"}}{{string . "missing"}})");
  f.bar->Set("prefix", std::string("> x: ")).SetTotal(4).SetCurrent(1);
  // Each String() call moves `cycle` one step and wraps after "b", so rendering is not free of
  // side effects and an extra call would shift the later expectations.
  EXPECT_EQ(f.bar->String(), "> x: 1 of 4 25.0%a");
  EXPECT_EQ(f.bar->String(), "> x: 1 of 4 25.0%b");
  EXPECT_EQ(f.bar->String(), "> x: 1 of 4 25.0%a");
  f.bar->Set(KeyDecimalUnits, true).Set(KeyByteUnits, true).SetTotal(2000);
  EXPECT_EQ(f.bar->Format(1500), "1.50 kB");
}

TEST(Bar, TooWideLineDropsTheBarKeepingColour) {
  color::SetEnabled(true);
  Fixture f(10, R"({{red "abcdefghijkl"}} {{bar . }})");
  EXPECT_EQ(f.bar->String(), "\x1b[31mabcdefghij\x1b[0m");
  // A wide character is never split.
  Fixture wide(5, R"({{string . "t"}}{{bar . }})");
  wide.bar->Set("t", std::string("中文字"));
  EXPECT_EQ(wide.bar->String(), "中文 ");
}

TEST(Bar, ErrorsRenderEmptyLines) {
  // The action is never closed. The parse error is kept for Err() instead of being thrown from
  // SetTemplateString.
  Fixture bad(40, R"({{counters . )");
  EXPECT_TRUE(bad.bar->Err());
  EXPECT_EQ(bad.bar->String(), "");

  RegisterElement("boom", std::make_shared<ElementFunc>([](State&, std::span<const std::string>) {
                    throw base::Error("kaputt");
                    // Never reached, but it gives the lambda its std::string return type, which
                    // would otherwise be deduced as void.
                    return std::string();
                  }),
                  false);
  Fixture panicking(40, R"(x{{boom . }})");
  EXPECT_EQ(panicking.bar->String(), "");
  EXPECT_EQ(base::ErrorText(panicking.bar->Err()), "render panic: kaputt");
}

TEST(Bar, SelfDrawnLinesOnATerminal) {
  std::ostringstream out;
  auto bar = std::make_shared<ProgressBar>();
  bar->SetWriter(out);
  bar->Set(KeyOnTerminal, true).Set(KeyLineLead, std::string("\r")).Set(KeyColorOutput, false);
  bar->SetTemplateString(R"({{green "x"}}{{counters . }})").SetWidth(6).SetTotal(3);
  // Colour is switched on globally to show that KeyColorOutput set to false still strips it for
  // this bar.
  color::SetEnabled(true);
  bar->Write();
  EXPECT_EQ(out.str(), "\rx0 / 3");  // colour removed, already full width
  out.str("");
  bar->SetTotal(0).Write();
  EXPECT_EQ(out.str(), "\rx0    ");  // filled with blanks to the width
  out.str("");
  // This bar was never started, so Finish draws nothing itself; the next Write adds the line feed.
  bar->Finish();
  bar->Write();
  EXPECT_EQ(out.str(), "\rx0    \n");
  out.str("");
  bar->Set(KeyClearOnFinish, true).Write();
  EXPECT_EQ(out.str(), "\r      \r");
}

TEST(Bar, RedrawTaskDrawsTheFinalLineBeforeFinishReturns) {
  std::ostringstream out;
  auto bar = ProgressBarTemplate{R"({{counters . }})"}.New(5);
  bar->SetWriter(out);
  bar->Set(KeyLineLead, std::string("\r")).SetWidth(10);
  bar->Start();
  EXPECT_TRUE(bar->IsStarted());
  bar->SetCurrent(5);
  // Finish has to wait for the last drawing, because this thread reads `out` right afterwards.
  // Only the end of the text is compared, since the number of earlier redraws depends on timing.
  bar->Finish();
  EXPECT_FALSE(bar->IsStarted());
  EXPECT_TRUE(out.str().ends_with("\r5 / 5\n")) << out.str();
  bar->Finish();  // a second call does nothing
}

TEST(Bar, ProxyStreamsCountBytes) {
  std::istringstream in(std::string(100000, 'a'));
  auto bar = std::make_shared<ProgressBar>();
  auto reader = bar->NewProxyReader(in);
  std::string got((std::istreambuf_iterator<char>(*reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), 100000u);
  EXPECT_EQ(bar->Current(), 100000);
  EXPECT_TRUE(bar->GetBool(KeyByteUnits));
  reader->Close();
  EXPECT_TRUE(bar->IsFinished());

  std::ostringstream sink;
  auto wbar = std::make_shared<ProgressBar>();
  auto writer = wbar->NewProxyWriter(sink);
  *writer << "hello" << 'x';
  writer->Close();
  EXPECT_EQ(sink.str(), "hellox");
  EXPECT_EQ(wbar->Current(), 6);
}

TEST(Bar, NestedBarTakesTheGrantedWidth) {
  auto inner = ProgressBarTemplate{R"({{bar . }})"}.New(2);
  inner->SetCurrent(1);
  RegisterElement("inner", inner, true);
  // The four letters leave 16 cells, 14 of them inside the brackets. The inner bar's own 1 of 2
  // fills seven: six dashes and the head.
  Fixture f(20, R"(ab{{inner . }}cd)");
  EXPECT_EQ(f.bar->String(), "ab[------>_______]cd");
}

}  // namespace
}  // namespace zuvak::progressbar
