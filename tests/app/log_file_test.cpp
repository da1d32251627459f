/*
 * Checks the application's log file: where it is made and with which mode, which events reach it,
 * and how it is moved aside when it would grow past its limit. The fixture points a fake platform
 * at a temporary directory, and most tests install the process logger through it, log a few events
 * and read the file back. The logger is shared by the whole process and a second one is refused,
 * so it has to be cleared before each set-up. One test writes to the sink directly with a small
 * limit, and one looks at the filter alone.
 */
#include "lib/log_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.hpp"

namespace orbelune::lib {
namespace {

namespace fs = std::filesystem;
namespace log = ferrowind::log;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test starts and ends without a process logger, so the file's set-up is not refused.
class LogFile : public ::testing::Test {
 protected:
  LogFile() {
    log::clear_logger();
    // The process id and the test's name keep parallel runs and the tests of one run out of each
    // other's files.
    dir = fs::temp_directory_path() / ("orbelune-log-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // Left uncreated on purpose: setting up the log has to make the missing directories itself.
    logs = dir / "com.example.app" / "logs";
    platform->set_directories(platform::AppDirectories{(dir / "data").string(), logs.string(), (dir / "cfg").string()});
  }
  ~LogFile() override {
    // The logger goes first, so that nothing writes to the directory while it is being removed.
    log::clear_logger();
    fs::remove_all(dir);
  }

  fs::path file() const { return logs / "airplay.log"; }

  fs::path dir;
  fs::path logs;
  std::shared_ptr<platform::fake::FakePlatform> platform = std::make_shared<platform::fake::FakePlatform>();
};

// The line the test writes, as the file's format lays it out (its width does not depend on the time).
std::size_t line_size() {
  // Must describe the same event as the one the rotation test logs, field for field, because that
  // test works out its file sizes from this length.
  return log::format_line(log::Event{std::chrono::system_clock::now(),
                                     log::Level::Info,
                                     "ferrowind::net::server",
                                     "New connection",
                                     {{"remote", "127.0.0.1:5"}}})
      .size();
}

// A file from earlier runs is appended to while the next line fits within ten mebibytes; the
// line that does not fit moves it to the older file, replacing what was there.
TEST_F(LogFile, ALineThatWouldPassTenMebibytesMovesTheFileToTheOlderOne) {
  ASSERT_EQ(kLogFileLimit, 10u * 1024 * 1024);
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // The two sizes lie one byte apart around the limit of 10485760. With the line's length added,
  // the first comes to exactly the limit and stays; the second comes to one more, and the file is
  // moved.
  for (const Case c : {Case{kLogFileLimit - line_size(), false}, Case{kLogFileLimit - line_size() + 1, true}}) {
    // The logger of the first round would otherwise make the second set-up fail.
    log::clear_logger();
    fs::create_directories(logs);
    const fs::path older = logs / "airplay.log.1";
    // Gives the older file known contents, so the test can see that it is replaced on a move and
    // left alone without one. The stream is a temporary, so it is flushed and closed at the end of
    // the statement.
    std::ofstream(older, std::ios::binary | std::ios::trunc) << "a run long ago\n";
    const std::string before(c.size, 'x');
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << before;
    ASSERT_TRUE(init_log_file(*platform));
    log::info("ferrowind::net::server", "New connection", log::kv("remote", "127.0.0.1:5"));
    const std::string text = read_file(file());
    // What should stand ahead of the new line: nothing after a move, all the earlier bytes
    // otherwise.
    const std::string kept = c.rotated ? std::string() : before;
    ASSERT_EQ(text.size(), kept.size() + line_size()) << c.size;
    EXPECT_EQ(text.substr(0, kept.size()), kept) << c.size;
    EXPECT_NE(text.substr(kept.size()).find("New connection remote=127.0.0.1:5\n"), std::string::npos) << c.size;
    EXPECT_LE(text.size(), kLogFileLimit) << c.size;
    EXPECT_EQ(read_file(older), c.rotated ? before : std::string("a run long ago\n")) << c.size;
    if (c.rotated) {
      // The first file was made by the test's own stream, so only the one created by the move
      // shows the mode the log gives.
      struct stat st {};
      ASSERT_EQ(::stat(file().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "the new file is as private as the first";
    }
  }
}

// However much is written, the two files hold the latest lines in order, none lost between
// them, and the current one stays within the limit.
TEST_F(LogFile, ALongRunKeepsTheLatestLinesInTwoBoundedFiles) {
  constexpr std::uintmax_t kLimit = 1000;
  // Goes past the process logger and its filter, with a limit small enough to be passed many
  // times.
  auto sink = open_log_file(logs.string(), kLimit);
  ASSERT_TRUE(sink);
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) {
    (*sink)->write(log::Event{std::chrono::system_clock::now(),
                              log::Level::Warn,
                              "ferrowind::raop::buffered",
                              "Audio format detected",
                              {{"line", std::to_string(i)}}});
    // Checked after each line, since a file that went over the limit for one line only would be
    // back within it at the end.
    ASSERT_LE(fs::file_size(file()), kLimit) << "after line " << i;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2);
  const std::string both = read_file(logs / "airplay.log.1") + read_file(file());
  EXPECT_GT(both.size(), kLimit) << "the older file holds a whole file's worth";
  const std::regex line_number("line=(\\d+)\n");
  std::vector<int> numbers;
  for (auto it = std::sregex_iterator(both.begin(), both.end(), line_number); it != std::sregex_iterator(); ++it)
    numbers.push_back(std::stoi((*it)[1].str()));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines - 1);
  // Each number must follow the one before, also across the seam between the files, so a line lost
  // or doubled by a move is caught.
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  // As many line ends as numbers means that no line was cut or written without its number.
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), static_cast<std::ptrdiff_t>(numbers.size()));
}

TEST_F(LogFile, OnlyTheReceiversAndTheApplicationsEventsAtInfoAndAboveInThePlainFormat) {
  ASSERT_TRUE(init_log_file(*platform));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  log::info("ferrowind::net::ptp", "PTP sink active on 319/320", log::kv("ports", 2));
  log::debug("ferrowind::net::server", "Listener bound", log::kv("addr", "0.0.0.0:5000"));
  log::warn("orbelune::airplay", "late", log::kv("port", 319), log::kv("error", "Permission denied"));
  log::info("asio", "foreign");
  log::warn("webkit::net", "foreign too");
  log::trace("orbelune::lib", "too verbose");

  // Read while the logger is still installed, so each line has to be in the file by the time the
  // logging call returns.
  const std::string text = read_file(file());
  // The match covers the whole text, so one extra line from the four events that should be
  // filtered out fails it. The level takes five columns, which is why INFO and WARN have two
  // spaces before them.
  const std::regex lines(
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO ferrowind::net::ptp: PTP sink active on 319/320 ports=2\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  WARN orbelune::airplay: late port=319 error=Permission denied\n");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST_F(LogFile, AnInstalledLoggerStaysAndAnUnresolvedDirectoryLeavesNone) {
  {
    // Installs a logger for this block only, so the set-ups after it fail for their own reasons
    // and not because of this one.
    log::ScopedCapture capture(log::Level::Info);
    EXPECT_FALSE(init_log_file(*platform)) << "a logger is installed already";
    log::info("ferrowind::net::ptp", "to the capture");
    EXPECT_EQ(capture.sink().find("to the capture").size(), 1u);
  }
  platform->set_directories(std::unexpected(std::string("no home directory")));
  EXPECT_FALSE(init_log_file(*platform));
  // With no logger installed, even a warning from the receiver counts as disabled.
  EXPECT_FALSE(log::enabled(log::Level::Warn, "ferrowind::net::ptp"));
  // A file where the directory should be: it cannot be created.
  fs::create_directories(dir);
  // An ordinary file stands where the parent of the log directory would have to be.
  std::ofstream(dir / "blocked") << "x";
  platform->set_directories(platform::AppDirectories{"", (dir / "blocked" / "logs").string(), ""});
  EXPECT_FALSE(init_log_file(*platform));
  EXPECT_FALSE(log::enabled(log::Level::Warn, "ferrowind::net::ptp"));
}

TEST(LogFilter, TheVariableRaisesTargetsAndABadOneLeavesTheFixedFilter) {
  struct Case {
    const char* variable;
    bool raop_debug;
    bool other_debug;
    bool refused;
  };
  // A null pointer stands for an unset variable and behaves like an empty one. A target covers
  // those below it: ferrowind=debug opens raop and net, ferrowind::raop=debug only raop. In the
  // last row "loud" is not a level, so the setting is refused and debug stays off.
  const Case cases[] = {
      {nullptr, false, false, false},
      {"", false, false, false},
      {"ferrowind::raop=debug", true, false, false},
      {"ferrowind=debug", true, true, false},
      {"ferrowind=loud", false, false, true},
  };
  for (const auto& c : cases) {
    const auto choice = log_filter(c.variable);
    const std::string name = c.variable ? c.variable : "(unset)";
    EXPECT_EQ(choice.filter.enabled(log::Level::Debug, "ferrowind::raop::server"), c.raop_debug) << name;
    EXPECT_EQ(choice.filter.enabled(log::Level::Debug, "ferrowind::net::server"), c.other_debug) << name;
    // Holds for all rows: the variable adds to the fixed filter, and naming one target does not
    // silence the application's own.
    EXPECT_TRUE(choice.filter.enabled(log::Level::Info, "orbelune::lib")) << name;
    EXPECT_FALSE(choice.filter.enabled(log::Level::Info, "asio")) << name;
    EXPECT_EQ(choice.refused.has_value(), c.refused) << name;
  }
}

TEST_F(LogFile, TheVariableReachesTheFileAndARefusedOneIsNamedInIt) {
  ::setenv("ORBELUNE_LOG", "ferrowind::raop=debug", 1);
  ASSERT_TRUE(init_log_file(*platform));
  log::debug("ferrowind::raop::server", "Listener bound", log::kv("addr", "127.0.0.1:40001"));
  EXPECT_NE(read_file(file()).find("DEBUG ferrowind::raop::server: Listener bound addr=127.0.0.1:40001"),
            std::string::npos);

  // The variable is read when the log is set up, so a changed value needs a new set-up, and that
  // needs the old logger gone.
  log::clear_logger();
  ::setenv("ORBELUNE_LOG", "ferrowind=loud", 1);
  ASSERT_TRUE(init_log_file(*platform));
  ::unsetenv("ORBELUNE_LOG");
  // The complaint can only be written once the file is open, so it is found in the log itself,
  // under the application's own target.
  EXPECT_NE(read_file(file()).find("WARN orbelune::lib::log_file: log filter variable ignored variable=ORBELUNE_LOG"),
            std::string::npos)
      << read_file(file());
}

}  // namespace
}  // namespace orbelune::lib
