// The installer started whole, from a copy of its bundle under a scratch host root: what it
// prints, how it ends, and what it leaves on disk, as root and as an ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "InstallArguments.h"
#include "compat/foundation/file_manager.h"
#include "compat/foundation/user_defaults.h"
#include "dalvo/paths.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace foundation = kelv::compat::foundation;
namespace stdfs = std::filesystem;
using kelv::testing::quote;

namespace {

// Expected in front of argument errors only; the help text and the two refusals below are compared
// without it.
constexpr const char* kDisplayName = "Pilvex Installer: ";
constexpr const char* kNoPrivilegesInstall =
    "The installer needs administrator rights to install from the command line. Run it again with "
    "sudo.\n";
constexpr const char* kNoPrivilegesUninstall =
    "The installer needs administrator rights to uninstall Pilvex. Run it again with sudo.\n";

// The status starts at -1, so a run whose exit code was never stored cannot pass for the 0, 1 or 2
// the tests expect.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// Gives each test its own host root and its own copy of the bundle. run() names no host root on
// the command line, so the installer has to inherit it from this process.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private copy of the bundle every user can run, and a shared temporary folder.
    const stdfs::path executable(KELV_INSTALLER_APP);
    // Three steps up from the executable: "X.app/Contents/MacOS/x" gives "MacOS", then "Contents",
    // then "X.app".
    const stdfs::path bundle = executable.parent_path().parent_path().parent_path();
    // A recursive copy transfers what is in the folder, not the folder itself, so the target has
    // to repeat the bundle's own name.
    stdfs::copy(bundle, stdfs::path(apps.path()) / bundle.filename(),
                stdfs::copy_options::recursive);
    program = apps / (bundle.filename() / "Contents/MacOS" / executable.filename()).string();
    resources = apps / (bundle.filename() / "Contents/Resources").string();
    // Runs as root and as nobody both use this folder. The chmod that follows sets the mode
    // whatever the umask, and the sticky bit keeps one user from removing another's entries.
    kelv::testing::make_folders(root / "tmp");
    ::chmod((root / "tmp").c_str(), 01777);
  }

  // Runs the installer; `asUser` drops a root caller to nobody. APP_LANGUAGE is cleared unless
  // given, TMPDIR always.
  RunResult run(const std::vector<std::string>& arguments, bool asUser,
                std::optional<std::string> language = std::nullopt) const {
    // Standard error goes to a file here, so that standard output can be compared exactly; it has
    // to be read before this folder goes out of scope.
    kelv::testing::scratch_dir capture;
    std::string command = "cd / && env -u TMPDIR -u APP_LANGUAGE ";
    // Presence is tested, not content: an empty string still sets APP_LANGUAGE, to nothing, which
    // differs from leaving it out. The assignment must come after env's "-u" options and before
    // the program.
    if (language) command += "APP_LANGUAGE=" + quote(*language) + " ";
    // Only root can change its ids. An ordinary caller already is the unprivileged user, so the
    // command then runs unchanged.
    if (asUser && ::geteuid() == 0) {
      command += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    command += quote(program);
    for (const auto& word : arguments) command += " " + quote(word);
    RunResult result;
    // The redirection binds to the env command alone. env and setpriv each replace themselves with
    // the next program, so the status is the installer's own.
    result.out =
        kelv::testing::shell_output(command + " 2>" + quote(capture / "err"), &result.status);
    result.err = kelv::testing::read_file(capture / "err");
    return result;
  }

  // Every path below the root, one a line, with its mode: what a run must leave as it was.
  std::string listing() const {
    // Sorted because find reports entries in directory order, which may differ between two calls
    // on the same tree.
    return kelv::testing::shell_output("cd " + quote(root.path()) +
                                       " && find . -printf '%p %m\\n' | sort");
  }

  // A folder the user the installer runs as may write into.
  std::string writableFolder(const kelv::testing::scratch_dir& dir) const {
    ::chmod(dir.path().c_str(), 0777);
    return dir.path() + "/";
  }

  // The home of the user a `run(..., true)` runs as, made and owned by that user.
  std::string userHome() const {
    // Without root, run() keeps the caller's identity, so the home is the caller's. With root it
    // is nobody's, and it must be handed over by chown or the installer could not write its
    // preferences there.
    if (::geteuid() != 0) {
      const std::string home = foundation::home_directory_for_current_user();
      kelv::testing::make_folders(home);
      return home;
    }
    const std::string home = root / "Users/nobody";
    kelv::testing::make_folders(home);
    ::chown(home.c_str(), kelv::testing::kNobody, kelv::testing::kNobody);
    return home;
  }

  kelv::testing::host_root root;
  kelv::testing::scratch_dir apps;
  std::string program;
  std::string resources;
};

