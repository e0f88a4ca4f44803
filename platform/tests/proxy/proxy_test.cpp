/*
 * Looks up the proxies for a URL and compares host addresses, validity flags and logged warnings
 * with what is expected. A table of cases from the test support code covers the settings in
 * general; the PAC tests write scripts into the host's folder and point the proxy settings at them
 * by file or http URL. For http, serve() starts Python's web server as a child process, which
 * TearDown() ends. A PAC test prepares its script and server, calls use_pac() and then starts the
 * log capture before the lookup, so the capture is in place when a warning is logged.
 */
#include "proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "compat/cfnetwork/pac.h"
#include "support/proxy_cases.h"

extern char** environ;

namespace {

using kelv::testing::Answer;

// Keeps the order of the configurations, since a PAC answer lists its entries in order of
// preference. A direct connection shows up as {"", true}.
Answer lookup(const std::string& url) {
  Answer answer;
  for (const auto& p : kelv::platform::retrieveProxyConfigurations(url)) {
    answer.emplace_back(p.getHostAddress(), p.isValidConfig());
  }
  return answer;
}

TEST(ProxyTest, TableWithItsOwnTexts) {
  kelv::testing::check_proxy_table(
      lookup,
      {"Proxy Settings: SCDynamicStoreCopyProxies returned NULL", "Proxy Settings: Missing PAC URL",
       "Proxy Settings: Invalid PAC URL", "Proxy Settings: Execution of PAC script failed",
       "Proxy Settings: Unsupported protocol type"});
}

TEST(ProxyTest, RecordAndProtocol) {
  using kelv::platform::ProxyConfig;
  // A port is appended to the host, up to the highest one, 65535; port 0 stands for no port and
  // leaves "h" alone.
  EXPECT_EQ(ProxyConfig::createWithHostAndPort("h", 65535, "", "").getHostAddress(), "h:65535");
  EXPECT_EQ(ProxyConfig::createWithHostAndPort("h", 0, "u", "p").getHostAddress(), "h");
  EXPECT_EQ(ProxyConfig::createWithHostAndPort("h", 0, "u", "p").getPassword(), "p");
  EXPECT_FALSE(ProxyConfig().isValidConfig());
  // Three empty strings do not equal a default-made record: an empty host is a value of its own,
  // not the same as no configuration.
  EXPECT_TRUE(ProxyConfig("", "", "") != ProxyConfig());
  EXPECT_FALSE(ProxyConfig("h", "u", "p") != ProxyConfig("h", "u", "p"));
  // The scheme is matched without regard to case, and the ftp case below shows that it does not
  // need the two slashes.
  EXPECT_EQ(kelv::platform::detectProtocol("HtTpS://x"), 2);
  EXPECT_EQ(kelv::platform::detectProtocol("ftp:x"), 3);
  EXPECT_EQ(kelv::platform::detectProtocol(""), 0);
  EXPECT_EQ(kelv::platform::protocolToString("Http://x"), "http");
  EXPECT_EQ(kelv::platform::protocolToString("gopher://x"), "");
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind() lets the kernel choose a free one and getsockname() reads it
  // back. The socket is closed before the return to leave the port to the server.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool can_connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class PacLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Limits how long fetching and running a script may take; the test with the endless script
    // measures against it.
    kelv::compat::cfnetwork::set_pac_time_limit(std::chrono::milliseconds(1500));
    // For an http URL on a host under .kelv.test the script names a proxy with a direct connection
    // as fallback; other URLs get the direct connection alone.
    kelv::testing::write_text_file(host.dir + "/proxy.pac", R"(
      function FindProxyForURL(url, host) {
        if (shExpMatch(url, "http://*") && dnsDomainIs(host, ".kelv.test"))
          return "PROXY p1:3128; DIRECT";
        return "DIRECT";
      })");
    kelv::testing::write_text_file(host.dir + "/endless.pac",
                                   "function FindProxyForURL(u, h) { while (true) {} }");
  }
  void TearDown() override {
    // server stays 0 in tests that did not call serve(), and kill() with 0 would signal the whole
    // process group, the test included.
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
  }
  void serve() {
    port = free_port();
    // Kept in a variable because argv holds a pointer to its characters until posix_spawn()
    // returns.
    const std::string port_text = std::to_string(port);
    const char* argv[] = {"/usr/bin/python3",
                          "-m",
                          "http.server",
                          port_text.c_str(),
                          "--bind",
                          "127.0.0.1",
                          "--directory",
                          host.dir.c_str(),
                          nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Descriptor 2 goes to /dev/null, which keeps the server's request log out of the test output.
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&server, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(rc, 0);
    // The server needs time before it listens: up to 200 tries 50 ms apart, about 10 s.
    for (int i = 0; i < 200 && !can_connect(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(can_connect(port));
  }
  // Also configures a plain HTTP proxy, a:8080. A lookup that fell back to it when the script
  // fails would show that address instead of the expected answer.
  void use_pac(const std::string& url) {
    host.set(R"({"ProxyAutoConfigEnable": 1, "ProxyAutoConfigURLString": ")" + url + R"(",
                 "HTTPEnable": 1, "HTTPProxy": "a", "HTTPPort": 8080})");
  }
  kelv::testing::proxy_host host;
  pid_t server = 0;
  int port = 0;
};

TEST_F(PacLookupTest, ScriptServedOverHttpAndFromAFile) {
  serve();
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(port) + "/proxy.pac",
                                 "file://" + host.dir + "/proxy.pac"}) {
    SCOPED_TRACE(url);
    use_pac(url);
    kelv::testing::log_capture log;
    EXPECT_EQ(lookup("http://www.kelv.test/a"), (Answer{{"p1:3128", true}, {"", true}}));
    EXPECT_EQ(lookup("http://other.test/a"), (Answer{{"", true}}));
    EXPECT_EQ(log.take(), "");
  }
}

