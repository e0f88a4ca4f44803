// The install road's parts that need no signed installer: the checks before an install, the
// leftover clean-up, the offline-build question, the core installer's argument list, the error
// texts, a job that finds the pipeline released, and the process runner's statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "ProductNaming.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "concurrent/dp_queue.h"
#include "dalvo/paths.h"
#include "filesystem/operations.h"
#include "installer/src/pipeline_defaults.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "storage/pipeline_storage.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/logging_state.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace updates = kelv::protocol::updates;
using kelv::testing::quote;

namespace {

// The delegate with the bundle's offline archive replaced by the test's.
class ArchiveDelegate : public AppDelegate {
 public:
  using AppDelegate::AppDelegate;
  // Stays empty until a test assigns archive, which must happen before the call that asks for it.
  std::optional<std::string> _get_offline_depots_path() const override { return archive; }
  std::optional<std::string> archive;
};

// Gives each test a host root of its own, so the paths the delegate looks up lead to files the
// test wrote and not to the machine's.
class RoadChecksTest : public ::testing::Test {
 protected:
  // Puts a program name in front, as in argv, so that the first real option is at index 1.
  std::vector<std::string> args(std::vector<std::string> words) const {
    words.insert(words.begin(), "/x");
    return words;
  }

  kelv::testing::host_root root;
  kelv::testing::logging_state logging;
};

TEST_F(RoadChecksTest, OlderSettingsApplicationBelow854StopsAQuietInstall) {
  const std::string info = "Applications/Kelv Tessov.app/Contents/Info.plist";
  // The value is passed with its tags, so a row can use an element other than a string.
  const auto plist = [](const std::string& value) {
    return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleShortVersionString</key>" +
           value + "\n</dict>\n</plist>\n";
  };
  // Versions compare part by part as numbers. 8.6 is refused because 6 is less than 54, though as
  // a decimal it would be larger; 8.100 passes because 100 is more than 54. A version that cannot
  // be read as a string does not stop the install. The cut row keeps 60 characters, which end
  // inside the key's name at "<key>CFBu", so its 8.1 is never seen.
  const struct {
    const char* name;
    std::optional<std::string> file;
    bool passes;
  } cases[] = {
      {"8.53", plist("<string>8.53</string>"), false},
      {"8.6", plist("<string>8.6</string>"), false},
      {"7", plist("<string>7</string>"), false},
      {"8.54", plist("<string>8.54</string>"), true},
      {"8.100", plist("<string>8.100</string>"), true},
      {"10.0", plist("<string>10.0</string>"), true},
      {"no file", std::nullopt, true},
      {"integer", plist("<integer>8</integer>"), true},
      {"cut", plist("<string>8.1</string>").substr(0, 60), true},
  };
  for (const auto& c : cases) {
    // A fresh root for each row, so the plist of an earlier row cannot decide a later one, the "no
    // file" row above all.
    kelv::testing::host_root caseRoot;
    if (c.file) caseRoot.write(info, *c.file);
    // Set up before the delegate so that nothing it logs is missed, and renewed for each row so
    // that a match belongs to that row.
    kelv::testing::log_capture capture;
    AppDelegate delegate(args({"--quiet"}));
    EXPECT_EQ(delegate.validatePreconditions(), c.passes) << c.name;
    EXPECT_NE(capture.take().find(c.passes ? "info|All preconditions are passed for installation.\n"
                                           : "info|Incompatible Tessov version is installed!\n"),
              std::string::npos)
        << c.name;
  }
}

TEST_F(RoadChecksTest, CleanupRemovesLeftoversOnlyWithoutAFrontEnd) {
  AppDelegate delegate(args({"--quiet"}));
  const std::string storage = kelv::configuration::paths::updater_storage_directory();
  const std::string support = Paths::frontEndDalvoPath();

  // No shared folder: nothing to do, nothing made.
  EXPECT_TRUE(delegate._cleanupExistingDALVODirectoriesIfExist());
  // The clean-up recreates the storage folder when it does run, so its absence shows that it
  // stopped before that step.
  EXPECT_FALSE(kelv::filesystem::exists(kelv::filesystem::path(storage)));

  // Front end installed: the storage folder is left as it is.
  root.write("Users/Shared/KelvPilvex/current.json", "{}");
  // An empty plist at this path is enough for the front end to count as installed.
  root.write("Applications/kelvpilvex.app/Contents/Info.plist", "<plist/>");
  EXPECT_TRUE(delegate._cleanupExistingDALVODirectoriesIfExist());
  // A clean-up that ran would have left the folder empty, so the surviving file proves it was
  // skipped.
  EXPECT_TRUE(kelv::filesystem::exists(kelv::filesystem::path(storage + "/current.json")));
}

TEST_F(RoadChecksTest, CleanupRecreatesTheStorageFolderEmptyAndRemovesALinkNotItsTarget) {
  // The recreated folder is expected to belong to 0:0, which takes a root run.
  KELV_REQUIRE(kelv::testing::needs::root());
  root.write("Users/Shared/KelvPilvex/next.json", "{}");
  kelv::testing::log_capture capture;
  {
    AppDelegate delegate(args({"--quiet"}));
    EXPECT_TRUE(delegate._cleanupExistingDALVODirectoriesIfExist());
  }
  const std::string storage = kelv::configuration::paths::updater_storage_directory();
  EXPECT_EQ(kelv::testing::shell_output("stat -c '%a %u:%g' " + quote(storage)), "755 0:0\n");
  // A missing folder would list as empty too; the stat above rules that out. The -A also shows dot
  // files.
  EXPECT_EQ(kelv::testing::shell_output("ls -A " + quote(storage)), "");
  const std::string support = Paths::frontEndDalvoPath();
  const std::string lines = capture.take();
  const std::string absent = "info|directory does not exist: " + support + "\n";
  const auto first = lines.find(absent);
  ASSERT_NE(first, std::string::npos) << lines;
  // Searching from one past the first match finds a second, separate line.
  EXPECT_NE(lines.find(absent, first + 1), std::string::npos) << "both rounds find nothing";

  // The front end's folder is a link to a folder of its own: the link goes, the folder stays.
  kelv::testing::scratch_dir elsewhere;
  kelv::testing::write_file(elsewhere / "keep", "x");
  std::string link = support;
  // Drops the path's closing slash. With it, symlink could not create the name and lstat would
  // look through the link at the folder behind it.
  link.pop_back();
  // Makes the parent alone, since symlink fails when the name itself is already taken.
  kelv::testing::make_folders(kelv::filesystem::path(link).parent_path().string());
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), link.c_str()), 0);
  // The first round emptied the storage folder, so the second needs a leftover again.
  root.write("Users/Shared/KelvPilvex/next.json", "{}");
  {
    AppDelegate delegate(args({"--quiet"}));
    EXPECT_TRUE(delegate._cleanupExistingDALVODirectoriesIfExist());
  }
  struct stat st {};
  // lstat does not follow links, so a failure means the link itself is gone.
  EXPECT_NE(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(kelv::testing::read_file(elsewhere / "keep"), "x");
}

