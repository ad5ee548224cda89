/*
 * Draws a text progress bar from a template and redraws it from a background thread until it is
 * finished. Start launches the thread, which calls WriteLine at each refresh; WriteLine asks
 * Render for the line and sends it to the output. Render runs the template in two passes: fixed
 * elements first, then the adaptive ones, which share the cells left over. rm_ serialises
 * rendering, mu_ guards settings and task_mu_ the thread's flags, while the counters are atomic.
 * Proxy streams advance the counter by the bytes that pass through them.
 */
#include "cli/progress/bar.h"

#include <unistd.h>

#include <cmath>
#include <iostream>
#include <streambuf>

#include "base/errors.h"
#include "base/format.h"
#include "base/random.h"
#include "cli/progress/cells.h"
#include "cli/progress/termutil.h"
#include "core/color.h"
#include "core/tmpl/template.h"

namespace zuvak::progressbar {
namespace {

// Render subtracts this text's nine cells for each queued element, so its length and that number
// must change together.
constexpr std::string_view kAdaptivePlaceholder = "%_ad_el_%";
constexpr base::Duration kDefaultRefreshRate = std::chrono::milliseconds(200);
constexpr auto kSpeedAddLimit = std::chrono::milliseconds(500);

// The State a template sees as its dot.
class StateObject : public tmpl::Object {
 public:
  explicit StateObject(State* state) : state_(state) {}
  std::optional<tmpl::Value> Member(std::string_view, std::span<const tmpl::Value>) const override {
    return std::nullopt;
  }
  std::string TypeName() const override { return "*State"; }
  State* state() const { return state_; }

