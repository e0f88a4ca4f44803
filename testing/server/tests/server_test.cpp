// The test server against real clients: curl and openssl s_client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/files.h"
#include "support/https_server.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace kelv::testing {
namespace {

// Each run of 26 bytes holds every letter once, because 7 and 26 share no factor, and `i / 26`
// shifts the next run by one letter: byte 0 is 'a', byte 1 'h', byte 26 'b'. Neighbouring bytes
// always differ, so a range that starts one byte off shows up in a comparison. The pattern repeats
// only after 676 bytes.
std::string bytes(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// Each test gets its own folder to serve, `www`, next to the file `body` that `curl` downloads
// into. Tests start their own server on it, as each needs other listeners or another script.
class TestServerTest : public scratch_test {
 protected:
  // `content` is declared further down but is already set here, since member initializers run
  // before the constructor's body.
  TestServerTest() {
    make_folders(dir + "/www/sub");
    write_file(dir + "/www/file", content);
    write_file(dir + "/www/sub/empty", "");
  }

  // curl's exit code, the body it kept and the status line it saw, for `url`.
  struct fetched {
    int exit_code = -1;
    std::string body;
    std::string status;
  };
  fetched curl(const std::string& url, const std::string& options = "") {
    fetched result;
    // The body goes to a file and `-w` prints the status, so the shell's output is the three
    // digits alone. `--path-as-is` keeps curl from resolving "/sub/../file" itself, which leaves
    // that work to the server. `options` is put in unquoted so that the shell splits it into
    // several arguments; callers quote inside it where needed.
    result.status =
        shell_output("curl -s --path-as-is --cacert " + quote(test_ca::get().pem("ca")) + " -o " +
                         quote(dir + "/body") + " -w '%{http_code}' " + options + " " + quote(url),
                     &result.exit_code);
    result.body = read_file(dir + "/body");
    return result;
  }

  // The tests count on this size: "4990-" is the last ten bytes and "5000-" starts just past the
  // end.
  const std::string content = bytes(5000);
};

TEST_F(TestServerTest, RealToolsGetRangesAndTheListenersTlsVersions) {
  test_server server(dir + "/www", {{"main", "tls13", "127.0.0.1"}, {"old", "tls12", "127.0.0.2"}});
  ASSERT_TRUE(server.running());
  const auto part = curl(server.url("main", "/file"), "-r 100-199");
  EXPECT_EQ(0, part.exit_code);
  EXPECT_EQ("206", part.status);
  int status = -1;
  // `cmp` skips 100 bytes of the served file and none of the download, then compares 100. It would
  // not notice anything after those, so the size is tested as well.
  shell_output("cmp -n 100 -i 100:0 " + quote(dir + "/www/file") + " " + quote(dir + "/body") +
                   " && test $(stat -c %s " + quote(dir + "/body") + ") = 100",
               &status);
  EXPECT_EQ(0, status);

  // With /dev/null as its input s_client ends once it is connected, so its exit code tells whether
  // the handshake worked. It goes on by default when it cannot verify the certificate, which
  // leaves the protocol version to decide.
  const auto handshake = [&](const std::string& listener, const std::string& version) {
    int code = -1;
    shell_output("openssl s_client " + version + " -connect " + server.authority(listener) +
                     " < /dev/null > /dev/null 2>&1",
                 &code);
    return code;
  };
  // Each listener must also accept one version, so a refusal cannot come from a server that is
  // down.
  EXPECT_NE(0, handshake("main", "-tls1_2"));
  EXPECT_EQ(0, handshake("main", "-tls1_3"));
  EXPECT_EQ(0, handshake("old", "-tls1_2"));
  EXPECT_NE(0, handshake("old", "-tls1_3"));
}

TEST_F(TestServerTest, RangesAndPathsAnswerAsPlainFilesWould) {
  test_server server(dir + "/www", {{"main", "tls", "127.0.0.1"}});
  ASSERT_TRUE(server.running());
  struct Case {
    std::string path;
    std::string options;
    std::string status;
    std::string body;
  };
  // curl drops "#x" before sending, so the server sees only the query. "4990-9999" is cut at the
  // end of the file, while "5000-", or "0-" on an empty file, has no first byte to send and gets
  // 416. A suffix range ("-10") is not honoured: the whole file comes with 200.
  const Case cases[] = {
      {"/file", "", "200", content},
      {"/file?sig=1#x", "", "200", content},
      {"/sub/../file", "", "200", content},
      {"/%66ile", "", "200", content},
      {"/file", "-r 4990-", "206", content.substr(4990)},
      {"/file", "-r 4990-9999", "206", content.substr(4990)},
      {"/file", "-r 0-0", "206", content.substr(0, 1)},
      {"/file", "-r 5000-", "416", ""},
      {"/file", "-H 'Range: bytes=-10'", "200", content},
      {"/sub/empty", "", "200", ""},
      {"/sub/empty", "-r 0-", "416", ""},
      {"/sub", "", "404", "404 Not Found\n"},
      {"/nothing", "", "404", "404 Not Found\n"},
      {"/../../../../../etc/hostname", "", "404", "404 Not Found\n"},
      {"/file", "-X POST", "501", "501 Not Implemented\n"},
  };
  for (const auto& c : cases) {
    const auto got = curl(server.url("main", c.path), c.options);
    EXPECT_EQ(c.status, got.status) << c.path << " " << c.options;
    EXPECT_EQ(c.body, got.body) << c.path << " " << c.options;
  }
}

TEST_F(TestServerTest, ScriptFaultsComeInOrderAndTheLogShowsEachRequest) {
  // "other /file" has a list of its own, so the request to that listener in between does not use
  // up a fault of "/file".
  test_server server(dir + "/www",
                     {{"main", "tls13", "127.0.0.1"},
                      {"other", "tls13", "127.0.0.2"},
                      {"plain", "plain", "127.0.0.1"}},
                     R"({"/file": [{"status": 503, "body": "busy"},
                                   {"status": 302, "location": "https://127.0.0.2:{other}/f"},
                                   {"close_after": 1000},
                                   {"extra_length": 10},
                                   {"ignore_range": true},
                                   {"trickle": 2000}],
                         "other /file": [{"status": 404}]})");
  ASSERT_TRUE(server.running());
  const std::string url = server.url("main", "/file");
  // The header has no space after its colon, so the log check below can tell that header lines are
  // kept as sent.
  auto got = curl(url, "-H 'a:1'");
  EXPECT_EQ("503", got.status);
  EXPECT_EQ("busy", got.body);
  // curl is not told to follow redirects, so the 302 itself is seen.
  EXPECT_EQ("302", curl(url).status);
  EXPECT_NE(std::string::npos,
            shell("curl -s -D - -o /dev/null --cacert " + quote(test_ca::get().pem("ca")) + " " +
                  quote(server.url("other", "/file")))
                .find("404"));
  got = curl(url);
  EXPECT_EQ(18, got.exit_code);  // the body ended early
  EXPECT_EQ(content.substr(0, 1000), got.body);
  // All 5000 bytes arrive but 5010 were announced, so curl reports a short body although the
  // content is complete.
  got = curl(url);
  EXPECT_EQ(18, got.exit_code);
  EXPECT_EQ(content, got.body);
  got = curl(url, "-r 10-");
  EXPECT_EQ("200", got.status);
  EXPECT_EQ(content, got.body);
  // 5000 bytes at 2000 a second take about 2.5 s; the bound of 2 s leaves room for how the sending
  // is split up.
  const auto begun = std::chrono::steady_clock::now();
  got = curl(url);
  EXPECT_EQ(content, got.body);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  EXPECT_EQ(content, curl(url).body);  // the script is played out
  EXPECT_EQ(content, curl(server.url("plain", "/file", "http")).body);

