// The install road run whole as root, from a signed copy of the installer whose pipeline hands it
// a prepared next build: the core installer's command line, "Install Complete", the statuses, the
// refusals of a core installer that is not exactly what was signed, the uninstall through the
// updater, and the silent hand-over to an installed front end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dalvo/paths.h"
#include "process/process.h"
#include "support/bundles.h"
#include "support/files.h"
#include "support/notifications.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/signing.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace stdfs = std::filesystem;
using kelv::testing::quote;

namespace {

// What one run of the installer left behind. Status and pid stay -1 and the log stays empty when
// the process could not be started, so a check for a real exit status then fails.
struct RoadRun {
  int status = -1;
  int pid = -1;
  std::string log;
};

// Each test gets its own signing folder and host root, with a trusted authority and two leaves
// under it. The usual order is prepareBuild, an optional change to the files, run, then records.
class RoadRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELV_REQUIRE(kelv::testing::needs::root());
    signing.make_leaf("installer", "Kelv Installer Signer");
    // A second leaf of the same authority, used to show that being signed by the authority is not
    // enough.
    signing.make_leaf("stranger", "Kelv Other Signer");
    // Tests that change the bundle take a copy of their own instead, as the offline one does.
    installer = signing.signed_bundle_once(KELV_ROAD_CHILD, "installer");
    log = signing.dir + "/installer.log";
  }

  // The core installer in a depot folder outside the updater storage, signed by `leaf`, and the
  // next build that names it.
  std::string prepareBuild(const std::string& leaf = "installer") {
    depot = signing.root + "/var/depots/core";
    kelv::testing::make_folders(depot);
    // The "{depot}" in the executable's path is replaced by the depot folder, but the one in the
    // arguments reaches the core installer as written, as the quiet install test expects.
    kelv::testing::write_file(depot + "/manifest.json", R"({"installer": {"installer": {
        "executable": "{depot}/kelv-demo-core-installer", "arguments": ["--depot", "{depot}"]}}})");
    core = depot + "/kelv-demo-core-installer";
    // copy_file throws when the target exists. Starting from a new file also drops the owner, mode
    // or bytes that an earlier row changed.
    stdfs::remove(core);
    stdfs::copy_file(KELV_DEMO_CORE_INSTALLER, core);
    ::chmod(core.c_str(), 0755);
    // Signs last, because the signature has to match the final bytes. It also brings back the .sig
    // file that a row may have removed.
    signing.codesign(core, leaf);
    // The additional braces around the depot make "depots" an array holding one object.
    const nlohmann::json build = {{"build_id", "200"},
                                  {"version", "2.0"},
                                  {"depots",
                                   {{{"name", "core"},
                                     {"state", "PRESENT"},
                                     {"local_folder", depot},
                                     {"files", {"manifest.json", "kelv-demo-core-installer"}}}}}};
    const std::string path = signing.dir + "/next-build.json";
    kelv::testing::write_file(path, build.dump());
    return path;
  }

  // Runs the installer with `arguments` and "--log <log>", from "/", and waits for its end.
  RoadRun run(std::vector<std::string> arguments, const std::vector<std::string>& environment) {
    kelv::platform::Process process(installer);
    arguments.push_back("--log");
    arguments.push_back(log);
    process.setArguments(arguments);
    // Passes on the test's own environment except TMPDIR, so that the installer picks its
    // temporary folder itself, below the host root. The compare covers the whole name, so a
    // variable called TMPDIR_X would still be passed.
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos && text.compare(0, equals, "TMPDIR") != 0) {
        process.setEnvironmentVariable(text.substr(0, equals), text.substr(equals + 1));
      }
    }
    // Set after the inherited variables so that the test's values win. Each text must have the
    // form NAME=value.
    for (const auto& text : environment) {
      const auto equals = text.find('=');
      process.setEnvironmentVariable(text.substr(0, equals), text.substr(equals + 1));
    }
    process.setWorkingDir("/");
    RoadRun result;
    if (!process.spawn(false, {})) return result;
    // Taken for comparison with the pid that the notification carries.
    result.pid = process.getProcessId();
    process.wait();
    result.status = process.getReturnCode();
    // The log is deleted once read, so a test with several runs sees the lines of the latest one
    // alone.
    result.log = kelv::testing::read_file(log);
    ::unlink(log.c_str());
    return result;
  }

  // The records the demo core installer (or updater) wrote, one JSON value each.
  std::vector<nlohmann::json> records() const {
    // Records pile up over a whole test, and no record file simply gives an empty list. A test
    // that counts per row has to delete the file between rows.
    std::vector<nlohmann::json> found;
    const std::string text =
        kelv::testing::read_file(signing.root + "/var/log/kelv-core-installer.jsonl");
    std::size_t start = 0;
    // Takes only lines closed by a newline: two closed lines followed by a half-written third give
    // two records.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      found.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return found;
  }

  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  kelv::testing::signing_fixture signing{KELV_CODESIGN};
  std::string installer;
  std::string log;
  std::string depot;
  std::string core;
};