 private:
  State* state_;
};

struct Registered {
  std::shared_ptr<Element> element;
  bool adaptive;
};

std::mutex& ElementsMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, Registered, std::less<>>& Elements();

}  // namespace

// Calls an element from a template: adaptive ones outside the adaptive pass stand in the line as
// a placeholder and are queued.
struct ElementCall {
  static tmpl::Value Call(const std::string& name, std::span<const tmpl::Value> args) {
    if (args.empty() || args[0].kind() != tmpl::Value::Kind::kObject) {
      throw tmpl::Error(name + ": the first argument must be the state");
    }
    const auto* obj = dynamic_cast<const StateObject*>(&args[0].AsObject());
    if (obj == nullptr) throw tmpl::Error(name + ": the first argument must be the state");
    State& state = *obj->state();
    std::vector<std::string> sargs;
    for (size_t i = 1; i < args.size(); ++i) sargs.push_back(args[i].String());
    // Copied out so that the element runs without the registry lock, and its shared pointer keeps
    // it alive even if the name is registered again meanwhile.
    Registered reg;
    {
      std::lock_guard lock(ElementsMu());
      auto it = Elements().find(name);
      if (it == Elements().end()) throw tmpl::Error("unknown element " + name);
      reg = it->second;
    }
    if (reg.adaptive && !state.adaptive_) {
      // The element's width is unknown until the rest of the line has been measured, so Render
      // calls it later with these saved arguments.
      state.recalc_.push_back({reg.element, std::move(sargs)});
      return std::string(kAdaptivePlaceholder);
    }
    try {
      return reg.element->ProgressElement(state, sargs);
    } catch (const std::exception& e) {
      // Leaves a trace that the failure came from an element, which Render uses to tell it from a
      // template error.
      state.panic_ = e.what();
      throw;
    }
  }
};

namespace {

// First argument, with an empty one counting as absent.
std::string FirstOr(std::span<const std::string> args, std::string_view def) {
  return !args.empty() && !args[0].empty() ? args[0] : std::string(def);
}

// The first argument is the format, the second the text shown without a positive total. 50 of 200
// gives 50 / 2, printed as "25.00%".
std::string Percent(State& s, std::span<const std::string> args) {
  if (s.Total() <= 0) return args.size() > 1 ? args[1] : "?%";
  double p = static_cast<double>(s.Value()) / (static_cast<double>(s.Total()) / 100.0);
  return base::Sprintf(FirstOr(args, "%.02f%%"), p);
}

std::string Counters(State& s, std::span<const std::string> args) {
  auto& bar = s.Bar();
  if (s.Total() > 0) {
    return base::Sprintf(FirstOr(args, "%s / %s"), bar.Format(s.Value()), bar.Format(s.Total()));
  }
  return base::Sprintf(args.size() > 1 ? args[1] : "%[1]s", bar.Format(s.Value()));
}

// Writes `part` (of `width` cells) over `n` cells.
void Repeat(std::string& out, const std::string& part, int width, int n) {
  if (n <= 0) return;
  // Needs a width of at least 1. With n = 7 and a part 3 cells wide, two whole parts are written
  // and the last cell is filled from a cut one.
  for (int i = 0; i < n / width; ++i) out += part;
  if (int rest = n % width; rest > 0) StripStringToBuffer(part, rest, out);
}

// The five parts are left edge, fill, tip, empty space and right edge; an empty or absent argument
// takes its default. Uses the width Render assigned in the adaptive pass, or 30 cells.
std::string BarElement(State& s, std::span<const std::string> args) {
  static const char* const kDefaults[5] = {"[", "-", ">", "_", "]"};
  auto& parts = s.Bar().bar_parts();
  for (size_t i = 0; i < 5; ++i) {
    std::string want = i < args.size() && !args[i].empty() ? args[i] : kDefaults[i];
    // Measures a part only when its text changed, as this runs at every redraw. A part without
    // visible cells becomes a blank, because Repeat divides by the width.
    if (!parts.measured || parts.eb[i] != want) {
      parts.eb[i] = want;
      parts.cc[i] = CellCount(want);
      if (parts.cc[i] == 0) {
        parts.eb[i] = " ";
        parts.cc[i] = 1;
      }
    }
  }
  parts.measured = true;
  const auto& eb = parts.eb;
  const auto& cc = parts.cc;

  int w = s.IsAdaptiveWidth() && s.AdaptiveElWidth() > 0 ? s.AdaptiveElWidth() : 30;
  int64_t t = std::llabs(s.Total());
  int64_t c = std::llabs(s.Value());
  // A value beyond the total counts as a full bar. A zero total stays zero and leaves the bar
  // empty.
  if (t != 0 && t < c) t = c;

  std::string& out = parts.buf;
  out.clear();
  // Edges that do not fit are cut, so the result never exceeds w cells.
  if (cc[0] >= w) {
    Repeat(out, eb[0], cc[0], w);
    return out;
  }
  out += eb[0];
  int left = w - cc[0];
  if (cc[4] > left) {
    Repeat(out, eb[4], cc[4], left);
    return out;
  }
  int e = left - cc[4];
  int f = 0;
  // With w = 30 and one-cell parts, e is 28; 50 of 200 gives f = 7, drawn as six fill cells, the
  // tip and 21 empty cells. Rounding up makes the first bit of progress visible.
  if (t > 0) {
    f = static_cast<int>(
        std::ceil(static_cast<double>(c) / static_cast<double>(t) * static_cast<double>(e)));
  }
  int used = 0;
  // Only a bar that is both full and finished loses its tip.
  if (c == t && s.IsFinished()) {
    Repeat(out, eb[1], cc[1], f);
    used = f;
  } else if (f > cc[2]) {
    Repeat(out, eb[1], cc[1], f - cc[2]);
    out += eb[2];
    used = f;
  } else if (f > 0) {
    Repeat(out, eb[2], cc[2], f);
    used = f;
  }
  Repeat(out, eb[3], cc[3], e - used);
  out += eb[4];
  return out;
}

std::string SpeedElement(State& s, std::span<const std::string> args) {
  double v = s.Bar().speed().Value(s);
  if (v == 0) return args.size() > 1 ? args[1] : "? p/s";
  return base::Sprintf(FirstOr(args, "%s p/s"), s.Bar().Format(Round(v)));
}

// Takes up to three arguments: the format for the time left, the format for the elapsed time once
// finished, and the text for an unknown speed. The time left is cut to whole seconds: 150 units at
// 40 per second show as 3s.
std::string RtimeElement(State& s, std::span<const std::string> args) {
  if (s.IsFinished()) {
    return base::Sprintf(args.size() > 1 ? args[1] : "%s", ElapsedText(s));
  }
  double v = s.Bar().speed().Value(s);
  if (v > 0) {
    double left = static_cast<double>(s.Total() - s.Value()) / v;
    auto d = base::Duration(std::chrono::seconds(static_cast<int64_t>(left)));
    return base::Sprintf(!args.empty() ? args[0] : "%s", d.String());
  }
  return args.size() > 2 ? args[2] : "?";
}

std::string EtimeElement(State& s, std::span<const std::string> args) {
  return base::Sprintf(!args.empty() ? args[0] : "%s", ElapsedText(s));
}

std::string StringElement(State& s, std::span<const std::string> args) {
  if (args.empty()) return "";
  return VarText(s.Bar().Get(args[0]));
}

// The position belongs to the bar, so several cycle elements in one template advance it together.
// The modulo on reading keeps the index valid when they have different argument counts.
std::string CycleElement(State& s, std::span<const std::string> args) {
  if (args.empty()) return "";
  size_t& pos = s.Bar().cycle_pos();
  std::string out = args[pos % args.size()];
  pos = (pos + 1) % args.size();
  return out;
}

std::map<std::string, Registered, std::less<>>& Elements() {
  // Allocated once and never freed, so the map stays usable while static objects are being
  // destroyed.
  static auto* elements = new std::map<std::string, Registered, std::less<>>{
      {"percent", {std::make_shared<ElementFunc>(Percent), false}},
      {"counters", {std::make_shared<ElementFunc>(Counters), false}},
      {"bar", {std::make_shared<ElementFunc>(BarElement), true}},
      {"speed", {std::make_shared<ElementFunc>(SpeedElement), false}},
      {"rtime", {std::make_shared<ElementFunc>(RtimeElement), false}},
      {"etime", {std::make_shared<ElementFunc>(EtimeElement), false}},
      {"string", {std::make_shared<ElementFunc>(StringElement), false}},
      {"cycle", {std::make_shared<ElementFunc>(CycleElement), false}},
  };
  return *elements;
}

tmpl::Func ColorFunc(int attr) {
  return [attr](std::span<const tmpl::Value> args) -> tmpl::Value {
    std::string text;
    for (const auto& a : args) text += a.String();
    return color::Sprint(attr, text);
  };
}

tmpl::FuncMap TemplateFuncs() {
  tmpl::FuncMap funcs;
  {
    std::lock_guard lock(ElementsMu());
    for (const auto& [name, reg] : Elements()) {
      // Captures the name and not the element, so registering a known name again also affects
      // templates that are already parsed.
      funcs[name] = [name = name](std::span<const tmpl::Value> args) {
        return ElementCall::Call(name, args);
      };
    }
  }
  const char* const colors[] = {"black", "red",     "green", "yellow",
                                "blue",  "magenta", "cyan",  "white"};
  // The array order matters: index 0 gives attribute 30 for black and index 7 gives 37 for white.
  for (int i = 0; i < 8; ++i) funcs[colors[i]] = ColorFunc(30 + i);
  funcs["resetcolor"] = ColorFunc(0);
  funcs["rndcolor"] = [](std::span<const tmpl::Value> args) -> tmpl::Value {
    int attr = 30 + static_cast<int>(base::RandomUint64() % 7);
    return ColorFunc(attr)(args);
  };
  funcs["rnd"] = [](std::span<const tmpl::Value> args) -> tmpl::Value {
    if (args.empty()) return std::string();
    auto i = static_cast<size_t>(base::RandomUint64() % args.size());
    return args[i].String();
  };
  return funcs;
}

// Parsed templates by their text; failures are not kept.
std::shared_ptr<const tmpl::Template> GetTemplate(std::string_view text) {
  static std::mutex mu;
  static auto* cache =
      new std::map<std::string, std::shared_ptr<const tmpl::Template>, std::less<>>();
  // Held while parsing, during which TemplateFuncs takes the registry lock. Code holding the
  // registry lock must therefore not ask for a template.
  std::lock_guard lock(mu);
  if (auto it = cache->find(text); it != cache->end()) return it->second;
  auto t = std::make_shared<tmpl::Template>("");
  t->Funcs(TemplateFuncs());
  t->Parse(text);
  cache->emplace(std::string(text), t);
  return t;
}

// Writes `line` to `out` without its colour sequences.
void WriteNoColor(std::ostream& out, std::string_view line) {
  std::string clean;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      size_t j = i + 1;
      while (j < line.size() &&
             (line[j] == '[' || line[j] == ';' || (line[j] >= '0' && line[j] <= '9'))) {
        ++j;
      }
      // Drops a sequence only when it ends in "m", so "ESC[31mhi" becomes "hi". Other escape
      // sequences, such as cursor movements, stay in the text.
      if (j > i + 1 && j < line.size() && line[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    clean += line[i++];
  }
  out << clean;
  out.flush();
}

}  // namespace

// Replaces an element of the same name. A new name must be registered before the template using it
// is parsed, because the function table is filled at that moment.
void RegisterElement(const std::string& name, std::shared_ptr<Element> element, bool adaptive) {
  std::lock_guard lock(ElementsMu());
  Elements()[name] = {std::move(element), adaptive};
}

std::string VarText(const Var& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return x.String();
        } else {
          return base::Sprint(x);
        }
      },
      v);
}

