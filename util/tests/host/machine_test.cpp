/*
 * Checks the platform layer's machine queries by feeding them host facts through a scratch
 * HostRoot and comparing the answers with literals or with what shell tools report. Facts are
 * written before the query runs, and some tests rewrite them midway, since the next answer has to
 * follow the change. Failure paths are pinned by their log lines, so a log_capture must exist
 * before the call it observes. The make-and-model tests also register a generated shell script in
 * place of the system report tool.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "compat/core/host.h"
#include "host/machine.h"
#include "support.h"
#include "support/https_server.h"

namespace platform = kelv::util::platform;
using kelv::testing::HostRoot;
using kelv::testing::log_capture;
using kelv::testing::shell;
using kelv::testing::write_file;

namespace {

// Goes into the facts and into sha256sum alike, so both digests cover the same 36 characters,
// upper case and hyphens included.
constexpr const char* kUuid = "4C4C4544-0042-3510-8052-B3C04F4B4E32";

// A stand-in hardware report tool that prints `body` for "SPHardwareDataType".
std::string hardware_report_tool(const HostRoot& root, const std::string& body) {
  const std::string tool = root / "system_profiler";
  // The body lands between single quotes in the script, so it must not contain one itself.
  // Printing it through '%s' keeps percent signs and backslashes literal. A later call with the
  // same root writes to the same path.
  write_file(tool,
             "#!/bin/sh\n[ \"$1\" = SPHardwareDataType ] || exit 1\nprintf '%s' '" + body + "'\n");
  ::chmod(tool.c_str(), 0755);
  return tool;
}

// The name has two spaces where the tests expect "Mac mini", so runs of blanks must be squeezed.
// "Model Identifier" shares the first word and must not be picked up.
constexpr const char* kReport =
    "Hardware:\n\n    Hardware Overview:\n\n      Model Name: Mac  mini\n"
    "      Model Identifier: Macmini9,1\n      Serial Number (system): C07ABCDEFG1J\n";

}  // namespace

TEST(HostMachineTest, VersionAndGatesFollowTheHostFacts) {
  HostRoot root;
  struct Case {
    std::string facts, version;
    bool high_sierra, catalina, big_sur;
  };
  // Rows sit on both sides of each gate: 10.14 passes the first but not the second, and 10.15.7
  // passes the second but not the third. A two-part version gains a zero, "10.14" becoming
  // "10.14.0", and facts without a version give 13.6.0.
  const Case cases[] = {
      {R"({"os_version": "12.6.1"})", "12.6.1", true, true, true},
      {R"({"os_version": "11.0.0"})", "11.0.0", true, true, true},
      {R"({"os_version": "10.15.7"})", "10.15.7", true, true, false},
      {R"({"os_version": "10.15.0"})", "10.15.0", true, true, false},
      {R"({"os_version": "10.14"})", "10.14.0", true, false, false},
      {R"({"os_version": "10.12.6"})", "10.12.6", false, false, false},
      {"{}", "13.6.0", true, true, true},
  };
  for (const auto& c : cases) {
    // All rows share one root, so an answer cached from the row before would fail here.
    root.write_facts(c.facts);
    EXPECT_EQ(platform::version(), c.version) << c.facts;
    EXPECT_EQ(platform::is_high_sierra_or_later(), c.high_sierra) << c.facts;
    EXPECT_EQ(platform::is_catalina_or_later(), c.catalina) << c.facts;
    EXPECT_EQ(platform::is_big_sur_or_later(), c.big_sur) << c.facts;
  }
}

TEST(HostMachineTest, MalformedOsVersionIsLoggedAndTheDefaultUsed) {
  HostRoot root(R"({"os_version": "12.x"})");
  log_capture log;
  EXPECT_EQ(platform::version(), "13.6.0");
  // Stops the test on any other count, so the index below stays in range.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("error|Host facts: malformed \"os_version\" \"12.x\""),
            std::string::npos);
}

TEST(HostMachineTest, MachineUuidIsTheDigestOfThePlatformUuidInEveryProcess) {
  HostRoot root(std::string(R"({"platform_uuid": ")") + kUuid + "\"}");
  // An outside tool supplies the expected digest. printf adds no newline, which would change the
  // hash, and cut drops the file name column that sha256sum prints.
  const std::string expected =
      shell(std::string("printf %s ") + kUuid + " | sha256sum | cut -c1-64");
  // A failed pipeline gives a shorter text; without this check an empty expectation could match an
  // empty id.
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(platform::get_machine_uuid(), expected);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs neither the remaining checks nor the destructor of
  // the root it shares with the parent.
  if (child == 0) {
    // The fork copied the parent's memory, so the facts are loaded afresh before the id is
    // computed a second time.
    kelv::compat::reload_host_facts();
    const std::string id = platform::get_machine_uuid();
    (void)!::write(pipe_fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[128] = {};
  // The parent has closed its own write end, so a child that dies without writing ends this read
  // with 0 instead of blocking it. The 64 digits fit the buffer with room to spare.
  const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), expected);
}

TEST(HostMachineTest, MachineUuidWithoutPlatformUuidIsEmpty) {
  HostRoot root(R"({"platform_uuid": ""})");
  log_capture log;
  EXPECT_EQ(platform::get_machine_uuid(), "");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error|Error while receiving the host id."});
}

TEST(HostMachineTest, SysctlTextValues) {
  HostRoot root(R"({"model": "MacBookPro18,3"})");
  {
    log_capture log;
    EXPECT_EQ(platform::query_sysctl_info("no.such"), "");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"error|Failed to query \"no.such\" string size: -1"});
  }
  EXPECT_EQ(platform::query_sysctl_info("hw.model"), "MacBookPro18,3");
  EXPECT_EQ(platform::model(), "MacBookPro18,3");

  // Vendor and brand are compared with the running machine's /proc/cpuinfo, not with the facts.
  // head keeps the first processor's line; without such a line the expected text is empty.
  const std::string vendor =
      shell("sed -n 's/^vendor_id[[:space:]]*: *//p' /proc/cpuinfo | head -n1");
  EXPECT_EQ(platform::manufacturer(), vendor);
  const std::string brand =
      shell("sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n1");
  EXPECT_EQ(platform::query_sysctl_info("machdep.cpu.brand_string"), brand);
  // Some processors list no model name. The Apple check then has nothing to decide on and must
  // throw rather than answer false.
  if (brand.empty()) {
    EXPECT_THROW(platform::is_cpu_apple_silicon(), std::runtime_error);
  } else {
    EXPECT_EQ(platform::is_cpu_apple_silicon(), brand.find("Apple") != std::string::npos);
  }
}

