/*
 * Runs real script files through the proxy script runner and its child processes, and tests the
 * answer parser, the URL check and the settings dictionary directly. PacTest writes scripts into a
 * temporary directory and hands their file URLs to run_pac(), which turns the asynchronous call
 * into a blocking one. SetUp() sets both limits again before each test, because they are
 * process-wide and some tests change the time limit. children_of() and is_gone() read /proc to
 * watch processes from outside.
 */
#include "compat/cfnetwork/pac.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/cfnetwork/system_proxies.h"
#include "compat/core/host_facts.h"
#include "support/environment.h"
#include "support/host_root.h"
#include "support/wait.h"

namespace cfn = kelv::compat::cfnetwork;

namespace {

// Blocks until the callback has delivered its result. The callback refers to locals of this
// function, which is sound only because the wait has no timeout and cannot return early.
cfn::PacResult run_pac(const std::string& script_url, const std::string& target) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<cfn::PacResult> result;
  int calls = 0;
  cfn::execute_proxy_auto_configuration_url(script_url, target, [&](cfn::PacResult r) {
    std::lock_guard<std::mutex> lock(m);
    result = std::move(r);
    ++calls;
    // Notified with the lock held: the waiter cannot return and destroy cv before the callback
    // lets go of the mutex.
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return result.has_value(); });
  EXPECT_EQ(calls, 1);
  return *result;
}

class PacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name into its argument, so this must be an array and not a
    // literal.
    char tmpl[] = "/tmp/kelv-pac-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cfn::set_pac_time_limit(std::chrono::seconds(10));
    cfn::set_pac_memory_limit(32 << 20);
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  // The counter gives each script of a test its own file. The temporary stream is closed at the
  // end of its statement, so the file is complete before its URL is used.
  std::string script(const std::string& body) {
    const std::string path = dir + "/proxy" + std::to_string(++count) + ".pac";
    std::ofstream(path) << body;
    return "file://" + path;
  }
  std::string dir;
  int count = 0;
};

TEST_F(PacTest, HelpersAnswerAsThePacConventionsSay) {
  // Each check must be exactly true. The first that is not puts its index in the port of the
  // answer, and a full pass gives the host "ok" with the number of checks as the port.
  const std::string url = script(R"(
    function FindProxyForURL(url, host) {
      var checks = [
        isPlainHostName('intranet'), !isPlainHostName('www.kelv.test'),
        dnsDomainIs(host, '.kelv.test'), !dnsDomainIs('kelv.test.evil', '.kelv.test'),
        localHostOrDomainIs('www', 'www.kelv.test'), localHostOrDomainIs('www.kelv.test', 'www.kelv.test'),
        !localHostOrDomainIs('ftp.kelv.test', 'www.kelv.test'),
        isResolvable('localhost'), !isResolvable('no-such-host.invalid'),
        dnsResolve('localhost') == '127.0.0.1', typeof myIpAddress() == 'string',
        isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0'), !isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0'),
        isInNet('200.1.2.3', '200.1.0.0', '255.255.0.0'), isInNet('localhost', '127.0.0.0', '255.0.0.0'),
        dnsDomainLevels('www.kelv.test') == 2, dnsDomainLevels('www') == 0,
        shExpMatch(url, '*://*.kelv.test/*'), shExpMatch('a.b', 'a?b'), !shExpMatch('axxb', 'a?b'),
        !shExpMatch('a.b', 'a\\.b'), shExpMatch('x(y)', 'x(y)'),
        weekdayRange('SUN', 'SAT'), !weekdayRange('XYZ'),
        dateRange(1, 31), dateRange('JAN', 'DEC', 'GMT'), dateRange(1995, 2200),
        timeRange(0, 0, 0, 23, 59, 59), !timeRange('x')
      ];
      for (var i = 0; i < checks.length; i++) if (checks[i] !== true) return 'PROXY failed:' + i;
      return 'PROXY ok:' + checks.length;
    })");
  auto result = run_pac(url, "http://www.kelv.test/path");
  ASSERT_TRUE(result.proxies) << result.error;
  // If the check at index 0 fails, the answer is "PROXY failed:0"; the parser drops port 0, so
  // that failure shows up here as an empty list.
  ASSERT_EQ(result.proxies->size(), 1u);
  EXPECT_EQ((*result.proxies)[0].host, "ok");
}

