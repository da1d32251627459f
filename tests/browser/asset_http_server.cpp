// Serves an asset table through serve_app_request over plain HTTP on the loopback interface,
// so that a real browser can judge the pages and their policy headers. With --dir it serves
// the files of a directory instead, each page with the program's policy as built (such pages
// carry no inline scripts or styles, so no hash or nonce sources are added).
//   asset_http_server --table fixture|app [--mutate FROM=TO]
//   asset_http_server --dir DIR
// Prints "port N" once listening. Ends when its standard input closes, or after two minutes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "config/app_context.hpp"
#include "config/app_request.hpp"

namespace orbelune::config {
AssetTable fixture_assets();
}

namespace {

using orbelune::config::AppResponse;

// Tested before each read, not after it, so a head can pass this limit by almost one 4096-byte
// buffer.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr unsigned kLifetimeSeconds = 120;

// main fills this before any connection thread starts, and the threads only read it, so no lock is
// needed. When dir is set it wins over table.
struct Options {
  orbelune::config::AssetTable table;
  std::optional<std::filesystem::path> dir;
  std::string mutate_from;
  std::string mutate_to;
};

// send may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a browser's early hang-up into an error return; without it SIGPIPE would end
// the whole server. On an error the rest of the reply is dropped, and the caller still closes the
// socket.
void write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The comparison is case-sensitive. The returned view points at a string literal, so it stays
// valid after ext is gone.
std::string_view content_type(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

void serve_file(int fd, const std::filesystem::path& root, std::string target, const std::string& policy) {
  // Query and fragment go first, then the leading slashes: joining root with an absolute path
  // would discard root. For example, "/a.html?x=1" becomes "a.html", and "/" becomes empty and
  // then "index.html".
  target = target.substr(0, target.find_first_of("?#"));
  while (!target.empty() && target.front() == '/') target.erase(target.begin());
  if (target.empty()) target = "index.html";
  const auto file = root / target;
  std::ifstream in(file, std::ios::binary);
  // The test for ".." looks at the plain text, so a name such as "a..b.js" also gets a 404.
  if (target.find("..") != std::string::npos || !in) {
    write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
    return;
  }
  const std::string body{std::istreambuf_iterator<char>(in), {}};
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type(file)) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n";
  if (file.extension() == ".html") reply += "Content-Security-Policy: " + policy + "\r\n";
  reply += "Connection: close\r\n\r\n" + body;
  write_all(fd, reply);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Owns fd: each path out of here closes it, either directly or through serve_file. A connection
// carries one request, and the replies say so with Connection: close.
void serve_connection(int fd, const Options& options, const std::string& policy) {
  // Bounds each wait for data, so a connection that a browser opens and leaves silent does not
  // hold its thread. After five seconds recv fails, the loop ends, and the incomplete head is
  // judged as it stands.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t method_end = head.find(' ');
  // In "GET /a.js HTTP/1.1" the spaces are at 3 and 9, so the target is the 9 - 3 - 1 = 5
  // characters from position 4, "/a.js".
  std::size_t target_end = method_end == std::string::npos ? std::string::npos : head.find(' ', method_end + 1);
  if (target_end == std::string::npos || head.compare(0, method_end, "GET") != 0) {
    write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
    return;
  }
  std::string target = head.substr(method_end + 1, target_end - method_end - 1);
  if (options.dir) {
    serve_file(fd, *options.dir, target, policy);
    return;
  }
  auto response = orbelune::config::serve_app_request(options.table, policy, target);
  if (!response) {
    write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
    return;
  }
  std::string body(response->body.begin(), response->body.end());
  // The change is made after serve_app_request has produced its policy, so the altered page goes
  // out under the policy of the unaltered one. An empty search text would match at every position,
  // hence the first condition.
  if (!options.mutate_from.empty() && response->path.ends_with(".html")) {
    // The search resumes behind the inserted text, so a replacement that contains the search text
    // cannot loop for ever. With a=aa, "aba" becomes "aaba", the search goes on from 2, and the
    // result is "aabaa".
    for (std::size_t at = body.find(options.mutate_from); at != std::string::npos;
         at = body.find(options.mutate_from, at + options.mutate_to.size())) {
      body.replace(at, options.mutate_from.size(), options.mutate_to);
    }
  }
  // The length is taken from body after the replacements, which may have changed its size.
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + response->content_type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n";
  if (response->content_security_policy)
    reply += "Content-Security-Policy: " + *response->content_security_policy + "\r\n";
  reply += "Connection: close\r\n\r\n" + body;
  write_all(fd, reply);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool have_table = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    std::string value = argv[i + 1];
    if (arg == "--table" && value == "fixture") {
      options.table = orbelune::config::fixture_assets();
      have_table = true;
    } else if (arg == "--table" && value == "app") {
      options.table = orbelune::config::embedded_assets();
      have_table = true;
    } else if (arg == "--dir") {
      options.dir = std::filesystem::path(value);
      have_table = true;
    } else if (arg == "--mutate" && value.find('=') != std::string::npos) {
      options.mutate_from = value.substr(0, value.find('='));
      // The split is at the first equals sign, so FROM cannot contain one but TO can: "a=b=c"
      // replaces "a" with "b=c".
      options.mutate_to = value.substr(value.find('=') + 1);
    } else {
      std::fprintf(stderr, "asset_http_server: bad option %s %s\n", arg.c_str(), value.c_str());
      return 2;
    }
  }
  if (!have_table) {
    std::fprintf(stderr, "usage: asset_http_server --table fixture|app [--mutate FROM=TO] | --dir DIR\n");
    return 2;
  }
  // SIGALRM has no handler here, so its default action ends the process even if standard input
  // stays open.
  alarm(kLifetimeSeconds);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still zero, which lets the kernel pick a free one. getsockname then
  // writes the chosen port back into address for the line printed below.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("asset_http_server");
    return 1;
  }
  std::printf("port %u\n", ntohs(address.sin_port));
  // Output to a pipe is buffered, so without the flush a parent process would wait for the port in
  // vain.
  std::fflush(stdout);
  // read returns 0 once the other end closes standard input. _Exit then stops the process without
  // running destructors, while main may be blocked in accept and connection threads may still be
  // using its locals.
  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  const std::string policy = orbelune::config::content_security_policy();
  while (true) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("asset_http_server: accept");
      return 1;
    }
    // The threads hold references to options and policy, which live in main. They must therefore
    // stay in scope, unchanged, for as long as connections are served.
    std::thread(serve_connection, fd, std::cref(options), std::cref(policy)).detach();
  }
}
