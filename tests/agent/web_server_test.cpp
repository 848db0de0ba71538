// The real agent's web server with real clients: curl over HTTP/1.0 and 1.1
// with and without keep-alive, over IPv4 and IPv6, HTTPS with a certificate
// made by openssl at test time, openssl s_client for the protocol versions,
// the client beyond the full table, the share of one address, slow clients
// that must leave the pages to other addresses, and hostile clients that
// must not delay the shutdown countdown or the trap poll. Clients bind
// addresses of 127.0.0.0/8 to stand for different hosts.
#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "web/web_server.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/web_login.h"
#include "util/paths.h"

namespace {

const TestPorts kPorts{24300};

const char kLoginPage[] = "<html><body>login page</body></html>\n";
const char kHomePage[] = "<html><body>home page</body></html>\n";
const char kStyle[] = "body { color: #123456; }\n";

std::string http_url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(kPorts.http()) + path; }
std::string https_url(const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(kPorts.https()) + path;
}

std::set<std::string> list_dir(const std::string& path) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// The page fixtures of this test (the installation ships no pages yet) and
// a certificate made now, never one from the sources.
void write_fixtures() {
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("login.asp"), kLoginPage));
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("home.asp"), kHomePage));
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("message.asp"), "<html>message</html>\n"));
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("style.css"), kStyle));
}