  // Eight requests over TLS and one over plain HTTP. The one to "other" was the third, so the
  // later faults of "/file" sit one place further on: `close_after` is entry 3, `extra_length` 4
  // and `ignore_range` 5.
  const auto log = server.requests();
  ASSERT_EQ(9u, log.size());
  EXPECT_EQ("main", log[0]["listener"]);
  EXPECT_EQ("GET", log[0]["method"]);
  EXPECT_EQ("/file", log[0]["target"]);
  EXPECT_EQ("TLSv1.3", log[0]["tls"]);
  EXPECT_EQ(503, log[0]["status"]);
  EXPECT_EQ(4, log[0]["bytes"]);
  EXPECT_LE(log[0]["start"].get<double>(), log[0]["end"].get<double>());
  // curl adds headers of its own, so the line is searched for at any position.
  bool raw = false;
  for (const auto& line : log[0]["headers"]) raw = raw || line == "a:1";
  EXPECT_TRUE(raw) << log[0]["headers"].dump();
  EXPECT_EQ("other", log[2]["listener"]);
  EXPECT_EQ(404, log[2]["status"]);
  // `bytes` counts the body bytes sent, not the length announced: 1000 for the early close, and
  // 5000 rather than 5010 for the extra length.
  EXPECT_EQ(1000, log[3]["bytes"]);
  EXPECT_EQ(5000, log[4]["bytes"]);
  EXPECT_EQ(200, log[5]["status"]);
  EXPECT_TRUE(log[8]["tls"].is_null());
}