TEST_F(RoadRunTest, QuietInstallRunsTheCoreInstallerThenPostsInstallComplete) {
  const std::string next = prepareBuild();
  // Must be listening before the installer starts, since a notification posted earlier would be
  // missed.
  kelv::compat::testing::Child watcher({KELV_NOTIFY_WATCH, "Install Complete"});
  ASSERT_TRUE(watcher.wait_for_socket());

  const auto result = run({"--silent", "--analytics", "No"}, {"KELV_TEST_NEXT_BUILD=" + next});
  EXPECT_EQ(result.status, 0) << result.log;
  const auto recorded = records();
  ASSERT_EQ(recorded.size(), 1u) << result.log;
  // The first entry is the program's own path. "--silent" arrives as "--quiet", followed by the
  // manifest's arguments and then by those built from the command line.
  const std::vector<std::string> expected = {core,        "--quiet",     "--depot",
                                             "{depot}",   "--analytics", "0",
                                             "--trevo",   "1",           "--sso",
                                             "1",         "--update",    "1",
                                             "--log",     log,           "--backlight",
                                             "1",         "--cantilo",   "1",
                                             "--saywell", "1",           "--device-recommendation",
                                             "1",         "--dfu",       "1",
                                             "--pivrel",  "1",           "--attach",
                                             "--admin"};
  EXPECT_EQ(recorded[0]["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(recorded[0]["exe"], core);

  // Parsing without exceptions turns an empty or broken line into a value that is not an object,
  // so the assertion below reports it.
  const auto line = nlohmann::json::parse(watcher.read_line(), nullptr, false);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["object"], "com.kelv.pilvex.installer");
  EXPECT_EQ(line["uid"], 0);
  // The installer itself posts the notification, not the core installer it started.
  EXPECT_EQ(line["pid"], result.pid);
  EXPECT_TRUE(contains(result.log, "Installation successful."));
  // A second notification would turn up within this short wait; an empty line means none came.
  EXPECT_EQ(watcher.read_line(std::chrono::milliseconds(300)), "") << "posted once";
}

TEST_F(RoadRunTest, FailedCoreInstallerStillEndsWithInstallCompleteAndItsStatus) {
  const std::string next = prepareBuild();
  kelv::compat::testing::Child watcher({KELV_NOTIFY_WATCH, "Install Complete"});
  ASSERT_TRUE(watcher.wait_for_socket());
  // The demo core installer inherits this variable through the installer and exits with 3, which
  // has to come back as the installer's own status.
  const auto result = run({"--quiet"}, {"KELV_TEST_NEXT_BUILD=" + next, "KELV_DEMO_EXIT_STATUS=3"});
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(contains(result.log, "Installation failed with termination status: 3")) << result.log;
  EXPECT_EQ(records().size(), 1u);
  // The notification tells that the installation ended, not that it succeeded.
  EXPECT_FALSE(watcher.read_line().empty());
}

TEST_F(RoadRunTest, CoreInstallerThatIsNotExactlyTheSignedOneNeverRuns) {
  const struct {
    const char* name;
    // Applied after prepareBuild has made and signed a fresh copy. It reads core through the
    // captured fixture when called, so it works on the current path.
    std::function<void()> spoil;
    // All rows end with the same status and the same "not found" line, so this text is what shows
    // that the intended check refused the file.
    const char* reason;
  } cases[] = {
      {"unsigned", [this] { ::unlink((core + ".sig").c_str()); }, "carries no signature"},
      {"one byte changed",
       [this] {
         // Overwrites the one byte at offset 100; notrunc keeps the rest, so the size stays the
         // same and just the content differs.
         kelv::testing::shell_output("printf 'X' | dd of=" + quote(core) +
                                     " bs=1 seek=100 conv=notrunc 2>/dev/null");
       },
       "modified since it was signed"},
      {"another leaf of the trusted authority", [this] { signing.codesign(core, "stranger"); },
       "- FAILED"},
      {"authority removed", [this] { ::unlink((signing.trust + "/ca.pem").c_str()); },
       "current executable signature is invalid"},
      {"group-writable", [this] { ::chmod(core.c_str(), 0775); }, "writable by others"},
      {"owned by another user", [this] { ::chown(core.c_str(), 65534, 65534); },
       "not owned by root"},
  };
  for (const auto& c : cases) {
    const std::string next = prepareBuild();
    c.spoil();
    const auto result = run({"--quiet"}, {"KELV_TEST_NEXT_BUILD=" + next});
    EXPECT_EQ(result.status, 1) << c.name << "\n" << result.log;
    EXPECT_TRUE(contains(result.log, "Installer not found on next depository.")) << c.name;
    EXPECT_TRUE(contains(result.log, c.reason)) << c.name << "\n" << result.log;
    EXPECT_FALSE(contains(result.log, "Posting Installation complete notification.")) << c.name;
    EXPECT_TRUE(records().empty()) << c.name;
    // Puts the authority back for the rows after "authority removed"; without it they would fail
    // for that reason and not for their own.
    kelv::testing::write_file(signing.trust + "/ca.pem",
                              kelv::testing::read_file(signing.pem("ca")));
  }
}

TEST_F(RoadRunTest, PipelineErrorAndNoUpdateEndAQuietRunWithoutALaunch) {
  // The number after the colon is the error code that the log repeats. Code 0 still counts as an
  // error and exits with 1, while having no update is a normal end with 0.
  const struct {
    const char* status;
    int exit;
    const char* line;
  } cases[] = {
      {"12:404", 1, "Update error with code: 404"},
      {"12:0", 1, "Update error with code: 0"},
      {"2", 0, "Status: No Update Available."},
  };
  for (const auto& c : cases) {
    // A valid build is at hand in each row, so it is the status alone that keeps the core
    // installer from starting.
    const std::string next = prepareBuild();
    const auto result = run(
        {"--quiet"}, {"KELV_TEST_NEXT_BUILD=" + next, std::string("KELV_TEST_STATUS=") + c.status});
    EXPECT_EQ(result.status, c.exit) << c.status << "\n" << result.log;
    EXPECT_TRUE(contains(result.log, c.line)) << c.status;
    EXPECT_FALSE(contains(result.log, "Update installing...")) << c.status;
    EXPECT_TRUE(records().empty()) << c.status;
  }
}

TEST_F(RoadRunTest, UpdateDocumentNotFoundEndsWithThePipelineErrorAndNoLaunch) {
  kelv::testing::scratch_dir served;
  // The served folder is empty, so a request for the update document gets a 404.
  kelv::testing::test_server server(served.path(), {{"main", "tls", "127.0.0.1"}});
  const std::string host = server.url("main", "");
  kelv::testing::write_file(signing.root + "/etc/kelv/services.json",
                            nlohmann::json{{"pipeline_allowed_hosts", {host, host}}}.dump());
  // Lets the installer accept the test server's certificate, without which the run would fail
  // before any request is made.
  kelv::testing::write_file(
      signing.root + "/etc/kelv/host.json",
      nlohmann::json{{"tls_ca_file", kelv::testing::test_ca::get().server().pem("ca")}}.dump());

  // No prepared build is named here, so the pipeline really asks the server.
  const auto result = run({"--quiet"}, {});
  EXPECT_EQ(result.status, 1) << result.log;
  EXPECT_TRUE(contains(result.log, "Checking pipeline for updates...")) << result.log;
  EXPECT_TRUE(contains(result.log, "Update error with code: ")) << result.log;
  EXPECT_FALSE(contains(result.log, "Update installing...")) << result.log;
  EXPECT_TRUE(records().empty());
  // A failed connection could end in the same log lines, so the server's own record has to show
  // the request and its 404. Missing fields read as "" and 0 and do not throw.
  bool asked = false;
  for (const auto& request : server.requests()) {
    const std::string target = request.value("target", "");
    asked = asked ||
            (target.find("/update.json") != std::string::npos && request.value("status", 0) == 404);
  }
  EXPECT_TRUE(asked) << "the update document was asked for and not found";
}

TEST_F(RoadRunTest, FileRenamedOverTheCheckedPathNeverRuns) {
  // The returned path is not needed; the call is made for the signed core installer and its depot
  // folder.
  prepareBuild();
  const stdfs::path helper(KELV_CHECKED_RUN_CHILD);
  const std::string checker = signing.dir + "/" + helper.filename().string();
  stdfs::copy_file(helper, checker);
  // Uses the leaf that signed the core installer, because a program signed by another leaf of the
  // same authority is refused.
  signing.codesign(checker, "installer");
  // The demo program beside the core installer, for its script form to run.
  const std::string program = depot + "/demo-program";
  stdfs::copy_file(core, program);
  const std::string replacement = signing.dir + "/replacement";
  // The binary row has to come first. It uses the core installer as prepareBuild left it, and by
  // the end of the row the replacement has been renamed over that path.
  const struct {
    const char* form;
    std::string text;  // the core installer's own text; empty for the program itself
    // Linux adds " (deleted)" to a running program's path once its file is gone from there. The
    // script hands over to the demo program, whose file is untouched, so that path has no suffix.
    std::string exe;   // what the record names
  } cases[] = {
      {"binary", "", core + " (deleted)"},
      {"script", "#!/bin/sh\nexec " + quote(program) + " \"$@\"\n", program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    ::unlink((signing.root + "/var/log/kelv-core-installer.jsonl").c_str());
    if (!c.text.empty()) {
      kelv::testing::write_file(core, c.text);
      ::chmod(core.c_str(), 0755);
      signing.codesign(core, "installer");
    }
    // Written anew for each row, as the rename uses it up. It exits with 1, so a status of 0
    // cannot come from it.
    kelv::testing::write_file(replacement, "#!/bin/sh\nexit 1\n");
    ::chmod(replacement.c_str(), 0755);

    const int status = std::system(
        (quote(checker) + " " + quote(core) + " " + quote(replacement) + " 2>&1").c_str());
    // The exit status means something only after a normal exit, not when a signal ended the
    // process.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the checked program ran, not the replacement";
    const auto recorded = records();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["exe"], c.exe);
    EXPECT_EQ(recorded[0]["argv"].get<std::vector<std::string>>().size(), 1u);
  }
}

TEST_F(RoadRunTest, UninstallRunsTheCheckedUpdaterAndEndsWithItsStatus) {
  const std::string updater = kelv::configuration::paths::updater_directory() + "/" +
                              kelv::configuration::paths::updater_process_name();
  // Missing.
  auto result = run({"--uninstall"}, {});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.log, "Updater is not found on this system.")) << result.log;

  // First there is no updater, then one signed by the wrong leaf, then a proper one. The first two
  // end with the same status and message, and the record list shows that the second did not run.
  kelv::testing::make_folders(stdfs::path(updater).parent_path());
  stdfs::copy_file(KELV_DEMO_CORE_INSTALLER, updater);
  ::chmod(updater.c_str(), 0755);
  signing.codesign(updater, "stranger");
  result = run({"--uninstall"}, {});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.log, "Updater is not found on this system.")) << result.log;
  EXPECT_TRUE(records().empty());

  signing.codesign(updater, "installer");
  // 4 differs from the installer's own failure status 1, so it can only have come from the
  // updater.
  result = run({"--uninstall"}, {"KELV_DEMO_EXIT_STATUS=4"});
  EXPECT_EQ(result.status, 4) << result.log;
  const auto recorded = records();
  ASSERT_EQ(recorded.size(), 1u);
  // The installer adds "--full" and "--admin" itself and does not pass its "--log" on to the
  // updater.
  EXPECT_EQ(recorded[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{updater, "--uninstall", "--full", "--admin"}));
  EXPECT_TRUE(contains(result.log, "Failed to uninstall by the updater with exit code: 4."));
}

