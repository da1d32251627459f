#include "lib/log_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "platform/fake/fake_platform.hpp"

namespace orbelune::lib {
namespace {

namespace fs = std::filesystem;
namespace log = ferrowind::log;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test starts and ends without a process logger, so the file's set-up is not refused.
class LogFile : public ::testing::Test {
 protected:
  LogFile() {
    log::clear_logger();
    dir = fs::temp_directory_path() / ("orbelune-log-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    logs = dir / "com.example.app" / "logs";
    platform->set_directories(platform::AppDirectories{(dir / "data").string(), logs.string(), (dir / "cfg").string()});
  }
  ~LogFile() override {
    log::clear_logger();
    fs::remove_all(dir);
  }

  fs::path file() const { return logs / "airplay.log"; }

  fs::path dir;
  fs::path logs;
  std::shared_ptr<platform::fake::FakePlatform> platform = std::make_shared<platform::fake::FakePlatform>();
};

TEST_F(LogFile, AFileOfExactlyFourMebibytesGrowsOneByteMoreStartsAfresh) {
  struct Case {
    std::uintmax_t size;
    bool kept;
  };
  for (const Case c : {Case{4'194'304, true}, Case{4'194'305, false}}) {
    log::clear_logger();
    fs::create_directories(logs);
    {
      std::ofstream out(file(), std::ios::binary | std::ios::trunc);
      out << std::string(c.size, 'x');
    }
    ASSERT_TRUE(init_log_file(*platform));
    log::info("ferrowind::net::server", "New connection", log::kv("remote", "127.0.0.1:5"));
    const std::string text = read_file(file());
    const std::string kept = c.kept ? std::string(c.size, 'x') : std::string();
    ASSERT_GT(text.size(), kept.size());
    EXPECT_EQ(text.substr(0, kept.size()), kept) << c.size;
    const std::string added = text.substr(kept.size());
    EXPECT_EQ(added.find('x'), std::string::npos) << c.size;
    EXPECT_NE(added.find("New connection remote=127.0.0.1:5\n"), std::string::npos) << c.size;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << c.size;
  }
}

TEST_F(LogFile, OnlyTheReceiversAndTheApplicationsEventsAtInfoAndAboveInThePlainFormat) {
  ASSERT_TRUE(init_log_file(*platform));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  log::info("ferrowind::net::ptp", "PTP sink active on 319/320", log::kv("ports", 2));
  log::debug("ferrowind::net::server", "Listener bound", log::kv("addr", "0.0.0.0:5000"));
  log::warn("orbelune::airplay", "late", log::kv("port", 319), log::kv("error", "Permission denied"));
  log::info("asio", "foreign");
  log::warn("webkit::net", "foreign too");
  log::trace("orbelune::lib", "too verbose");

  const std::string text = read_file(file());
  const std::regex lines(
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO ferrowind::net::ptp: PTP sink active on 319/320 ports=2\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  WARN orbelune::airplay: late port=319 error=Permission denied\n");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST_F(LogFile, AnInstalledLoggerStaysAndAnUnresolvedDirectoryLeavesNone) {
  {
    log::ScopedCapture capture(log::Level::Info);
    EXPECT_FALSE(init_log_file(*platform)) << "a logger is installed already";
    log::info("ferrowind::net::ptp", "to the capture");
    EXPECT_EQ(capture.sink().find("to the capture").size(), 1u);
  }
  platform->set_directories(std::unexpected(std::string("no home directory")));
  EXPECT_FALSE(init_log_file(*platform));
  EXPECT_FALSE(log::enabled(log::Level::Warn, "ferrowind::net::ptp"));
  // A file where the directory should be: it cannot be created.
  fs::create_directories(dir);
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
    EXPECT_TRUE(choice.filter.enabled(log::Level::Info, "orbelune::lib")) << name;
    EXPECT_FALSE(choice.filter.enabled(log::Level::Info, "asio")) << name;
    EXPECT_EQ(choice.refused.has_value(), c.refused) << name;
  }
}

TEST_F(LogFile, TheVariableReachesTheFileAndARefusedOneIsNamedInIt) {
  ::setenv("ORBELUNE_LOG", "ferrowind::raop=debug", 1);
  ASSERT_TRUE(init_log_file(*platform));
  log::debug("ferrowind::raop::server", "Listener bound", log::kv("addr", "127.0.0.1:40001"));
  EXPECT_NE(read_file(file()).find("DEBUG ferrowind::raop::server: Listener bound addr=127.0.0.1:40001"), std::string::npos);

  log::clear_logger();
  ::setenv("ORBELUNE_LOG", "ferrowind=loud", 1);
  ASSERT_TRUE(init_log_file(*platform));
  ::unsetenv("ORBELUNE_LOG");
  EXPECT_NE(read_file(file()).find("WARN orbelune::lib::log_file: log filter variable ignored variable=ORBELUNE_LOG"),
            std::string::npos)
      << read_file(file());
}

}  // namespace
}  // namespace orbelune::lib
