// Local HTTPS fixtures for the network probe tests: a test CA and server
// certificates, an HTTPS server and a CONNECT proxy, all on 127.0.0.1,
// started from https_fixture.py beside this file and stopped by their PID.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"

namespace vantrel::testing {

inline std::string FixtureScript() {
  return std::string(VANTREL_SOURCE_DIR) + "/tests/support/https_fixture.py";
}

// Debian's interpreter carries the cryptography module the script needs.
inline const char* FixturePython() { return "/usr/bin/python3"; }

inline std::string MakeTempDir() {
  char tmpl[] = "/tmp/vantrel-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  return dir;
}

// A temporary directory removed with everything in it at the end of its
// owner's life.
class TempDir {
 public:
  TempDir() : path_(MakeTempDir()) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Certificates made once per test process. A death test's child, which
// ends without running destructors, uses its parent's (passed on in the
// environment) instead of leaving a directory of its own behind.
inline const std::string& CertDir() {
  static const std::string dir = [] {
    constexpr const char* kShared = "VANTREL_TEST_CERT_DIR";
    if (const char* shared = std::getenv(kShared)) return std::string(shared);
    static const TempDir owned;
    std::string cmd = std::string(FixturePython()) + " " + FixtureScript() + " certs " + owned.path();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("certificate generation failed");
    ::setenv(kShared, owned.path().c_str(), 1);
    return owned.path();
  }();
  return dir;
}

// A child process that prints its port on its first output line.
class FixtureProcess {
 public:
  explicit FixtureProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ == 0) throw std::runtime_error("fixture did not start: " + args[1]);
  }
  ~FixtureProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One answer a test chooses for a path of the HTTPS server; a key made of
// the path, a blank and an Authorization value answers only the requests
// that carry exactly that value, before the path's own key. "{BASE}" in a
// header value or the body stands for the server's https://127.0.0.1:PORT.
// With Action "reset" the connection is reset once the request head is
// read; with "close" it is closed cleanly without an answer; with "silent"
// nothing is ever answered. A non-empty Raw is sent as the whole answer,
// byte for byte ("{BASE}" filled in), and the connection is then closed:
// for answers that a well-behaved server would never send. The body is sent
// Repeat times over; with Encoding "gzip" or "deflate" it is sent
// compressed so, with that Content-Encoding; "gzip-members" (two members),
// "gzip-trailing" (bytes after the member that are no member) and
// "gzip-cut" (the member without its last 4 bytes) are sent as gzip.
struct ScriptedAnswer {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Action;
  std::string Raw;
  std::string Encoding;
  int Repeat = 1;
};
using Script = std::map<std::string, ScriptedAnswer>;

// The HTTPS server with one of the certificates ("good", "wrongname",
// "expired", "untrusted", "cnonly"). With `body` "endless" or "slow", "/" and "/v2/"
// answer with a body that never ends or that trickles (see the script).
// Paths in `script` answer as the test chose, before any built-in answer.
// Without `session_tickets`, nothing is sent after a TLS 1.3 handshake, so
// an idle pooled connection stays quiet and is always reused.
class HTTPSFixture {
 public:
  explicit HTTPSFixture(const std::string& cert = "good", bool root_redirect = false,
                        const std::string& body = "", const Script& script = {}, bool session_tickets = true)
      : log_(dir_.path() + "/requests.log"),
        proc_(Args(cert, root_redirect, body, log_, WriteScript(dir_.path(), script), session_tickets)) {}
  explicit HTTPSFixture(const Script& script) : HTTPSFixture("good", false, "", script) {}
  int port() const { return proc_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string base() const { return "https://" + host(); }
  // The server by a name that is not this machine's to a proxy (only
  // "localhost" itself and loopback addresses are always reached directly),
  // and that the client, and the proxy fixture, reach at 127.0.0.1.
  std::string namedHost() const { return "registry.localhost:" + std::to_string(port()); }
  std::string namedBase() const { return "https://" + namedHost(); }
  // One line of JSON per request received so far.
  std::vector<std::string> Log() const { return ReadLines(log_); }

  static std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The request heads received so far, each as it came on the wire.
  std::vector<std::string> RawHeads() const {
    std::vector<std::string> out;
    for (const auto& line : Log()) out.push_back(nlohmann::json::parse(line).value("raw", ""));
    return out;
  }

 private:
  static std::string WriteScript(const std::string& dir, const Script& script) {
    if (script.empty()) return "";
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [path, answer] : script) {
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [k, v] : answer.Headers) headers.push_back({k, v});
      doc[path] = {{"status", answer.Status}, {"headers", headers}, {"body", answer.Body}};
      if (!answer.Action.empty()) doc[path]["action"] = answer.Action;
      if (!answer.Raw.empty()) doc[path]["raw"] = answer.Raw;
      if (!answer.Encoding.empty()) doc[path]["encoding"] = answer.Encoding;
      if (answer.Repeat != 1) doc[path]["repeat"] = answer.Repeat;
    }
    const std::string file = dir + "/script.json";
    std::ofstream(file) << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return file;
  }
  static std::vector<std::string> Args(const std::string& cert, bool root_redirect, const std::string& body,
                                       const std::string& log, const std::string& script,
                                       bool session_tickets) {
    std::vector<std::string> a = {FixturePython(),
                                  FixtureScript(),
                                  "serve",
                                  CertDir() + "/" + cert + ".pem",
                                  CertDir() + "/" + cert + ".key",
                                  log};
    if (root_redirect) a.push_back("--root-redirect");
    if (!body.empty()) {
      a.push_back("--body");
      a.push_back(body);
    }
    if (!script.empty()) {
      a.push_back("--script");
      a.push_back(script);
    }
    if (!session_tickets) a.push_back("--no-tickets");
    return a;
  }
  TempDir dir_;
  std::string log_;
  FixtureProcess proc_;
};