TEST_F(RoadRunTest, OfflineBuildWithAForeignTemporaryFolderUnpacksAndLaunchesNothing) {
  KELV_REQUIRE(kelv::testing::needs::tool("zip"));
  // The archive in a copy of the bundle of the test's own makes the run an offline one.
  installer = signing.signed_bundle_copy(KELV_ROAD_CHILD, "installer");
  // Two folders up from the program is the bundle's Contents folder, where Resources lies.
  const std::string resources = stdfs::path(installer).parent_path().parent_path() / "Resources";
  kelv::testing::make_folders(resources + "/offline");
  kelv::testing::write_file(resources + "/offline/offline.json", R"({"version": "2.0"})");
  // Zips from inside the folder so that the entry has no path, and puts the archive one level up,
  // directly in Resources.
  kelv::testing::shell_output("cd " + quote(resources + "/offline") +
                              " && zip -q ../depots.zip offline.json");
  stdfs::remove_all(resources + "/offline");
  // Signed again because the archive was added after the copy was signed.
  signing.codesign(installer, "installer");
  // Root's private temporary folder below the host root, taken over by another user.
  const std::string temporary = signing.root + "/tmp/kelv-0";
  kelv::testing::make_folders(temporary);
  ::chmod(temporary.c_str(), 0700);
  // Fatal on failure, because with the folder still owned by root the run would have no reason to
  // stop.
  ASSERT_EQ(0, ::chown(temporary.c_str(), 65534, 65534));

  const auto result = run({"--quiet"}, {});
  EXPECT_EQ(result.status, 1) << result.log;
  EXPECT_TRUE(contains(result.log, "Unzippig offline depots...")) << result.log;
  EXPECT_TRUE(contains(result.log, "Cannot use the temporary folder " + temporary)) << result.log;
  EXPECT_TRUE(stdfs::is_empty(temporary)) << "nothing unpacked";
  EXPECT_TRUE(records().empty()) << "nothing launched";
}