TEST(HostMachineTest, CountsAndNames) {
  EXPECT_EQ(platform::name(), "Darwin");
  EXPECT_EQ(platform::shortname(), "osx");
  EXPECT_EQ(std::string(platform::high_cpu_str), "high_cpu");
  // Counts the configured processors, which can be more than those online.
  EXPECT_EQ(platform::logical_cores(), static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_GE(platform::cpu_count(), 1);
  EXPECT_EQ(platform::friendly_name(), shell("hostname"));
}

TEST(HostMachineTest, MakeAndModelComesFromTheHardwareReport) {
  HostRoot root;
  kelv::compat::register_tool("/usr/sbin/system_profiler", hardware_report_tool(root, kReport));
  EXPECT_EQ(platform::system_make_and_model(), "Mac mini");

  // A lookup host that does not answer falls back to the report.
  root.write_facts(R"({"product_lookup_host": "127.0.0.1:1"})");
  EXPECT_EQ(platform::system_make_and_model(), "Mac mini");

  // Several model lines are joined without line feeds.
  hardware_report_tool(root, "      Model Name: Mac Pro\n      Model Name: Studio\n");
  EXPECT_EQ(platform::system_make_and_model(), "Mac ProStudio");

  kelv::compat::register_tool("/usr/sbin/system_profiler", root / "no-such-tool");
  log_capture log;
  EXPECT_EQ(platform::system_make_and_model(), "");
  // The message names the path that was asked for, not the registered replacement.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "error|Failed to calculate system make and model. Can't popen() for "
                             "'/usr/sbin/system_profiler SPHardwareDataType'"});
}

TEST(HostMachineTest, ProductLookupRefusesAServerItCannotVerify) {
  HostRoot root;
  kelv::compat::register_tool("/usr/sbin/system_profiler", hardware_report_tool(root, kReport));
  // An HTTPS server on 127.0.0.1, issued by the test authority, that answers with a config code.
  write_file(root / "www/sp/product", "<p><configCode>Mac mini (M1, 2020)</configCode></p>");
  kelv::testing::https_server server(root / "www");
  ASSERT_TRUE(server.running());
  const std::string port = std::to_string(server.port());
  // The server answers a client that does not verify it ...
  EXPECT_NE(shell("printf 'GET /sp/product HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet "
                  "-connect 127.0.0.1:" +
                  port + " 2>/dev/null")
                .find("<configCode>"),
            std::string::npos);
  // ... but the lookup verifies the peer, so the hardware report's name is used.
  root.write_facts(R"({"product_lookup_host": "127.0.0.1:)" + port + R"("})");
  // The page offers "Mac mini (M1, 2020)", so the plain name shows that its answer was not used.
  EXPECT_EQ(platform::system_make_and_model(), "Mac mini");
}
