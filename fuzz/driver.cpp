// Runs a fuzz entry point (LLVMFuzzerTestOneInput) without libFuzzer: replays the seed
// corpus, then mutates inputs at random for a bounded time, keeping the ones that reach code
// no earlier input reached. It takes libFuzzer's option names, so either can run a target:
//   -max_total_time=S  -runs=N  -max_len=N  -seed=N  -timeout=S  -dict=FILE  -artifact_prefix=P
//   and corpus directories or files.
// The input being run is written to <artifact_prefix>crash-<hash> when the process dies.

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// The size must stay a power of two, because the coverage hook picks a slot by masking with
// kMapSize - 1.
constexpr std::size_t kMapSize = 1 << 16;
// Bounds only what mutation adds; seed files are loaded without regard to it.
constexpr std::size_t kMaxCorpus = 8192;

// One byte per slot, set to 1 on the first hit and not cleared between inputs, so coverage adds up
// over the whole process.
unsigned char g_seen[kMapSize];
// Set by the coverage hook when a slot is hit for the first time. run_one clears it before an
// input, and main reads it afterwards to decide whether to keep that input.
bool g_fresh = false;

// What the death handlers write out; fixed storage so a signal handler can reach it safely.
constexpr std::size_t kMaxLenLimit = 1 << 20;
std::uint8_t g_current[kMaxLenLimit];
std::size_t g_current_size = 0;
// main stores the prefix and "crash-" here in advance, so that save_current only has to append the
// hash.
char g_crash_path[4096];

// Start of the current run in now_ms time, or 0 between runs, which the watchdog takes as nothing
// to time.
std::atomic<std::int64_t> g_run_started{0};
std::atomic<bool> g_done{false};

// Taken from the steady clock, so a change of the system time can neither trip the timeout nor
// move the deadline.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs inside signal handlers as well as on the watchdog thread, so it keeps to open, write and
// close on fixed buffers and neither allocates nor uses stdio. The file name depends only on the
// input's bytes, so the same input gives the same name.
void save_current() {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < g_current_size; ++i) h = (h ^ g_current[i]) * 1099511628211ull;
  char* end = g_crash_path + std::strlen(g_crash_path);
  static const char hex[] = "0123456789abcdef";
  // Takes the highest four bits first and keeps leading zeros, which makes the hash 16 digits
  // long.
  for (int i = 15; i >= 0; --i) *end++ = hex[(h >> (4 * i)) & 0xF];
  *end = 0;
  const int fd = open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    std::size_t off = 0;
    // write may take fewer bytes than it was given, so the loop goes on from off until everything
    // is stored or a call fails.
    while (off < g_current_size) {
      const ssize_t n = write(fd, g_current + off, g_current_size - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(fd);
  }
  const char msg[] = "\nfuzz driver: input written to ";
  (void)!write(2, msg, sizeof msg - 1);
  (void)!write(2, g_crash_path, std::strlen(g_crash_path));
  (void)!write(2, "\n", 1);
}

// Restores the default action and raises the signal again, so the process still dies of the
// original signal and its parent sees that in the exit status.
void on_signal(int sig) {
  save_current();
  signal(sig, SIG_DFL);
  raise(sig);
}

// A negative runs means no limit on the count, and then max_total_time ends the loop. Both times
// are in seconds, and a seed of 0 asks for a random one.
struct Options {
  std::int64_t max_total_time = 20;
  std::int64_t runs = -1;
  std::size_t max_len = 65536;
  std::uint64_t seed = 0;
  std::int64_t timeout = 10;
  std::string dict;
  std::string artifact_prefix = "./";
  std::vector<std::string> corpus;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      // The '=' has to follow the name directly: "-runs=5" yields "5", while "-runsx=5" and a bare
      // "-runs" yield nothing. The size test comes first so that the index stays within the view.
      if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=')
        return std::string(a.substr(name.size() + 1));
      return std::nullopt;
    };
    if (auto v = value("-max_total_time"))
      o.max_total_time = std::stoll(*v);
    else if (auto v2 = value("-runs"))
      o.runs = std::stoll(*v2);
    else if (auto v3 = value("-max_len"))
      o.max_len = std::min<std::size_t>(std::stoull(*v3), kMaxLenLimit);
    else if (auto v4 = value("-seed"))
      o.seed = std::stoull(*v4);
    else if (auto v5 = value("-timeout"))
      o.timeout = std::stoll(*v5);
    else if (auto v6 = value("-dict"))
      o.dict = *v6;
    else if (auto v7 = value("-artifact_prefix"))
      o.artifact_prefix = *v7;
    else if (a.starts_with("-"))
      std::fprintf(stderr, "fuzz driver: ignoring option %s\n", argv[i]);
    else
      o.corpus.emplace_back(a);
  }
  return o;
}

// A file that cannot be opened comes back as an empty input, not as an error.
Bytes read_file(const std::filesystem::path& p, std::size_t max_len) {
  std::ifstream in(p, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), {});
  if (b.size() > max_len) b.resize(max_len);
  return b;
}

