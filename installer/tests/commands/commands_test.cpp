// Command lines as text, the order of a depot's launchables, the app-permissions file the engine
// writes from its install options, and a depot's launchables started on request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_permissions/src/app_permissions.h"
#include "commands_access.h"
#include "dalvo/paths.h"
#include "digest/crypto.h"
#include "installer/src/commands.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace kelv::installer {
namespace {

using kelv::protocol::installer::CommandLine;
using Launchable = installer::Launchable;

// An empty `service` makes an entry that is no service at all, which the ordering tests rely on.
Launchable launchable(const std::string& name, const std::string& service, bool console_user) {
  Launchable l;
  l.set_display_name(name);
  l.set_service(service);
  l.set_as_console_user(console_user);
  return l;
}

// Joins the one-letter names, so a whole order can be compared as one short string.
std::string names(const std::vector<Launchable>& launchables) {
  std::string text;
  for (const auto& l : launchables) text += l.display_name();
  return text;
}

// The executable is quoted because of its space, but arguments are joined by single spaces without
// quoting or escaping. "y z" therefore reads like two arguments, and an empty last argument shows
// only as a trailing space.
TEST(CommandLineText, QuotesTheExecutableOnlyAndKeepsArgumentsAsTheyAre) {
  const struct {
    std::vector<std::string> arguments;
    const char* text;
  } cases[] = {
      {{}, "\"/A B/tool\""},
      {{"-x", "y z"}, "\"/A B/tool\" -x y z"},
      {{"say \"hi\"", ""}, "\"/A B/tool\" say \"hi\" "},
  };
  for (const auto& c : cases) {
    CommandLine command;
    command.set_executable("/A B/tool");
    for (const auto& a : c.arguments) command.add_arguments(a);
    EXPECT_EQ(build_command_line(command), c.text);
  }
}

TEST(LaunchableOrder, SystemServicesThenConsoleUserServicesThenTheRest) {
  std::vector<Launchable> v{launchable("A", "", false), launchable("B", "/b.plist", true),
                            launchable("C", "/c.plist", false), launchable("D", "/d.plist", true),
                            launchable("E", "", true)};
  // C is the only system service and comes first; B and D are console-user services and keep their
  // order; A and E have no service and follow in theirs.
  installer::sort_launchables_by_default(v);
  // E has no service whatever its as_console_user says.
  EXPECT_EQ(names(v), "CBDAE");
}

// Where the condition holds for B and D, ABCD becomes BDAC: the chosen ones move ahead and both
// groups keep their order. Conditions that hold for all or for none change nothing.
TEST(LaunchableOrder, MovesToTheFrontStablyAndAsksOncePerElement) {
  const std::vector<Launchable> start{launchable("A", "", false), launchable("B", "x", false),
                                      launchable("C", "", false), launchable("D", "x", false)};
  const struct {
    std::function<bool(const std::string&)> holds;
    const char* order;
  } cases[] = {
      {[](const std::string&) { return true; }, "ABCD"},
      {[](const std::string&) { return false; }, "ABCD"},
      {[](const std::string& n) { return n == "B" || n == "D"; }, "BDAC"},
      {[](const std::string& n) { return n == "D"; }, "DABC"},
  };
  for (const auto& c : cases) {
    auto v = start;
    std::string asked;
    engine_test_access::sort(v, [&](Launchable& l) {
      // Collects each name as the condition is asked, so "ABCD" below proves one question per
      // element, in the original order.
      asked += l.display_name();
      return c.holds(l.display_name());
    });
    EXPECT_EQ(names(v), c.order);
    EXPECT_EQ(asked, "ABCD");
  }

  // With no elements the condition is never called, so even an empty std::function is accepted;
  // with elements, calling it throws bad_function_call.
  std::vector<Launchable> empty;
  bool called = false;
  engine_test_access::sort(empty, [&](Launchable&) { return called = true; });
  EXPECT_FALSE(called);
  EXPECT_NO_THROW(engine_test_access::sort(empty, {}));
  auto v = start;
  EXPECT_THROW(engine_test_access::sort(v, {}), std::bad_function_call);
}

// The permissions object is reached through a global accessor and outlives each test, so it is
// reloaded both before and after to keep one test's choices out of the next. The path is asked for
// in SetUp, once the host root member exists.
class AppPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    file = kelv::configuration::paths::application_permission_file();
    // Creates the parent folder only; the file itself must not exist yet.
    kelv::testing::make_folders(file.substr(0, file.find_last_of('/')));
    permissions().load_from_disk(true);  // nothing on disk: every choice unset
  }
  // A test may leave either a folder or a file at the path, so both calls are made and the one
  // that does not fit simply fails. The reload must come after them to find nothing on disk.
  void TearDown() override {
    ::rmdir(file.c_str());
    ::unlink(file.c_str());
    permissions().load_from_disk(true);
  }
  static kelv::app_permissions::app_permissions_readwrite_interface& permissions() {
    return kelv::app_permissions::get_app_permissions_readwrite();
  }
  // The record's file entries that stand for the permissions file.
  int recorded(installer& engine) const {
    int count = 0;
    for (const auto& entry : engine_test_access::record(engine).files()) {
      // Entries are matched by the digest of `file`, not by their path; each match adds 1.
      count += entry.sha256() == kelv::util::crypto::sha256(file);
    }
    return count;
  }

  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  std::string file;
};