TEST_F(PacTest, FailuresGiveAnErrorAndNoList) {
  // None of these may end by the clock; a generous limit keeps a loaded machine from making it so.
  cfn::set_pac_time_limit(std::chrono::seconds(30));
  struct Case {
    const char* name;
    std::string script_url;
  };
  // The memory case ends quickly: with the block header each 1 MiB array needs a 2 MiB block, so
  // the 32 MiB heap holds at most sixteen of them.
  std::vector<Case> cases = {
      {"no string", script("function FindProxyForURL(u, h) { return 42; }")},
      {"throws", script("function FindProxyForURL(u, h) { throw new Error('x'); }")},
      {"syntax", script("function FindProxyForURL(u, h) {")},
      {"no function", script("var x = 1;")},
      {"missing file", "file://" + dir + "/missing.pac"},
      {"other scheme", "ftp://127.0.0.1/proxy.pac"},
      {"memory", script("function FindProxyForURL(u, h) { var a = [];"
                        " while (true) a.push(new Uint8Array(1 << 20)); }")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_pac(c.script_url, "http://x/");
    EXPECT_FALSE(result.proxies);
    EXPECT_NE(result.error, "");
    EXPECT_NE(result.error, "the script ran out of time");
  }
}

TEST_F(PacTest, EndlessScriptIsKilledAtTheTimeLimit) {
  cfn::set_pac_time_limit(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto result = run_pac(script("function FindProxyForURL(u, h) { while (true) {} }"), "http://x/");
  EXPECT_FALSE(result.proxies);
  // The text tells which limit acted. With 300 ms the child's CPU limit is 2 seconds, and a child
  // ended by that would be reported as a process without an answer.
  EXPECT_EQ(result.error, "the script ran out of time");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(PacTest, LongAnswersAreTakenWholeOrRefusedWhole) {
  cfn::set_pac_time_limit(std::chrono::seconds(30));
  // FindProxyForURL gives `blanks` blanks and then `entries` numbered proxies and DIRECT, padded
  // with blanks to `size` bytes when that is larger.
  const auto answering = [&](int blanks, int entries, int size) {
    // Joining an array of n + 1 empty slots gives n blanks, hence the added one.
    return script("function FindProxyForURL(u, h) { var s = new Array(" +
                  std::to_string(blanks + 1) + ").join(' '); for (var i = 0; i < " +
                  std::to_string(entries) + "; i++) s += 'PROXY p' + i + ':' + (1000 + i) + '; ';" +
                  " s += 'DIRECT'; while (s.length < " + std::to_string(size) +
                  ") s = ' ' + s; return s; }");
  };
  struct Case {
    const char* name;
    int blanks, entries, size;
    bool taken;
  };
  // The two cases around 64 KiB pin the limit to the byte. In the last one the first 65,536 bytes
  // are all blanks, so a cut answer would pass for an empty list instead of being refused.
  const Case cases[] = {
      {"1 KiB", 0, 50, 1024, true},
      {"60 KiB", 0, 3000, 60 * 1024, true},
      {"64 KiB exactly", 0, 3000, 64 * 1024, true},
      {"one byte more", 0, 3000, 64 * 1024 + 1, false},
      {"a proxy after 70,000 blanks", 70'000, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_pac(answering(c.blanks, c.entries, c.size), "http://x/");
    EXPECT_EQ(result.answer_too_long, !c.taken);
    if (!c.taken) {
      EXPECT_FALSE(result.proxies);
      EXPECT_EQ(result.error, "the script's answer is longer than 64 KiB");
      continue;
    }
    ASSERT_TRUE(result.proxies) << result.error;
    // One more than the entries, for the closing DIRECT.
    ASSERT_EQ(result.proxies->size(), static_cast<size_t>(c.entries + 1));
    for (int i = 0; i < c.entries; ++i) {
      EXPECT_EQ((*result.proxies)[i].host, "p" + std::to_string(i));
      EXPECT_EQ((*result.proxies)[i].port, 1000 + i);
    }
    EXPECT_EQ(result.proxies->back().type, "DIRECT");
  }
}

// The pids of the live children of `parent`, read from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // In /proc the directories named by digits alone are the processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last one. A process that ended meanwhile leaves an empty line
    // and is skipped here.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z') {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// Gone, or a zombie waiting for whoever inherited it.
bool is_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The stat file disappears once the process has been reaped.
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  // A blank follows the parenthesis and then the state letter, as in "12 (name) Z", hence the
  // offset of 2.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(PacTest, ScriptChildDiesWithTheAskingProcess) {
  const std::string endless = script("function FindProxyForURL(u, h) { while (true) {} }");
  const pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    // Long enough that the run cannot reach its own deadline during the wait for the script's
    // child to appear.
    cfn::set_pac_time_limit(std::chrono::seconds(60));
    cfn::execute_proxy_auto_configuration_url(endless, "http://x/", [](cfn::PacResult) {});
    // The forked copy must not return into the test framework, or it would go on running the tests
    // a second time.
    for (;;) ::pause();
  }
  // The child may be seen, and the asker killed, before the child has asked for its death signal;
  // its check of the parent's pid covers that moment.
  std::vector<pid_t> evaluating;
  kelv::testing::wait_for(
      [&] {
        evaluating = children_of(asker);
        return !evaluating.empty();
      },
      std::chrono::seconds(20));
  ::kill(asker, SIGKILL);
  ::waitpid(asker, nullptr, 0);
  // Asserted only after the asker has been killed and reaped, because a failed assertion leaves
  // the test at once and would leave that process behind.
  ASSERT_EQ(evaluating.size(), 1u);
  EXPECT_TRUE(
      kelv::testing::wait_for([&] { return is_gone(evaluating[0]); }, std::chrono::seconds(60)));
}

TEST(PacAnswerTest, PortsOutsideTheRangeAreDroppedAndCounted) {
  // 70000 and 65536 have five digits and fail only on the range, while "-1" already fails on the
  // minus sign. DIRECT has neither host nor port and so is written as "DIRECT :0".
  struct Case {
    const char* answer;
    std::vector<std::string> kept;
    int dropped;
  } cases[] = {
      {"PROXY a:70000; PROXY b:65536; DIRECT", {"DIRECT :0"}, 2},
      {"PROXY a:1; PROXY b:65535", {"PROXY a:1", "PROXY b:65535"}, 0},
      {"PROXY a:-1", {}, 1},
      {"PROXY a:0; SOCKS c:99999; HTTPS d:443", {"HTTPS d:443"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    int dropped = 0;
    std::vector<std::string> kept;
    for (const auto& p : cfn::parse_pac_answer(c.answer, &dropped)) {
      kept.push_back(p.type + " " + p.host + ":" + std::to_string(p.port.value_or(0)));
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST(PacAnswerTest, EntriesInOrderUnknownOnesSkipped) {
  // Covers lower case, stray blanks, a missing port, a bracketed address, an unknown type, a port
  // that is no number, a type without an address and a blank last item.
  auto list = cfn::parse_pac_answer(
      "PROXY p1:3128; DIRECT;  https  h2:443 ;SOCKS s:1080;FOO bar:1;PROXY nohost;"
      "PROXY [::1]:8080; PROXY bad:port; HTTP ; ");
  std::vector<std::pair<std::string, std::int64_t>> got;
  // No accepted port is negative, so -1 marks an entry without one.
  for (const auto& p : list) got.emplace_back(p.type + " " + p.host, p.port.value_or(-1));
  std::vector<std::pair<std::string, std::int64_t>> want = {
      {"PROXY p1", 3128}, {"DIRECT ", -1},      {"HTTPS h2", 443},
      {"SOCKS s", 1080},  {"PROXY nohost", -1}, {"PROXY [::1]", 8080}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(cfn::parse_pac_answer("").empty());
}

TEST(UrlStringTest, OnlyUrlCharactersAndWholeEscapes) {
  EXPECT_TRUE(cfn::is_valid_url_string("http://h:80/p?q=1#f"));
  EXPECT_TRUE(cfn::is_valid_url_string("file:///a%20b"));
  EXPECT_FALSE(cfn::is_valid_url_string("http://h/a b"));
  EXPECT_FALSE(cfn::is_valid_url_string("http://h/%2"));
  EXPECT_FALSE(cfn::is_valid_url_string("http://h/%zz"));
  // The byte 7f is a control character, neither a letter or digit nor in the list of allowed
  // signs.
  EXPECT_FALSE(cfn::is_valid_url_string("http://h/\x7f"));
}

TEST(SystemProxiesTest, ProxiesComeFromTheHostFactsOnly) {
  kelv::testing::host_root root;
  // Set to show that the variable has no effect: the lookups below must not find its value.
  kelv::testing::scoped_environment http_proxy("http_proxy", "http://env:1");
  auto write = [&](const std::string& json) { root.write_facts(json); };
  write("{}");
  auto none = cfn::copy_proxies();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->contains("HTTPEnable"));
  // A value of the wrong type gives no dictionary at all, whereas the missing key above gives an
  // empty one.
  write(R"({"proxies": [1]})");
  EXPECT_FALSE(cfn::copy_proxies());
  write(R"({"proxies": {"HTTPEnable": true, "HTTPPort": 8080.9, "HTTPProxy": "a", "X": "t",
            "FTPEnable": "1"}})");
  auto d = cfn::copy_proxies();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->number("HTTPEnable"), 1);
  EXPECT_EQ(d->number("HTTPPort"), 8080);
  EXPECT_EQ(d->text("HTTPProxy"), "a");
  // The text "1" is not converted to a number, just as the number 8080.9 is not given out as a
  // text.
  EXPECT_EQ(d->number("FTPEnable"), std::nullopt);
  EXPECT_EQ(d->text("HTTPPort"), std::nullopt);
  EXPECT_TRUE(d->contains("X"));
}

TEST(SystemProxiesTest, ManyLookupsReadTheHostFactsOnce) {
  kelv::testing::host_root root(R"({"proxies": {"HTTPEnable": 1, "HTTPProxy": "p"}})");
  // Taken before the first lookup, so that the single load expected at the end is the one this
  // lookup causes; the other 99 must reuse it.
  const unsigned long loads = kelv::compat::host_facts_loads();
  for (int i = 0; i < 100; ++i) {
    const auto proxies = cfn::copy_proxies();
    ASSERT_TRUE(proxies);
    EXPECT_EQ(proxies->text("HTTPProxy"), "p");
  }
  EXPECT_EQ(kelv::compat::host_facts_loads(), loads + 1);
}

}  // namespace
