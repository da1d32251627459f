#pragma once

// A small structured-logging layer: events with a level, a target (the module path as text),
// a message and named fields. One process-wide dispatcher holds the sink and the filter;
// fields are turned into text only when their event passes the filter.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ferrowind::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3 };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// Directive texts such as "ferrowind=info,orbelune=info" or "debug"; a target matches a
// directive whose target is a prefix of it on a "::" boundary, the longest match wins.
class Filter {
 public:
  static std::expected<Filter, std::string> parse(std::string_view directives);
  // Everything at or above the level, whatever the target.
  static Filter at_least(Level level);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through: a cheap first test.
  Level most_verbose() const { return most_verbose_; }

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;
  std::optional<Level> default_;
  Level most_verbose_ = Level::Warn;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// The plain one-line form: "2026-12-16T08:00:00.123456Z  INFO target: message name=value".
std::string format_line(const Event& event);

// Appends whole lines to a file; each line goes out in one write, so concurrent writers
// never interleave within a line.
class FileSink final : public Sink {
 public:
  // The file is created with mode 0600 if it does not exist.
  static std::expected<std::unique_ptr<FileSink>, std::string> open(const std::string& path, bool truncate);
  ~FileSink() override;
  void write(const Event& event) override;

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_;
  std::mutex mutex_;
};

// Keeps every event in memory, for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  // Events whose message equals the text.
  std::vector<Event> find(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs the process-wide sink and filter; a null sink turns logging off.
void set_logger(std::shared_ptr<Sink> sink, Filter filter);
// Installs them only while no sink is installed; false (and nothing changes) otherwise.
bool try_set_logger(std::shared_ptr<Sink> sink, Filter filter);
void clear_logger();
bool enabled(Level level, std::string_view target);
void dispatch(Event event);

// For the life of a test: capture everything at or above a level, restore the previous logger after.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_sink_;
  Filter previous_filter_;
};

// For a WARN that a peer can provoke at will (with every packet, every connection): a line for
// the first event and then for the first after each interval, carrying the count since the
// last line, so that the log shows the refusals without one peer filling it.
class WarnLimiter {
 public:
  static constexpr std::chrono::seconds kInterval{10};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  WarnLimiter() = default;
  // An empty clock reads std::chrono::steady_clock; tests give their own, so that none waits
  // out the interval.
  explicit WarnLimiter(Clock clock, std::chrono::steady_clock::duration interval = kInterval)
      : clock_(std::move(clock)), interval_(interval) {}

  // True when a line is due; `count` is then the events it stands for, this one included.
  bool note(std::size_t& count, std::size_t events = 1);

 private:
  Clock clock_;
  std::chrono::steady_clock::duration interval_ = kInterval;
  std::size_t pending_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// A WARN site a peer can reach at will (a refused request, a bad packet): a static beside the
// WARN, through which each of its texts is written at most once every WarnLimiter::kInterval
// with the count of those it stands for (past kTexts texts, the rest share one count). Its
// counts start again whenever a logger is installed. Thread-safe.
class BoundedWarn {
 public:
  static constexpr std::size_t kTexts = 32;
  // True when a line of the text is due; `count` is then the events it stands for, this one
  // included.
  bool note(std::string_view text, std::size_t& count);

 private:
  std::mutex mutex_;
  std::map<std::string, WarnLimiter, std::less<>> limiters_;
  std::uint64_t epoch_ = 0;
};

// For an INFO line a peer makes the receiver write at will (one for each connection or each
// request): the first `per_window` lines of each peer address in a window are written as they
// stand, the rest are left out and counted, and the count is written in one line, "Log lines
// left out", once the address's window has passed (at the next line of any address). Past
// kAddresses addresses in a window, the others share one count. Thread-safe.
class PeerLines {
 public:
  static constexpr std::size_t kPerWindow = 20;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::size_t kAddresses = 1024;
  using Clock = WarnLimiter::Clock;

  // `message` is the line's own, named in the line of the count.
  PeerLines(std::string target, std::string message, Clock clock = {}, std::size_t per_window = kPerWindow,
            std::chrono::steady_clock::duration window = kWindow);
  // True when the line for `address` is to be written.
  bool admit(std::string_view address);

 private:
  struct Record {
    std::chrono::steady_clock::time_point start;
    std::size_t written = 0;
    std::size_t left_out = 0;
  };
  struct LeftOut {
    std::string address;
    std::size_t count;
  };
  std::chrono::steady_clock::time_point now() const;

