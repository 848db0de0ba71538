// The connection table in process, over loopback sockets and a scratch web
// root: a slow reader gets a large file whole through partial writes that
// continue on later passes while no pass waits, each waiting connection is
// in the loop's wait set with its direction, a client beyond the full table
// replaces a waiting record or is closed, and the listeners leave the wait
// set while descriptors run short.
#include "web/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "util/fd_budget.h"
#include "util/wait_set.h"
#include "web/form.h"

namespace {

// Returns a blocking descriptor the caller has to close, or -1 when the connection fails. A
// loopback connect completes through the listener's backlog before anything accepts it, so one
// thread can play both client and server.
int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Collects a fresh set on each call, so the answer follows the connection's present state and not
// what the last Loop_Wait waited on. One common bit between the entry's events and the mask is
// enough.
bool in_wait_set(int fd, short events) {
  WaitSet set;
  Loop_CollectWaitSet(set);
  for (std::size_t i = 0; i < set.count; ++i)
    if (set.fds[i].fd == fd && (set.fds[i].events & events)) return true;
  return false;
}

// TearDown also runs after a failed ASSERT, so the server is shut down before the next test calls
// Web_Init.
class WebServerShellTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = Test_ScratchDir("web-shell"); }
  void TearDown() override { Web_Shutdown(); }
  std::string dir_;
};

// Builds the web root below the directory the tests hand to Web_Init as the install path. A failed
// mkdir is recorded as a test failure, but the path is still returned.
std::string make_root(const std::string& dir) {
  std::string root = dir + "/httpd/htdocs";
  std::string command = "mkdir -p '" + root + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return root;
}