// A paced answer comes whole, ranges too, and takes at least the time its rate allows (a bound
// that holds however slow the machine is). A rate below 100 bytes a second still sends a byte at
// a time.
TEST_F(TestServerTest, PacedAnswersArriveWholeAtNoMoreThanTheirRate) {
  const std::string paced = bytes(200000);
  write_file(dir + "/www/paced", paced);
  // The second pace is written as a string, which the script must accept like a number.
  test_server server(dir + "/www", {{"main", "tls13", "127.0.0.1"}},
                     R"({"/paced": [{"pace": 1000000}, {"pace": "1000000"}, {"pace": 50}]})");
  ASSERT_TRUE(server.running());
  struct Case {
    std::string options;
    std::string status;
    std::string body;
    std::chrono::milliseconds at_least;
  };
  // The bounds are about half the nominal times. 200000 bytes at 1000000 a second go as 20 pieces
  // of 10000, the last due after 190 ms; the range of 100000 takes half as long. At 50 a second,
  // 50 / 100 rounds down to 0, so single bytes go out 20 ms apart and the fifth is due after 80
  // ms.
  const Case cases[] = {
      {"", "200", paced, std::chrono::milliseconds(100)},
      {"-r 50000-149999", "206", paced.substr(50000, 100000), std::chrono::milliseconds(50)},
      {"-r 7-11", "206", paced.substr(7, 5), std::chrono::milliseconds(40)},
  };
  for (const auto& c : cases) {
    const auto begun = std::chrono::steady_clock::now();
    const auto got = curl(server.url("main", "/paced"), c.options);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(0, got.exit_code) << c.options;
    EXPECT_EQ(c.status, got.status) << c.options;
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of two bodies of up to
    // 200000 bytes.
    EXPECT_TRUE(got.body == c.body) << c.options << ": " << got.body.size() << " bytes";
    EXPECT_GE(took, c.at_least) << c.options;
  }
  const auto log = server.requests();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(200000, log[0]["bytes"]);
  EXPECT_EQ(5, log[2]["bytes"]);
}

TEST_F(TestServerTest, ProxyTunnelsConnectAndListenerNamesInLocations) {
  // "{none}" names no listener and must stay in the Location as it is, while the other two become
  // ports.
  test_server server(
      dir + "/www", {{"main", "tls13", "127.0.0.1"}, {"proxy", "connect", "127.0.0.1"}},
      R"({"/moved": [{"status": 301, "location": "https://x:{proxy}/{main}/{none}"}]})");
  ASSERT_TRUE(server.running());
  // The TLS handshake with "main" runs inside the tunnel, so curl still checks that listener's
  // certificate.
  const auto got =
      curl(server.url("main", "/file"), "-p -x " + quote(server.url("proxy", "", "http")));
  EXPECT_EQ(0, got.exit_code);
  EXPECT_EQ(content, got.body);
  EXPECT_EQ("405", curl(server.url("proxy", "/file", "http")).status);
  EXPECT_NE(std::string::npos,
            shell("curl -s -D - -o /dev/null --cacert " + quote(test_ca::get().pem("ca")) + " " +
                  quote(server.url("main", "/moved")))
                .find("Location: https://x:" + std::to_string(server.port("proxy")) + "/" +
                      std::to_string(server.port("main")) + "/{none}\r\n"));
  std::vector<std::string> seen;
  for (const auto& r : server.requests()) {
    seen.push_back(r["listener"].get<std::string>() + " " + r["method"].get<std::string>() + " " +
                   r["target"].get<std::string>() + " " + std::to_string(r["status"].get<int>()));
  }
  // The GET inside the tunnel is expected before the CONNECT that carried it, although the CONNECT
  // reached the server first.
  EXPECT_EQ((std::vector<std::string>{"main GET /file 200",
                                      "proxy CONNECT " + server.authority("main") + " 200",
                                      "proxy GET /file 405", "main GET /moved 301"}),
            seen);
}

TEST_F(TestServerTest, NoAcceptListenerLeavesConnectsPending) {
  test_server server(dir + "/www", {{"deaf", "noaccept", "127.0.0.1"}});
  ASSERT_TRUE(server.running());
  // A refused connection would give 7 at once. curl's connect timeout covers the TLS handshake
  // too, so 28 comes whether the TCP connection or the handshake is left hanging.
  const auto got = curl(server.url("deaf", "/file"), "--connect-timeout 0.3");
  EXPECT_EQ(28, got.exit_code);  // timed out
}

TEST_F(TestServerTest, SingleListenerSaysItsPortAndLimitsEndTheServer) {
  // Started without named listeners, the server prints its port alone, which `https_server` parses
  // as a number.
  https_server single(dir + "/www");
  ASSERT_TRUE(single.running());
  EXPECT_EQ(content, curl(single.url("/file")).body);

  const test_ca& ca = test_ca::get().server();
  const std::string start = "timeout 20 " + std::string(KELV_TEST_SERVER) + " " +
                            quote(dir + "/www") + " " + quote(ca.pem("server")) + " " +
                            quote(ca.key("server"));
  // Each limit ends the server by itself: `timeout` would end it only after 20 s, with 124, and
  // the idle limit of 60 s of the second case lies beyond that.
  for (const std::string limit : {"--idle 0.3", "--total=0.3 --idle 60"}) {
    int status = -1;
    // The exit status is known only once the server has ended, so the port read here is all it
    // printed in its life.
    const std::string port = shell_output(start + " " + limit, &status);
    EXPECT_EQ(0, status) << limit;
    EXPECT_GT(std::stoi(port), 0) << limit;
  }
  int status = -1;
  shell_output(start + " --listen x=bogus@127.0.0.1 2>/dev/null", &status);
  EXPECT_NE(0, status);
  // `timeout` passes on the program's own status, so 2 is what the server returns when its
  // arguments are missing.
  shell_output("timeout 20 " + std::string(KELV_TEST_SERVER) + " 2>/dev/null", &status);
  EXPECT_EQ(2, status);
}

}  // namespace
}  // namespace kelv::testing