  const std::string target_;
  const std::string message_;
  const Clock clock_;
  const std::size_t per_window_;
  const std::chrono::steady_clock::duration window_;
  std::mutex mutex_;
  std::map<std::string, Record, std::less<>> records_;
  std::optional<std::chrono::steady_clock::time_point> next_sweep_;
};

// Every field value is written with backslashes, control characters and bytes that are no
// UTF-8 as escapes ("\\", "\n", "\x1b"), so that no value can break a line, start a new one or
// reach a terminal as a control sequence.
std::string escape_field_text(std::string_view value);

// Field values: text as it stands, numbers in decimal, booleans as true/false, and any type
// with a to_string found by argument-dependent lookup.
inline std::string to_field_text(std::string_view v) { return std::string(v); }
inline std::string to_field_text(const std::string& v) { return v; }
inline std::string to_field_text(const char* v) { return v ? std::string(v) : std::string(); }
inline std::string to_field_text(bool v) { return v ? "true" : "false"; }
inline std::string to_field_text(char v) { return std::string(1, v); }
std::string to_field_text(double v);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string to_field_text(T v) { return std::to_string(v); }
template <class T>
  requires requires(const T& t) {
    { to_string(t) } -> std::convertible_to<std::string>;
  }
std::string to_field_text(const T& v) { return to_string(v); }
template <class T>
  requires requires(const T& t) {
    { t.to_string() } -> std::convertible_to<std::string>;
  }
std::string to_field_text(const T& v) { return v.to_string(); }

// A value that a peer supplied (a request line, an identifier from a pairing message): its
// text is logged cut at kPeerTextLimit bytes, with a note of how many bytes were left out, so
// that one peer cannot grow the log by what it sends. The cut comes first and only what it
// keeps is copied and escaped, so a value of many megabytes costs what its cut costs.
inline constexpr std::size_t kPeerTextLimit = 256;
template <class T>
struct PeerValue {
  const T& value;
};
template <class T>
PeerValue<T> peer(const T& value) {
  return {value};
}
// The first kPeerTextLimit bytes, on a character boundary where the bytes allow it, and the
// note of the bytes left out (with `also_left_out` added to them) when any are.
std::string cut_peer_text(std::string_view text, std::size_t also_left_out = 0);
// Where the cut of cut_peer_text falls in `text`.
std::size_t peer_cut_length(std::string_view text);

// A composite value's text made from members already cut, and the bytes those cuts left out:
// what a type offers through `PeerText to_peer_text(const T&)`, found by argument-dependent
// lookup, so that a peer value inside it is not formatted whole.
struct PeerText {
  std::string text;
  std::size_t left_out = 0;
};
template <class T>
std::string to_field_text(const PeerValue<T>& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>) {
    return cut_peer_text(std::string_view(v.value));
  } else if constexpr (requires {
                         { to_peer_text(v.value) } -> std::same_as<PeerText>;
                       }) {
    const PeerText text = to_peer_text(v.value);
    return cut_peer_text(text.text, text.left_out);
  } else {
    return cut_peer_text(to_field_text(v.value));
  }
}

template <class T>
struct Kv {
  std::string_view name;
  const T& value;
};
template <class T>
Kv<T> kv(std::string_view name, const T& value) {
  return {name, value};
}

template <class... T>
void emit(Level level, std::string_view target, std::string_view message, const Kv<T>&... fields) {
  if (!enabled(level, target)) return;
  Event e{std::chrono::system_clock::now(), level, std::string(target), std::string(message), {}};
  e.fields.reserve(sizeof...(T));
  (e.fields.push_back(Field{std::string(fields.name), escape_field_text(to_field_text(fields.value))}), ...);
  dispatch(std::move(e));
}

template <class... T>
void trace(std::string_view target, std::string_view message, const Kv<T>&... f) {
  emit(Level::Trace, target, message, f...);
}
template <class... T>
void debug(std::string_view target, std::string_view message, const Kv<T>&... f) {
  emit(Level::Debug, target, message, f...);
}
template <class... T>
void info(std::string_view target, std::string_view message, const Kv<T>&... f) {
  emit(Level::Info, target, message, f...);
}
template <class... T>
void warn(std::string_view target, std::string_view message, const Kv<T>&... f) {
  emit(Level::Warn, target, message, f...);
}

// The WARN through its site's bound, with the count it stands for as the last field.
template <class... T>
void warn_bounded(BoundedWarn& site, std::string_view target, std::string_view message, const Kv<T>&... f) {
  if (std::size_t count = 0; site.note(message, count)) emit(Level::Warn, target, message, f..., kv("count", count));
}

}  // namespace ferrowind::log
