// Measures the agent's web server side by side with lighttpd and nginx. The
// same client (one thread per connection) asks each server for the same
// bytes:
//   static file     the installation's style sheet, template.css, over
//                   keep-alive connections;
//   status page     the status page of a logged-in administrator, which the
//                   agent expands for every request; the peers serve the
//                   page the agent made, saved as a file;
//   status, 32 src  the same with 32 UPS sources and an event log of about
//                   10,000 entries (a second start of the agent);
//   32 connections  the style sheet over 32 keep-alive connections at once,
//                   each from its own loopback address (as 32 browsers);
//   TLS new conn    the style sheet over HTTPS with a new connection for
//                   every request, resuming the TLS session of the last
//                   connection as a browser does (agent and nginx, with the
//                   same certificate and key).
// Each round runs every case on every server; the table shows, per case,
// the median over the rounds of requests per second and of the 99th
// percentile latency, and the agent's ratios to the peers. The peers run as
// one process each (nginx with one worker), like the agent, unprivileged,
// with their configuration, pid, logs and temporary files in the scratch
// directory. The agent runs with its own agent.ini, event log and web
// certificate; the installation's are put back at the end.
//
// Usage: measure_web_server [seconds per case=5] [connections=4] [rounds=3]
// Needs lighttpd, nginx and openssl on PATH or in /usr/sbin, and a build
// whose default web password is set (HALVEX_EXPLICIT_PASSWORDS=ON). Ports:
// agent 24480 (HTTPS 24481, trap 24483, SNMP 24484), lighttpd 24482, nginx
// 24485 (HTTPS 24486).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/installed_agent.h"
#include "bench/peer_process.h"
#include "bench/scratch_base.h"
#include "build_config.h"
#include "config/settings.h"
#include "tests/support/settings_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAgentPort = 24480;
constexpr int kAgentTlsPort = 24481;
constexpr int kLighttpdPort = 24482;
constexpr int kNginxPort = 24485;
constexpr int kNginxTlsPort = 24486;
constexpr char kStatusPath[] = "/en/device/index.asp";

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A TCP connection to 127.0.0.1:port, from the given loopback address when
// one is given; -1 on failure.
int connect_to(int port, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server that stops answering ends the exchange, not the benchmark.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

enum class Reply { kWhole, kClosedFirst, kBad };

// Reads one response through `read` (bytes read, <= 0 at the end or on an
// error): kWhole for a whole "200" response with a Content-Length (its body
// goes to `body` when given), kClosedFirst when the connection ended before
// the response's first byte, else kBad.
Reply read_response(const std::function<long(char*, std::size_t)>& read, std::string* body = nullptr) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = text.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) return Reply::kBad;
      const std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      if (text.size() >= head_end + 4 + length) {
        if (body) *body = text.substr(head_end + 4, length);
        return text.compare(0, 5, "HTTP/") == 0 && text.compare(8, 5, " 200 ") == 0 ? Reply::kWhole : Reply::kBad;
      }
    }
    const long n = read(buffer, sizeof buffer);
    if (n <= 0) return text.empty() && n == 0 ? Reply::kClosedFirst : Reply::kBad;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

long plain_read(int fd, char* data, std::size_t size) { return ::recv(fd, data, size, 0); }