TEST_F(RoadChecksTest, OfflineBuildCountsWhenItIsTheInstalledOneOrNewer) {
  KELV_REQUIRE(kelv::testing::needs::tool("zip"));
  kelv::testing::scratch_dir dir;
  // Zips from inside the folder so that the entry is plain offline.json with no path before it.
  // Each version gets a folder of its own, and no two rows share an archive version, so zip never
  // adds to an older archive.
  const auto archive = [&](const std::string& version) {
    const std::string folder = dir / ("v" + version);
    kelv::testing::write_file(folder + "/offline.json", "{\"version\": \"" + version + "\"}");
    kelv::testing::shell_output("cd " + quote(folder) + " && zip -q depots.zip offline.json");
    return folder + "/depots.zip";
  };
  // Makes a build current the way an update does: stored as next, then switched. The order
  // matters, since the switch takes whatever is stored as next. Call it after the row's host root
  // exists, or the build lands in another root.
  const auto installed = [&](const std::string& version) {
    auto store = kelv::pipeline::pipeline_storage::build_default_storage(
        kelv::pipeline::default_configuration({}, nullptr));
    store->prepare();
    updates::Depository current;
    current.set_build_id("b" + version);
    current.set_version(version);
    store->store_as_next(current);
    store->switch_next_to_current();
  };
  // The answer needs both an archive and a current build. Versions compare by number, so 1.10 is
  // newer than 1.9, and without regard to case, so 1.0-rc equals 1.0-RC. An equal version counts
  // as installable.
  const struct {
    const char* name;
    std::optional<std::string> installedVersion;
    std::optional<std::string> archiveVersion;
    bool answer;
  } cases[] = {
      {"no archive", "1.0", std::nullopt, false},
      {"empty storage", std::nullopt, "1.0", false},
      {"older build", "2.0", "1.9", false},
      {"same version, other case", "1.0-RC", "1.0-rc", true},
      {"1.10 over 1.9", "1.9", "1.10", true},
  };
  for (const auto& c : cases) {
    // A new root starts with empty storage, which is what the "empty storage" row tests.
    kelv::testing::host_root caseRoot;
    if (c.installedVersion) installed(*c.installedVersion);
    ArchiveDelegate delegate(args({"--quiet"}));
    if (c.archiveVersion) delegate.archive = archive(*c.archiveVersion);
    EXPECT_EQ(delegate._canInstallOfflineUpdate(), c.answer) << c.name;
  }
}