// A connection to the agent's port; IPv4 from `source` (an address of
// 127.0.0.0/8) when given.
int connect_to(int port, int family = AF_INET, const char* source = nullptr) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int done;
  if (family == AF_INET) {
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    done = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    done = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (done != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

bool readable_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Reads one response (head and Content-Length body) within the time; the
// text read so far when the time runs out or the peer closes.
std::string read_response(int fd, int timeout_ms) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::size_t head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t at = text.find("Content-Length: ");
      if (at != std::string::npos && text.size() >= head_end + 4 + std::stoul(text.substr(at + 16))) return text;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || !readable_within(fd, left)) return text;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// True when the server has closed the connection: end of stream waiting, or
// a reset (bytes sent after its close, or left unread when it closed).
bool closed_by_server(int fd) {
  if (!readable_within(fd, 0)) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class WebServerTest : public testing::Test {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    write_fixtures();
  }
  void StartAgent(const std::function<void(AgentSettings&)>& change = {}) {
    ASSERT_TRUE(Test_WriteAgentSettings(kPorts, change));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  }
  AgentProcess agent_;
};

TEST_F(WebServerTest, StaticFileAndPagesWithoutASession) {
  StartAgent([](AgentSettings& s) { s.force_https = 0; });
  EXPECT_NE(Test_EventLog().find("IPv4-HTTP: OK IPv6-HTTP: OK IPv4-HTTPS: OK IPv6-HTTPS: OK"), std::string::npos)
      << Test_EventLog();
  const std::set<std::string> tmp_before = list_dir(Path_TmpDir());
  const std::set<std::string> tempage_before = list_dir(Test_Htdocs("tempage"));

  CommandResult css = Test_Run({"curl", "-s", "-i", "--max-time", "10", http_url("/style.css")});
  ASSERT_EQ(css.status, 0) << css.output;
  EXPECT_EQ(css.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << css.output;
  EXPECT_NE(css.output.find("\r\nContent-Type: text/css\r\n"), std::string::npos) << css.output;
  EXPECT_NE(css.output.find("\r\nContent-Length: " + std::to_string(sizeof kStyle - 1) + "\r\n"), std::string::npos);
  EXPECT_EQ(css.output.substr(css.output.size() - (sizeof kStyle - 1)), kStyle);

  CommandResult v6 = Test_Run({"curl", "-s", "--max-time", "10", "http://[::1]:" + std::to_string(kPorts.http()) +
                                                                       "/style.css"});
  EXPECT_EQ(v6.output, kStyle);

  // Pages and missing targets answer the login page without a session.
  for (const char* path : {"/home.asp", "/", "/missing.css", "/..%2f..%2fagent.ini", "/tempage/event_log.csv"}) {
    CommandResult page = Test_Run({"curl", "-s", "-w", " %{http_code} %{content_type}", "--max-time", "10",
                                   "--path-as-is", http_url(path)});
    EXPECT_EQ(page.output, std::string(kLoginPage) + " 200 text/html") << path;
  }
  // Expanded page files are gone once their connections have ended.
  ASSERT_TRUE(Test_WaitFor([&] { return list_dir(Path_TmpDir()) == tmp_before; }, 3000));
  EXPECT_EQ(list_dir(Test_Htdocs("tempage")), tempage_before);

  // Unknown method and version get their error responses.
  CommandResult bad = Test_Run({"curl", "-s", "-i", "--max-time", "10", "-X", "DELETE", http_url("/")});
  EXPECT_EQ(bad.output.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bad.output;
  int fd = connect_to(kPorts.http());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, "GET / HTTP/1.2\r\n\r\n"));
  EXPECT_EQ(read_response(fd, 5000).rfind("HTTP/1.1 505 HTTP version not supported\r\n", 0), 0u);
  ::close(fd);
}

TEST_F(WebServerTest, HttpOneOneKeepsTheConnectionUnlessToldToClose) {
  StartAgent();
  struct Case {
    const char* version;
    const char* connection;  // the Connection header sent ("Connection:" sends none)
    const char* connects;  // new connections of the first and the second transfer
  };
  const Case cases[] = {
      {"--http1.1", "Connection:", "1 0 "},
      {"--http1.1", "Connection: close", "1 1 "},
      {"--http1.0", "Connection: Keep-Alive", "1 0 "},
      {"--http1.0", "Connection:", "1 1 "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", c.version, "--max-time", "10", "-o", "/dev/null", "-o",
                                     "/dev/null", "-w", "%{num_connects} ", "-H", c.connection};
    argv.push_back(http_url("/style.css"));
    argv.push_back(http_url("/style.css"));
    CommandResult r = Test_Run(argv);
    EXPECT_EQ(r.output, c.connects) << c.version << " " << c.connection;
  }
}

TEST_F(WebServerTest, TlsSessionsTheServerEndedAreResumed) {
  ASSERT_TRUE(Test_WriteWebCertificate("web-cert"));
  StartAgent();
  const std::string address = "127.0.0.1:" + std::to_string(kPorts.https());
  const std::string dir = Test_ScratchDir("tls-resume");
  // The request asks the server to end the connection after its answer.
  const std::string request = "printf 'GET /style.css HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | ";
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const std::string session = dir + "/session" + version;
    const std::string client = "openssl s_client -connect " + address + " " + version + " -ign_eof ";
    CommandResult first = Test_Run({"sh", "-c", request + client + "-sess_out " + session}, 20000);
    EXPECT_NE(first.output.find(std::string("New, TLSv1.") + version[6]), std::string::npos) << version << first.output;
    EXPECT_NE(first.output.find(kStyle), std::string::npos) << version << first.output;
    CommandResult second = Test_Run({"sh", "-c", request + client + "-sess_in " + session}, 20000);
    EXPECT_NE(second.output.find(std::string("Reused, TLSv1.") + version[6]), std::string::npos)
        << version << second.output;
    EXPECT_NE(second.output.find(kStyle), std::string::npos) << version << second.output;
  }
}