// Dictionary lines in libFuzzer's form: name="text" or "text", with \\, \", \xHH escapes.
std::vector<Bytes> read_dict(const std::string& path) {
  std::vector<Bytes> tokens;
  if (path.empty()) return tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find('"');
    const auto last = line.rfind('"');
    // Skips comments and lines without two separate quotes. Using the last quote as the end lets
    // escaped quotes stand inside the text.
    if (line.empty() || line[0] == '#' || first == std::string::npos || last <= first) continue;
    Bytes t;
    for (std::size_t i = first + 1; i < last; ++i) {
      if (line[i] == '\\' && i + 1 < last) {
        // Both hex digits must lie before the closing quote. For "\x41" the backslash is at 1 and
        // the closing quote at 5, so 1 + 3 < 5 holds, and the two digits become the byte 0x41.
        if (line[i + 1] == 'x' && i + 3 < last) {
          t.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
          i += 3;
        } else {
          t.push_back(static_cast<std::uint8_t>(line[++i]));
        }
      } else {
        t.push_back(static_cast<std::uint8_t>(line[i]));
      }
    }
    if (!t.empty()) tokens.push_back(std::move(t));
  }
  return tokens;
}

// Changes inputs with its own seeded generator, so the same seed, dictionary and corpus give the
// same sequence of mutations.
class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len, std::vector<Bytes> dict)
      : rng_(seed), max_len_(max_len), dict_(std::move(dict)) {}

  // Applies one to five random changes in a row. The length may pass max_len_ between steps and is
  // cut only at the end. x must not be an element of corpus, since a splice reads from corpus
  // while it changes x.
  void mutate(Bytes& x, const std::vector<Bytes>& corpus) {
    const int steps = 1 + static_cast<int>(below(5));
    for (int s = 0; s < steps; ++s) one(x, corpus);
    if (x.size() > max_len_) x.resize(max_len_);
  }

 private:
  // Uniform in 0 to n - 1. Zero is handled apart because n - 1 would wrap to the largest value.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }

  void insert(Bytes& x, std::size_t at, const Bytes& what) {
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
  }

  // Makes one random change. A case that needs existing bytes or a dictionary leaves x as it is
  // when there are none, so a step may do nothing.
  void one(Bytes& x, const std::vector<Bytes>& corpus) {
    static const std::uint8_t interesting[] = {0,    1,   0x0F, 0x10, 0x7F, 0x80, 0xFF, '\r',
                                               '\n', ' ', ':',  '"',  '=',  '+',  '-'};
    static const std::uint64_t wide[] = {0,
                                         1,
                                         0x7F,
                                         0x80,
                                         0xFF,
                                         0x100,
                                         0x7FFF,
                                         0xFFFF,
                                         0x7FFFFFFF,
                                         0xFFFFFFFF,
                                         0x7FFFFFFFFFFFFFFFull,
                                         0xFFFFFFFFFFFFFFFFull};
    switch (below(11)) {
      case 0:
        if (!x.empty()) x[below(x.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!x.empty()) x[below(x.size())] = byte();
        break;
      case 2:
        if (!x.empty()) x[below(x.size())] = interesting[below(std::size(interesting))];
        break;
      case 3: {
        Bytes r(1 + below(8));
        for (auto& b : r) b = byte();
        // The + 1 lets the new bytes also go after the last one, and makes insertion work on an
        // empty input.
        insert(x, below(x.size() + 1), r);
        break;
      }
      case 4:
        if (!x.empty()) {
          const auto at = below(x.size());
          // Keeps the range inside the input: with 10 bytes and at = 7, n is 1 to 3.
          const auto n = 1 + below(std::min<std::size_t>(x.size() - at, 16));
          x.erase(x.begin() + static_cast<std::ptrdiff_t>(at), x.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 5:
        if (!x.empty()) {
          const auto at = below(x.size());
          const auto n = 1 + below(std::min<std::size_t>(x.size() - at, 64));
          // The piece is copied out first, because a vector must not be given a range of its own
          // elements to insert.
          const Bytes piece(x.begin() + static_cast<std::ptrdiff_t>(at),
                            x.begin() + static_cast<std::ptrdiff_t>(at + n));
          insert(x, below(x.size() + 1), piece);
        }
        break;
      case 6:
        if (!dict_.empty()) insert(x, below(x.size() + 1), dict_[below(dict_.size())]);
        break;
      case 7:
        if (!dict_.empty() && !x.empty()) {
          const auto& t = dict_[below(dict_.size())];
          const auto at = below(x.size());
          // Overwrites in place without growing the input, so a token that reaches past the end is
          // cut off.
          for (std::size_t i = 0; i < t.size() && at + i < x.size(); ++i) x[at + i] = t[i];
        }
        break;
      case 8:
        if (!corpus.empty()) {
          const auto& other = corpus[below(corpus.size())];
          // Splices two inputs: a prefix of x, possibly empty or whole, followed by a tail of
          // another corpus entry.
          const auto keep = below(x.size() + 1);
          const auto from = below(other.size() + 1);
          x.resize(keep);
          x.insert(x.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      case 9:
        if (!x.empty()) {
          // Big-endian numbers of 1 to 8 bytes: lengths, counts and offsets.
          const std::size_t w = std::size_t{1} << below(4);
          // Moves the value by -1, 0 or +1 through unsigned wraparound. For instance 0x100 less 1,
          // written with w = 2, gives the bytes 00 FF.
          const auto v = wide[below(std::size(wide))] + (below(3) - 1);
          const auto at = below(x.size());
          for (std::size_t i = 0; i < w && at + i < x.size(); ++i)
            x[at + i] = static_cast<std::uint8_t>(v >> (8 * (w - 1 - i)));
        }
        break;
      default:
        // Adding 255 to a byte is the same as subtracting 1 modulo 256.
        if (!x.empty()) x[below(x.size())] += static_cast<std::uint8_t>(below(2) ? 1 : 255);
        break;
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
  std::vector<Bytes> dict_;
};

// The copy is made before the target is called, so that the death handlers find the input even if
// the target dies at once. The start time is set last, which leaves the copying out of the
// timeout.
void run_one(const Bytes& input) {
  g_current_size = std::min(input.size(), kMaxLenLimit);
  // An empty input has no data pointer to copy from.
  if (g_current_size > 0) std::memcpy(g_current, input.data(), g_current_size);
  g_fresh = false;
  g_run_started.store(now_ms());
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_run_started.store(0);
}

}  // namespace

// Called by the instrumented code at every basic block (-fsanitize-coverage=trace-pc).
extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Folds the higher address bits into the low 16: 0x401234 becomes slot 0x1274. Two blocks can
  // share a slot, and then the second one does not count as new.
  const auto slot = (pc ^ (pc >> 16)) & (kMapSize - 1);
  if (!g_seen[slot]) {
    g_seen[slot] = 1;
    g_fresh = true;
  }
}

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  // The 32 bytes held back leave room for the hash digits and the terminator that save_current
  // appends.
  std::snprintf(g_crash_path, sizeof g_crash_path - 32, "%scrash-", opt.artifact_prefix.c_str());
  __sanitizer_set_death_callback(save_current);
  for (int sig : {SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS}) signal(sig, on_signal);

  std::vector<Bytes> corpus;
  for (const auto& c : opt.corpus) {
    const std::filesystem::path p(c);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      // Directory iteration has no defined order; sorting keeps corpus indexes the same, so a
      // given seed picks the same inputs again.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) corpus.push_back(read_file(f, opt.max_len));
    } else if (std::filesystem::is_regular_file(p, ec)) {
      corpus.push_back(read_file(p, opt.max_len));
    }
  }
  // The loop below draws an index up to corpus.size() - 1, so there has to be at least one entry,
  // even an empty one.
  if (corpus.empty()) corpus.emplace_back();

  std::thread watchdog([&] {
    while (!g_done.load()) {
      const auto started = g_run_started.load();
      // Polling every 100 ms means that a slow input is noticed up to about that much after its
      // limit.
      if (started != 0 && now_ms() - started > opt.timeout * 1000) {
        std::fprintf(stderr, "fuzz driver: one input ran longer than %lld s\n", static_cast<long long>(opt.timeout));
        save_current();
        // Ends the process from this thread without destructors or exit handlers, as the main
        // thread is still inside the target.
        _exit(70);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // Seeds run first and unchanged, so that a mutated input counts as fresh only if it reaches a
  // slot that no seed did.
  for (const auto& input : corpus) run_one(input);
  const std::size_t seeds = corpus.size();

  const std::uint64_t seed = opt.seed ? opt.seed : std::random_device()();
  Mutator mutator(seed, opt.max_len, read_dict(opt.dict));
  const auto deadline = now_ms() + opt.max_total_time * 1000;
  std::int64_t runs = 0;
  // A separate generator with a different seed, so that the choice of input does not follow the
  // mutator's own sequence.
  std::mt19937_64 pick(seed ^ 0x9E3779B97F4A7C15ull);
  while (opt.runs < 0 || runs < opt.runs) {
    // The clock is read only once in 256 runs to keep the loop cheap, and not at all when a run
    // count is given.
    if ((runs & 255) == 0 && opt.runs < 0 && now_ms() >= deadline) break;
    // A copy, because the mutation must leave the corpus entry intact.
    Bytes x = corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(pick)];
    mutator.mutate(x, corpus);
    run_one(x);
    if (g_fresh && corpus.size() < kMaxCorpus) corpus.push_back(std::move(x));
    ++runs;
  }

  g_done.store(true);
  // The thread refers to opt on this stack and has to be joined before main returns; it sees
  // g_done after its current sleep.
  watchdog.join();
  const auto covered = std::count(std::begin(g_seen), std::end(g_seen), 1);
  std::printf("fuzz driver: %lld runs, seed %llu, %zu seeds, %zu inputs kept, %lld blocks reached\n",
              static_cast<long long>(runs), static_cast<unsigned long long>(seed), seeds, corpus.size() - seeds,
              static_cast<long long>(covered));
  return 0;
}