// Returns a smoothed speed in units per second and keeps its history between renders. An id lower
// than the last one means the bar was restarted, so the history is cleared and the speed is 0
// until a new sample exists.
double ProgressBar::Speed::Value(const State& state) {
  if (state.IsFirst() || state.Id() < last_state_id || !started) {
    started = true;
    last_state_id = state.Id();
    prev_value = state.Value();
    prev_time = state.Time();
    start_time = state.Time();
    ewma = 0;
    ewma_set = false;
    return 0;
  }
  // Several elements may ask during one render; they must get the same figure without adding a
  // sample.
  if (state.Id() == last_state_id) return ewma;
  // A finished bar reports its average since the first measurement instead of the smoothed value.
  if (state.IsFinished()) {
    double secs = std::chrono::duration<double>(state.Time() - start_time).count();
    if (secs <= 0) return 0;
    return static_cast<double>(state.Value()) / secs;
  }
  auto dur = state.Time() - prev_time;
  // Too little time has passed for a steady sample. The stored time and value stay as they are, so
  // the interval keeps growing until it is long enough.
  if (dur < kSpeedAddLimit) return ewma;
  double secs = std::chrono::duration<double>(dur).count();
  double sample = std::fabs(static_cast<double>(state.Value() - prev_value)) / secs;
  prev_time = state.Time();
  prev_value = state.Value();
  last_state_id = state.Id();
  if (!ewma_set) {
    ewma = sample;
    ewma_set = true;
  } else {
    // With an old value of 100 and a sample of 131 the result is (262 + 2900) / 31 = 102, so a
    // single jump moves the display only slightly.
    ewma = sample * 2.0 / 31.0 + ewma * 29.0 / 31.0;
  }
  return ewma;
}