TEST_F(WebServerTest, HttpsFromTls12UpAndNothingOlder) {
  ASSERT_TRUE(Test_WriteWebCertificate("web-cert"));
  StartAgent([](AgentSettings& s) { s.force_https = 1; });
  EXPECT_EQ(Test_CountInLog("SSL: Failed"), 0) << Test_EventLog();
  CommandResult css = Test_Run({"curl", "-s", "-k", "--max-time", "10", https_url("/style.css")});
  EXPECT_EQ(css.output, kStyle);
  // Force HTTPS sends a plain request to HTTPS; curl follows it.
  CommandResult moved = Test_Run({"curl", "-s", "-i", "--max-time", "10", http_url("/?a=1")});
  EXPECT_NE(moved.output.find("\r\nLocation: https://127.0.0.1:" + std::to_string(kPorts.https()) + "/?a=1\r\n"),
            std::string::npos)
      << moved.output;
  CommandResult followed = Test_Run({"curl", "-s", "-k", "-L", "--max-time", "10", http_url("/")});
  EXPECT_EQ(followed.output, kLoginPage);
  CommandResult page = Test_Run({"curl", "-s", "-k", "--max-time", "10", "-H", "Connection: Keep-Alive",
                                 https_url("/home.asp"), https_url("/style.css")});
  EXPECT_EQ(page.output, std::string(kLoginPage) + kStyle);

  const std::string address = "127.0.0.1:" + std::to_string(kPorts.https());
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    CommandResult r = Test_Run({"openssl", "s_client", "-connect", address, version}, 20000);
    EXPECT_EQ(r.status, 0) << version << r.output;
    EXPECT_NE(r.output.find(std::string("New, TLSv1.") + version[6] + ", Cipher is "), std::string::npos)
        << version << r.output;
  }
  // The client is allowed TLS 1.1 at the lowest security level: the refusal
  // is the server's.
  CommandResult old = Test_Run(
      {"openssl", "s_client", "-connect", address, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, 20000);
  EXPECT_NE(old.status, 0) << old.output;
  EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;
  EXPECT_NE(old.output.find("Cipher is (NONE)"), std::string::npos) << old.output;
}

// "127.0.<third>.<fourth>": the address of one client host of a test.
std::string host_address(int third, int fourth) {
  return "127.0." + std::to_string(third) + "." + std::to_string(fourth);
}

// The agent's descriptors that are sockets.
int agent_sockets(int pid) {
  int sockets = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : list_dir(dir)) {
    char target[64] = {};
    if (::readlink((dir + "/" + name).c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0)
      ++sockets;
  }
  return sockets;
}

// The agent's resident memory in kB (VmRSS of /proc/PID/status).
long resident_kb(int pid) {
  const std::string status = Test_ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Opens `count` connections of each of `hosts` addresses 127.0.<third>.h
// and sends each the bytes; returns them (an empty list when one failed).
std::vector<int> connections_of(int hosts, int count, int third, const std::string& bytes) {
  std::vector<int> fds;
  for (int host = 1; host <= hosts; ++host) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_to(kPorts.http(), AF_INET, host_address(third, host).c_str());
      if (fd < 0 || !send_text(fd, bytes)) return {};
      fds.push_back(fd);
    }
  }
  return fds;
}

int count_closed(const std::vector<int>& fds) {
  return static_cast<int>(std::count_if(fds.begin(), fds.end(), closed_by_server));
}

// 128 records, four for each of 32 hosts holding a connection between
// requests: a client of another address takes the record that has been
// idle longest, and the others stay.
TEST_F(WebServerTest, ClientOfANewAddressTakesARecordOfTheFullTable) {
  StartAgent();
  const std::string request = "GET /style.css HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
  std::vector<int> held;
  for (int host = 1; host <= kWebMaxConnections / kWebConnectionsPerAddress; ++host) {
    for (int i = 0; i < kWebConnectionsPerAddress; ++i) {
      int fd = connect_to(kPorts.http(), AF_INET, host_address(2, host).c_str());
      ASSERT_GE(fd, 0) << host;
      ASSERT_TRUE(send_text(fd, request));
      ASSERT_NE(read_response(fd, 5000).find(kStyle), std::string::npos) << "host " << host << " client " << i;
      held.push_back(fd);
    }
  }
  int last = connect_to(kPorts.http(), AF_INET, "127.0.3.1");
  ASSERT_GE(last, 0);
  ASSERT_TRUE(send_text(last, request));
  EXPECT_NE(read_response(last, 5000).find(kStyle), std::string::npos);
  EXPECT_TRUE(Test_WaitFor([&] { return count_closed(held) == 1; }, 5000));
  EXPECT_EQ(count_closed(held), 1);
  ::close(last);
  for (int fd : held) ::close(fd);
}