TEST_F(PacLookupTest, EntriesWithPortsOutOfRangeAreDroppedWithAWarningEach) {
  kelv::testing::write_text_file(host.dir + "/ports.pac", R"(
      function FindProxyForURL(url, host) { return "PROXY a:70000; PROXY b:65536; DIRECT"; })");
  use_pac("file://" + host.dir + "/ports.pac");
  kelv::testing::log_capture log;
  // 65536 is one above the highest port. Both proxies go and the direct entry after them survives.
  EXPECT_EQ(lookup("http://x/"), (Answer{{"", true}}));
  const std::string warning = "warning|PAC entry dropped: its port is not a number from 1 to 65535";
  // The text appears twice, once per dropped entry; take() returns the messages without a
  // separator.
  EXPECT_EQ(log.take(), warning + warning);
}

// Joining 65526 empty elements gives 65525 spaces. With the 20 characters after them the answer is
// 65545 long, just over 65536.
TEST_F(PacLookupTest, AnswerOver64KiBIsRefusedNotCut) {
  // Cut at 64 KiB this answer would read "PROXY a:80".
  kelv::testing::write_text_file(host.dir + "/long.pac", R"(
      function FindProxyForURL(url, host) {
        return new Array(65526).join(' ') + "PROXY a:8080; DIRECT"; })");
  use_pac("file://" + host.dir + "/long.pac");
  kelv::testing::log_capture log;
  // An empty answer is not a direct connection, which would be one entry, {"", true}.
  EXPECT_EQ(lookup("http://x/"), Answer{});
  EXPECT_EQ(log.take(),
            "warning|PAC answer refused: it is longer than 64 KiB"
            "warning|Proxy Settings: Execution of PAC script failed");
}

TEST_F(PacLookupTest, EndlessScriptAndUnreachableServerEndAtTheLimitWithNoProxy) {
  // A server that accepts connections and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog without an accept(), so a client gets
  // connected and then waits for a reply that does not come.
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/p.pac";

  for (const std::string& url : {"file://" + host.dir + "/endless.pac", silent_url}) {
    SCOPED_TRACE(url);
    use_pac(url);
    kelv::testing::log_capture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup("http://www.kelv.test/"), Answer{});
    // The 5000 ms on top of the limit are slack for a busy machine; the point is that the lookup
    // ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500 + 5000));
    EXPECT_EQ(log.take(), "warning|Proxy Settings: Execution of PAC script failed");
  }
  ::close(silent);
}

}  // namespace