std::string ElapsedText(const State& state) {
  auto elapsed = base::Duration(state.Time() - state.Bar().StartTime());
  base::Duration p;
  Var prec = state.Bar().Get(KeyElapsedPrecision);
  if (const auto* d = std::get_if<base::Duration>(&prec)) {
    p = *d;
  } else {
    // From 9.95 s on, tenths would round to 10.0s; switching to whole seconds there shows 10s.
    p = elapsed < base::Duration(std::chrono::milliseconds(9950))
            ? base::Duration(std::chrono::milliseconds(100))
            : base::Duration(std::chrono::seconds(1));
  }
  int64_t ns = elapsed.Count();
  int64_t pn = p.Count();
  int64_t rounded = ns;
  if (pn > 0) {
    int64_t q = ns / pn;
    int64_t r = ns % pn;
    if (r < 0) r = -r;
    // At a precision of 100ms, 1250ms gives q = 12 and r = 50, and the half rounds up to 1.3s.
    if (2 * r >= pn) q += ns < 0 ? -1 : 1;  // halves away from zero
    rounded = q * pn;
  }
  auto rd = base::Duration::Nanoseconds(rounded);
  // Padding is needed only for precisions below a second on times of at least a second. The code
  // below also relies on this, since it takes the last letter to be a plain "s" and any "m" to
  // mean minutes.
  if (pn >= 1000000000 || rounded < 1000000000) return rd.String();
  // As many decimals as 2s - 1ns cut down to a multiple of p shows (1 for 100ms, 2 for 10ms).
  int64_t cut = 1999999999 - 1999999999 % pn;
  // For 100ms the reference is "1.9s", whose length 4 less the dot's index 1 less 2 gives one
  // decimal.
  std::string ref = base::Duration::Nanoseconds(cut).String();
  size_t dot = ref.find('.');
  size_t decimals = dot == std::string::npos ? 0 : ref.size() - dot - 2;  // less the "s"
  std::string text = rd.String();
  // Pad the seconds field with zeros to that many decimals.
  std::string body = text.substr(0, text.size() - 1);
  // The seconds start after the last "h" or "m", so "1m2s" at 100ms becomes "1m2.0s".
  size_t unit = body.find_last_of("hm");
  size_t sdot = body.find('.', unit == std::string::npos ? 0 : unit);
  size_t have = sdot == std::string::npos ? 0 : body.size() - sdot - 1;
  if (decimals > have) {
    if (sdot == std::string::npos) body += '.';
    body.append(decimals - have, '0');
  }
  return body + "s";
}