// 32 addresses with four connections each send a complete head and then
// their bodies byte by byte: every record is taken, yet another address
// gets its page, taking one record; bodies a login cannot take are answered
// 413 at once, uploads beyond the body budget 503, and the agent's memory
// stays small throughout.
TEST_F(WebServerTest, TricklingBodiesLeaveAnotherAddressItsPageAndTheMemorySmall) {
  StartAgent();
  const long rss_before = resident_kb(agent_.pid());
  const int sockets_before = agent_sockets(agent_.pid());
  const std::vector<int> trickling = connections_of(
      32, 4, 4, "POST /tarvo/login HTTP/1.1\r\nHost: x\r\nContent-Length: 16000\r\n\r\nUsername=");
  ASSERT_EQ(trickling.size(), static_cast<std::size_t>(kWebMaxConnections));
  ASSERT_TRUE(Test_WaitFor([&] { return agent_sockets(agent_.pid()) >= sockets_before + kWebMaxConnections; }, 10000))
      << agent_sockets(agent_.pid()) - sockets_before;
  for (int fd : trickling) ::send(fd, "a", 1, MSG_NOSIGNAL);
  CommandResult page =
      Test_Run({"curl", "-s", "--interface", "127.0.5.1", "--max-time", "5", http_url("/style.css")}, 10000);
  EXPECT_EQ(page.output, kStyle);
  EXPECT_EQ(count_closed(trickling), 1);

  // Announced beyond what a login takes: refused before a byte of it comes.
  int big = connect_to(kPorts.http(), AF_INET, "127.0.5.2");
  ASSERT_TRUE(send_text(big, "POST /tarvo/login HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"));
  EXPECT_EQ(read_response(big, 5000).rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u);
  ::close(big);

  // Settings uploads of the largest size: one fits the budget, the others
  // are answered 503 before their bodies come.
  std::vector<int> uploads = connections_of(
      4, 4, 6, "POST /en/sys_batch.asp HTTP/1.1\r\nContent-Length: " + std::to_string(kHttpBodyLimit) + "\r\n\r\n");
  ASSERT_EQ(uploads.size(), 16u);
  int busy = 0;
  int reading = -1;
  for (int fd : uploads) {
    const std::string answer = read_response(fd, 2000);
    if (answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0)
      ++busy;
    else if (answer.empty())
      reading = fd;
  }
  EXPECT_EQ(busy, 15);
  ASSERT_GE(reading, 0);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_text(reading, chunk)) << i;
  // What all of it holds is the budget's upload and small buffers; the
  // sanitizers' own memory aside, the whole agent stays under 32 MB.
  const long rss = resident_kb(agent_.pid());
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss - rss_before, kHttpBodyBudget / 1024 + 8 * 1024) << rss << " kB, " << rss_before << " kB before";
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss, 32 * 1024) << "kB";
#endif
  for (int fd : uploads) ::close(fd);
  for (int fd : trickling) ::close(fd);
}

// The responses in `text`, split by their heads' Content-Length (a head
// of a HEAD answer given as `bodiless`, by its index, has none).
std::vector<std::string> split_responses(std::string text, const std::set<std::size_t>& bodiless) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) break;
    const std::string length = Test_HeaderLine(text.substr(0, head_end + 4), "Content-Length");
    std::size_t size = head_end + 4;
    if (!bodiless.count(out.size()) && !length.empty()) size += std::stoul(length.substr(16));
    out.push_back(text.substr(0, size));
    text.erase(0, std::min(size, text.size()));
  }
  return out;
}