// The whole response to a request that closes its connection; "" on failure.
std::string fetch(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  std::string text;
  if (send_all(fd, request)) {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string between(const std::string& text, const std::string& before, const std::string& after) {
  std::size_t at = text.find(before);
  if (at == std::string::npos) return "";
  at += before.size();
  const std::size_t end = text.find(after, at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

// Logs in as the administrator the way the login page does; the session
// cookie ("Corvane=...") or "".
std::string log_in() {
  const std::string page = fetch(kAgentPort, "GET /login.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string challenge = between(page, "data-challenge=\"", "\"");
  if (challenge.empty()) return "";
  const std::string fields =
      "Username=admin&Response=" + md5_hex(std::string("admin") + build_config::kDefaultWebPassword + challenge) +
      "&Challenge=" + challenge;
  const std::string answer =
      fetch(kAgentPort, "POST /tarvo/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(fields.size()) + "\r\nConnection: close\r\n\r\n" + fields);
  const std::string id = between(answer, "Corvane=", ";");
  return id.empty() ? "" : "Corvane=" + id;
}

// What one run of a case on one server measured.
struct Result {
  double per_second = -1;
  double p99_ms = -1;
  long failures = 0;
  double resumed = -1;  // share of TLS connections that resumed their session
  double cpu_us = -1;   // the server's CPU time per request, microseconds
};

// What a run asks: the port, the path, the extra header lines, and how.
struct Load {
  int port;
  std::string path;
  std::string headers;
  int connections;
  bool spread = false;  // each connection from its own loopback address
  SSL_CTX* tls = nullptr;  // a new TLS connection per request
};

// One TLS request on a new connection, offering the last session; true
// when the response was whole. The session to offer next replaces `session`.
bool tls_exchange(SSL_CTX* context, int port, const std::string& request, SSL_SESSION*& session, bool* resumed) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(context);
  bool ok = false;
  if (ssl && SSL_set_fd(ssl, fd) == 1) {
    if (session) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) == 1) {
      *resumed = SSL_session_reused(ssl) == 1;
      ok = SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size()) &&
           read_response([ssl](char* data, std::size_t size) {
             return static_cast<long>(SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30))));
           }) == Reply::kWhole;
      if (ok) {
        // The session as it stands after the response (a TLS 1.3 ticket
        // arrives after the handshake), for the next connection.
        SSL_SESSION* next = SSL_get1_session(ssl);
        if (next) {
          if (session) SSL_SESSION_free(session);
          session = next;
        }
        // An orderly end, as a browser's: the close_notify keeps the
        // session resumable; the server closes first.
        SSL_shutdown(ssl);
        char rest[256];
        while (::recv(fd, rest, sizeof rest, 0) > 0) {
        }
      }
    }
  }
  if (ssl) SSL_free(ssl);
  ::close(fd);
  return ok;
}

