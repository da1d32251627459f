/*
 * Launches an application id twice in a temporary directory and checks that the second launch
 * passes its arguments and working directory to the first through a Unix socket. An acquire has
 * three outcomes here: an error, a null pointer when a running instance took the message, or an
 * object that holds the instance. The callback's deliveries land in a Received, which the tests
 * wait on before they read it. The last test covers the choice of the runtime directory and
 * changes the process environment while it runs.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace orbelune::platform {
namespace {

// The callback captures this, so a Received has to outlive the SingleInstance it was handed to.
// The tests declare it first, which destroys it last.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> launches;

  SingleInstance::Callback callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      launches.emplace_back(std::move(args), std::move(cwd));
      cv.notify_all();
    };
  }
  // Returns the number of launches seen, not a success flag: after a ten second timeout the count
  // is below n, and a surplus delivery can show up as a count above it.
  std::size_t wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
    return launches.size();
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/single-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  Result<std::unique_ptr<SingleInstance>> launch(std::vector<std::string> args, std::string cwd, Received& r) {
    return SingleInstance::acquire("app.orbelune.test", args, cwd, r.callback(), dir);
  }
  std::string dir;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  Received first, second;
  auto primary = launch({"orbelune"}, "/", first);
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_NE(*primary, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((*primary)->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A space, non-ASCII bytes and an empty last argument all have to arrive unchanged and in order.
  const std::vector<std::string> args{"orbelune", "--flag", "with space", "ünï", ""};
  auto again = launch(args, "/home/somebody", second);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, nullptr);
  ASSERT_EQ(first.wait_for(1), 1u);
  EXPECT_EQ(first.launches[0].first, args);
  EXPECT_EQ(first.launches[0].second, "/home/somebody");
  EXPECT_TRUE(second.launches.empty());
}

TEST_F(SingleInstanceTest, NextLaunchAfterTheFirstEndedHoldsTheInstance) {
  Received r;
  {
    // The inner scope destroys the holder before the next acquire in the same directory.
    auto primary = launch({}, "/", r);
    ASSERT_TRUE(primary && *primary);
  }
  auto next = launch({}, "/", r);
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(*next, nullptr);
}

TEST_F(SingleInstanceTest, BadMessagesAreRefusedAndTheListenerGoesOn) {
  Received r;
  auto primary = launch({}, "/", r);
  ASSERT_TRUE(primary && *primary);
  const std::string path = (*primary)->socket_path();
  auto send_raw = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    for (std::size_t off = 0; off < bytes.size();) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a listener that
      // hangs up early into an error return instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    // Only a received byte counts as acceptance; an orderly close (0) and a reset (-1) both pass
    // as refusal.
    EXPECT_NE(::recv(fd, &ack, 1, 0), 1);
    ::close(fd);
  };
  send_raw("");
  send_raw("no terminator");
  send_raw(std::string(kSecondLaunchMessageLimit + 10, 'a'));
  send_raw(std::string(kSecondLaunchArgumentLimit + 5, '\0'));
  Received other;
  auto good = launch({"ok"}, "/x", other);
  ASSERT_TRUE(good) << good.error();
  // A count of one, holding "ok", shows that none of the four bad messages reached the callback.
  ASSERT_EQ(r.wait_for(1), 1u);
  EXPECT_EQ(r.launches[0].first, std::vector<std::string>{"ok"});
}

TEST_F(SingleInstanceTest, RefusesUnsafePlaces) {
  Received r;
  EXPECT_FALSE(SingleInstance::acquire("../escape", {}, "/", r.callback(), dir));
  EXPECT_FALSE(SingleInstance::acquire("", {}, "/", r.callback(), dir));
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_FALSE(launch({}, "/", r));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
}

TEST(RuntimeDirectory, UsesAPrivateXdgDirectoryElseAPrivateFallback) {
  char tmpl[] = "/tmp/runtime-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved_value = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
  EXPECT_EQ(runtime_directory().value_or(""), tmpl);
  ::chmod(tmpl, 0755);
  auto fallback = runtime_directory();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, "/tmp/orbelune-" + std::to_string(::getuid()));
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace orbelune::platform