// Options reach the core installer as a name followed by 0 or 1, with 1 when the command line does
// not mention them; "No", "no" and "0" all become 0. "--log" appears when it was given, between
// "--update" and "--backlight". An offline archive adds "--refresh" in that same place.
TEST_F(RoadChecksTest, CoreInstallerArgumentsFollowTheCommandLine) {
  // Lists as texts, one blank between arguments; "F" stands for the log file's path.
  const struct {
    std::vector<std::string> words;
    // Whether a front end is installed in the row's root. The expected list shows that this adds
    // no argument.
    bool frontEnd;
    bool archive;
    std::string expected;
  } cases[] = {
      {{"--silent", "--analytics", "No", "--log", "F"},
       false,
       false,
       "m1 {depot} --analytics 0 --trevo 1 --sso 1 --update 1 --log F --backlight 1 --cantilo 1 "
       "--saywell 1 --device-recommendation 1 --dfu 1 --pivrel 1 --attach --admin"},
      {{"--quiet", "--sso", "no", "--dfu", "0"},
       true,
       false,
       "m1 {depot} --analytics 1 --trevo 1 --sso 0 --update 1 --backlight 1 --cantilo 1 "
       "--saywell 1 --device-recommendation 1 --dfu 0 --pivrel 1 --attach --admin"},
      {{"--quiet", "--analytics", "No"},
       false,
       true,
       "m1 {depot} --analytics 0 --trevo 1 --sso 1 --update 1 --refresh --backlight 1 "
       "--cantilo 1 --saywell 1 --device-recommendation 1 --dfu 1 --pivrel 1 --attach --admin"},
      // A window run has no "--admin".
      {{},
       false,
       false,
       "m1 {depot} --analytics 1 --trevo 1 --sso 1 --update 1 --backlight 1 --cantilo 1 "
       "--saywell 1 --device-recommendation 1 --dfu 1 --pivrel 1 --attach"},
  };
  kelv::testing::scratch_dir dir;
  const std::string log = dir / "installer.log";
  for (const auto& c : cases) {
    kelv::testing::host_root caseRoot;
    if (c.frontEnd) caseRoot.write("Applications/kelvpilvex.app/Contents/Info.plist", "<plist/>");
    std::vector<std::string> words = c.words;
    for (auto& word : words) {
      // The real path differs from run to run, so it goes in here and is turned back into "F" when
      // the list is joined.
      if (word == "F") word = log;
    }
    ArchiveDelegate delegate(args(words));
    // No file is made at this path; having an archive path is enough to get "--refresh".
    if (c.archive) delegate.archive = dir / "depots.zip";
    std::string text;
    // The two words given come out first and unchanged, so "{depot}" is not expanded at this step.
    for (const auto& word : delegate.coreInstallerArguments({"m1", "{depot}"})) {
      text += (text.empty() ? "" : " ") + (word == log ? std::string("F") : word);
    }
    EXPECT_EQ(text, c.expected) << ::testing::PrintToString(c.words);
  }
}

TEST_F(RoadChecksTest, ErrorCodesMapToTheirMessages) {
  AppDelegate delegate(args({"--quiet"}));
  const auto text = [](const char* key) {
    return kelv::compat::foundation::localized_string(kelv::compat::foundation::main_bundle_path(),
                                                      key, std::string());
  };
  const std::string network = text("INSTALLER_ERROR_NETWORK");
  const std::string write = text("INSTALLER_ERROR_WRITE");
  const std::string initialize = text("INSTALLER_ERROR_INITIALIZE");
  const std::string generic = text("INSTALLER_ERROR_GENERIC");
  // Four different shipped texts, so a wrong row cannot pass by accident.
  EXPECT_NE(network, "INSTALLER_ERROR_NETWORK");
  // A set drops duplicates, so four entries mean four different texts.
  EXPECT_EQ(std::set<std::string>({network, write, initialize, generic}).size(), 4u);
  // 600 to 602 share the initialize text, while 603, the next code up, already falls back to the
  // generic one, as do 0 and negative codes.
  const std::pair<int, std::string> cases[] = {
      {1, network},      {3, network},      {6, network},    {5, write},       {2, initialize},
      {7, initialize},   {8, initialize},   {9, initialize}, {11, initialize}, {600, initialize},
      {601, initialize}, {602, initialize}, {0, generic},    {4, generic},     {700, generic},
      {-1, generic},     {603, generic},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(delegate._getErrorMessageText(code), expected) << code;
  }
}

TEST_F(RoadChecksTest, JobsThatFindThePipelineReleasedEndWithAWarning) {
  // The queues must be running before the delegate hands them jobs.
  kelv::concurrent::dpInitialize();
  kelv::testing::log_capture capture;
  {
    // This delegate is never given a pipeline, so each of the three calls below meets the released
    // case.
    AppDelegate delegate(args({"--quiet"}));
    delegate._install();
    updates::Status available;
    available.set_state(updates::Status_State_UPDATE_AVAILABLE);
    // An available update leads on to the download job, whose warning is looked for below.
    delegate.pipelineStatusHandler(available);
    delegate.offlineDepositoryJob(false, "/nowhere");
    // Shut down while the delegate is still alive, since the jobs use it, and before the log is
    // read, so that their warnings are in it.
    kelv::concurrent::dpShutdown(true);
  }
  const std::string lines = capture.take();
  EXPECT_NE(lines.find("warning|application_delegate : _install : the pipeline is released"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("warning|downloadUpdatesJob: the pipeline is released"), std::string::npos);
  EXPECT_NE(lines.find("warning|_unzip_offline_depots: the pipeline is released"),
            std::string::npos);
  // The install job stops at the missing pipeline and does not go on to look for a core installer.
  EXPECT_EQ(lines.find("Installer not found"), std::string::npos);
}

}  // namespace