// Runs the load for `seconds` against the server of process `pid`.
Result run_load(const Load& load, int seconds, int pid) {
  const std::string request = "GET " + load.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + load.headers +
                              (load.tls ? "Connection: close\r\n\r\n" : "\r\n");
  std::atomic<bool> stop{false};
  const auto n = static_cast<std::size_t>(load.connections);
  std::vector<std::vector<double>> latencies(n);
  std::vector<long> failures(n, 0), connections(n, 0), resumptions(n, 0);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < n; ++c) {
    threads.emplace_back([&, c] {
      const std::string from = load.spread ? "127.0.1." + std::to_string(c + 1) : "";
      int fd = -1;
      SSL_SESSION* session = nullptr;
      while (!stop) {
        const auto begin = Clock::now();
        bool ok;
        if (load.tls) {
          bool resumed = false;
          ok = tls_exchange(load.tls, load.port, request, session, &resumed);
          ++connections[c];
          resumptions[c] += resumed ? 1 : 0;
        } else {
          // A kept connection the server closed before answering is opened
          // again and the request sent once more, as a browser does.
          Reply reply = Reply::kBad;
          for (int attempt = 0; attempt < 2; ++attempt) {
            const bool kept = fd >= 0;
            if (fd < 0) fd = connect_to(load.port, from);
            if (fd < 0)
              reply = Reply::kBad;
            else if (!send_all(fd, request))
              reply = Reply::kClosedFirst;
            else
              reply = read_response([fd](char* data, std::size_t size) { return plain_read(fd, data, size); });
            if (reply != Reply::kWhole && fd >= 0) {
              ::close(fd);
              fd = -1;
            }
            if (reply != Reply::kClosedFirst || !kept) break;
          }
          ok = reply == Reply::kWhole;
        }
        if (!ok) {
          ++failures[c];
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
      if (fd >= 0) ::close(fd);
      if (session) SSL_SESSION_free(session);
    });
  }
  const long long cpu_before = Bench_CpuTicksWithChildren(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  const long long cpu_after = Bench_CpuTicksWithChildren(pid);
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Result r;
  long made = 0, resumed = 0;
  for (std::size_t c = 0; c < n; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    r.failures += failures[c];
    made += connections[c];
    resumed += resumptions[c];
  }
  std::sort(all.begin(), all.end());
  r.per_second = static_cast<double>(all.size()) / wall;
  if (!all.empty()) r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  if (load.tls && made > 0) r.resumed = static_cast<double>(resumed) / static_cast<double>(made);
  if (cpu_before >= 0 && cpu_after >= 0 && !all.empty())
    r.cpu_us = 1e6 * Bench_TickSeconds(cpu_after - cpu_before) / static_cast<double>(all.size());
  return r;
}

bool wait_for_port(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// An event log of `count` entries in the log's own line format.
std::string event_log_text(int count) {
  std::string text;
  for (int n = 0; n < count; ++n) {
    char line[160];
    std::snprintf(line, sizeof line, "10.0.0.%d %d %02d/%02d/2024 %02d:%02d:00 UPS event %d on the card\n", n % 200,
                  1 + n % 3, 1 + (n / 100) / 28 % 12, 1 + (n / 100) % 28, (n % 100) / 5, n % 60, n);
    text += line;
  }
  return text;
}

// Starts the agent with `sources` UPS sources and an event log of about
// `log_entries` entries (a few below it: the agent adds its own at start and
// trims a log that passes 10,000). Returns its pid, or <= 0.
int start_agent(int sources, int log_entries) {
  auto settings = std::make_unique<AgentSettings>();
  Settings_Defaults(*settings, std::time(nullptr));
  settings->http_port = kAgentPort;
  settings->https_port = kAgentTlsPort;
  settings->trap_port = 24483;
  settings->snmp_port = 24484;
  settings->force_https = 0;
  settings->notify_enable = 0;
  settings->source_count = static_cast<std::uint8_t>(sources);
  for (int i = 0; i < sources; ++i) {
    auto& source = settings->sources[static_cast<std::size_t>(i)];
    Test_SetText(source.ip, i == 0 ? "127.0.0.1" : "192.168.1." + std::to_string(i + 1));
    Test_SetText(source.community, "upsnet");
  }
  SettingsStore store{settings.get(), Bench_InstallPath("agent.ini"), Bench_InstallPath("agent_upload.ini"), 0};
  if (Settings_Save(store) != 1) return -1;
  if (!write_file(Bench_InstallPath("_FILE_LOG.TXT"), event_log_text(log_entries))) return -1;
  return Bench_StartAgent();
}

int count_lines(const std::string& path) {
  const std::string text = read_file(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The peers' files in the scratch directory: the web root (the style sheet
// and the saved pages), a certificate and its key, their configurations,
// pid files, logs and temporary directories.
struct PeerFiles {
  std::string dir, root, cert, key;
};

bool prepare_peers(const std::string& dir, PeerFiles& f) {
  f.dir = dir;
  f.root = dir + "/htdocs";
  f.cert = dir + "/cert.pem";
  f.key = dir + "/key.pem";
  std::filesystem::create_directories(f.root);
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    std::filesystem::create_directories(dir + "/nginx-temp/" + temp);
  std::error_code error;
  std::filesystem::copy_file(Bench_InstallPath("httpd/htdocs/template.css"), f.root + "/template.css",
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + f.key + "' -out '" + f.cert +
                                "' -days 2 -subj /CN=localhost >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) return false;
  // The agent reads its certificate and key from one file.
  if (!write_file(Bench_InstallPath("httpd/cert_web.pem"), read_file(f.cert) + read_file(f.key))) return false;
  ::chmod(Bench_InstallPath("httpd/cert_web.pem").c_str(), 0600);
  const std::string port = std::to_string(kLighttpdPort);
  if (!write_file(dir + "/lighttpd.conf",
                  "server.document-root = \"" + f.root + "\"\nserver.port = " + port +
                      "\nserver.bind = \"127.0.0.1\"\nserver.errorlog = \"" + dir +
                      "/lighttpd-error.log\"\nserver.pid-file = \"" + dir +
                      "/lighttpd.pid\"\nserver.max-keep-alive-requests = 1000000\n"
                      "mimetype.assign = (\".css\" => \"text/css\", \".html\" => \"text/html\")\n"))
    return false;
  const std::string nginx =
      "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/nginx-error.log warn;\n" +
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  access_log off;\n  sendfile on;\n  keepalive_requests 1000000;\n"
      "  types { text/css css; text/html html; }\n  default_type application/octet-stream;\n"
      "  client_body_temp_path " + dir + "/nginx-temp/client_body;\n"
      "  proxy_temp_path " + dir + "/nginx-temp/proxy;\n"
      "  fastcgi_temp_path " + dir + "/nginx-temp/fastcgi;\n"
      "  uwsgi_temp_path " + dir + "/nginx-temp/uwsgi;\n"
      "  scgi_temp_path " + dir + "/nginx-temp/scgi;\n"
      "  server { listen 127.0.0.1:" + std::to_string(kNginxPort) + "; root " + f.root + "; }\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(kNginxTlsPort) + " ssl;\n    root " + f.root + ";\n"
      "    ssl_certificate " + f.cert + ";\n    ssl_certificate_key " + f.key + ";\n"
      "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:bench:1m;\n  }\n"
      "}\n";
  if (!write_file(dir + "/nginx.conf", nginx)) return false;
  Bench_GiveToPeers(dir);
  return true;
}

// The body of the agent's status page for the session, saved as a file in
// the peers' web root; false when the page did not come.
bool save_status_page(const std::string& cookie, const std::string& file) {
  int fd = connect_to(kAgentPort);
  std::string body;
  const bool ok = fd >= 0 &&
                  send_all(fd, std::string("GET ") + kStatusPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                                   "\r\nConnection: close\r\n\r\n") &&
                  read_response([fd](char* data, std::size_t size) { return plain_read(fd, data, size); }, &body) ==
                      Reply::kWhole;
  if (fd >= 0) ::close(fd);
  // A page for the logged-in administrator, not the login page.
  if (!ok || body.find("id=\"countdown\"") == std::string::npos) return false;
  if (!write_file(file, body)) return false;
  Bench_GiveToPeers(file);
  return true;
}

struct Target {
  const char* name;
  int port;
  int tls_port;  // 0: not measured over TLS
};
const Target kTargets[] = {{"agent", kAgentPort, kAgentTlsPort},
                           {"lighttpd", kLighttpdPort, 0},
                           {"nginx", kNginxPort, kNginxTlsPort}};
constexpr std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

enum CaseKind { kStatic, kStatus, kStatus32, kConnections32, kTlsNew, kCaseCount };
const char* const kCaseNames[kCaseCount] = {"static file", "status page", "status, 32 src", "32 connections",
                                            "TLS new conn"};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int connections = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  BenchSetAside aside({"agent.ini", "agent.ini.last-good", "_FILE_LOG.TXT", "agent.state", "httpd/cert_web.pem"});
  ScratchBase scratch("bench-web");
  PeerFiles files;
  if (!prepare_peers(scratch.dir(), files)) {
    std::fprintf(stderr, "cannot prepare the peers' files in %s (openssl on PATH?)\n", scratch.c_str());
    return 1;
  }
  PeerProcess lighttpd, nginx;
  lighttpd.Start({"lighttpd", "-D", "-f", files.dir + "/lighttpd.conf"}, files.dir + "/lighttpd-output.log");
  nginx.Start({"nginx", "-p", files.dir, "-e", files.dir + "/nginx-error.log", "-c", files.dir + "/nginx.conf", "-g",
               "daemon off;"},
              files.dir + "/nginx-output.log");
  if (!wait_for_port(kLighttpdPort) || !wait_for_port(kNginxPort) || !wait_for_port(kNginxTlsPort)) {
    std::fprintf(stderr, "lighttpd or nginx did not come up (see %s)\n", scratch.c_str());
    return 1;
  }
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  if (!client) return 1;

  // results[case][target] holds one Result per round.
  std::vector<std::vector<std::vector<Result>>> results(kCaseCount, std::vector<std::vector<Result>>(kTargetCount));
  int log_entries = 0;
  int pids[kTargetCount] = {0, lighttpd.pid(), nginx.pid()};
  auto run = [&](CaseKind kind, const std::string& cookie) {
    for (std::size_t t = 0; t < kTargetCount; ++t) {
      const Target& target = kTargets[t];
      const bool agent = t == 0;
      Load load{target.port, "/template.css", "", connections};
      if (kind == kStatus || kind == kStatus32) {
        load.path = agent ? kStatusPath : kind == kStatus ? "/status.html" : "/status-32.html";
        if (agent) load.headers = "Cookie: " + cookie + "\r\n";
      }
      if (kind == kConnections32) {
        load.connections = 32;
        load.spread = true;
      }
      if (kind == kTlsNew) {
        if (!target.tls_port) continue;
        load.port = target.tls_port;
        load.tls = client;
      }
      Result r = run_load(load, seconds, pids[t]);
      results[kind][t].push_back(r);
      std::fprintf(stderr, "  %-15s %-9s %9.0f req/s  p99 %7.2f ms  cpu %6.0f us/req  failures %ld\n",
                   kCaseNames[kind], target.name, r.per_second, r.p99_ms, r.cpu_us, r.failures);
    }
  };
  int status = 0;
  for (int round = 1; round <= rounds && status == 0; ++round) {
    std::fprintf(stderr, "round %d\n", round);
    // The agent as installed: one UPS source and a short log.
    for (int phase = 0; phase < 2 && status == 0; ++phase) {
      const bool large = phase == 1;
      const int pid = large ? start_agent(32, 9970) : start_agent(1, 20);
      pids[0] = pid;
      const std::string cookie = pid > 0 && wait_for_port(kAgentPort) ? log_in() : "";
      if (cookie.empty() ||
          !save_status_page(cookie, files.root + (large ? "/status-32.html" : "/status.html"))) {
        std::fprintf(stderr, "the agent did not start, log in or serve its status page (%s)\n",
                     Bench_InstallPath("agent-output.log").c_str());
        status = 1;
      } else if (large) {
        log_entries = count_lines(Bench_InstallPath("_FILE_LOG.TXT"));
        run(kStatus32, cookie);
      } else {
        for (CaseKind kind : {kStatic, kStatus, kConnections32, kTlsNew}) run(kind, cookie);
      }
      Bench_StopAgent(pid);
    }
  }
  SSL_CTX_free(client);
  lighttpd.Stop();
  nginx.Stop();
  if (status != 0) return status;

  std::printf("Web servers side by side: median of %d rounds of %d s per case; %d keep-alive connections\n"
              "unless the case says otherwise; p99 = 99th percentile latency (ms); cpu = the server's CPU time per\n"
              "request (us); ratios = agent req/s over the peer's.\n",
              rounds, seconds, connections);
  std::printf("%-15s | %-24s | %-24s | %-24s | %s\n", "", "agent", "lighttpd", "nginx", "agent req/s ratio");
  std::printf("%-15s |", "case");
  for (std::size_t t = 0; t < kTargetCount; ++t) std::printf(" %8s %7s %7s |", "req/s", "p99", "cpu");
  std::printf(" %9s %7s\n", "/lighttpd", "/nginx");
  auto number = [](double v, const char* format) {
    char text[32] = "-";
    if (v >= 0) std::snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  for (int kind = 0; kind < kCaseCount; ++kind) {
    double rate[kTargetCount];
    std::string failures;
    std::printf("%-15s |", kCaseNames[kind]);
    for (std::size_t t = 0; t < kTargetCount; ++t) {
      std::vector<double> rates, p99s, cpus;
      long failed = 0;
      for (const Result& r : results[static_cast<std::size_t>(kind)][t]) {
        rates.push_back(r.per_second);
        p99s.push_back(r.p99_ms);
        cpus.push_back(r.cpu_us);
        failed += r.failures;
      }
      rate[t] = Bench_Median(rates);
      std::printf(" %8s %7s %7s |", number(rate[t], "%.0f").c_str(), number(Bench_Median(p99s), "%.2f").c_str(),
                  number(Bench_Median(cpus), "%.0f").c_str());
      if (failed) failures += " " + std::string(kTargets[t].name) + " " + std::to_string(failed);
    }
    auto ratio = [&](std::size_t t) { return rate[0] > 0 && rate[t] > 0 ? number(rate[0] / rate[t], "%.2f") : "-"; };
    std::printf(" %9s %7s\n", ratio(1).c_str(), ratio(2).c_str());
    if (!failures.empty()) std::printf("  failed exchanges in all rounds:%s\n", failures.c_str());
  }
  std::vector<double> agent_resumed, nginx_resumed;
  for (const Result& r : results[kTlsNew][0]) agent_resumed.push_back(r.resumed);
  for (const Result& r : results[kTlsNew][2]) nginx_resumed.push_back(r.resumed);
  std::printf("static file = template.css; status pages: the agent expands the page for each request, the peers\n"
              "serve the agent's page saved as a file; 32 src = 32 UPS sources and an event log of %d entries;\n"
              "32 connections from 32 loopback addresses; TLS: one request per connection, sessions resumed\n"
              "(agent %.0f %%, nginx %.0f %% of connections). Peers: one process each (nginx: one worker).\n",
              log_entries, 100 * Bench_Median(agent_resumed), 100 * Bench_Median(nginx_resumed));
  return 0;
}
