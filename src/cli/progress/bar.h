// One-line progress bars drawn from a template: counters, percentage, an adaptive bar, speed,
// remaining and elapsed time and caller variables, fitted to a width in terminal cells. A bar
// redraws itself every refresh interval, or is drawn by a Pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "cli/progress/stream.h"

namespace zuvak::tmpl {
class Template;
}

namespace zuvak::progressbar {

// Option keys: variables of a bar stored under single bits.
enum Key : int {
  KeyByteUnits = 1,           // bool: numbers print as byte sizes
  KeyDecimalUnits = 2,        // bool: byte sizes in powers of 1000
  KeyOnTerminal = 4,          // bool: lines are filled with blanks to the full width
  KeyNoRefresh = 8,           // bool: the bar never redraws itself
  KeyLineLead = 16,           // text written before every line the bar writes itself
  KeyColorOutput = 32,        // bool: colour sequences are kept
  KeyClearOnFinish = 64,      // bool: the final line is blanked instead of ended
  KeyElapsedPrecision = 128,  // duration: precision of elapsed times
};

// A variable's value; monostate means absent.
using Var = std::variant<std::monostate, bool, int64_t, double, std::string, base::Duration>;
// Default text form of a variable (nothing for an absent one).
std::string VarText(const Var& v);

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;

class ProgressBar;
class Element;

// What elements see during one render.
class State {
 public:
  ProgressBar& Bar() const { return *bar_; }
  uint64_t Id() const { return id_; }
  int64_t Total() const { return total_; }
  int64_t Value() const { return current_; }
  int Width() const { return width_; }
  int AdaptiveElWidth() const { return adaptive_el_width_; }
  bool IsAdaptiveWidth() const { return adaptive_; }
  bool IsFinished() const { return finished_; }
  bool IsFirst() const { return id_ == 1; }
  TimePoint Time() const { return time_; }

 private:
  friend class ProgressBar;
  friend struct ElementCall;

  struct Pending {
    std::shared_ptr<Element> element;
    std::vector<std::string> args;
  };

  ProgressBar* bar_ = nullptr;
  uint64_t id_ = 0;
  int64_t total_ = 0;
  int64_t current_ = 0;
  int width_ = 0;
  int adaptive_el_width_ = 0;
  bool finished_ = false;
  bool adaptive_ = false;
  TimePoint time_{};
  std::vector<Pending> recalc_;
  std::string panic_;  // what an element threw during this render
};

// A named element of templates: called as {{name . "arg" ...}}.
class Element {
 public:
  virtual ~Element() = default;
  virtual std::string ProgressElement(State& state, std::span<const std::string> args) = 0;
};

// Makes a plain function an Element.
class ElementFunc : public Element {
 public:
  using Func = std::function<std::string(State&, std::span<const std::string>)>;
  explicit ElementFunc(Func fn) : fn_(std::move(fn)) {}
  std::string ProgressElement(State& state, std::span<const std::string> args) override {
    return fn_(state, args);
  }

 private:
  Func fn_;
};

// Adds an element for templates parsed from now on; an adaptive element gets the width the rest
// of the line leaves.
void RegisterElement(const std::string& name, std::shared_ptr<Element> element, bool adaptive);

// The default template and the full one (the default plus the remaining time).
inline constexpr std::string_view kDefaultTemplate =
    R"({{string . "prefix"}}{{counters . }} {{bar . }} {{percent . }} {{speed . }}{{string . "suffix"}})";
inline constexpr std::string_view kFullTemplate =
    R"({{string . "prefix"}}{{counters . }} {{bar . }} {{percent . }} {{speed . }} {{rtime . "ETA %s"}}{{string . "suffix"}})";

class ProgressBar : public Element, public std::enable_shared_from_this<ProgressBar> {
 public:
  ProgressBar();
  ~ProgressBar() override;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Applies the defaults and starts over (finished cleared, state forgotten, start time now);
  // unless KeyNoRefresh, starts the self-redraw task. Nothing when that task runs already.
  ProgressBar& Start();
  // Marks the bar finished; a running self-redraw task draws the final line before this returns.
  ProgressBar& Finish();
  // Draws the bar once through its own output.
  ProgressBar& Write();

