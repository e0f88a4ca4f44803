// Kernel extensions on a system that cannot load them: the loader tools hand the path to
// kelv-launchd, which journals the request with the extension's identity and refuses it; the
// engine's copies into and removals from the extensions folder are real all the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "compat/core/host.h"
#include "dalvo/paths.h"
#include "installer/tests/launchd/daemon_fixture.h"
#include "installer/tests/uninstall/uninstall_access.h"
#include "support/bundles.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/shell.h"

namespace kelv::installer {
namespace {

using kelv::testing::quote;

// Here the engine launches the project's own loader tools instead of recording scripts, so a
// request travels from engine to tool to daemon and is read back from the daemon's journal.
class Kext : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous_load = compat::tool_path("/sbin/kextload");
    m_previous_unload = compat::tool_path("/sbin/kextunload");
    compat::register_tool("/sbin/kextload", KELV_KEXTLOAD);
    compat::register_tool("/sbin/kextunload", KELV_KEXTUNLOAD);
  }
  void TearDown() override {
    // The tool table outlives this fixture, so later tests in the process need the earlier entries
    // back.
    compat::register_tool("/sbin/kextload", m_previous_load);
    compat::register_tool("/sbin/kextunload", m_previous_unload);
  }
  // Each journal line's op, path, identifier, version and outcome.
  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    // The file is read from its start on every call, so entries add up over a test and the newest
    // is the last.
    std::istringstream in(kelv::testing::read_file(m_root / "var/log/kelv-launchd.log"));
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      // A request without arguments gets an empty object, so its path, identifier and version all
      // print as "-".
      const auto arguments = entry.value("arguments", nlohmann::json::object());
      lines.push_back(entry.value("op", "?") + " " + arguments.value("path", "-") + " " +
                      arguments.value("CFBundleIdentifier", "-") + " " +
                      arguments.value("CFBundleVersion", "-") + " " + entry.value("outcome", "?"));
    }
    return lines;
  }

  kelv::testing::host_root m_root;
  std::string m_previous_load;
  std::string m_previous_unload;
};

TEST_F(Kext, RequestsAreJournaledAndRefusedWhileCopiesAndRemovalsAreReal) {
  KELV_REQUIRE(kelv::testing::needs::root());
  // Started before the engine launches a tool; without a listening daemon the tools stop at the
  // connection and nothing is journaled.
  kelv::testing::launchd_daemon daemon(m_root);
  ASSERT_TRUE(daemon.listening());
  // The identifier and version given here are the ones the journal lines must repeat, as
  // "com.x.bar 1.2".
  kelv::testing::make_bundle(m_root / "depot/Bar.kext",
                             {{"CFBundleIdentifier", "com.x.bar"}, {"CFBundleVersion", "1.2"}});
  const std::string target = kelv::configuration::paths::kernel_extensions_folder() + "/Bar.kext";
  installer engine;
  kelv::testing::log_capture log;
  engine_test_access::DriverPackage package;
  auto* driver = package.add_drivers();
  // Neither type nor destination is set, so the .kext ending alone sends the driver to the
  // extensions folder.
  driver->set_source(m_root / "depot/Bar.kext");

  engine_test_access::manage(engine, package, true);
  // The copy is complete although the load was refused: a refusal does not undo the files.
  EXPECT_EQ(kelv::testing::read_file(target + "/Contents/Info.plist"),
            kelv::testing::read_file(m_root / "depot/Bar.kext/Contents/Info.plist"));
  engine_test_access::manage(engine, package, false);
  EXPECT_FALSE(std::filesystem::exists(target));

  const std::string text = log.take();
  // The log names the tool by its /sbin path, not by the registered program that really runs.
  EXPECT_NE(text.find("info|Launching: \"/sbin/kextload\" " + target + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("info|Launching: \"/sbin/kextunload\" " + target + "\n"), std::string::npos)
      << text;
  // The two refusals journaled below leave no error line in the engine's log.
  EXPECT_EQ(text.find("error|"), std::string::npos) << text;
  // The whole list is compared, so each request makes exactly one entry, and the load comes before
  // the unload.
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "kextload " + target +
                               " com.x.bar 1.2 kernel extensions cannot be loaded on this system",
                           "kextunload " + target + " com.x.bar 1.2 not loaded"}));

  // Only root may ask; another user's request is journaled and refused.
  const std::string other =
      kelv::testing::shell_output("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                  quote(KELV_KEXTLOAD) + " " + quote(target) + " 2>&1; echo $?");
  // Standard error is merged into the output and echo adds the exit status, so the final "1" is
  // the tool's status.
  EXPECT_EQ(other, target + ": Operation not permitted\n1\n");
  // This entry carries neither identifier nor version, hence the two dashes. By now the bundle has
  // also been removed from the target path.
  EXPECT_EQ(journal().back(), "kextload " + target + " - - Operation not permitted");

  // The tool itself: the path and the answer on standard error, status 1.
  const std::string said = kelv::testing::shell_output(
      quote(KELV_KEXTUNLOAD) + " " + quote(m_root / "nowhere.kext") + " 2>&1; echo $?");
  // The path does not exist, yet the answer is the same "not loaded" that the real bundle got.
  EXPECT_EQ(said, m_root / "nowhere.kext" + ": not loaded\n1\n");
}

// No daemon is started for this root, so the message is about the socket and does not mention
// /x.kext. The status is 1, as for a refusal, so the text is what tells the two apart.
TEST_F(Kext, WithoutTheDaemonTheToolSaysSo) {
  const std::string said =
      kelv::testing::shell_output(quote(KELV_KEXTLOAD) + " /x.kext 2>&1; echo $?");
  EXPECT_EQ(said,
            "kextload: cannot reach launchd at " + m_root / "var/run/kelv-launchd.sock" + "\n1\n");
}

}  // namespace
}  // namespace kelv::installer