TEST_F(WebServerShellTest, SlowReaderGetsALargeFileWithoutStallingAPass) {
  const std::string root = make_root(dir_);
  std::string content(6 << 20, '\0');
  // The period of 23 does not divide a power of two, so a lost or repeated block shows in the body
  // comparison. For example 4096 % 23 is 2, so the byte at 4096 is 'c' while the one at 0 is 'a'.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(Test_WriteFile(root + "/big.png", content));
  // Static storage keeps the characters behind c_str() alive past the test body, because TearDown
  // calls Web_Shutdown after the body's locals are gone.
  static std::string install;
  install = dir_;
  ASSERT_EQ(Web_Init(install.c_str(), nullptr, nullptr, 2), 1);
  const int port = 24610;
  Web_OpenListeners(port, port + 1, 1, 0);

  int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  // A small receive buffer, drained by at most 4096 bytes a pass, makes the client fall behind, so
  // the server has to hold the rest of the 6291456 bytes over many passes.
  int small = 32768;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = "GET /big.png HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  std::string received;
  double slowest_pass_ms = 0;
  bool waited_for_writable = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stays 0 until the blank line after the headers has arrived, then holds the full response
  // length. With the blank line found at offset 150 it is 150 + 4 + 6291456 = 6291610.
  std::size_t expected = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // The wait stays outside the timed span, so slowest_pass_ms measures Web_Poll alone.
    Loop_Wait(10);
    auto begin = std::chrono::steady_clock::now();
    Web_Poll();
    slowest_pass_ms = std::max(
        slowest_pass_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    // The only client so far takes the first record, which is why index 0 is looked at throughout.
    const HttpConnection& c = Web_Connections()[0];
    if (c.state == ConnState::kSending && in_wait_set(c.socket, POLLOUT)) waited_for_writable = true;
    char buffer[4096];
    // Client and server share this thread: a blocking recv would keep Web_Poll from running, and
    // the awaited bytes would never be sent.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    std::size_t head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos && !expected) expected = head_end + 4 + content.size();
    if (expected && received.size() >= expected) break;
  }
  ASSERT_NE(received.find("\r\n\r\n"), std::string::npos) << received.size();
  EXPECT_EQ(received.size(), expected);
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(received.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(received.substr(received.find("\r\n\r\n") + 4) == content) << "body differs";
  EXPECT_TRUE(waited_for_writable);
  // A pass never waits for the client; the bound is loose for a loaded machine.
  EXPECT_LT(slowest_pass_ms, 500.0);

  // Keep-alive: the record waits for the next request, readable direction.
  for (int i = 0; i < 100 && Web_Connections()[0].state != ConnState::kReceiving; ++i) {
    Loop_Wait(10);
    Web_Poll();
  }
  EXPECT_EQ(Web_Connections()[0].state, ConnState::kReceiving);
  EXPECT_TRUE(in_wait_set(Web_Connections()[0].socket, POLLIN));
  ::close(fd);
}

// Head and body go out in one gathering write; what a full socket did not
// take stays at the front of the two, inside the head or the body, and the
// next write goes on from there.
TEST(WebSendTogetherTest, PartialWritesContinueWhereTheyStopped) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  int small = 4096;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string head_text(20000, 'h'), body_text(200000, 'b');
  for (std::size_t i = 0; i < head_text.size(); ++i) head_text[i] = static_cast<char>('A' + i % 26);
  for (std::size_t i = 0; i < body_text.size(); ++i) body_text[i] = static_cast<char>('a' + i % 23);
  std::string_view head = head_text, body = body_text;
  std::string received;
  bool stopped_in_head = false, spanned_both = false;
  while (!head.empty() || !body.empty()) {
    const std::size_t head_before = head.size();
    const long n = Web_SendTogether(pair[0], head, body);
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      char chunk[1000];
      const ssize_t got = ::read(pair[1], chunk, sizeof chunk);
      ASSERT_GT(got, 0);
      received.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    ASSERT_GT(n, 0);
    if (!head.empty() && head.size() < head_before) stopped_in_head = true;
    if (head_before > 0 && head.empty() && body.size() < body_text.size()) spanned_both = true;
  }
  std::string_view nothing;
  EXPECT_EQ(Web_SendTogether(pair[0], nothing, nothing), 0);
  ::close(pair[0]);
  char chunk[65536];
  for (ssize_t got; (got = ::read(pair[1], chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      ASSERT_EQ(errno, EAGAIN);
      continue;
    }
    received.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pair[1]);
  EXPECT_TRUE(received == head_text + body_text) << received.size();
  EXPECT_TRUE(stopped_in_head);
  EXPECT_TRUE(spanned_both);
}

// With the one record taken, a new client of the same address takes it
// while it waits between requests, and is closed at once while it is busy;
// the listeners stay in the wait set throughout.
TEST_F(WebServerShellTest, ClientBeyondTheFullTableReplacesAWaitingRecordOrIsClosed) {
  make_root(dir_);
  static std::string install;
  install = dir_;
  ASSERT_EQ(Web_Init(install.c_str(), nullptr, nullptr, 1), 1);
  const int port = 24620;
  Web_OpenListeners(port, port + 1, 1, 0);
  WaitSet set;
  Loop_CollectWaitSet(set);
  const std::size_t idle_count = set.count;
  EXPECT_GE(idle_count, 2u);  // the two HTTP listeners
  auto poll_until = [](auto done) {
    for (int i = 0; i < 100 && !done(); ++i) {
      Loop_Wait(10);
      Web_Poll();
    }
    return done();
  };
  auto ended = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };

  int first = connect_local(port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(poll_until([] { return Web_Connections()[0].state == ConnState::kReceiving; }));
  Loop_CollectWaitSet(set);
  EXPECT_EQ(set.count, idle_count + 1) << "the listeners stay, the connection comes";

  int second = connect_local(port);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(poll_until([&] { return ended(first); })) << "the waiting record is taken";
  ASSERT_EQ(Web_Connections()[0].state, ConnState::kReceiving);
  ASSERT_EQ(::send(second, "G", 1, 0), 1);
  ASSERT_TRUE(poll_until([] { return Web_Connections()[0].head_begun; }));
  const int busy_socket = Web_Connections()[0].socket;

  int third = connect_local(port);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(poll_until([&] { return ended(third); })) << "a busy record stays";
  EXPECT_EQ(Web_Connections()[0].socket, busy_socket);
  EXPECT_FALSE(ended(second));

  Web_CloseAll();
  Loop_CollectWaitSet(set);
  EXPECT_EQ(set.count, idle_count - 2);
  for (int fd : {first, second, third}) ::close(fd);
}

// With descriptors for two connections beside the reserve, the third waits
// in the queue, its listener out of the wait set, until one of the two ends.
TEST_F(WebServerShellTest, AcceptingPausesBeforeTheDescriptorReserveIsTouched) {
  make_root(dir_);
  static std::string install;
  install = dir_;
  ASSERT_EQ(Web_Init(install.c_str(), nullptr, nullptr, 8), 1);
  const int port = 24630;
  Web_OpenListeners(port, port + 1, 1, 0);
  WaitSet set;
  Loop_CollectWaitSet(set);
  const std::size_t idle_count = set.count;
  std::vector<int> clients;
  // All three clients connect before the limit drops, because their own descriptors count against
  // the same process limit.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect_local(port));
    ASSERT_GE(clients.back(), 0);
  }
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // The clients and listeners are already in Fd_OpenCount, so Fd_Spare starts at exactly 2 *
  // kWebDescriptorsPerConnection, room for two accepted connections.
  low.rlim_cur = static_cast<rlim_t>(Fd_OpenCount() + kFdReserve + 2 * kWebDescriptorsPerConnection);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto taken = [] {
    int n = 0;
    for (int i = 0; i < Web_ConnectionCount(); ++i) n += Web_Connections()[i].state != ConnState::kFree;
    return n;
  };
  for (int pass = 0; pass < 50 && !Web_AcceptPaused(); ++pass) {
    Loop_Wait(10);
    Web_Poll();
  }
  EXPECT_TRUE(Web_AcceptPaused());
  EXPECT_EQ(taken(), 2);
  EXPECT_GE(Fd_Spare(), 0) << "the reserve is untouched";
  Loop_CollectWaitSet(set);
  EXPECT_EQ(set.count, idle_count - 2 + 2) << "listeners out, the two connections in";

  // The first ends: its place is taken by the third at once.
  ::close(clients[0]);
  // Remembers that one pass showed a single taken record. Two are taken before the loop starts, so
  // testing taken() == 2 alone would end it before the first connection was dropped.
  bool ended = false;
  for (int pass = 0; pass < 50 && !(ended && taken() == 2); ++pass) {
    Loop_Wait(10);
    Web_Poll();
    ended = ended || taken() == 1;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(taken(), 2);
  EXPECT_GE(Fd_Spare(), 0);
  // The limit belongs to the whole process, so it is put back for the tests that run after this
  // one.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : clients) ::close(fd);
}

TEST_F(WebServerShellTest, CertificateUploadUpToTwentyThousandBytes) {
  make_root(dir_);
  static std::string install;
  install = dir_;
  ASSERT_EQ(Web_Init(install.c_str(), nullptr, nullptr, 1), 1);
  const std::string pem = dir_ + "/httpd/cert_web.pem";
  ASSERT_TRUE(Test_WriteFile(pem, "old"));
  struct Case {
    std::size_t size;
    int result;
  };
  // The oversized case runs first, while the file still holds "old", so the refusal is seen to
  // leave the stored certificate as it was. The accepted sizes then overwrite it.
  for (Case c : {Case{20001, 0}, Case{20000, 1}, Case{1, 1}}) {
    std::string content(c.size, 'c');
    FormField field;
    field.value = content.data();
    // value_end points at the last byte, not past it: 20000 bytes end at value + 19999, and for a
    // single byte both pointers are equal.
    field.value_end = content.data() + content.size() - 1;
    EXPECT_EQ(Web_SaveCertificate(field), c.result) << c.size;
    EXPECT_EQ(Test_ReadFile(pem), c.result ? content : "old") << c.size;
  }
}

}  // namespace