ProgressBar::ProgressBar() = default;

// Stops the redraw thread without a final line. The join is required, because the thread uses this
// object and destroying a joinable std::thread ends the program.
ProgressBar::~ProgressBar() {
  {
    std::lock_guard lock(task_mu_);
    task_stop_ = true;
  }
  task_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

// Reads clock_ without locking, so the caller must hold mu_.
TimePoint ProgressBar::Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

ProgressBar& ProgressBar::SetClock(Clock clock) {
  std::unique_lock lock(mu_);
  clock_ = std::move(clock);
  return *this;
}

// Fills in whatever was not set; the caller holds mu_ exclusively. Variables that already have a
// value are kept, so an explicit KeyOnTerminal or KeyLineLead wins over terminal detection.
void ProgressBar::ConfigureLocked() {
  if (configured_) return;
  configured_ = true;
  if (output_ == nullptr) {
    output_ = &std::cerr;
    output_fd_ = STDERR_FILENO;
  }
  if (!tmpl_ && !err_) {
    try {
      tmpl_ = GetTemplate(kDefaultTemplate);
    } catch (...) {
      err_ = std::current_exception();
      return;
    }
  }
  if (!vars_.contains(VarKey(KeyOnTerminal)) && output_fd_ >= 0 && isatty(output_fd_) == 1) {
    vars_[VarKey(KeyOnTerminal)] = true;
  }
  auto on_terminal = vars_.find(VarKey(KeyOnTerminal));
  // On a terminal the line starts with a carriage return, so each redraw overwrites the one
  // before, and colours are kept.
  bool term = on_terminal != vars_.end() && std::holds_alternative<bool>(on_terminal->second) &&
              std::get<bool>(on_terminal->second);
  if (!vars_.contains(VarKey(KeyLineLead)) && term) vars_[VarKey(KeyLineLead)] = std::string("\r");
  if (!vars_.contains(VarKey(KeyColorOutput)) && term) vars_[VarKey(KeyColorOutput)] = true;
  if (refresh_rate_.Count() <= 0) refresh_rate_ = kDefaultRefreshRate;
  if (!vars_.contains(VarKey(KeyClearOnFinish))) vars_[VarKey(KeyClearOnFinish)] = false;
}

ProgressBar& ProgressBar::Start() {
  // A running bar is left alone. Finish moves the thread out, so a finished bar can be started
  // again.
  if (IsStarted()) return *this;
  bool no_refresh = false;
  {
    // Waits for a render in progress, which still uses the state that is reset below. Render takes
    // rm_ and mu_ in this same order.
    std::lock_guard render_lock(rm_);
    std::unique_lock lock(mu_);
    ConfigureLocked();
    finished_ = false;
    state_.reset();
    start_time_ = Now();
    start_set_ = true;
    auto it = vars_.find(VarKey(KeyNoRefresh));
    no_refresh =
        it != vars_.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
  }
  // With KeyNoRefresh there is no thread, and lines appear only through Write.
  if (!no_refresh) {
    std::lock_guard lock(task_mu_);
    task_finish_ = false;
    ticker_ = std::thread([this] { RedrawTask(); });
  }
  return *this;
}

void ProgressBar::RedrawTask() {
  std::unique_lock lock(task_mu_);
  for (;;) {
    base::Duration rate;
    {
      // Takes mu_ while holding task_mu_, so no code may take task_mu_ while holding mu_; Start
      // and Finish release mu_ first.
      std::shared_lock l(mu_);
      rate = refresh_rate_;
    }
    if (task_cv_.wait_for(lock, rate.Chrono(), [this] { return task_finish_ || task_stop_; })) {
      break;
    }
    // Drawing may be slow, so the lock is released to let Finish set its flag meanwhile.
    lock.unlock();
    WriteLine(false);
    lock.lock();
  }
  if (task_stop_) return;  // the bar goes away unfinished: nothing more to draw
  lock.unlock();
  WriteLine(true);
}

// Returns after the redraw thread has written its final line. finished_ is set before
// task_finish_, so that line already shows the finished state.
ProgressBar& ProgressBar::Finish() {
  {
    std::unique_lock lock(mu_);
    if (finished_) return *this;
    finished_ = true;
  }
  std::thread task;
  {
    std::lock_guard lock(task_mu_);
    task_finish_ = true;
    // Moved out under the lock and joined outside it, because the thread needs task_mu_ to leave
    // its wait.
    task = std::move(ticker_);
  }
  task_cv_.notify_all();
  if (task.joinable()) task.join();
  return *this;
}

bool ProgressBar::IsStarted() const {
  std::lock_guard lock(task_mu_);
  return ticker_.joinable();
}

bool ProgressBar::IsFinished() const {
  std::shared_lock lock(mu_);
  return finished_;
}

ProgressBar& ProgressBar::Write() {
  WriteLine(IsFinished());
  return *this;
}

ProgressBar& ProgressBar::SetTotal(int64_t v) {
  total_.store(v);
  return *this;
}
ProgressBar& ProgressBar::AddTotal(int64_t v) {
  total_.fetch_add(v);
  return *this;
}
ProgressBar& ProgressBar::SetCurrent(int64_t v) {
  current_.store(v);
  return *this;
}
ProgressBar& ProgressBar::Add64(int64_t v) {
  current_.fetch_add(v);
  return *this;
}

ProgressBar& ProgressBar::Set(Key key, Var value) {
  std::unique_lock lock(mu_);
  vars_[VarKey(static_cast<int>(key))] = std::move(value);
  return *this;
}

ProgressBar& ProgressBar::Set(const std::string& name, Var value) {
  std::unique_lock lock(mu_);
  vars_[VarKey(name)] = std::move(value);
  return *this;
}

Var ProgressBar::GetLocked(const VarKey& key) const {
  auto it = vars_.find(key);
  // A missing key yields an empty Var, which GetBool reads as false and VarText as empty text.
  return it == vars_.end() ? Var() : it->second;
}

Var ProgressBar::Get(Key key) const {
  std::shared_lock lock(mu_);
  return GetLocked(VarKey(static_cast<int>(key)));
}

Var ProgressBar::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  return GetLocked(VarKey(name));
}