TEST_F(EntryTest, HelpAndParseErrorsEndAtOnceAndTouchNothing) {
  // Built from the installer's own argument class, so rewording the help does not break the test;
  // the line feed is the one that ends the printed text.
  const std::string help = InstallArguments(false, {"/x"}).formattedHelpMessage() + "\n";
  // Help wins over a valid "--uninstall", but a bad argument ahead of "--help" ends the run with
  // status 2 and no help.
  const struct {
    std::vector<std::string> arguments;
    std::string out;
    int status;
  } cases[] = {
      {{"--help"}, help, 0},
      {{"--help", "--uninstall"}, help, 0},
      {{"--analytics", "maybe"},
       std::string(kDisplayName) + "Invalid value \"maybe\" for argument --analytics\n",
       2},
      {{"--bogus", "--help"}, std::string(kDisplayName) + "Invalid argument: --bogus\n", 2},
  };
  const std::string before = listing();
  for (const bool asUser : {false, true}) {
    // Without root both passes would run as the same user, so only one is made: 4 runs instead of
    // 8.
    if (!asUser && ::geteuid() != 0) continue;
    for (const auto& c : cases) {
      const std::string trace = c.arguments.front() + (asUser ? " as user" : " as root");
      const RunResult result = run(c.arguments, asUser);
      EXPECT_EQ(result.out, c.out) << trace;
      EXPECT_EQ(result.status, c.status) << trace << "\n" << result.err;
    }
  }
  EXPECT_EQ(listing(), before);
}

TEST_F(EntryTest, CommandLineRunWithoutRootIsRefused) {
  kelv::testing::scratch_dir logs;
  const RunResult quiet = run({"--quiet", "--log", writableFolder(logs)}, true);
  EXPECT_EQ(quiet.out, kNoPrivilegesInstall);
  EXPECT_EQ(quiet.status, 1) << quiet.err;

  std::vector<std::string> files;
  for (const auto& entry : stdfs::directory_iterator(logs.path())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string log = kelv::testing::read_file(files.front());
  // Each search starts where the last one matched, so the lines must appear in this order, though
  // others may stand between them.
  std::size_t at = 0;
  for (const char* line : {"Installer is initialized.\n", "Received command line arguments: (\n",
                           "Installer Info: version: " KELV_PROJECT_VERSION " isUIMode: 0\n",
                           "Process does not have root access.\n",
                           "Installer must be run priviliged to support argumets!\n"}) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "in order in\n" << log;
    at = found;
  }

  // These count as command line runs even without "--quiet". "Yes" gets past the parser and is
  // refused with status 1, where "maybe" ends with status 2.
  const struct {
    std::vector<std::string> arguments;
    const char* out;
  } cases[] = {
      {{"--uninstall"}, kNoPrivilegesUninstall},
      {{"--test", "welcome"}, kNoPrivilegesInstall},
      {{"--analytics", "Yes"}, kNoPrivilegesInstall},
  };
  for (const auto& c : cases) {
    const RunResult result = run(c.arguments, true);
    EXPECT_EQ(result.out, c.out) << c.arguments.front();
    EXPECT_EQ(result.status, 1) << c.arguments.front();
  }
  EXPECT_FALSE(stdfs::exists(root / "Users/Shared/KelvPilvex"));
}

