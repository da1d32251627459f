// The updater against peers none of our own code made: certificates by openssl, keys and
// signatures by minisign, the server by Python. Each case runs the updater probe from a copy of
// its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "updater/update_manifest.hpp"
#include "updater/updater.hpp"

// These tests build a small release world in a temporary directory: two certificate authorities,
// two signing keys, one package and two HTTPS servers. Each case publishes a manifest, or names an
// address directly, and points the updater at it. Most go through run_update, which runs a fresh
// copy of the probe as a separate process and judges its exit status, its output and the files
// left beside it; the cancellation case calls Updater in this process. The suite's fixtures are
// static and shared, so they must exist before a test body runs, while each case keeps its own
// directory under them.
extern char** environ;

namespace orbelune::updater {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which the wait for relaunched.txt relies
// on while that file does not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// The parentheses make the redirection cover the whole command, even one with several parts. Only
// exit status 0 counts as success.
bool run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

// The status stays -1 unless the command ran and exited by itself, so a start failure or a death
// by signal cannot be mistaken for an exit code.
struct Outcome {
  int status = -1;
  std::string output;
};

// Standard error is merged into the output, so one string holds whatever the command said. Reading
// to end of file comes before pclose, so a command with much output is not left blocked on a full
// pipe.
Outcome run_capturing(const std::string& command) {
  Outcome out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.output.append(buf, n);
  int rc = ::pclose(pipe);
  out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte. Five bytes of input
// get a buffer of 4 * ((5 + 2) / 3) + 1 = 9, the call returns 8, and the resize drops the NUL.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Python's HTTPS server on loopback with one certificate; ends when its input is closed.
class HttpsServer {
 public:
  // Returns true only once the server has announced its port, so a manifest written afterwards can
  // carry a working address.
  bool start(const fs::path& root, const fs::path& cert, const fs::path& key) {
    int in[2];
    int out[2];
    // Close-on-exec leaves the child just the two ends duplicated onto its standard input and
    // output. If it also inherited in[1], closing ours would never give it end of file, and the
    // destructor would wait forever.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3", UPDATER_HTTPS_SERVER, "--root", root.string(),
                                     "--cert",           cert.string(),        "--key",  key.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Kept before the spawn result is looked at, so the destructor closes this end on the failure
    // path too.
    input_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      return false;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces, so reading goes on until a newline. Each wait lasts at most
    // 30 seconds, and a server that dies early ends the loop through end of file, since our copy
    // of out[1] is already closed.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30'000) == 1) {
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!line.starts_with("listening ")) return false;
    // The prefix is ten characters long, and stoi stops at the newline: "listening 43210\n" gives
    // 43210.
    port_ = std::stoi(line.substr(10));
    return true;
  }
  ~HttpsServer() {
    // The order matters: closing the input is what tells the server to end, and waiting first
    // would block for good.
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

// One case directory per run holds the program's copy and nothing else, so whatever the
// updater left behind shows.
class UpdaterPeers : public ::testing::Test {
 protected:
  // Runs once for the suite. A failed assertion returns early and leaves later pointers null,
  // which the teardown tolerates.
  static void SetUpTestSuite() {
    if (!run("command -v minisign") || !run("command -v openssl") || !run("command -v setpriv")) {
      skip_ = "minisign, openssl or setpriv is not installed";
      return;
    }
    char pattern[] = "/tmp/orbelune-updater-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new fs::path(pattern);
    // mkdtemp creates the directory for its owner alone; the case that runs as another user must
    // be able to pass through it.
    fs::permissions(*dir_, fs::perms(0755));
    const fs::path& d = *dir_;
    // Each authority signs a server certificate of its own, and the updater is only ever told of
    // "trusted". The two servers therefore differ in nothing but who vouches for them.
    for (const char* ca : {"trusted", "other"}) {
      std::string base = (d / ca).string();
      ASSERT_TRUE(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" +
                      std::string(ca) + " test CA' -keyout " + base + "-ca.key -out " + base + "-ca.pem"));
      ASSERT_TRUE(run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " +
                      base + "-server.key -out " + base + "-server.csr"));
      write_file(d / "san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
      ASSERT_TRUE(run("openssl x509 -req -days 2 -in " + base + "-server.csr -CA " + base + "-ca.pem -CAkey " + base +
                      "-ca.key -CAcreateserial -extfile " + (d / "san.ext").string() + " -out " + base +
                      "-server.pem"));
      fs::permissions(base + "-ca.pem", fs::perms(0644));
    }
    for (const char* name : {"a", "b"}) {
      std::string base = (d / name).string();
      // -W makes a key without a password, so the signing below never prompts.
      ASSERT_TRUE(run("minisign -G -W -p " + base + ".pub -s " + base + ".key"));
    }
    fs::create_directories(d / "www");
    fs::permissions(d / "www", fs::perms(0755));
    write_file(d / "www" / "package", kNewProgram);
    ASSERT_TRUE(run("minisign -S -s " + (d / "a.key").string() + " -m " + (d / "www" / "package").string() + " -x " +
                    (d / "a.minisig").string() + " -t 'orbelune 0.1.10'"));
    // Signs the same bytes as key "a" did, so this signature is valid in itself and only the key
    // is wrong.
    ASSERT_TRUE(run("minisign -S -s " + (d / "b.key").string() + " -m " + (d / "www" / "package").string() + " -x " +
                    (d / "b.minisig").string()));
    std::string tampered = kNewProgram;
    // Flipping one bit keeps the length unchanged, so the size gives nothing away and the
    // signature has to catch it.
    tampered[tampered.size() / 2] ^= 0x01;
    write_file(d / "www" / "tampered", tampered);

    trusted_ = new HttpsServer;
    other_ = new HttpsServer;
    ASSERT_TRUE(trusted_->start(d / "www", d / "trusted-server.pem", d / "trusted-server.key"));
    ASSERT_TRUE(other_->start(d / "www", d / "other-server.pem", d / "other-server.key"));
  }

  static void TearDownTestSuite() {
    // The servers go first, as their destructors wait for the processes that serve from this
    // directory.
    delete trusted_;
    delete other_;
    trusted_ = other_ = nullptr;
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // The skip has to happen for each test, before a body dereferences dir_, which is still null
    // when a tool was missing.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The setting is the whole .pub file in base64, its comment line included, not just the key
  // line. Signatures are wrapped the same way.
  static std::string key_setting(const char* name) { return base64(read_file(*dir_ / (std::string(name) + ".pub"))); }

  static std::string signature_field(const std::string& minisig) { return base64(minisig); }

  // Writes the manifest of a case and answers its address on the server.
  static std::string manifest(const std::string& name, const std::string& version, const std::string& package,
                              const std::string& minisig, const HttpsServer& server) {
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    // The platform entry is keyed by update_target(), so the manifest matches whatever system the
    // test was built for. Values go into the JSON unescaped, so callers must pass text without
    // quotes or backslashes.
    write_file(*dir_ / "www" / (name + ".json"), "{\"version\":\"" + version +
                                                     "\",\"notes\":\"Fixes\",\"pub_date\":\"2026-12-01T10:00:00Z\","
                                                     "\"platforms\":{\"" +
                                                     std::string(update_target()) + "\":{\"url\":\"" + base + package +
                                                     "\",\"signature\":\"" + signature_field(minisig) + "\"}}}");
    return base + name + ".json";
  }

  // A copy of the probe in a directory of its own, run against the endpoint with the trusted
  // test CA and key "a"; as another user when `as_nobody`.
  struct Run {
    fs::path program;
    std::string original;
    Outcome outcome;
  };
  static Run run_update(const std::string& name, const std::string& endpoint, bool as_nobody = false) {
    Run r;
    const fs::path home = *dir_ / ("case-" + name);
    fs::create_directories(home);
    fs::permissions(home, fs::perms(0755));
    r.program = home / "orbelune";
    // copy_file throws if the target exists, so each case name can be used only once in a suite
    // run.
    fs::copy_file(UPDATER_PROBE, r.program);
    // Read before the run, because an update overwrites this very file.
    r.original = read_file(r.program);
    std::string command = quoted(r.program.string()) + " --endpoint " + quoted(endpoint) + " --key " +
                          quoted(key_setting("a")) + " --ca-file " + quoted((*dir_ / "trusted-ca.pem").string()) +
                          " --version 0.1.4";
    if (as_nobody) command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
    // Proxy settings from the environment are removed so that requests to loopback go straight to
    // the test server.
    r.outcome = run_capturing("env -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY " + command);
    return r;
  }

  static std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  // The package is a script that writes its first argument beside itself, so the marker file
  // proves both that the new program ran and what it was given.
  static inline const std::string kNewProgram =
      "#!/bin/sh\n"
      "# the program's next version\n"
      "echo \"new program ran: $1\" > \"$(dirname \"$0\")/relaunched.txt\"\n";
  static inline fs::path* dir_ = nullptr;
  static inline HttpsServer* trusted_ = nullptr;
  static inline HttpsServer* other_ = nullptr;
  static inline std::string skip_;
};

TEST_F(UpdaterPeers, ASignedPackageReplacesTheProgramAndTheRelaunchRunsIt) {
  const std::string minisig = read_file(*dir_ / "a.minisig");
  auto r = run_update("installs", manifest("installs", "0.1.10", "package", minisig, *trusted_));
  ASSERT_EQ(r.outcome.status, 0) << r.outcome.output;
  EXPECT_NE(r.outcome.output.find("update 0.1.10\n"), std::string::npos) << r.outcome.output;
  EXPECT_NE(r.outcome.output.find("started " + std::to_string(kNewProgram.size()) + "\n"), std::string::npos)
      << r.outcome.output;
  EXPECT_NE(r.outcome.output.find("finished " + std::to_string(kNewProgram.size()) + "\n"), std::string::npos)
      << r.outcome.output;
  EXPECT_TRUE(read_file(r.program) == kNewProgram);
  EXPECT_EQ(fs::status(r.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  const fs::path marker = r.program.parent_path() / "relaunched.txt";
  // The marker is written by the relaunched program, not the probe, so the probe's exit does not
  // mean it is there. The loop allows 300 * 50 ms, or 15 seconds.
  for (int i = 0; i < 300 && read_file(marker).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(marker), "new program ran: relaunched\n");
  EXPECT_EQ(files_in(r.program.parent_path()), (std::set<std::string>{"orbelune", "relaunched.txt"}));
}

TEST_F(UpdaterPeers, NoUpdateUnlessTheManifestsVersionIsLater) {
  const std::string minisig = read_file(*dir_ / "a.minisig");
  // Against the running 0.1.4 these are equal, a pre-release that sorts before it, an older patch,
  // and a build suffix that does not count in version order.
  for (const char* version : {"0.1.4", "0.1.4-beta", "0.1.3", "0.1.4+rebuild"}) {
    auto r = run_update(std::string("same-") + version,
                        manifest(std::string("same-") + version, version, "package", minisig, *trusted_));
    EXPECT_EQ(r.outcome.status, 0) << version << ": " << r.outcome.output;
    // The probe also exits 0 after an install, so the exact output is what shows that nothing was
    // offered.
    EXPECT_EQ(r.outcome.output, "no update\n") << version;
    EXPECT_TRUE(read_file(r.program) == r.original) << version;
  }
}

TEST_F(UpdaterPeers, WhatTheKeyDidNotSignOrAStrangeServerSentIsRefusedAndNothingReplaced) {
  const std::string good = read_file(*dir_ / "a.minisig");
  std::string forged = good;
  const std::size_t comment = forged.find("\ntrusted comment: ");
  ASSERT_NE(comment, std::string::npos);
  // The searched text is 18 characters with its newline, so the insertion lands at the start of
  // the comment: "orbelune 0.1.10" becomes "forged orbelune 0.1.10". The package's own signature
  // still holds; only the one covering the comment breaks.
  forged.insert(comment + 18, "forged ");
  struct Case {
    const char* name;
    std::string endpoint;
    int status;
    const char* says;
  };
  // Status 3 is the probe's failed check, before any package is fetched; 4 is a refusal during
  // download and install. The expected text pins down the reason, so a case cannot pass by failing
  // for another one.
  const Case cases[] = {
      {"tampered", manifest("tampered", "0.1.10", "tampered", good, *trusted_), 4,
       "signature does not match the package"},
      {"other-key", manifest("other-key", "0.1.10", "package", read_file(*dir_ / "b.minisig"), *trusted_), 4,
       "signature made with another key"},
      {"forged-comment", manifest("forged-comment", "0.1.10", "package", forged, *trusted_), 4,
       "trusted comment signature does not match"},
      {"other-ca", manifest("other-ca", "0.1.10", "package", good, *other_), 3, "SSL certificate problem"},
      {"missing", "https://127.0.0.1:" + std::to_string(trusted_->port()) + "/missing.json", 3, "404"},
  };
  for (const auto& c : cases) {
    auto r = run_update(c.name, c.endpoint);
    EXPECT_EQ(r.outcome.status, c.status) << c.name << ": " << r.outcome.output;
    EXPECT_NE(r.outcome.output.find(c.says), std::string::npos) << c.name << ": " << r.outcome.output;
    EXPECT_TRUE(read_file(r.program) == r.original) << c.name;
    EXPECT_EQ(files_in(r.program.parent_path()), std::set<std::string>{"orbelune"}) << c.name;
  }
}

// As the updater's owner stops it at the exit: the stop comes from another thread while the
// package's body is under way, and the server sends nothing more until the client has left.
TEST_F(UpdaterPeers, AStopMidDownloadEndsTheTransferAndReplacesNothing) {
  const fs::path home = *dir_ / "case-stopped";
  fs::create_directories(home);
  const fs::path program = home / "orbelune";
  write_file(program, "the running program\n");
  UpdaterConfig settings;
  settings.public_key = key_setting("a");
  settings.current_version = *config::SemanticVersion::parse("0.1.4");
  settings.executable = program;
  settings.https.ca_file = (*dir_ / "trusted-ca.pem").string();
  // Filled in by hand, so check() is not involved and only the download is under test.
  AvailableUpdate update;
  update.manifest.version = *config::SemanticVersion::parse("0.1.10");
  update.manifest.url = "https://127.0.0.1:" + std::to_string(trusted_->port()) + "/stalled-package";
  update.manifest.signature = signature_field(read_file(*dir_ / "a.minisig"));

  // Guards received and result, which the worker writes and this thread reads. They are declared
  // before the worker, so on an early return the jthread's destructor stops and joins it while
  // they still exist.
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t received = 0;
  std::optional<std::expected<void, std::string>> result;
  DownloadProgress progress;
  progress.progress = [&](std::uint64_t n) {
    std::lock_guard lock(mutex);
    received += n;
    changed.notify_all();
  };
  std::jthread worker([&](std::stop_token stop) {
    auto installed = Updater(settings).download_and_install(update, progress, std::move(stop));
    std::lock_guard lock(mutex);
    result = std::move(installed);
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // Wakes on the first bytes or on an early result, so a download that fails at once is reported
    // by the next assertion instead of running into the timeout.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return received > 0 || result; }));
    ASSERT_FALSE(result) << "the transfer ended before its stop";
  }
  // The lock is released by now; the worker needs it to store its result, and joining while
  // holding it would deadlock.
  worker.request_stop();
  worker.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), "the transfer was cancelled");
  EXPECT_LT(received, 1024u * 1024u);
  EXPECT_EQ(read_file(program), "the running program\n");
  EXPECT_EQ(files_in(home), std::set<std::string>{"orbelune"});
}

TEST_F(UpdaterPeers, AProgramThisUserCannotWriteIsLeftAloneWithAClearMessage) {
  // Only root can switch to another user, and the case directory then belongs to root, which makes
  // it unwritable for user 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  auto r = run_update("read-only",
                      manifest("read-only", "0.1.10", "package", read_file(*dir_ / "a.minisig"), *trusted_), true);
  // Status 4 rather than 3 shows that the check succeeded as that user and the refusal came from
  // the install step.
  EXPECT_EQ(r.outcome.status, 4) << r.outcome.output;
  EXPECT_NE(r.outcome.output.find("is not writable by this user; update the program the way it was installed"),
            std::string::npos)
      << r.outcome.output;
  EXPECT_TRUE(read_file(r.program) == r.original);
  EXPECT_EQ(files_in(r.program.parent_path()), std::set<std::string>{"orbelune"});
}

}  // namespace
}  // namespace orbelune::updater