bool ProgressBar::GetBool(Key key) const {
  Var v = Get(key);
  const bool* b = std::get_if<bool>(&v);
  return b != nullptr && *b;
}

ProgressBar& ProgressBar::SetWidth(int width) {
  std::unique_lock lock(mu_);
  width_ = width;
  return *this;
}

ProgressBar& ProgressBar::SetMaxWidth(int width) {
  std::unique_lock lock(mu_);
  max_width_ = width;
  return *this;
}

// A width below 1 means the terminal's width, or 100 cells when that cannot be found. A positive
// maximum then caps it: 120 with a maximum of 80 gives 80.
int ProgressBar::WidthLocked() const {
  int w = width_;
  if (w < 1) {
    try {
      w = TerminalWidth();
    } catch (...) {
      w = 100;
    }
  }
  if (max_width_ > 0 && max_width_ < w) w = max_width_;
  return w;
}

int ProgressBar::Width() const {
  std::shared_lock lock(mu_);
  return WidthLocked();
}

ProgressBar& ProgressBar::SetRefreshRate(base::Duration d) {
  if (d.Count() <= 0) return *this;
  std::unique_lock lock(mu_);
  refresh_rate_ = d;
  return *this;
}

ProgressBar& ProgressBar::SetWriter(std::ostream& out) {
  std::unique_lock lock(mu_);
  output_ = &out;
  // Only the standard streams map to a descriptor; with -1 the terminal test is skipped.
  output_fd_ = &out == &std::cout                           ? STDOUT_FILENO
               : (&out == &std::cerr || &out == &std::clog) ? STDERR_FILENO
                                                            : -1;
  configured_ = false;
  ConfigureLocked();
  return *this;
}

TimePoint ProgressBar::StartTime() const {
  std::shared_lock lock(mu_);
  return start_time_;
}

// Takes mu_ through GetBool, so it must not be called with mu_ held.
std::string ProgressBar::Format(int64_t n) const {
  if (GetBool(KeyByteUnits)) return FormatBytes(n, GetBool(KeyDecimalUnits));
  return std::to_string(n);
}

ProgressBar& ProgressBar::SetTemplateString(std::string_view text) {
  std::shared_ptr<const tmpl::Template> t;
  std::exception_ptr err;
  try {
    // Parsed outside the lock, and a failure is stored instead of thrown; callers find it through
    // Err. A good template clears an earlier error.
    t = GetTemplate(text);
  } catch (...) {
    err = std::current_exception();
  }
  std::unique_lock lock(mu_);
  tmpl_ = std::move(t);
  err_ = err;
  return *this;
}

