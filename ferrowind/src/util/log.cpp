/*
 * Turns events into text lines and decides which are written. An event first passes a lock-free
 * level test, then the filter under the dispatcher's mutex; its field values are cut or escaped,
 * and dispatch checks the filter again before handing it to the sink. Installing a logger replaces
 * sink and filter together and moves an epoch on, which makes bounded warnings start counting
 * again. The limiters sit in front of this path: callers ask them first whether a line is due, and
 * counts of suppressed lines are reported later.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "util/text.hpp"

namespace ferrowind::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
  }
  return "?";
}

namespace {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  return std::nullopt;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // "ferrowind" matches "ferrowind" and "ferrowind::log", but not "ferrowinder", because what
  // follows the prefix must be "::".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter f;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = util::trim_ascii_space(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a default level if it names one, otherwise a target let through from Trace
      // up. So "info,orbelune" sets the default to Info and opens "orbelune" fully. With several
      // bare levels the last one wins.
      if (auto level = parse_level(item)) {
        f.default_ = *level;
      } else {
        f.directives_.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    auto target = util::trim_ascii_space(item.substr(0, eq));
    auto level = parse_level(util::trim_ascii_space(item.substr(eq + 1)));
    // Both "=info" and "orbelune=" end here, and one bad item rejects the whole text.
    if (target.empty() || !level) return std::unexpected("invalid log directive: " + std::string(item));
    f.directives_.push_back({std::string(target), *level});
  }
  // Longest targets first, so the first match is the most specific one.
  std::ranges::stable_sort(f.directives_, std::ranges::greater{}, [](const Directive& d) { return d.target.size(); });
  f.most_verbose_ = f.default_.value_or(Level::Warn);
  // Lower values are more verbose, hence the minimum: "orbelune=debug" without a default gives
  // min(Warn 3, Debug 1) = Debug. This must cover the default and each directive, or the early
  // test in enabled() would drop events the filter accepts.
  for (const auto& d : f.directives_) f.most_verbose_ = std::min(f.most_verbose_, d.level);
  return f;
}

Filter Filter::at_least(Level level) {
  Filter f;
  f.default_ = level;
  f.most_verbose_ = level;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match settles it, even when it refuses: with
    // "ferrowind=info,ferrowind::util=warn", an Info event of ferrowind::util is dropped although
    // the shorter directive would pass it.
    if (target_matches(d.target, target)) return level >= d.level;
  }
  return default_ && level >= *default_;
}

std::string to_field_text(double v) { return fmt::format("{}", v); }

std::size_t peer_cut_length(std::string_view text) {
  if (text.size() <= kPeerTextLimit) return text.size();
  // Cut on a character boundary where the bytes allow it.
  std::size_t cut = kPeerTextLimit;
  // text[cut] is the first byte left out; while it is a UTF-8 continuation byte (10xxxxxx), the
  // cut would split a character. A three-byte character at 254 to 256 moves the cut from 256 to
  // 254. Three steps back suffice for a four-byte character, and the bound stops a long run of
  // stray continuation bytes from eating the text.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut;
}

std::string cut_peer_text(std::string_view text, std::size_t also_left_out) {
  const std::size_t cut = peer_cut_length(text);
  std::string out(text.substr(0, cut));
  // 300 ASCII bytes keep 256 and gain "[44 bytes left out]"; bytes already cut from a composite's
  // members are added to that number.
  const std::size_t left_out = text.size() - cut + also_left_out;
  if (left_out > 0) fmt::format_to(std::back_inserter(out), "[{} bytes left out]", left_out);
  return out;
}

namespace {

// Printable ASCII except the backslash, which must be escaped itself so that escapes stay
// unambiguous.
bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

}  // namespace

std::string escape_field_text(std::string_view value) {
  if (std::ranges::all_of(value, [](char c) { return plain_byte(static_cast<unsigned char>(c)); }))
    return std::string(value);
  std::string out;
  out.reserve(value.size() + 8);
  const auto hex_escape = [&out](unsigned char c) { fmt::format_to(std::back_inserter(out), "\\x{:02x}", c); };
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (plain_byte(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default: break;
    }
    if (c < 0x80) {
      hex_escape(c);
      ++i;
      continue;
    }
    const std::size_t n = util::utf8_sequence_length(value.substr(i));
    // U+0080 to U+009F are the C1 control characters (CSI among them).
    const bool c1_control = n == 2 && c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0;
    // A byte that starts no valid sequence is escaped alone and scanning resumes at the next one.
    // A C1 control is valid UTF-8 but is escaped as its two bytes, so U+009B becomes "\xc2\x9b".
    if (n == 0 || c1_control) {
      for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k)
        hex_escape(static_cast<unsigned char>(value[i + k]));
      i += std::max<std::size_t>(n, 1);
      continue;
    }
    out.append(value.substr(i, n));
    i += n;
  }
  return out;
}

std::string format_line(const Event& event) {
  using namespace std::chrono;
  auto since = event.time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // duration_cast truncates toward zero, so times before 1970 leave a negative remainder. At -0.25
  // s, secs is 0 and micros -250000; borrowing a second gives -1 and 750000.
  if (micros < 0) {
    secs -= seconds(1);
    micros += 1'000'000;
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, level_name(event.level),
                 event.target, event.message);
  for (const auto& f : event.fields) fmt::format_to(std::back_inserter(out), " {}={}", f.name, f.value);
  out.push_back('\n');
  return fmt::to_string(out);
}

std::expected<std::unique_ptr<FileSink>, std::string> FileSink::open(const std::string& path, bool truncate) {
  // O_APPEND places each write at the current end of the file, even if another process also
  // appends; O_CLOEXEC keeps the descriptor out of executed programs.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return std::unique_ptr<FileSink>(new FileSink(fd));
}

FileSink::~FileSink() { ::close(fd_); }

void FileSink::write(const Event& event) {
  std::string line = format_line(event);
  // Formatting is done before the lock; the lock then spans the whole loop, so the remainder of a
  // short write follows its beginning with no other thread's line between.
  std::lock_guard lock(mutex_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line without telling the caller.
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

namespace {

struct Dispatcher {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  Filter filter = Filter::at_least(Level::Warn);
  // Lets the common case (event filtered out, or no logger at all) skip the lock.
  std::atomic<int> most_verbose{static_cast<int>(Level::Warn) + 1};
};

Dispatcher& dispatcher() {
  // Built on first use, so logging from another file's static initialisation finds it ready.
  static Dispatcher d;
  return d;
}

}  // namespace

namespace {
// Moved on by every logger installed, so that bounded WARN sites count afresh.
std::atomic<std::uint64_t> logger_epoch{1};
}  // namespace

void set_logger(std::shared_ptr<Sink> sink, Filter filter) {
  auto& d = dispatcher();
  std::lock_guard lock(d.mutex);
  logger_epoch.fetch_add(1);
  // Must come before the moves below, which empty sink and filter.
  d.most_verbose.store(sink ? static_cast<int>(filter.most_verbose()) : static_cast<int>(Level::Warn) + 1);
  d.sink = std::move(sink);
  d.filter = std::move(filter);
}

bool try_set_logger(std::shared_ptr<Sink> sink, Filter filter) {
  auto& d = dispatcher();
  // Test and installation share one lock, so of two concurrent callers only one can succeed.
  std::lock_guard lock(d.mutex);
  if (d.sink || !sink) return false;
  logger_epoch.fetch_add(1);
  d.most_verbose.store(static_cast<int>(filter.most_verbose()));
  d.sink = std::move(sink);
  d.filter = std::move(filter);
  return true;
}

void clear_logger() { set_logger(nullptr, Filter::at_least(Level::Warn)); }

bool enabled(Level level, std::string_view target) {
  auto& d = dispatcher();
  // Relaxed order is enough because this is only a hint: what passes is checked again under the
  // lock. Around a logger change an event may be judged by the old value.
  if (static_cast<int>(level) < d.most_verbose.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(d.mutex);
  return d.sink && d.filter.enabled(level, target);
}

void dispatch(Event event) {
  auto& d = dispatcher();
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(d.mutex);
    // The logger may have changed since emit() called enabled(), so the decision is repeated
    // against the current one.
    if (!d.sink || !d.filter.enabled(event.level, event.target)) return;
    // The copied shared_ptr keeps the sink alive if it is replaced meanwhile, and writing outside
    // the lock keeps slow output from blocking other threads' checks.
    sink = d.sink;
  }
  sink->write(event);
}

ScopedCapture::ScopedCapture(Level level) : sink_(std::make_shared<CaptureSink>()) {
  auto& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    previous_sink_ = d.sink;
    previous_filter_ = d.filter;
  }
  set_logger(sink_, Filter::at_least(level));
}

// Nested captures must end in reverse order, since each puts back the logger it found. A null
// previous sink turns logging off again.
ScopedCapture::~ScopedCapture() { set_logger(previous_sink_, previous_filter_); }

bool WarnLimiter::note(std::size_t& count, std::size_t events) {
  pending_ += events;
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  // Events refused here stay in pending_. If one event is written and five follow within the
  // interval, the first event after it reports a count of 6. There is no lock here; BoundedWarn
  // calls this under its own.
  if (last_ && now - *last_ < interval_) return false;
  last_ = now;
  count = std::exchange(pending_, 0);
  return true;
}

bool BoundedWarn::note(std::string_view text, std::size_t& count) {
  std::lock_guard lock(mutex_);
  // epoch_ starts at 0 and the global epoch at 1, so the first call only clears an empty map.
  if (const auto epoch = logger_epoch.load(); epoch != epoch_) {
    epoch_ = epoch;
    limiters_.clear();
  }
  auto limiter = limiters_.find(text);
  if (limiter == limiters_.end()) {
    // The texts past the bound share the limiter of the empty text.
    limiter = limiters_.try_emplace(std::string(limiters_.size() < kTexts ? text : std::string_view())).first;
  }
  return limiter->second.note(count);
}

PeerLines::PeerLines(std::string target, std::string message, Clock clock, std::size_t per_window,
                     std::chrono::steady_clock::duration window)
    : target_(std::move(target)),
      message_(std::move(message)),
      clock_(std::move(clock)),
      per_window_(per_window),
      window_(window) {}

std::chrono::steady_clock::time_point PeerLines::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool PeerLines::admit(std::string_view address) {
  std::vector<LeftOut> passed;
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    const auto at = now();
    const auto passed_window = [&](const Record& record) { return at - record.start >= window_; };
    // Scanning all records at most once per window keeps the cost of a call low, and dropping
    // expired ones frees places for new addresses.
    if (!next_sweep_ || at >= *next_sweep_) {
      next_sweep_ = at + window_;
      std::erase_if(records_, [&](const auto& entry) {
        if (!passed_window(entry.second)) return false;
        if (entry.second.left_out > 0) passed.push_back({entry.first, entry.second.left_out});
        return true;
      });
    }
    auto record = records_.find(address);
    if (record == records_.end()) {
      // The addresses past the bound share the record of the empty name.
      const std::string_view key = records_.size() < kAddresses ? address : std::string_view();
      record = records_.try_emplace(std::string(key), Record{at}).first;
    }
    // A record can expire between two sweeps, because its window starts at its own first line. Its
    // count is saved before the reset. With 20 lines per window, 25 lines write 20 and later
    // report left_out=5.
    if (passed_window(record->second)) {
      if (record->second.left_out > 0) passed.push_back({record->first, record->second.left_out});
      record->second = Record{at};
    }
    write = record->second.written < per_window_;
    if (write) {
      ++record->second.written;
    } else {
      ++record->second.left_out;
    }
  }
  // Reported after the mutex is released, so a slow sink does not hold up other callers, and
  // before returning, so the counts precede the caller's own line.
  for (const auto& left_out : passed)
    info(target_, "Log lines left out", kv("line", message_),
         kv("remote", left_out.address.empty() ? std::string_view("others") : std::string_view(left_out.address)),
         kv("left_out", left_out.count));
  return write;
}

}  // namespace ferrowind::log