// Requests sent in one write, a HEAD among them, are answered one after
// another in their order; the HEAD gets the head the GET gets (the expanded
// page's length) and no body.
TEST_F(WebServerTest, PipelinedRequestsAreAnsweredInOrderAndHeadGetsTheHeadAlone) {
  const std::string page = "<html><body>login <% NO_SUCH_NAME %>page</body></html>\n";
  const std::string expanded = "<html><body>login page</body></html>\n";
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("login.asp"), page));
  StartAgent([](AgentSettings& s) { s.force_https = 0; });
  int fd = connect_to(kPorts.http());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, "HEAD /home.asp HTTP/1.1\r\n\r\nGET /style.css HTTP/1.1\r\n\r\n"
                            "GET /home.asp HTTP/1.1\r\n\r\nHEAD /style.css HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string text;
  char chunk[4096];
  while (readable_within(fd, 5000)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::vector<std::string> answers = split_responses(text, {0, 3});
  ASSERT_EQ(answers.size(), 4u) << text;
  for (const std::string& a : answers) EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
  const std::string length = "Content-Length: " + std::to_string(expanded.size());
  EXPECT_EQ(Test_HeaderLine(answers[0], "Content-Length"), length);
  EXPECT_EQ(answers[0].substr(answers[0].size() - 4), "\r\n\r\n");
  EXPECT_EQ(answers[1].substr(answers[1].find("\r\n\r\n") + 4), kStyle);
  EXPECT_EQ(answers[2].substr(answers[2].find("\r\n\r\n") + 4), expanded);
  EXPECT_EQ(Test_HeaderLine(answers[3], "Content-Length"), "Content-Length: " + std::to_string(sizeof kStyle - 1));
  EXPECT_EQ(answers[3].substr(answers[3].size() - 4), "\r\n\r\n");
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("login.asp"), kLoginPage));
}

// Form answers redirect to a path on the server asked: a Referer naming
// another host (with a matching Origin, so the post is taken) changes
// nothing of the Location.
TEST_F(WebServerTest, FormAnswersRedirectToTheirOwnPaths) {
  StartAgent([](AgentSettings& s) { s.force_https = 0; });
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(kPorts.http());
  struct Case {
    const char* path;
    const char* location;
  };
  for (const Case& c : {Case{"/tarvo/login", "Location: /message.asp"}, Case{"/en/dev_config.asp", "Location: /login.asp"}}) {
    CommandResult r = Test_Run({"curl", "-s", "-i", "--max-time", "10", "-H", origin, "-H",
                                "Referer: http://evil.example/en/home.asp", "--data", "Username=x&Response=y",
                                http_url(c.path)});
    EXPECT_EQ(r.output.rfind("HTTP/1.1 302 Redirect\r\n", 0), 0u) << c.path << r.output;
    EXPECT_EQ(Test_HeaderLine(r.output, "Location"), c.location) << c.path << r.output;
  }
}

// One address holds four connections: a fifth takes the place of the one
// that has waited longest between requests, and is closed at once while all
// four are busy with a request. Another address is served meanwhile.
TEST_F(WebServerTest, OneAddressHoldsFourConnections) {
  StartAgent();
  const char* host = "127.0.0.21";
  const std::string request = "GET /style.css HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
  std::vector<int> idle;
  for (int i = 0; i < kWebConnectionsPerAddress; ++i) {
    idle.push_back(connect_to(kPorts.http(), AF_INET, host));
    ASSERT_GE(idle.back(), 0);
    ASSERT_TRUE(send_text(idle.back(), request));
    ASSERT_NE(read_response(idle.back(), 5000).find(kStyle), std::string::npos) << i;
  }
  int fifth = connect_to(kPorts.http(), AF_INET, host);
  ASSERT_GE(fifth, 0);
  ASSERT_TRUE(send_text(fifth, request));
  EXPECT_NE(read_response(fifth, 5000).find(kStyle), std::string::npos);
  EXPECT_TRUE(Test_WaitFor([&] { return closed_by_server(idle[0]); }, 5000)) << "the longest waiting one";
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closed_by_server(idle[i])) << i;
  for (int fd : idle) ::close(fd);
  ::close(fifth);

  std::vector<int> busy;
  for (int i = 0; i < kWebConnectionsPerAddress; ++i) {
    busy.push_back(connect_to(kPorts.http(), AF_INET, host));
    ASSERT_GE(busy.back(), 0);
    ASSERT_TRUE(send_text(busy.back(), "GET /style.css HTTP/1.1\r\n"));
  }
  // Once the four are seen busy (their first bytes in), a fifth is closed.
  EXPECT_TRUE(Test_WaitFor(
      [&] {
        int probe = connect_to(kPorts.http(), AF_INET, host);
        const bool refused = Test_WaitFor([&] { return closed_by_server(probe); }, 1000);
        ::close(probe);
        return refused;
      },
      5000));
  for (int fd : busy) EXPECT_FALSE(closed_by_server(fd));
  CommandResult other =
      Test_Run({"curl", "-s", "--interface", "127.0.0.22", "--max-time", "10", http_url("/style.css")});
  EXPECT_EQ(other.output, kStyle);
  for (int fd : busy) ::close(fd);
}