ProgressBar& ProgressBar::SetErr(std::exception_ptr e) {
  std::unique_lock lock(mu_);
  err_ = std::move(e);
  return *this;
}

std::exception_ptr ProgressBar::Err() const {
  std::shared_lock lock(mu_);
  return err_;
}

// Returns the line and its target width, or an empty line and 0 on failure, with the error stored
// in err_. mu_ is released before the template runs, because elements call Get and Format, which
// lock it again.
std::pair<std::string, int> ProgressBar::Render() {
  std::lock_guard render_lock(rm_);
  std::shared_ptr<const tmpl::Template> t;
  State* state = nullptr;
  {
    std::unique_lock lock(mu_);
    ConfigureLocked();
    if (!state_) {
      state_ = std::make_unique<State>();
      state_->bar_ = this;
    }
    TimePoint now = Now();
    // A bar drawn without Start counts its time from the first render.
    if (!start_set_) {
      start_time_ = now;
      start_set_ = true;
    }
    state = state_.get();
    ++state->id_;
    state->finished_ = finished_;
    state->time_ = now;
    state->width_ = WidthLocked();
    t = tmpl_;
  }
  // Read once per render, so every element of a line works with the same numbers.
  state->total_ = total_.load();
  state->current_ = current_.load();
  state->adaptive_ = false;
  state->adaptive_el_width_ = 0;
  state->recalc_.clear();
  state->panic_.clear();
  if (!t) return {"", 0};

  std::string line;
  try {
    line = t->ExecuteToString(tmpl::Value(std::make_shared<StateObject>(state)));
    int width = state->width_;
    if (size_t n = state->recalc_.size(); n > 0) {
      // The cells of everything except the placeholders: a measured line of 29 cells with one
      // placeholder has 20 fixed cells, leaving 60 of a width of 80 for the element.
      int rest = CellCount(line) - 9 * static_cast<int>(n);
      auto queue = std::move(state->recalc_);
      state->recalc_.clear();
      // No room is left, so the placeholders are removed and the remaining text is cut to the
      // width.
      if (width - rest <= 0) {
        std::string stripped;
        for (size_t pos = 0;;) {
          size_t at = line.find(kAdaptivePlaceholder, pos);
          stripped.append(line, pos, at == std::string::npos ? std::string::npos : at - pos);
          if (at == std::string::npos) break;
          pos = at + kAdaptivePlaceholder.size();
        }
        line = StripString(stripped, width);
      } else {
        // Each element gets an equal share, and a remainder of the division stays unused.
        state->adaptive_el_width_ = (width - rest) / static_cast<int>(n);
        // With this flag set, an adaptive element called from within another one runs at once
        // instead of being queued.
        state->adaptive_ = true;
        for (auto& pending : queue) {
          std::string text;
          try {
            text = pending.element->ProgressElement(*state, pending.args);
          } catch (const std::exception& e) {
            state->panic_ = e.what();
            throw;
          }
          // The queue follows the order of the calls, so the first placeholder left belongs to
          // this element.
          size_t at = line.find(kAdaptivePlaceholder);
          if (at != std::string::npos) line.replace(at, kAdaptivePlaceholder.size(), text);
        }
        state->adaptive_ = false;
      }
    }
    return {line, width};
  } catch (const std::exception& e) {
    state->recalc_.clear();
    state->adaptive_ = false;
    if (!state->panic_.empty()) {
      SetErr(std::make_exception_ptr(base::Error("render panic: " + state->panic_)));
    } else {
      SetErr(std::current_exception());
    }
    return {"", 0};
  }
}

std::string ProgressBar::String() { return Render().first; }

// Lets a bar stand as an element in another bar's template; in the adaptive pass it takes the
// width it was given there.
std::string ProgressBar::ProgressElement(State& state, std::span<const std::string>) {
  if (state.IsAdaptiveWidth()) SetWidth(state.AdaptiveElWidth());
  return String();
}