// The client's source port recorded in one request log line ("" if none).
inline std::string ClientPort(const std::string& log_line) {
  auto pos = log_line.find("\"client_port\": ");
  if (pos == std::string::npos) return "";
  pos += 15;
  return log_line.substr(pos, log_line.find_first_not_of("0123456789", pos) - pos);
}

// A CONNECT proxy that logs each request line it receives; it reaches a
// target named under "localhost" at 127.0.0.1. With `mode`
// "endless-407" it answers every CONNECT with a 407 whose body never ends;
// with "refuse-407" with a plain 407; with "silent-200" with 200 and then
// nothing.
class ProxyFixture {
 public:
  explicit ProxyFixture(const std::string& mode = "")
      : log_(dir_.path() + "/proxy.log"), proc_(Args(log_, mode)) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(proc_.port()); }
  std::vector<std::string> Log() const { return HTTPSFixture::ReadLines(log_); }

 private:
  static std::vector<std::string> Args(const std::string& log, const std::string& mode) {
    std::vector<std::string> a = {FixturePython(), FixtureScript(), "proxy", log};
    if (!mode.empty()) {
      a.push_back("--mode");
      a.push_back(mode);
    }
    return a;
  }
  TempDir dir_;
  std::string log_;
  FixtureProcess proc_;
};

// An HTTPS server that speaks HTTP/2 only and floods each connection with
// PING (`frames` "ping") or SETTINGS ("settings") frames, never reading.
class H2FloodFixture {
 public:
  explicit H2FloodFixture(const std::string& frames)
      : proc_({FixturePython(), FixtureScript(), "h2flood", CertDir() + "/good.pem", CertDir() + "/good.key",
               "--frames", frames}) {}
  std::string base() const { return "https://127.0.0.1:" + std::to_string(proc_.port()); }

 private:
  FixtureProcess proc_;
};

// An HTTPS server that speaks HTTP/2 only and ends connections with GOAWAY
// in one of the ways of `mode` (see the script): "refuse-first",
// "refuse-all", "refuse-second", "processed", "begun". Requests() counts the requests
// it received, Connections() the connections they came on.
class H2GoawayFixture {
 public:
  explicit H2GoawayFixture(const std::string& mode)
      : log_(dir_.path() + "/requests.log"),
        proc_({FixturePython(), FixtureScript(), "h2goaway", CertDir() + "/good.pem", CertDir() + "/good.key",
               log_, "--mode", mode}) {}
  std::string base() const { return "https://127.0.0.1:" + std::to_string(proc_.port()); }
  std::size_t Requests() const { return HTTPSFixture::ReadLines(log_).size(); }
  std::size_t Connections() const {
    std::set<int> seen;
    for (const auto& line : HTTPSFixture::ReadLines(log_)) {
      seen.insert(nlohmann::json::parse(line).value("connection", 0));
    }
    return seen.size();
  }

 private:
  TempDir dir_;
  std::string log_;
  FixtureProcess proc_;
};

// An HTTPS server that misbehaves in one way (`mode`, see the script):
// "h1-over-h2" agrees on h2 and answers in HTTP/1.1; "client-cert-12" and
// "client-cert-13" require a client certificate over TLS 1.2 or 1.3.
class TLSPeerFixture {
 public:
  explicit TLSPeerFixture(const std::string& mode)
      : proc_({FixturePython(), FixtureScript(), "tlspeer", CertDir() + "/good.pem", CertDir() + "/good.key",
               CertDir() + "/ca.pem", "--mode", mode}) {}
  std::string base() const { return "https://127.0.0.1:" + std::to_string(proc_.port()); }

 private:
  FixtureProcess proc_;
};

// Every proxy variable cleared and the test CA trusted.
inline ScopedEnv TrustTestCA() {
  return ScopedEnv({{"SSL_CERT_FILE", CertDir() + "/ca.pem"},
                    {"SSL_CERT_DIR", std::nullopt},
                    {"HTTPS_PROXY", std::nullopt},
                    {"https_proxy", std::nullopt},
                    {"HTTP_PROXY", std::nullopt},
                    {"http_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt},
                    {"ALL_PROXY", std::nullopt},
                    {"all_proxy", std::nullopt}});
}

// A TCP socket bound to a free port of 127.0.0.1, listening when `backlog`
// is positive. Returns the descriptor and stores the port in `port`.
inline int BindLoopback(int backlog, int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (backlog > 0) listen(s, backlog);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

// A loopback port on which nothing listens (connections are refused).
inline int ClosedPort() {
  int port = 0;
  close(BindLoopback(0, &port));
  return port;
}

// A loopback listener that never accepts: connections complete in the
// kernel's backlog and then nothing is ever answered.
class SilentListener {
 public:
  SilentListener() { fd_ = BindLoopback(16, &port_); }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vantrel::testing