TEST_F(AppPermissions, ValidOptionsChangeOnlyTheChoicesTheyHold) {
  // One choice is put on disk beforehand, so the test can tell a merge from a file written afresh
  // out of the options.
  permissions().set_trevo(false);
  ASSERT_TRUE(permissions().write_to_disk());
  permissions().load_from_disk(true);

  installer engine;
  install_options options;
  options.options_valid = true;
  options.analytics = false;
  engine_test_access::set_options(engine, options);
  engine_test_access::write_app_permissions(engine);
  // The second call is deliberate: the record must still hold a single entry for the file.
  engine_test_access::write_app_permissions(engine);

  auto& read = kelv::app_permissions::get_app_permissions_readonly();
  // Reloading first means the values checked below come from the file just written. sso was never
  // set and reads as true.
  ASSERT_TRUE(read.load_from_disk(true));
  EXPECT_FALSE(read.analytics());
  EXPECT_FALSE(read.trevo()) << "as before";
  EXPECT_TRUE(read.sso());
  EXPECT_EQ(recorded(engine), 1) << "recorded once however often it is written";
  EXPECT_NE(
      log.take().find("info|Valid install options are received. Writing to app permissions file.\n"
                      "info|App permission written successfully to file.\n"),
      std::string::npos);
}

TEST_F(AppPermissions, WithoutValidOptionsNothingIsWrittenAndOnlyAnExistingFileRecorded) {
  installer engine;
  // An unset flag and an explicit false must be treated alike.
  for (const auto valid : {std::optional<bool>{}, std::optional<bool>{false}}) {
    install_options options;
    options.options_valid = valid;
    // A choice is supplied on purpose, so there would be something to write if the flag were
    // ignored.
    options.analytics = false;
    engine_test_access::set_options(engine, options);
    engine_test_access::write_app_permissions(engine);
    struct stat st {};
    // lstat also sees a dangling link, so a failure means that nothing at all stands at the path.
    EXPECT_NE(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(recorded(engine), 0);
  }
  EXPECT_NE(log.take().find("info|Invalid Install options received of it is update flow. Hence "
                            "not updating the app permission file.\n"),
            std::string::npos);

  // The options are still not valid here; the existing file alone is enough to be recorded.
  kelv::testing::write_file(file, "{}");
  engine_test_access::write_app_permissions(engine);
  EXPECT_EQ(recorded(engine), 1);
}

TEST_F(AppPermissions, AFailedWriteIsLoggedAndWhatStandsThereIsStillRecorded) {
  // A folder at the file's path: the file cannot be replaced, by root either.
  kelv::testing::make_folders(file + "/in the way");
  installer engine;
  install_options options;
  options.options_valid = true;
  // A valid set with one choice makes the engine attempt the write, which then fails on the
  // folder.
  options.dfu = false;
  engine_test_access::set_options(engine, options);
  engine_test_access::write_app_permissions(engine);
  EXPECT_NE(log.take().find("error|Failed to write app permissions to file.\n"), std::string::npos);
  EXPECT_EQ(recorded(engine), 1);
  ::rmdir((file + "/in the way").c_str());
}

// The holder thread keeps the writer lock while the main thread makes six calls, two states by
// three operations. A call that waited for the lock would never return, because the lock is
// released only after the loop, so a regression shows as a hang, not as a failed check.
TEST(StartProcessesFor, ADepotThatIsNotPresentIsLeftAloneWithoutTheLock) {
  kelv::testing::host_root root;
  installer engine;
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    kelv::util::writer_lock_guard guard(engine);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  kelv::protocol::updates::Depot depot;
  depot.set_name("core");
  for (const auto state : {kelv::protocol::updates::Depot_State_DOWNLOADED,
                           kelv::protocol::updates::Depot_State_INVALID}) {
    depot.set_state(state);
    for (const auto operation : {LaunchableOperation::install, LaunchableOperation::update,
                                 LaunchableOperation::restart}) {
      engine.start_processes_for(depot, operation);
    }
  }
  // Must come before the join, as the holder spins until it sees this flag.
  release = true;
  holder.join();

  // A present depot without a manifest has nothing to run.
  depot.set_state(kelv::protocol::updates::Depot_State_PRESENT);
  // The lock is free again by now, so this call may take it.
  EXPECT_NO_THROW(engine.start_processes_for(depot, LaunchableOperation::install));
}

}  // namespace
}  // namespace kelv::installer
