// The tests' release service: the stand-in catalog service (tests/standins/wevra/server.mjs)
// on a loopback port with a certificate for "localhost" from the build's test authority
// (tests/e2e/lib/server_certificates.js), which a test build trusts beside the built-in
// roots; releases published into its tree by packaging/make-release with the build's release
// test key; faults set per path through its control port. And a child process whose output
// the test reads as it comes, killed when it goes.
// Header-only; one test's thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::testing {

// A running child with its standard output on a pipe; SIGKILLed and reaped when dropped.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill(SIGKILL);
    ::close(out_);
  }

  // Reads until `count` bytes more came; false at the end of the output.
  bool read_bytes(std::size_t count) {
    while (count > 0) {
      char buffer[256];
      const ssize_t got = ::read(out_, buffer, std::min(count, sizeof buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      text_.append(buffer, static_cast<std::size_t>(got));
      count -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // The first whole line that begins with `prefix`; throws at the end of the output.
  std::string read_line(const std::string& prefix) {
    for (;;) {
      for (std::size_t at = 0, end; (end = text_.find('\n', at)) != std::string::npos;
           at = end + 1) {
        if (text_.compare(at, prefix.size(), prefix) == 0) {
          std::string line = text_.substr(at, end - at);
          text_.erase(0, end + 1);
          return line;
        }
      }
      if (!read_bytes(1)) throw std::runtime_error("the child ended without the line: " + text_);
    }
  }

  // Sends the signal and reaps the child; its wait status.
  int kill(int signal) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, signal);
    return wait();
  }
  int wait() {
    if (pid_ <= 0) return status_;
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  std::string text_;
};

class ReleaseService {
 public:
  explicit ReleaseService(const std::filesystem::path& work) : root_(work / "tree") {
    std::filesystem::create_directories(root_);
    ::setenv("KORVEL_BUILD_DIR", KORVEL_BUILD_DIR, 1);
    const std::string script = "import { serverCertificate } from '" +
                               source("tests/e2e/lib/server_certificates.js") +
                               "'; const c = serverCertificate(process.argv[1], ['localhost']);"
                               " console.log(c.certFile + '\\n' + c.keyFile);";
    const ProgramRun made =
        run_program(KORVEL_NODE, {"--input-type=module", "-e", script, work.string()});
    if (made.exit_code != 0) throw std::runtime_error("no certificate: " + made.err);
    const std::string cert = made.out.substr(0, made.out.find('\n'));
    const std::string key = made.out.substr(cert.size() + 1, made.out.size() - cert.size() - 2);
    write_file(work / "credential", "test-credential\n");
    server_.emplace(KORVEL_NODE,
                    std::vector<std::string>{source("tests/standins/wevra/server.mjs"), "--root",
                                             root_.string(), "--cert", cert, "--key", key,
                                             "--credential-file", (work / "credential").string(),
                                             "--host", "127.0.0.1", "--port", "0"});
    // "WEVRA_READY address=127.0.0.1 port=P control=C"
    const std::string ready = server_->read_line("WEVRA_READY ");
    port_ = std::stoi(ready.substr(ready.find(" port=") + 6));
    control_port_ = std::stoi(ready.substr(ready.find(" control=") + 9));
  }

  static std::string source(const std::string& path) {
    return (std::filesystem::path(KORVEL_SOURCE_DIR) / path).string();
  }

  const std::filesystem::path& root() const { return root_; }
  std::string base_url() const { return "https://localhost:" + std::to_string(port_); }

  // packaging/make-release of `package` as `version` into the tree; throws on failure.
  void publish(const std::string& version, const std::filesystem::path& package,
               const std::string& channel = "stable",
               const std::string& secret_key = KORVEL_RELEASE_TEST_SECRET_KEY) const {
    const ProgramRun run = run_program(
        source("packaging/make-release"),
        {"--package", package.string(), "--secret-key", secret_key, "--version", version,
         "--channel", channel, "--out", root_.string(), "--minisign", KORVEL_MINISIGN});
    if (run.exit_code != 0) throw std::runtime_error("make-release: " + run.err);
  }

  // One knob: a JSON object with "path" and the knob's members.
  void knob(const base::json::JsonValue& knob) const {
    const auto answer = control("POST", "/knobs", knob.dump());
    if (answer.find(" 204 ") == std::string::npos) throw std::runtime_error("knob: " + answer);
  }
  void clear() const {
    control("DELETE", "/knobs", "");
    control("DELETE", "/log", "");
  }
  // The paths requested since the last clear, in order.
  std::vector<std::string> requested() const {
    const std::string answer = control("GET", "/log", "");
    const auto log = base::json::JsonValue::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    std::vector<std::string> paths;
    for (const auto& entry : log)
      paths.push_back(entry["path"].get<std::string>());
    return paths;
  }

 private:
  // One plain-HTTP exchange with the control port; the whole answer.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(control_port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("control connect");
    }
    const std::string request = method + " " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
  }

  std::filesystem::path root_;
  std::optional<Child> server_;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace korvel::testing
