/*
 * Checks the logging path from filter to finished line. A filter decides by level and target,
 * field values are turned into text, escaped and, for a peer's values, cut, and the event goes to
 * a sink. Most tests install a capturing sink for one scope and look events up by message, while
 * the file test installs a real sink and reads its lines back. The last tests cover the two
 * limiters, which hold back repeated lines and keep a count. The logger is shared by the whole
 * process, so each test must release it before the next installs its own.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <unistd.h>

#include "sink.hpp"

namespace ferrowind::log {
namespace {

TEST(LogFilter, DirectivesMatchTargetsByPrefix) {
  auto filter = Filter::parse("ferrowind=info,orbelune=info");
  ASSERT_TRUE(filter);
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  // Info admits Warn and Info but not Debug or Trace. There is no bare level here, so a target
  // that no directive matches, the empty one included, is refused at every level.
  const Case cases[] = {
      {Level::Info, "ferrowind", true},
      {Level::Info, "ferrowind::net::server", true},
      {Level::Warn, "orbelune::airplay", true},
      {Level::Debug, "ferrowind::net::server", false},
      {Level::Trace, "orbelune", false},
      {Level::Warn, "ferrowindx", false},  // a prefix only counts on a module boundary
      {Level::Warn, "hyper::proto", false},
      {Level::Info, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.target;
}

TEST(LogFilter, MostSpecificDirectiveWinsAndBareLevelIsTheDefault) {
  // Blanks around commas and equals signs are ignored.
  auto filter = Filter::parse(" warn , ferrowind=info, ferrowind::raop::rtp = trace ");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Trace, "ferrowind::raop::rtp"));
  // The rtp directive is no prefix of this target, so ferrowind=info decides and Debug is refused.
  EXPECT_FALSE(filter->enabled(Level::Debug, "ferrowind::raop::server"));
  EXPECT_TRUE(filter->enabled(Level::Info, "ferrowind::raop::server"));
  EXPECT_TRUE(filter->enabled(Level::Warn, "other"));
  EXPECT_FALSE(filter->enabled(Level::Info, "other"));
  // The widest level of all the directives, here the trace given to a single target.
  EXPECT_EQ(filter->most_verbose(), Level::Trace);
}

TEST(LogFilter, RefusesMalformedDirectives) {
  // In turn: an unknown level, an empty target and a second equals sign.
  for (const char* text : {"ferrowind=loud", "=info", "a=b=c"}) EXPECT_FALSE(Filter::parse(text)) << text;
}

TEST(LogFormat, PlainLineForm) {
  // The time is given in microseconds, and its last six digits, 123456, become the fraction of the
  // second.
  Event e{std::chrono::system_clock::time_point(std::chrono::microseconds(1797408000123456)),
          Level::Info,
          "ferrowind::net::server",
          "Server listening",
          {{"addr", "0.0.0.0:5000"}, {"port", "5000"}}};
  EXPECT_EQ(format_line(e),
            "2026-12-16T08:00:00.123456Z  INFO ferrowind::net::server: Server listening "
            "addr=0.0.0.0:5000 port=5000\n");
  e.level = Level::Debug;
  e.fields.clear();
  // Levels are padded on the left to five characters, so the targets line up, and a line without
  // fields ends right after the message.
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN) [\w:]+: .*\n$)");
  EXPECT_TRUE(std::regex_match(format_line(e), line)) << format_line(e);
}

TEST(LogEmit, FieldsAreFormattedOnlyWhenEnabled) {
  // Counts its own conversions to text, which shows whether a field was formatted.
  struct Counted {
    int* calls;
    std::string to_string() const {
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  ScopedCapture capture(Level::Info);
  // Debug lies below the capture's level, so this call must not convert its value. Only the info
  // call does, which leaves the count at 1.
  debug("ferrowind::test", "hidden", kv("value", Counted{&calls}));
  info("ferrowind::test", "shown", kv("value", Counted{&calls}), kv("n", 7), kv("ok", true), kv("s", "text"));
  EXPECT_EQ(calls, 1);
  auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "shown");
  ASSERT_EQ(events[0].fields.size(), 4u);
  EXPECT_EQ(events[0].fields[1].value, "7");
  EXPECT_EQ(events[0].fields[2].value, "true");
  EXPECT_EQ(events[0].fields[3].value, "text");
}

TEST(LogEmit, FieldValuesHaveControlCharactersEscaped) {
  struct Case {
    std::string value;
    const char* logged;
  };
  // The explicit length of 8 keeps the NUL inside the string. Valid UTF-8 passes unchanged except
  // for the C1 controls, which are escaped byte by byte although they are well encoded. A literal
  // is split after \x9b because the 2 that follows would otherwise be read as part of the hex
  // escape.
  const Case cases[] = {
      {"plain text, spaces = fine", "plain text, spaces = fine"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe2\x86\xb3 \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x86\xb3 \xf0\x9f\x8e\xb5"},  // UTF-8 stays
      {"c1 \xc2\x9b"
       "2J \xc2\x85",
       "c1 \\xc2\\x9b2J \\xc2\\x85"},                                   // CSI and NEL
      {"bad \xff\xc3(\xed\xa0\x80", "bad \\xff\\xc3(\\xed\\xa0\\x80"},  // no UTF-8
      {"cut \xe2\x86", "cut \\xe2\\x86"},
  };
  ScopedCapture capture(Level::Info);
  // Every value is shorter than the peer limit, so the plain and the peer field must come out the
  // same.
  for (const auto& c : cases) info("ferrowind::test", "escaped", kv("v", c.value), kv("peer", peer(c.value)));
  auto events = capture.sink().find("escaped");
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].fields[0].value, cases[i].logged) << i;
    EXPECT_EQ(events[i].fields[1].value, cases[i].logged) << i;
    const std::string line = format_line(events[i]);
    // Only the newline that ends the line may remain, so a value cannot start a line of its own.
    EXPECT_EQ(std::ranges::count(line, '\n'), 1) << i;
  }
}

// A peer's value is cut at 256 bytes, on a character boundary, with a note of what was left
// out; the program's own values are not cut.
TEST(LogEmit, PeerValuesAreCutWithANote) {
  // 61,440 bytes in all, so a cut at 256 leaves out 61,184.
  const std::string url = "/" + std::string(60 * 1024 - 1, 'u');
  std::string accents;
  // 200 characters of two bytes make 400. Byte 256 falls between two of them, so the cut is exact
  // and 144 bytes are left out.
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  ScopedCapture capture(Level::Info);
  // The short value is exactly 256 bytes long and gets no note, so the limit itself is still
  // allowed.
  info("ferrowind::test", "cut", kv("url", peer(url)), kv("short", peer(std::string(256, 's'))),
       kv("accents", peer(accents)), kv("own", url), kv("n", peer(7)));
  auto events = capture.sink().find("cut");
  ASSERT_EQ(events.size(), 1u);
  const auto& f = events[0].fields;
  EXPECT_EQ(f[0].value, url.substr(0, 256) + "[61184 bytes left out]");
  EXPECT_EQ(f[1].value, std::string(256, 's'));
  EXPECT_EQ(f[2].value, accents.substr(0, 256) + "[144 bytes left out]");
  EXPECT_EQ(f[3].value, url);
  EXPECT_EQ(f[4].value, "7");
  // A cut in the middle of a character keeps the character whole or leaves it out.
  std::string odd = "x" + accents;
  info("ferrowind::test", "odd", kv("v", peer(odd)));
  auto odd_events = capture.sink().find("odd");
  ASSERT_EQ(odd_events.size(), 1u);
  EXPECT_EQ(odd_events[0].fields[0].value, odd.substr(0, 255) + "[146 bytes left out]");
}

// What is logged of a peer's value is the escaped form of its cut, whatever bytes sit at the
// cut: escaping never reaches past it, and the note counts the value's bytes.
TEST(LogEmit, APeerValueIsCutFirstThenEscaped) {
  struct Case {
    const char* name;
    std::string value;
    std::string logged;
  };
  // With 255 bytes in front, the next byte is the last one that can be kept. An escape there may
  // make the logged text longer than 256, as the limit applies to the value before escaping. The
  // two-byte character would need byte 257, so both its bytes are left out.
  const std::string plain(255, 'p');
  const Case cases[] = {
      {"newlines past the cut are never escaped", plain + "q" + std::string(100, '\n'),
       plain + "q[100 bytes left out]"},
      {"a control byte just before the cut", plain + "\x1b" + "tail", plain + "\\x1b[4 bytes left out]"},
      {"a backslash at the cut", plain + "\\" + "\\", plain + "\\\\[1 bytes left out]"},
      {"a character across the cut", plain + "\xc3\xa9", plain + "[2 bytes left out]"},
      {"escapes within a short value", "a\tb\x7f", "a\\tb\\x7f"},
  };
  ScopedCapture capture(Level::Info);
  for (const auto& c : cases) info("ferrowind::test", "peer value", kv("v", peer(c.value)));
  const auto events = capture.sink().find("peer value");
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(events[i].fields[0].value, cases[i].logged);
  }
}

// A title of 30 MB, as a DMAP item can carry, logged alone and inside the track's metadata:
// what is kept is what a cut of the whole formatting keeps, and the note counts what is not.
TEST(LogEmit, AValueOfMegabytesIsLoggedAsItsCut) {
  const std::string title(30 * 1024 * 1024, 't');
  TrackMetadata meta;
  meta.title = title;
  meta.artist = std::string(1000, 'a');
  meta.track_number = 3;
  // The full text serves as the reference: the logged field must be its first 256 bytes and a note
  // with the rest of its length.
  const std::string whole = to_string(meta);
  ScopedCapture capture(Level::Info);
  info("ferrowind::test", "big", kv("title", peer(title)), kv("meta", peer(meta)));
  const auto events = capture.sink().find("big");
  ASSERT_EQ(events.size(), 1u);
  // 30 * 1024 * 1024 is 31,457,280, less the 256 kept.
  EXPECT_EQ(events[0].fields[0].value, std::string(256, 't') + "[31457024 bytes left out]");
  EXPECT_EQ(events[0].fields[1].value,
            whole.substr(0, 256) + "[" + std::to_string(whole.size() - 256) + " bytes left out]");
  // A short value is formatted as it is.
  TrackMetadata small;
  small.title = "caf\xc3\xa9\n";
  info("ferrowind::test", "small", kv("meta", peer(small)));
  // Shorter than the limit, so nothing is cut, but the newline in the title is still escaped.
  EXPECT_EQ(capture.sink().find("small")[0].fields[0].value, escape_field_text(to_string(small)));
}

TEST(LogFileSink, LinesStayWholeUnderConcurrentWriters) {
  // The process id keeps test runs going on at the same time out of each other's file.
  auto path = std::filesystem::temp_directory_path() / ("ferrowind-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  {
    auto sink = FileSink::open(path.string(), true);
    ASSERT_TRUE(sink) << sink.error();
    std::shared_ptr<Sink> shared = std::move(*sink);
    set_logger(shared, *Filter::parse("ferrowind=info"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        // Each thread repeats a letter of its own 200 times, so text from two threads mixed in one
        // line can be told apart.
        std::string payload(200, static_cast<char>('a' + t));
        for (int i = 0; i < 250; ++i) info("ferrowind::test", "line", kv("payload", payload), kv("i", i));
      });
    // The threads must be done before the logger is cleared, or their remaining lines would be
    // lost.
    for (auto& th : threads) th.join();
    clear_logger();
  }
  // The file must be readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(path);
  // The back-reference demands 199 more of the same letter, so a line with another thread's text
  // in its payload does not match.
  std::regex line(R"(^\S+Z  INFO ferrowind::test: line payload=([a-d])\1{199} i=\d+$)");
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
  // Four threads with 250 lines each, so none is lost or split.
  EXPECT_EQ(count, 1000);
  std::filesystem::remove(path);
}

// Each address's first lines in a window are written as they stand; the rest are counted, and
// the count is written once the address's window has passed.
TEST(PeerLines, EachAddressGetsItsFirstLinesAndThenOneCount) {
  ScopedCapture capture(Level::Info);
  // The clock callback holds a copy of this pointer, so moving the time on here is seen by the
  // limiter without waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // Allows three lines per address in each window of ten seconds.
  PeerLines lines(
      "ferrowind::net::server", "New connection", [now] { return *now; }, 3, std::chrono::seconds(10));
  // Offers a number of lines from one address and returns how many were admitted.
  const auto write = [&](std::string_view address, int times) {
    int written = 0;
    for (int i = 0; i < times; ++i) written += lines.admit(address) ? 1 : 0;
    return written;
  };
  EXPECT_EQ(write("10.0.0.1", 100), 3);
  EXPECT_EQ(write("10.0.0.2", 2), 2) << "another address has lines of its own";
  EXPECT_TRUE(capture.sink().find("Log lines left out").empty()) << "the count waits for the window's end";
  *now += std::chrono::seconds(9);
  // Nine seconds in, the window is still open and its three lines are spent, so these five only
  // add to the count.
  EXPECT_EQ(write("10.0.0.1", 5), 0);
  *now += std::chrono::seconds(1);
  // At ten seconds the windows are over. This line is admitted, and it also brings out the count
  // held for the other address.
  EXPECT_EQ(write("10.0.0.2", 1), 1);
  const auto counted = capture.sink().find("Log lines left out");
  ASSERT_EQ(counted.size(), 1u) << "10.0.0.1's count, at the next line of any address";
  EXPECT_EQ(counted[0].level, Level::Info);
  EXPECT_EQ(counted[0].target, "ferrowind::net::server");
  ASSERT_EQ(counted[0].fields.size(), 3u);
  EXPECT_EQ(counted[0].fields[0].value, "New connection");
  EXPECT_EQ(counted[0].fields[1].value, "10.0.0.1");
  // 97 of the first hundred and the five at nine seconds. The second address had nothing left out,
  // so there is no count for it.
  EXPECT_EQ(counted[0].fields[2].value, "102");
  EXPECT_EQ(write("10.0.0.1", 4), 3) << "a new window";
}

// A peer provoking a WARN again and again gets one line, with the count, until the interval
// has passed; a logger installed afresh counts afresh.
TEST(BoundedWarn, OneLinePerIntervalWithItsCount) {
  // Static, so that the state of this call site outlasts the first capture and meets the second.
  static BoundedWarn site;
  {
    ScopedCapture capture(Level::Warn);
    for (int i = 0; i < 50; ++i) warn_bounded(site, "ferrowind::raop::rtsp", "Refused", kv("reason", "bad"));
    const auto lines = capture.sink().find("Refused");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].fields.size(), 2u);
    EXPECT_EQ(lines[0].fields[1].name, "count");
    // The line is written at the first of the fifty calls, so it can count only that one.
    EXPECT_EQ(lines[0].fields[1].value, "1");
  }
  ScopedCapture capture(Level::Warn);
  // Written at once although the interval may not have passed, because the new capture installed
  // another logger.
  warn_bounded(site, "ferrowind::raop::rtsp", "Refused", kv("reason", "bad"));
  EXPECT_EQ(capture.sink().find("Refused").size(), 1u);
}

}  // namespace
}  // namespace ferrowind::log