TEST_F(EntryTest, AppLanguageChoosesTheInterfaceLanguage) {
  // Only this one key is replaced, and only in the private copy, so German output proves that the
  // language was applied.
  kelv::testing::write_file(
      resources + "/de.lproj/Localizable.strings",
      "\"CMDLINE_INSTALLER_NO_PRIVILEGES_INSTALL\" = \"Bitte als Administrator starten.\";\n");
  // userHome() also creates the folder, so this has to come before the first run.
  const std::string defaults =
      foundation::preferences_file(userHome(), "com.kelv.pilvex.installer");
  const auto languages = [&] {
    return kelv::testing::shell(
        "python3 -c 'import json,sys; "
        "print(json.load(open(sys.argv[1]))[\"AppleLanguages\"])' " +
        quote(defaults));
  };

  // The choice is both stored and used within the same run: the refusal is already in German.
  const RunResult german = run({"--quiet"}, true, "de");
  EXPECT_NE(german.err.find(" kelvpilvex_installer["), std::string::npos) << german.err;
  EXPECT_NE(german.err.find("] Language to be applied: de\n"), std::string::npos) << german.err;
  EXPECT_EQ(languages(), "['de']");
  EXPECT_EQ(german.out, "Bitte als Administrator starten.\n");

  // An empty value is applied too: it replaces the stored "de" and the message falls back to
  // English.
  const RunResult empty = run({"--quiet"}, true, "");
  EXPECT_NE(empty.err.find("] Language to be applied: \n"), std::string::npos) << empty.err;
  EXPECT_EQ(languages(), "['']");
  EXPECT_EQ(empty.out, kNoPrivilegesInstall);

  // Taken after the empty run, so the last run must leave the stored [''] untouched byte for byte.
  const std::string bytes = kelv::testing::read_file(defaults);
  const RunResult unset = run({"--quiet"}, true);
  EXPECT_EQ(unset.err.find("Language to be applied"), std::string::npos) << unset.err;
  EXPECT_EQ(kelv::testing::read_file(defaults), bytes);
}

// A quiet run as root while the firmware tool runs: the update action ends at once, and a run
// without "--log" removes the temporary log folder it made.
TEST_F(EntryTest, QuietUpdateWhileTheFirmwareToolRunsEndsWithStatusOne) {
  // An unprivileged run would be refused before it reached the update action.
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::make_folders(root / "Applications/kelvpilvex.app/Contents/MacOS");
  const std::string firmware = kelv::configuration::paths::backend_firmware_exe_file();
  kelv::testing::make_folders(stdfs::path(firmware).parent_path());
  // A copy of sleep at the tool's path gives a live process with the tool's executable name.
  stdfs::copy_file("/bin/sleep", firmware);
  // The output is redirected so that the background process does not hold the shell's pipe open;
  // only its pid comes back.
  const std::string pid = kelv::testing::shell(quote(firmware) + " 60 >/dev/null 2>&1 & echo $!");
  // The destructor ends the process even when an ASSERT leaves the test early.
  struct Stop {
    std::string pid;
    ~Stop() { std::system(("kill " + pid + " 2>/dev/null").c_str()); }
  } stop{pid};

  const RunResult plain = run({"--quiet"}, false);
  EXPECT_EQ(plain.status, 1) << plain.err;
  const std::string marker = "] About to cleanup temp logs at " + (root / "tmp/kelv-0/");
  const std::size_t at = plain.err.find(marker);
  ASSERT_NE(at, std::string::npos) << plain.err;
  // The folder is named by a random UUID (36 characters) and ends the line.
  const std::string uuid = plain.err.substr(at + marker.size(), 36);
  // A line feed right after the 36 characters shows that the path has nothing more, not even a
  // slash.
  EXPECT_EQ(plain.err.substr(at + marker.size() + 36, 1), "\n") << plain.err;
  const std::string logFolder = (root / "tmp/kelv-0/") + uuid;
  EXPECT_FALSE(stdfs::exists(logFolder)) << logFolder;

  kelv::testing::scratch_dir logs;
  const RunResult logged = run({"--quiet", "--log", logs.path() + "/"}, false);
  EXPECT_EQ(logged.status, 1) << logged.err;
  std::string log;
  // The log's file name is not fixed, so whatever the folder holds is joined.
  for (const auto& entry : stdfs::directory_iterator(logs.path())) {
    log += kelv::testing::read_file(entry.path());
  }
  // A refused run also ends with status 1; these two lines, in this order, show that the root
  // check passed and the firmware tool stopped the update.
  const std::size_t root_access = log.find("Process has root access.\n");
  const std::size_t firmware_line = log.find(
      "Dorvak is updating the firmware of your device(s). Please finish that up, close the tool, "
      "and try again.\n");
  ASSERT_NE(root_access, std::string::npos) << log;
  ASSERT_NE(firmware_line, std::string::npos) << log;
  EXPECT_LT(root_access, firmware_line);
  EXPECT_FALSE(stdfs::exists(kelv::configuration::paths::updater_storage_directory()));
}

}  // namespace