void ProgressBar::WriteLine(bool final) {
  auto [line, width] = Render();
  // A stored error stops all output until SetErr or a valid template clears it.
  if (Err()) return;
  if (GetBool(KeyOnTerminal)) {
    int cells = CellCount(line);
    // Blanks cover what a longer previous line left on the terminal.
    if (cells < width) line.append(static_cast<size_t>(width - cells), ' ');
  }
  Var lead = Get(KeyLineLead);
  if (const auto* l = std::get_if<std::string>(&lead); l != nullptr && !l->empty()) {
    line = *l + line;
    // Only a line that returns to its start needs an ending: a newline keeps it, and blanks
    // between two carriage returns erase it.
    if (final && *l == "\r") {
      if (GetBool(KeyClearOnFinish)) {
        line = "\r" + std::string(static_cast<size_t>(std::max(width, 0)), ' ') + "\r";
      } else {
        line += "\n";
      }
    }
  }
  std::ostream* out = nullptr;
  {
    std::shared_lock lock(mu_);
    out = output_;
  }
  if (GetBool(KeyColorOutput)) {
    *out << line;
    out->flush();
  } else {
    WriteNoColor(*out, line);
  }
}

std::shared_ptr<ProgressBar> ProgressBarTemplate::New(int64_t total) const {
  auto bar = std::make_shared<ProgressBar>();
  bar->SetTotal(total);
  // A template that does not parse still yields a bar, with the error in Err.
  bar->SetTemplateString(text);
  return bar;
}

std::shared_ptr<ProgressBar> ProgressBarTemplate::Start64(int64_t total) const {
  auto bar = New(total);
  bar->Start();
  return bar;
}

// Counting stream buffers.

class Reader::Buf : public std::streambuf {
 public:
  Buf(std::streambuf* src, ProgressBar* bar) : src_(src), bar_(bar) {}

 protected:
  // Refills the buffer and counts the bytes as they leave the source, so the bar can run up to 32
  // KiB ahead of what the caller has consumed.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::streamsize n = src_->sgetn(buf_, sizeof(buf_));
    if (n <= 0) return traits_type::eof();
    if (bar_ != nullptr) bar_->Add64(n);
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Neither pointer is owned: the source stream must outlive the Reader, whose shared pointer
  // keeps the bar alive.
  std::streambuf* src_;
  ProgressBar* bar_;
  char buf_[32 * 1024];
};

Reader::Reader(std::istream& in, std::shared_ptr<ProgressBar> bar)
    : std::istream(nullptr), bar_(std::move(bar)) {
  if (bar_) bar_->Set(KeyByteUnits, true);
  buf_ = std::make_unique<Buf>(in.rdbuf(), bar_.get());
  // The base starts with a null buffer, which sets badbit; installing the real one clears it.
  rdbuf(buf_.get());
}

Reader::~Reader() = default;

void Reader::Close() {
  if (bar_) bar_->Finish();
}

// Adds bytes that did not pass through this stream's buffer.
void Reader::Count(int64_t n) {
  if (bar_) bar_->Add64(n);
}

class Writer::Buf : public std::streambuf {
 public:
  Buf(std::streambuf* dst, ProgressBar* bar) : dst_(dst), bar_(bar) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize w = dst_->sputn(s, n);
    // Counts only what the destination accepted, so a partial write adds its real size.
    if (w > 0 && bar_ != nullptr) bar_->Add64(w);
    return w;
  }
  // There is no put area, so single characters arrive here and are forwarded at once.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  int sync() override { return dst_->pubsync(); }

 private:
  std::streambuf* dst_;
  ProgressBar* bar_;
};

Writer::Writer(std::ostream& out, std::shared_ptr<ProgressBar> bar)
    : std::ostream(nullptr), bar_(std::move(bar)) {
  if (bar_) bar_->Set(KeyByteUnits, true);
  buf_ = std::make_unique<Buf>(out.rdbuf(), bar_.get());
  rdbuf(buf_.get());
}

Writer::~Writer() = default;

void Writer::Close() {
  // Flushed before the bar finishes, so the destination has its data when the final line appears.
  flush();
  if (bar_) bar_->Finish();
}

// Needs a bar owned by a shared_ptr, as ProgressBarTemplate::New creates it; otherwise
// shared_from_this throws std::bad_weak_ptr.
std::unique_ptr<Reader> ProgressBar::NewProxyReader(std::istream& in) {
  return std::make_unique<Reader>(in, shared_from_this());
}

std::unique_ptr<Writer> ProgressBar::NewProxyWriter(std::ostream& out) {
  return std::make_unique<Writer>(out, shared_from_this());
}

}  // namespace zuvak::progressbar