// Many connections of one address that trickle bytes (request heads over
// HTTP, a handshake over HTTPS) leave the pages to another address: it gets
// every page it asks for while they go on.
TEST_F(WebServerTest, SlowClientsOfOneAddressLeaveThePagesToAnother) {
  ASSERT_TRUE(Test_WriteWebCertificate("web-cert"));
  StartAgent();
  const char* slow_host = "127.0.0.31";
  std::vector<int> slow;
  for (int i = 0; i < 30; ++i) slow.push_back(connect_to(kPorts.http(), AF_INET, slow_host));
  for (int i = 0; i < 10; ++i) slow.push_back(connect_to(kPorts.https(), AF_INET, slow_host));
  for (int fd : slow) ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string http = "GET /style.css HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(400, 'a');
    const std::string hello = std::string("\x16\x03\x01\x02\x00\x01", 6) + std::string(400, '\0');
    for (std::size_t k = 0; !stop; ++k) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        const std::string& bytes = i < 30 ? http : hello;
        ::send(slow[i], &bytes[k % bytes.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int t = 0; t < 5 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The address keeps no more than its share of them.
  EXPECT_TRUE(Test_WaitFor(
      [&] {
        int open = 0;
        for (int fd : slow) open += closed_by_server(fd) ? 0 : 1;
        return open <= kWebConnectionsPerAddress;
      },
      10000));
  for (int round = 0; round < 4; ++round) {
    for (const std::string& url : {http_url("/style.css"), https_url("/style.css")}) {
      CommandResult page =
          Test_Run({"curl", "-s", "-k", "--interface", "127.0.0.32", "--max-time", "5", url}, 10000);
      EXPECT_EQ(page.output, kStyle) << url << " round " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

// A request, head or body, that is not complete ten seconds after its first
// byte is closed however steadily its bytes come, and so is a TLS
// handshake.
TEST_F(WebServerTest, RequestDeadlineClosesTricklingConnections) {
  ASSERT_TRUE(Test_WriteWebCertificate("web-cert"));
  StartAgent();
  int http = connect_to(kPorts.http(), AF_INET, "127.0.0.41");
  int https = connect_to(kPorts.https(), AF_INET, "127.0.0.42");
  int body = connect_to(kPorts.http(), AF_INET, "127.0.0.43");
  ASSERT_GE(http, 0);
  ASSERT_GE(https, 0);
  ASSERT_GE(body, 0);
  ASSERT_TRUE(send_text(body, "POST /tarvo/login HTTP/1.1\r\nContent-Length: 4000\r\n\r\n"));
  const std::string head = "GET /style.css HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
  const std::string hello = std::string("\x16\x03\x01\x02\x00\x01", 6) + std::string(4000, '\0');
  // A byte every 200 ms (the wait polls every 20 ms): never idle.
  std::size_t k = 0;
  const bool closed = Test_WaitFor(
      [&] {
        if (k % 10 == 0) {
          ::send(http, &head[k / 10], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ::send(https, &hello[k / 10], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ::send(body, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ++k;
        return closed_by_server(http) && closed_by_server(https) && closed_by_server(body);
      },
      30000);
  EXPECT_TRUE(closed) << "after " << k / 10 << " bytes";
  ::close(http);
  ::close(https);
  ::close(body);
}

// A silent client and a silent client of the TLS port are both closed by
// the idle rule: kept at 15 seconds, gone by 25.
TEST_F(WebServerTest, IdleConnectionsAndHandshakesCloseAfterTwentySeconds) {
  ASSERT_TRUE(Test_WriteWebCertificate("web-cert"));
  StartAgent();
  int plain = connect_to(kPorts.http());
  int handshake = connect_to(kPorts.https());
  ASSERT_GE(plain, 0);
  ASSERT_GE(handshake, 0);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(15));
  EXPECT_FALSE(closed_by_server(plain));
  EXPECT_FALSE(closed_by_server(handshake));
  EXPECT_TRUE(Test_WaitFor([&] { return closed_by_server(plain) && closed_by_server(handshake); }, 10000));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 18.0);  // idle time is counted in whole seconds
  ::close(plain);
  ::close(handshake);
}

// Pages are expanded in memory: a page larger than the connection's buffer,
// held by a client that reads it piecewise, and one whose client goes away
// mid-response, leave nothing in the temporary directory, and the whole page
// still arrives.
TEST_F(WebServerTest, ExpandedPagesLeaveNoFiles) {
  const std::string big(3 << 20, 'p');
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("login.asp"), big));
  StartAgent([](AgentSettings& s) { s.force_https = 0; });
  const std::set<std::string> before = list_dir(Path_TmpDir());
  auto held_page = [] {
    int fd = connect_to(kPorts.http());
    EXPECT_TRUE(send_text(fd, "GET /home.asp HTTP/1.1\r\n\r\n"));
    return fd;
  };
  int gone = held_page();
  int slow = held_page();
  ::close(gone);
  std::string response;
  char chunk[1 << 18];
  for (;;) {
    EXPECT_EQ(list_dir(Path_TmpDir()), before);
    const ssize_t n = ::recv(slow, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    response.append(chunk, static_cast<std::size_t>(n));
    if (response.size() >= big.size() && response.find("\r\n\r\n") != std::string::npos &&
        response.size() - response.find("\r\n\r\n") - 4 == big.size())
      break;
  }
  const std::size_t head = response.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(response.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
  EXPECT_EQ(response.size() - head - 4, big.size());
  ::close(slow);
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("login.asp"), kLoginPage));
}

void send_trap(int event);

// A hibernation closes every web connection first; after the resume the
// socket check opens the listeners again and pages are served as before.
TEST_F(WebServerTest, HibernationClosesConnectionsAndTheListenersComeBack) {
  StartAgent([](AgentSettings& s) {
    auto& source = s.sources[s.source_count++];
    Test_SetText(source.ip, "127.0.0.1");
    Test_SetText(source.community, "upsnet");
    s.reactions[kReactionPowerFail].delay = 6;  // outlasts the socket check after the resume
    s.shutdown_type = 2;
    s.notify_enable = 0;
    s.force_https = 0;
  });
  ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
  int held = connect_to(kPorts.http());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(send_text(held, "GET /style.css HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"));
  ASSERT_NE(read_response(held, 5000).find(kStyle), std::string::npos);

  send_trap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.hibernate") == 1; }, 15000)) << Test_EventLog();
  EXPECT_TRUE(Test_WaitFor([&] { return closed_by_server(held); }, 2000));
  ::close(held);
  // The power is still out after the resume, so a new countdown would put
  // the host back to sleep: the card's restore trap ends it.
  ASSERT_TRUE(Test_WaitFor(
      [] {
        send_trap(4);
        return Test_EventLog().find("Utility power restored.") != std::string::npos;
      },
      15000))
      << Test_EventLog();
  CommandResult css = Test_Run({"curl", "-s", "--retry", "10", "--retry-connrefused", "--retry-delay", "1",
                                "--max-time", "30", http_url("/style.css")});
  EXPECT_EQ(css.output, kStyle) << Test_EventLog();
}

// A TLS client that completes its handshake and request, then never reads.
struct TlsClient {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  bool Open(int port, const std::string& request, const char* source = nullptr) {
    context = SSL_CTX_new(TLS_client_method());
    fd = connect_to(port, AF_INET, source);
    if (!context || fd < 0) return false;
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
  }
  ~TlsClient() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }
};

void send_trap(int event) {
  ASSERT_EQ(Test_SendCardTrap(kPorts, event), "");
}

// Twenty clients that stall in every way a client can: silent after the
// connect (HTTP, and HTTPS before its handshake), one byte a second, or a
// big response never read (HTTP and HTTPS). The countdown still ends on
// time, traps sent meanwhile are all logged, and every client is still held
// when the host is shut down.
TEST_F(WebServerTest, HostileClientsDelayNeitherCountdownNorTraps) {
  ASSERT_TRUE(Test_WriteWebCertificate("web-cert"));
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("big.png"), std::string(32 << 20, 'x')));
  constexpr int kDelay = 6;
  ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [](AgentSettings& s) {
    auto& source = s.sources[s.source_count++];
    Test_SetText(source.ip, "127.0.0.1");
    Test_SetText(source.community, "upsnet");
    s.reactions[kReactionPowerFail].delay = kDelay;
    s.notify_enable = 0;
  }));
  ASSERT_TRUE(agent_.Start()) << agent_.last_error;
  ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();

  // Each kind from hosts of its own, within their share of connections.
  std::vector<int> silent, dribbling, unread;
  for (int i = 0; i < 4; ++i) silent.push_back(connect_to(kPorts.http(), AF_INET, "127.0.0.51"));
  for (int i = 0; i < 4; ++i) silent.push_back(connect_to(kPorts.https(), AF_INET, "127.0.0.52"));
  for (int i = 0; i < 3; ++i) dribbling.push_back(connect_to(kPorts.http(), AF_INET, "127.0.0.53"));
  for (int i = 0; i < 3; ++i) dribbling.push_back(connect_to(kPorts.https(), AF_INET, "127.0.0.54"));
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(kPorts.http(), AF_INET, "127.0.0.55");
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_text(fd, "GET /big.png HTTP/1.1\r\n\r\n"));
    unread.push_back(fd);
  }
  std::vector<std::unique_ptr<TlsClient>> tls_unread;
  for (int i = 0; i < 3; ++i) {
    tls_unread.push_back(std::make_unique<TlsClient>());
    ASSERT_TRUE(tls_unread.back()->Open(kPorts.https(), "GET /big.png HTTP/1.1\r\n\r\n", "127.0.0.56")) << i;
  }
  for (int fd : silent) ASSERT_GE(fd, 0);
  for (int fd : dribbling) ASSERT_GE(fd, 0);

  // One byte a second: a request line for HTTP, a TLS record that announces
  // more than ever comes for HTTPS.
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    const std::string http = "GET /style.css HTTP/1.1\r\nHost: x\r\n";
    const std::string hello = std::string("\x16\x03\x01\x02\x00\x01", 6) + std::string(64, '\0');
    for (std::size_t k = 0; !stop; ++k) {
      for (std::size_t i = 0; i < dribbling.size(); ++i) {
        const std::string& bytes = i < 3 ? http : hello;
        if (k < bytes.size()) ::send(dribbling[i], &bytes[k], 1, MSG_NOSIGNAL);
      }
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const auto start = std::chrono::steady_clock::now();
  send_trap(3);
  for (int event : {7, 9, 13, 15}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    send_trap(event);
  }
  bool shut = Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, (kDelay + 20) * 1000);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  dribbler.join();
  ASSERT_TRUE(shut) << Test_EventLog();
  // The countdown itself takes the delay plus up to a second of status scan;
  // a stalled loop would not shut down at all.
  EXPECT_GE(elapsed, kDelay - 1.0);
  EXPECT_LE(elapsed, kDelay + 3.0) << Test_EventLog();
  for (int event : {7, 9, 13, 15})
    EXPECT_EQ(Test_CountInLog("UPS event " + std::to_string(event)), 1) << event << Test_EventLog();

  // Every silent client was still held when the host went down (the
  // dribbling ones meet the head deadline about then).
  for (int fd : silent) EXPECT_FALSE(closed_by_server(fd));

  // Once they are gone the server answers again.
  for (int fd : silent) ::close(fd);
  for (int fd : dribbling) ::close(fd);
  for (int fd : unread) ::close(fd);
  tls_unread.clear();
  CommandResult css = Test_Run({"curl", "-s", "--retry", "5", "--retry-all-errors", "--retry-delay", "1",
                                "--max-time", "20", http_url("/style.css")});
  EXPECT_EQ(css.output, kStyle);
  ::unlink(Test_Htdocs("big.png").c_str());
}

}  // namespace
