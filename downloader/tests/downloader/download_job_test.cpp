/*
 * Runs download jobs against a local server and checks them from three sides: the requests the
 * server recorded, the calls the job recorded, and the captured log lines. The server's script
 * gives a path a list of answers, used up one per request; after that the file of that name is
 * served normally. Many tests rest on this: the first attempt meets a fault, and a later one finds
 * the whole file. The request list grows over a whole test, so tests with several jobs compare
 * against an earlier count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "fixture.h"
#include "support/wait.h"

namespace kelv::downloader::testing {
namespace {

using kelv::testing::log_capture;
using kelv::testing::shell;

// Index of the first line at or after `from` that contains the text, or npos. Passing the previous
// hit plus one checks the order of lines, but npos + 1 wraps to 0 and searches from the top again,
// so callers must also check the earlier hit.
std::size_t position(const std::vector<std::string>& lines, const std::string& text,
                     std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

// Compares whole lines as the server received them, so spacing counts: "a:1" does not match "a:
// 1".
bool hasHeader(const nlohmann::json& request, const std::string& line) {
  for (const auto& h : request["headers"]) {
    if (h.get<std::string>() == line) return true;
  }
  return false;
}

// Adds up the body bytes the server sent, which shows whether a resumed download fetched anything
// twice.
std::uint64_t bytesSent(const std::vector<nlohmann::json>& requests) {
  std::uint64_t sum = 0;
  for (const auto& r : requests) sum += r["bytes"].get<std::uint64_t>();
  return sum;
}

TEST_F(DownloaderTest, CutTransferResumesAtTheByteItStoppedAndCompletesOnce) {
  // Cut after 10 MiB, and as much again to resume.
  const std::size_t size = 20u << 20;
  const std::string source = serve("big", size);
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}},
                     R"({"/big": [{"close_after": 10485760}]})");
  ASSERT_TRUE(server.running());
  log_capture log;
  auto j = job(server.url("main", "/big"), quickPolicy({1, 1, 1}, 3));
  const std::string file = j->getTempfilePath();
  struct stat info {};
  // The temporary file exists before the run, and only its owner may read or write it.
  ASSERT_EQ(0, ::stat(file.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);

  EXPECT_EQ(ResultCode::Success, run(j));
  const auto lines = log.lines();
  const std::size_t first =
      position(lines, "Resuming download from byte: 0, url : " + server.url("main", "/big"));
  // Searched from the line after the previous hit, so the lines must come in the order start,
  // resume, finish.
  const std::size_t second = position(lines, "Resuming download from byte: 10485760", first + 1);
  const std::size_t done = position(lines,
                                    "Downloader: Download finished with HTTP response code 206 and "
                                    "result code 200, url : " +
                                        server.url("main", "/big"),
                                    second + 1);
  EXPECT_NE(std::string::npos, first);
  EXPECT_NE(std::string::npos, second);
  EXPECT_NE(std::string::npos, done);
  const auto requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_TRUE(hasHeader(requests[1], "Range: bytes=10485760-"));
  // 10485760 bytes before the cut and 10485760 after it make the 20971520 of the file; a second
  // attempt from byte 0 would have sent more.
  EXPECT_EQ(size, bytesSent(requests));
  EXPECT_EQ(1, j->completes);
  EXPECT_FALSE(j->progressAfterComplete);
  EXPECT_EQ(size, j->content.size());
  EXPECT_EQ(shell("sha256sum < " + kelv::testing::quote(source)),
            shell("sha256sum < " + kelv::testing::quote(file)));
  // The file belongs to the job and goes with it, so it has to be compared before this.
  j.reset();
  EXPECT_NE(0, ::access(file.c_str(), F_OK));
}

// A file an earlier job left: the transfer asks for the bytes after it and appends them. A server
// that answers with the whole body instead is asked again from byte 0; one that has no byte more
// answers 416. Each way the file ends whole.
TEST_F(DownloaderTest, AFileLeftBeforeIsResumedAfterItsLastByte) {
  const std::size_t size = 3u << 20;
  const std::string source = serve("file", size);
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}},
                     R"({"/ignored": [{"ignore_range": true}]})");
  ASSERT_TRUE(server.running());
  shell("cp " + kelv::testing::quote(source) + " " + kelv::testing::quote(www / "ignored"));
  struct Case {
    const char* path;
    std::size_t kept;
    std::vector<int> statuses;
  };
  // The file has 3145728 bytes, so half is 1572864. The statuses list what the server answers in
  // each case: an ignored range costs a second request, while 416 for a file that is already whole
  // counts as success.
  const Case cases[] = {
      {"/file", size / 2, {206}},
      {"/ignored", size / 2, {200, 200}},
      {"/file", size, {416}},
  };
  kelv::testing::scratch_dir kept;
  // Index of the current case's first request in the server's growing list: 0, then 1, then 3.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.kept));
    const std::string file = kept / "left";
    shell("head -c " + std::to_string(c.kept) + " " + kelv::testing::quote(source) + " > " +
          kelv::testing::quote(file));
    auto j = std::make_shared<RecordingJob>(quickPolicy());
    // Order matters: the path has to be known before resumeFile can count the bytes already there,
    // and the destination is set up after that, so that writing goes on behind them.
    j->setUrl(server.url("main", c.path));
    j->setTempfilePath(file);
    ASSERT_TRUE(j->resumeFile());
    EXPECT_EQ(static_cast<std::int64_t>(c.kept), j->writtenDataSize());
    j->setupFileDestination();
    EXPECT_EQ(ResultCode::Success, run(j));
    const std::size_t until = seen + c.statuses.size();
    // Waits for the server's list to reach the expected length instead of reading it at once,
    // since it is filled on the server's side.
    ASSERT_TRUE(kelv::testing::wait_for([&] { return server.requests().size() == until; }));
    const auto requests = server.requests();
    EXPECT_TRUE(hasHeader(requests[seen], "Range: bytes=" + std::to_string(c.kept) + "-"));
    std::vector<int> statuses;
    for (; seen < until; ++seen) statuses.push_back(requests[seen]["status"].get<int>());
    EXPECT_EQ(c.statuses, statuses);
    EXPECT_EQ(shell("sha256sum < " + kelv::testing::quote(source)),
              shell("sha256sum < " + kelv::testing::quote(file)));
  }
  // Without a path there is no file to resume.
  auto unnamed = std::make_shared<RecordingJob>(quickPolicy());
  EXPECT_FALSE(unnamed->resumeFile());
}

// A 404, a 403 and a redirect off the allowed hosts each end the job at its first answer.
TEST_F(DownloaderTest, ErrorStatusesWriteNothing) {
  serve("file", 5000);
  // In a location, {main} stands for that listener's port. The redirect keeps the port but changes
  // the address, which is enough to make it another authority.
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}},
                     R"({"/a": [{"status": 404, "body": "missing"}],
                         "/b": [{"status": 403, "body": "no"}],
                         "/c": [{"status": 302, "location": "https://127.0.0.2:{main}/file",
                                 "body": "moved"}],
                         "/file": [{"status": 500, "body": "oops"}]})");
  ASSERT_TRUE(server.running());
  const std::pair<const char*, ResultCode> cases[] = {{"/a", ResultCode::NotFound},
                                                      {"/b", ResultCode::Forbidden},
                                                      {"/c", ResultCode::RedirectRefused}};
  std::size_t before = 0;
  for (const auto& [path, expected] : cases) {
    auto j = job(server.url("main", path));
    EXPECT_EQ(expected, run(j)) << path;
    EXPECT_EQ(0, j->writtenDataSize()) << path;
    EXPECT_EQ("", j->content) << path;
    // No countdown means no retry: these three results are final.
    EXPECT_TRUE(j->countdowns.empty()) << path;
    // One more request per case also shows that the redirect was not followed.
    EXPECT_EQ(before + 1, server.requests().size()) << path;
    before = server.requests().size();
  }
  // A 500, by contrast, is retried: the first attempt counts as Failed, its body "oops" stays out
  // of the file, and the second attempt gets the real content.
  auto j = job(server.url("main", "/file"));
  EXPECT_EQ(ResultCode::Success, run(j));
  EXPECT_EQ(kelv::testing::read_file(www / "file"), j->content);
  ASSERT_FALSE(j->countdowns.empty());
  EXPECT_EQ(static_cast<int>(ResultCode::Failed), j->countdowns.front().first);
}

TEST_F(DownloaderTest, UnreachableServerCountsDownEveryCooldownThenGivesUp) {
  log_capture log;
  DownloadJobConfig config = quickPolicy({5, 10, 20}, 3);
  // A zero step lets the countdown go through its numbers without waiting.
  config.countdownStep = std::chrono::milliseconds(0);
  auto j = job("https://127.0.0.1:" + std::to_string(closedPort()) + "/x", config);
  EXPECT_EQ(ResultCode::MaxRetriesReached, run(j));
  std::vector<std::pair<int, unsigned>> expected;
  // Each cool-down reports the failed attempt's result, 3 for CouldNotConnect, with the number
  // left, and closes with (0, 0). For 5 that is (3,5), (3,4), (3,3), (3,2), (3,1), (0,0); the
  // three cool-downs make 38 entries. The unsigned `v` stops at 0 and does not wrap.
  for (unsigned n : {5u, 10u, 20u}) {
    for (unsigned v = n; v >= 1; --v) expected.emplace_back(3, v);
    expected.emplace_back(0, 0);
  }
  EXPECT_EQ(expected, j->countdowns);
  EXPECT_NE(
      std::string::npos,
      position(log.lines(), "Downloader: Maximum number of retries reached. Retries disabled."));
  // The failed attempts in between do not show up as results; the job completes once, at the end.
  EXPECT_EQ((std::vector<ResultCode>{ResultCode::MaxRetriesReached}), j->results);
}

TEST_F(DownloaderTest, AbortEndsTheJobWithoutRetry) {
  serve("slow", 4000);
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}},
                     R"({"/slow": [{"trickle": 200}],
                         "/err": [{"status": 500}, {"status": 500}, {"status": 500}]})");
  ASSERT_TRUE(server.running());

  // An abort in the middle of a transfer: the slow body leaves time for it after the first byte.
  auto during = job(server.url("main", "/slow"));
  during->abortWhenBytes = 1;
  EXPECT_EQ(ResultCode::Aborted, run(during));
  EXPECT_TRUE(during->countdowns.empty());

  // An abort before the job runs: no transfer begins, so the result is InitFailed and not Aborted,
  // yet the job still completes once.
  auto before = job(server.url("main", "/slow"));
  before->abortTransfer();
  EXPECT_EQ(ResultCode::InitFailed, run(before));
  EXPECT_EQ(1, before->completes);
  EXPECT_GE(before->progress, 1);

  // An abort during the cool-down: no transfer is running, so the job keeps the result of its last
  // attempt, Failed. Two more 500s are scripted, but only one request is made.
  auto cooling = job(server.url("main", "/err"));
  cooling->abortInCooldown = true;
  const std::size_t seen = server.requests().size();
  EXPECT_EQ(ResultCode::Failed, run(cooling));
  EXPECT_EQ(seen + 1, server.requests().size());
}

// The result that the cool-down reports for one fault, and the bytes in the end.
TEST_F(DownloaderTest, FaultsReachTheCooldownWithTheirResult) {
  serve("file", 300000);
  // "/short" announces more than it sends, "/ranged" is cut and then ignores the range of the
  // retry, and "/stall" goes silent after 1000 bytes. The "deaf" listener does not accept
  // connections, and "old" speaks TLS 1.2.
  test_server server(www.path(),
                     {{"main", "tls13", "127.0.0.1"},
                      {"old", "tls12", "127.0.0.1"},
                      {"deaf", "noaccept", "127.0.0.1"}},
                     R"({"/short": [{"extra_length": 1000, "close_after": 100000}],
                         "/ranged": [{"close_after": 100000}, {"ignore_range": true}],
                         "/stall": [{"stall_after": 1000}],
                         "main /file": []})");
  ASSERT_TRUE(server.running());
  kelv::testing::shell(
      "cp " + kelv::testing::quote(www / "file") + " " + kelv::testing::quote(www / "short") +
      " && cp " + kelv::testing::quote(www / "file") + " " + kelv::testing::quote(www / "ranged") +
      " && cp " + kelv::testing::quote(www / "file") + " " + kelv::testing::quote(www / "stall"));
  const std::string expected = kelv::testing::read_file(www / "file");
  // Short limits keep the test quick: 300 ms to connect bounds the "deaf" listener, and less than
  // 20 bytes per second for one second ends the stalled transfer.
  CurlTransferSettings quick;
  quick.connectTimeout = std::chrono::milliseconds(300);
  quick.lowSpeedTime = std::chrono::seconds(1);
  quick.lowSpeedLimit = 20;
  struct Case {
    std::string url;
    ResultCode first;
    bool recovers;
  };
  const Case cases[] = {
      {server.url("main", "/short"), ResultCode::PartialFile, true},
      {server.url("main", "/ranged"), ResultCode::PartialFile, true},
      {server.url("main", "/stall"), ResultCode::TimedOut, true},
      {server.url("deaf", "/file"), ResultCode::TimedOut, false},
      {"https://127.0.0.1:" + std::to_string(closedPort()) + "/file", ResultCode::CouldNotConnect,
       false},
      {server.url("old", "/file"), ResultCode::Failed, false},
  };
  for (const auto& c : cases) {
    // With three retries the scripted faults run out and a later attempt gets the file; with none,
    // the first failure already spends the budget and the job ends with MaxRetriesReached.
    auto j = job(c.url, quickPolicy({1}, c.recovers ? 3 : 0));
    const ResultCode result = run(j, {}, quick);
    // Guards the front() below, which is undefined on an empty vector.
    ASSERT_FALSE(j->countdowns.empty() && c.recovers) << c.url;
    if (c.recovers) {
      EXPECT_EQ(static_cast<int>(c.first), j->countdowns.front().first) << c.url;
      EXPECT_EQ(ResultCode::Success, result) << c.url;
      // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 300000 bytes.
      EXPECT_TRUE(j->content == expected) << c.url;
    } else {
      EXPECT_EQ(ResultCode::MaxRetriesReached, result) << c.url;
    }
  }
}

TEST_F(DownloaderTest, ForeignAuthorityAndOldTlsAreFailures) {
  serve("file", 1000);
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}, {"old", "tls12", "127.0.0.1"}});
  ASSERT_TRUE(server.running());
  // The listener offers TLS 1.2, which the client turns down; the failure shows up in the
  // countdown as Failed, not as CouldNotConnect.
  auto old = job(server.url("old", "/file"), quickPolicy({1}, 1));
  EXPECT_EQ(ResultCode::MaxRetriesReached, run(old));
  ASSERT_FALSE(old->countdowns.empty());
  EXPECT_EQ(static_cast<int>(ResultCode::Failed), old->countdowns.front().first);
  // From here on the host facts name another certificate as the authority, so the client no longer
  // accepts the certificate of the "main" listener, although the server itself has not changed.
  kelv::testing::host_root foreign(R"({"tls_ca_file": ")" +
                                   kelv::testing::test_ca::get().pem("inter") + "\"}");
  auto j = job(server.url("main", "/file"), quickPolicy({1}, 1));
  EXPECT_EQ(ResultCode::MaxRetriesReached, run(j));
  ASSERT_FALSE(j->countdowns.empty());
  EXPECT_EQ(static_cast<int>(ResultCode::Failed), j->countdowns.front().first);
  // Both jobs failed during the handshake, before any HTTP request went out.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloaderTest, EndlessBodyIntoMemoryStopsAtTheLimit) {
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}},
                     R"({"/endless": [{"endless": true}]})");
  ASSERT_TRUE(server.running());
  // The last argument sends the body to memory instead of a file.
  auto j = job(server.url("main", "/endless"), quickPolicy(), true);
  EXPECT_EQ(ResultCode::WriteError, run(j));
  // The memory is filled up to exactly the limit before the transfer is ended, and the WriteError
  // is not retried.
  EXPECT_EQ(DownloadJob::kMemoryLimit, j->memorySize());
  EXPECT_TRUE(j->countdowns.empty());
}

TEST_F(DownloaderTest, RedirectsStayOnAllowedHttpsAuthorities) {
  const std::string source = serve("file", 2000);
  const std::string expected = kelv::testing::read_file(source);
  test_server server(www.path(),
                     {{"main", "tls13", "127.0.0.1"},
                      {"other", "tls13", "127.0.0.2"},
                      {"plain", "plain", "127.0.0.1"}},
                     R"({"/same": [{"status": 302, "location": "/file"}],
          "/far": [{"status": 302, "location": "https://127.0.0.2:{other}/file"}],
          "/far2": [{"status": 302, "location": "https://127.0.0.2:{other}/file"}],
          "/plain": [{"status": 302, "location": "http://127.0.0.1:{plain}/file"}],
          "/loop": [{"status": 302, "location": "/loop"}, {"status": 302, "location": "/loop"},
                    {"status": 302, "location": "/loop"}, {"status": 302, "location": "/loop"},
                    {"status": 302, "location": "/loop"}, {"status": 302, "location": "/loop"},
                    {"status": 302, "location": "/loop"}, {"status": 302, "location": "/loop"},
                    {"status": 302, "location": "/loop"}, {"status": 302, "location": "/loop"},
                    {"status": 302, "location": "/loop"}, {"status": 302, "location": "/loop"}]})");
  ASSERT_TRUE(server.running());
  DownloaderConfig allowing;
  // The port has to be given: an entry without one means 443, which would not match the port the
  // "other" listener uses.
  allowing.allowedHosts = {"https://127.0.0.2:" + std::to_string(server.port("other"))};

  // A relative location stays on the URL's own authority and needs no entry in the allowed hosts.
  // With no retries, the redirect has to work at the first attempt.
  auto same = job(server.url("main", "/same"), quickPolicy({0}, 0));
  EXPECT_EQ(ResultCode::Success, run(same));
  EXPECT_EQ(expected, same->content);
  auto far = job(server.url("main", "/far"), quickPolicy({0}, 0));
  EXPECT_EQ(ResultCode::Success, run(far, allowing));
  EXPECT_EQ(expected, far->content);
  const auto countOn = [&](const std::string& listener) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r["listener"] == listener;
    return n;
  };
  // Kept to show below that the refused redirects add nothing to the allowed one.
  const std::size_t onOther = countOn("other");
  EXPECT_EQ(1u, onOther);

  // One attempt each, through the transfer layer itself.
  CurlDownloadQueryFactory factory;
  // "/far2" repeats "/far" under a new path, because the one scripted answer of "/far" is used up.
  // The factory gets no allowed hosts here, so the same target that was reached above is now
  // refused.
  for (const char* path : {"/plain", "/far2", "/loop"}) {
    auto refused = job(server.url("main", path));
    auto query = factory.createQuery(server.url("main", path), "", {});
    EXPECT_EQ(ResultCode::RedirectRefused, query->executeDownload(refused)) << path;
    EXPECT_EQ(0, refused->writtenDataSize()) << path;
    EXPECT_EQ("", kelv::testing::read_file(refused->getTempfilePath())) << path;
  }
  // The refusal comes before the next hop: neither target received a request.
  EXPECT_EQ(0u, countOn("plain"));
  EXPECT_EQ(onOther, countOn("other"));
  // "main" saw 16 requests: 3 from the two jobs that succeeded ("/same", "/file", "/far"), one
  // each for "/plain" and "/far2", and 11 for the loop. Twelve loop answers are scripted, so one
  // hop too many would show up here.
  EXPECT_EQ(11u, countOn("main") - 3 - 2);  // the loop's first request and its ten hops
}

TEST_F(DownloaderTest, HeadersArriveAsSentAndSecretsStayOutOfTheLog) {
  serve("file", 100);
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}});
  ASSERT_TRUE(server.running());
  log_capture log;
  // The URL carries user information and a signature in its query; both are looked for in the log
  // below.
  auto j = job("https://user:pw@" + server.authority("main") + "/file?sig=s3cr3t");
  j->setHeaders({{"a", "1"},
                 {"kelv-install-id", "ID-7f3a"},
                 {"kelv-app-version", "4.2"},
                 {"empty", ""},
                 {"b", "2\r\nX-Smuggled: y"},
                 {"c\nX-Smuggled: z", "3"}});
  EXPECT_EQ(ResultCode::Success, run(j));
  const auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_TRUE(hasHeader(requests[0], "a:1"));
  // A line break would start a header of its own: such a header is not sent at all.
  EXPECT_EQ(requests[0].dump().find("Smuggled"), std::string::npos) << requests[0].dump();
  EXPECT_TRUE(hasHeader(requests[0], "User-Agent: NimbrelDownloader/1.0"));
  // The redaction concerns the log alone: the server still receives the full value.
  EXPECT_TRUE(hasHeader(requests[0], "kelv-install-id:ID-7f3a"));
  // libcurl reads "name:" with nothing after it as an order to leave the header out, so an empty
  // value has to be passed in another form to arrive.
  EXPECT_TRUE(hasHeader(requests[0], "empty:")) << requests[0].dump();
  const std::string text = log.take();
  EXPECT_EQ(std::string::npos, text.find("ID-7f3a"));
  EXPECT_EQ(std::string::npos, text.find("s3cr3t"));
  EXPECT_EQ(std::string::npos, text.find("user:pw"));
  EXPECT_NE(std::string::npos, text.find("Downloader: Added header kelv-app-version:4.2"));
  EXPECT_NE(std::string::npos, text.find("Downloader: Added header kelv-install-id:<redacted>"));
  EXPECT_NE(std::string::npos, text.find("Downloader: Refused header b: it holds a line break"));
}

// Sets an environment variable for the length of a scope. At the end the earlier value comes back,
// or the variable is unset if it was not there before, which is not the same as being empty.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const std::string& value) : m_name(name) {
    // Copied before setenv, which may overwrite the text that getenv points to.
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvironmentVariable() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the string literals used here do.
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST_F(DownloaderTest, ProxyComesFromTheHostFactsOnly) {
  const std::string expected = kelv::testing::read_file(serve("file", 3000));
  test_server server(www.path(),
                     {{"main", "tls13", "127.0.0.1"}, {"proxy", "connect", "127.0.0.1"}});
  ASSERT_TRUE(server.running());
  const auto proxyRequests = [&] {
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) {
      if (r["listener"] == "proxy")
        seen.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    }
    return seen;
  };
  {
    // libcurl would take its proxy from these variables by itself. They point at a working proxy,
    // so a client that honoured them would leave a request there.
    EnvironmentVariable a("https_proxy", server.url("proxy", "", "http"));
    EnvironmentVariable b("HTTPS_PROXY", server.url("proxy", "", "http"));
    EnvironmentVariable c("ALL_PROXY", server.url("proxy", "", "http"));
    auto j = job(server.url("main", "/file"));
    EXPECT_EQ(ResultCode::Success, run(j));
    EXPECT_TRUE(proxyRequests().empty());
  }
  // The same proxy, now named in the host facts. The CA facts go in with it, since the server's
  // certificate is still checked through the tunnel.
  kelv::testing::host_root proxied(
      caFacts(R"(, "proxies": {"HTTPSEnable": 1, "HTTPSProxy": "127.0.0.1", "HTTPSPort": )" +
              std::to_string(server.port("proxy")) + "}"));
  auto j = job(server.url("main", "/file"));
  EXPECT_EQ(ResultCode::Success, run(j));
  EXPECT_EQ(expected, j->content);
  // One CONNECT and nothing else: the proxy sees the authority, while the request for the file
  // travels inside the tunnel.
  EXPECT_EQ((std::vector<std::string>{"CONNECT " + server.authority("main")}), proxyRequests());
}

TEST_F(DownloaderTest, AcceleratedHostFirstThenOwnUrl) {
  const std::string expected = kelv::testing::read_file(serve("file", 3u << 20));
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}, {"fast", "tls13", "127.0.0.2"}},
                     R"({"fast /cut": [{"close_after": 1048576}],
                         "fast /gone": [{"status": 404, "body": "none"}]})");
  ASSERT_TRUE(server.running());
  for (const char* name : {"cut", "gone"}) {
    kelv::testing::shell("cp " + kelv::testing::quote(www / "file") + " " +
                         kelv::testing::quote(www / name));
  }
  DownloaderConfig config;
  // Both values include the port, so replacing the text moves a URL from one listener to the other
  // and leaves the path alone.
  config.sourceHost = server.authority("main");
  config.acceleratedHost = server.authority("fast");
  const auto on = [&](const std::string& listener, const std::string& target) {
    std::vector<nlohmann::json> found;
    for (const auto& r : server.requests()) {
      if (r["listener"] == listener && r["target"] == target) found.push_back(r);
    }
    return found;
  };

  // With a retry budget of 0 the job still succeeds, so going over to its own URL does not count
  // as a retry.
  auto cut = job(server.url("main", "/cut"), quickPolicy({0}, 0));
  EXPECT_EQ(ResultCode::Success, run(cut, config));
  EXPECT_TRUE(cut->content == expected);
  auto own = on("main", "/cut");
  ASSERT_EQ(1u, own.size());
  // The first 1048576 bytes came from the accelerated host and are kept; its own URL is asked for
  // the other 2097152.
  EXPECT_TRUE(hasHeader(own[0], "Range: bytes=1048576-"));

  // A 404 from the accelerated host is not final, unlike one from the job's own URL. Its body was
  // not written, so the second request starts at the beginning and has no Range.
  auto gone = job(server.url("main", "/gone"), quickPolicy({0}, 0));
  EXPECT_EQ(ResultCode::Success, run(gone, config));
  EXPECT_TRUE(gone->content == expected);
  own = on("main", "/gone");
  ASSERT_EQ(1u, own.size());
  for (const auto& h : own[0]["headers"])
    EXPECT_EQ(std::string::npos, h.get<std::string>().find("Range"));

  auto fast = job(server.url("main", "/file"), quickPolicy({0}, 0));
  EXPECT_EQ(ResultCode::Success, run(fast, config));
  EXPECT_TRUE(fast->content == expected);
  // When the accelerated host delivers the file, the job's own URL is not asked at all.
  EXPECT_TRUE(on("main", "/file").empty());
  EXPECT_EQ(1u, on("fast", "/file").size());
}

TEST(DownloaderConfigTest, AcceleratedUrl) {
  DownloaderConfig config{"fast.example", "src.example", {}};
  // The second "src.example", in the path, stays: only the first occurrence is replaced.
  EXPECT_EQ("https://fast.example/a/src.example",
            config.createAcceleratedUrl("https://src.example/a/src.example"));
  EXPECT_FALSE(config.createAcceleratedUrl("https://other.example/a"));
  EXPECT_FALSE(
      (DownloaderConfig{"", "src.example", {}}.createAcceleratedUrl("https://src.example/")));
  EXPECT_FALSE(
      (DownloaderConfig{"fast.example", "", {}}.createAcceleratedUrl("https://src.example/")));
}

// Checks the test server with other clients, curl and openssl, so that the tests above do not rest
// on the downloader and the server sharing one mistake.
TEST_F(DownloaderTest, TestServerAnswersRealTools) {
  const std::string source = serve("file", 1000);
  test_server server(www.path(), {{"main", "tls13", "127.0.0.1"}});
  ASSERT_TRUE(server.running());
  const std::string ca = kelv::testing::test_ca::get().pem("ca");
  int status = -1;
  // Both ends of the range count, so 100-199 is 100 bytes.
  kelv::testing::shell_output("curl -s --cacert " + kelv::testing::quote(ca) + " -r 100-199 -o " +
                                  kelv::testing::quote(www / "part") + " " +
                                  server.url("main", "/file"),
                              &status);
  EXPECT_EQ(0, status);
  // cmp skips 100 bytes of the source and none of the part, then stops after 100; the size check
  // catches a part that is longer than that.
  kelv::testing::shell_output("cmp -n 100 -i 100:0 " + kelv::testing::quote(source) + " " +
                                  kelv::testing::quote(www / "part") + " && test $(stat -c %s " +
                                  kelv::testing::quote(www / "part") + ") = 100",
                              &status);
  EXPECT_EQ(0, status);
  // The listener takes TLS 1.3, so a client held to 1.2 must fail. The empty input keeps s_client
  // from waiting for text.
  kelv::testing::shell_output("openssl s_client -tls1_2 -connect " + server.authority("main") +
                                  " < /dev/null > /dev/null 2>&1",
                              &status);
  EXPECT_NE(0, status);
}

}  // namespace
}  // namespace kelv::downloader::testing