TEST_F(RoadRunTest, SilentRunHandsOverToTheInstalledFrontEndAsTheConsoleUser) {
  const std::string out = signing.dir + "/frontend";
  kelv::testing::make_folders(out);
  ::chmod(out.c_str(), 0777);
  kelv::testing::make_bundle(
      signing.root + "/Applications/kelvpilvex.app",
      {{"CFBundleIdentifier", "com.kelv.pilvex"}, {"CFBundleExecutable", "kelvpilvex"}},
      "#!/bin/sh\nid -u > " + quote(out + "/uid") + "\n");
  kelv::testing::write_file(signing.root + "/etc/kelv/host.json", R"({"console_user": "nobody"})");
  const auto result = run({"--silent"}, {"KELV_TEST_TIME_SCALE=0.01",
                                         std::string("KELV_TEST_OPEN_TOOL=") + KELV_OPEN_TOOL});
  EXPECT_EQ(result.status, 0) << result.log;
  EXPECT_TRUE(contains(result.log, "Launching dalvo in 5 secs.")) << result.log;
  EXPECT_FALSE(contains(result.log, "Checking pipeline for updates")) << "no road after it";
  ASSERT_TRUE(kelv::testing::wait_for([&] { return stdfs::exists(out + "/uid"); },
                                      std::chrono::seconds(10)));
  EXPECT_TRUE(
      kelv::testing::wait_for([&] { return kelv::testing::read_file(out + "/uid") == "65534\n"; },
                              std::chrono::seconds(5)));

  // Nobody at the console: the front end is not started at all.
  ::unlink((out + "/uid").c_str());
  kelv::testing::write_file(signing.root + "/etc/kelv/host.json", "{}");
  const auto alone = run({"--silent"}, {"KELV_TEST_TIME_SCALE=0.01",
                                        std::string("KELV_TEST_OPEN_TOOL=") + KELV_OPEN_TOOL});
  EXPECT_EQ(alone.status, 0);
  EXPECT_TRUE(contains(alone.log, "the front end is not launched")) << alone.log;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(stdfs::exists(out + "/uid"));
}

}  // namespace