  int64_t Total() const { return total_.load(); }
  ProgressBar& SetTotal(int64_t v);
  ProgressBar& AddTotal(int64_t v);
  int64_t Current() const { return current_.load(); }
  ProgressBar& SetCurrent(int64_t v);
  ProgressBar& Add64(int64_t v);
  ProgressBar& Add(int v) { return Add64(v); }
  ProgressBar& Increment() { return Add64(1); }

  ProgressBar& Set(Key key, Var value);
  ProgressBar& Set(const std::string& name, Var value);
  Var Get(Key key) const;
  Var Get(const std::string& name) const;
  // False for an absent or non-boolean value.
  bool GetBool(Key key) const;

  ProgressBar& SetWidth(int width);
  ProgressBar& SetMaxWidth(int width);
  // The set width when 1 or more, else the terminal's (100 when unknown), bounded by the maximum.
  int Width() const;
  // Values of 0 or less are ignored.
  ProgressBar& SetRefreshRate(base::Duration d);
  // The output (standard error by default); applies the defaults again.
  ProgressBar& SetWriter(std::ostream& out);
  TimePoint StartTime() const;
  // A number as the bar prints it: a byte size with KeyByteUnits, else decimal.
  std::string Format(int64_t n) const;
  bool IsStarted() const;
  bool IsFinished() const;

  // Parse errors are stored as the bar's error.
  ProgressBar& SetTemplateString(std::string_view text);
  ProgressBar& SetTemplate(std::string_view text) { return SetTemplateString(text); }

  // Switch byte units on and count what passes through the returned stream.
  std::unique_ptr<Reader> NewProxyReader(std::istream& in);
  std::unique_ptr<Writer> NewProxyWriter(std::ostream& out);

  ProgressBar& SetErr(std::exception_ptr e);
  std::exception_ptr Err() const;

  // Renders the line.
  std::string String();
  // A bar as an element of another bar: takes the granted width as its own when adaptive.
  std::string ProgressElement(State& state, std::span<const std::string> args) override;

  // The time source of renders (tests).
  ProgressBar& SetClock(Clock clock);

  // Per-bar working objects of the built-in elements.
  struct BarParts {
    std::string eb[5];
    int cc[5] = {0, 0, 0, 0, 0};
    bool measured = false;
    std::string buf;
  };
  struct Speed {
    bool started = false;
    double ewma = 0;
    bool ewma_set = false;
    uint64_t last_state_id = 0;
    int64_t prev_value = 0;
    TimePoint prev_time{};
    TimePoint start_time{};
    double Value(const State& state);
  };
  BarParts& bar_parts() { return bar_parts_; }
  Speed& speed() { return speed_; }
  size_t& cycle_pos() { return cycle_pos_; }
  TimePoint Now() const;

 private:
  using VarKey = std::variant<int, std::string>;

  void ConfigureLocked();
  int WidthLocked() const;
  Var GetLocked(const VarKey& key) const;
  // The rendered line and its width; an empty line of width 0 on a template or element failure.
  std::pair<std::string, int> Render();
  void WriteLine(bool final);
  void RedrawTask();

  std::atomic<int64_t> current_{0};
  std::atomic<int64_t> total_{0};
  int width_ = 0;
  int max_width_ = 0;
  mutable std::shared_mutex mu_;
  std::mutex rm_;
  std::map<VarKey, Var> vars_;
  std::ostream* output_ = nullptr;
  int output_fd_ = -1;  // the output's descriptor when it is a standard stream
  TimePoint start_time_{};
  bool start_set_ = false;
  base::Duration refresh_rate_;
  std::shared_ptr<const tmpl::Template> tmpl_;
  std::unique_ptr<State> state_;
  std::string buf_;
  bool finished_ = false;
  bool configured_ = false;
  std::exception_ptr err_;
  Clock clock_;

  // Self-redraw task.
  std::thread ticker_;
  mutable std::mutex task_mu_;
  std::condition_variable task_cv_;
  bool task_finish_ = false;
  bool task_stop_ = false;

  BarParts bar_parts_;
  Speed speed_;
  size_t cycle_pos_ = 0;
};

// A template text as a type: bars made from it.
struct ProgressBarTemplate {
  std::string text;
  std::shared_ptr<ProgressBar> New(int64_t total) const;
  std::shared_ptr<ProgressBar> Start64(int64_t total) const;
  std::shared_ptr<ProgressBar> Start(int total) const { return Start64(total); }
};

// The elapsed-time text of a render ("9.9s", "10s", "3.0s").
std::string ElapsedText(const State& state);

}  // namespace zuvak::progressbar
