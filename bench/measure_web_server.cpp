// Measures the agent's web server side by side with lighttpd: both serve
// the same files from the installation's web root, the same client (a few
// keep-alive connections, one thread each) asks each for a static style
// sheet and for a page template, and the program prints requests per second,
// the 99th percentile latency and the agent/lighttpd ratios. lighttpd serves
// the template as a plain file; the agent expands it for every request.
//
// Usage: measure_web_server [seconds per case, default 5] [connections, default 4]
// Needs lighttpd on PATH or in /usr/sbin. Uses ports 24480-24482.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/installed_agent.h"
#include "config/settings.h"

namespace {

constexpr int kAgentPort = 24480;
constexpr int kLighttpdPort = 24482;

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends the request and reads one whole response; false on any failure.
bool exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string text;
  char buffer[65536];
  for (;;) {
    std::size_t head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t at = text.find("Content-Length: ");
      if (at == std::string::npos) return false;
      if (text.size() >= head_end + 4 + std::stoul(text.substr(at + 16))) return text.rfind("HTTP/1.1 200", 0) == 0;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Result {
  double per_second = 0;
  double p99_ms = 0;
  long failures = 0;
};

Result run_case(int port, const std::string& path, int seconds, int connections) {
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<long> failures(static_cast<std::size_t>(connections), 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = -1;
      while (!stop) {
        if (fd < 0) fd = connect_to(port);
        auto begin = std::chrono::steady_clock::now();
        if (fd < 0 || !exchange(fd, request)) {
          ++failures[static_cast<std::size_t>(c)];
          if (fd >= 0) ::close(fd);
          fd = -1;
          continue;
        }
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  Result r;
  for (std::size_t c = 0; c < latencies.size(); ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    r.failures += failures[c];
  }
  std::sort(all.begin(), all.end());
  r.per_second = static_cast<double>(all.size()) / wall;
  if (!all.empty()) r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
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

int start_agent() {
  static AgentSettings settings;
  Settings_Defaults(settings, std::time(nullptr));
  settings.http_port = kAgentPort;
  settings.https_port = kAgentPort + 1;
  settings.trap_port = 24483;
  settings.snmp_port = 24484;
  settings.force_https = 0;
  SettingsStore store{&settings, Bench_InstallPath("agent.ini"), Bench_InstallPath("agent_upload.ini"), 0};
  if (Settings_Save(store) != 1) return -1;
  return Bench_StartAgent();
}

pid_t start_lighttpd(const std::string& root) {
  std::string conf = Bench_InstallPath("bench-lighttpd.conf");
  write_file(conf, "server.document-root = \"" + root + "\"\nserver.port = " + std::to_string(kLighttpdPort) +
                       "\nserver.bind = \"127.0.0.1\"\nserver.max-keep-alive-requests = 100000\n"
                       "mimetype.assign = (\".css\" => \"text/css\", \".tpl\" => \"text/html\")\n");
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
    ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string root = Bench_InstallPath("httpd/htdocs");
  // A style sheet of a few kilobytes and a page with twenty variables, all
  // names no provider knows but the query answers.
  std::string css;
  for (int i = 0; i < 100; ++i) css += ".rule" + std::to_string(i) + " { color: #" + std::to_string(100000 + i) + "; }\n";
  std::string page = "<html><head><link rel=\"stylesheet\" href=\"/bench_static.css\"></head><body>\n";
  for (int i = 0; i < 20; ++i) page += "<p>value <% v" + std::to_string(i % 4) + " %> and text around it</p>\n";
  page += "</body></html>\n";
  if (!write_file(root + "/bench_static.css", css) || !write_file(root + "/bench_page.tpl", page)) {
    std::fprintf(stderr, "cannot write the bench files under %s\n", root.c_str());
    return 1;
  }
  int agent = start_agent();
  pid_t lighttpd = start_lighttpd(root);
  if (agent <= 0 || !wait_for_port(kAgentPort) || !wait_for_port(kLighttpdPort)) {
    std::fprintf(stderr, "the agent or lighttpd did not come up\n");
    if (agent > 0) ::kill(agent, SIGTERM);
    ::kill(lighttpd, SIGTERM);
    return 1;
  }
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {{"static file", "/bench_static.css"}, {"expanded page", "/bench_page.tpl?v0=a&v1=b&v2=c&v3=d"}};
  std::printf("%d connections, %d s per case\n", connections, seconds);
  std::printf("%-14s %12s %10s %12s %10s %9s %9s\n", "case", "agent req/s", "agent p99", "lighttpd r/s",
              "ltpd p99", "r/s ratio", "p99 ratio");
  for (const Case& c : cases) {
    Result a = run_case(kAgentPort, c.path, seconds, connections);
    Result l = run_case(kLighttpdPort, c.path, seconds, connections);
    std::printf("%-14s %12.0f %8.2fms %12.0f %8.2fms %9.2f %9.2f\n", c.name, a.per_second, a.p99_ms, l.per_second,
                l.p99_ms, l.per_second > 0 ? a.per_second / l.per_second : 0.0,
                l.p99_ms > 0 ? a.p99_ms / l.p99_ms : 0.0);
    if (a.failures || l.failures) std::printf("  failed exchanges: agent %ld, lighttpd %ld\n", a.failures, l.failures);
  }
  ::kill(agent, SIGTERM);
  ::kill(lighttpd, SIGTERM);
  ::waitpid(lighttpd, nullptr, 0);
  ::unlink((root + "/bench_static.css").c_str());
  ::unlink((root + "/bench_page.tpl").c_str());
  return 0;
}
