/*
 * Runs app_permissions_impl objects against a real file and checks the JSON on disk, the file
 * mode, the getters, the log lines and the crash events. The fixture provides the file's folder
 * and the crash-reporting singleton. Cases that need another user, a full volume or a second
 * process run in a child, which answers through its exit code because gtest failures recorded
 * there would not reach the parent. Those tests reset the singleton before the child starts.
 */
#include "app_permissions/src/app_permissions.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dalvo/paths.h"
#include "sentry/src/sentry.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/require.h"

namespace {

using kelv::app_permissions::app_permissions_impl;
using kelv::crash_reporting::sentry;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using getter = bool (app_permissions_impl::*)() const;
// The order matters: denied() walks this table, and tests compare its result as an ordered list,
// for example analytics before sso.
const std::pair<const char*, getter> kGetters[] = {
    {"analytics", &app_permissions_impl::analytics},
    {"trevo", &app_permissions_impl::trevo},
    {"sso", &app_permissions_impl::sso},
    {"update", &app_permissions_impl::update},
    {"backlight", &app_permissions_impl::backlight},
    {"cantilo", &app_permissions_impl::cantilo},
    {"dfu", &app_permissions_impl::dfu},
    {"saywell", &app_permissions_impl::saywell},
    {"device_recommendation", &app_permissions_impl::device_recommendation},
    {"pivrel", &app_permissions_impl::pivrel},
};

// The names of the getters that answer false.
std::vector<std::string> denied(const app_permissions_impl& p) {
  std::vector<std::string> names;
  for (const auto& [name, get] : kGetters) {
    if (!(p.*get)()) names.emplace_back(name);
  }
  return names;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& prefix) {
  // rfind() with position 0 can match only at the start of the line. Prefixes are compared because
  // the parser's own message follows them.
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class app_permissions_test : public ::testing::Test {
 protected:
  void SetUp() override {
    sentry::create_singleton();
    // The members are constructed before SetUp() runs, so the path is looked up with the host root
    // already in place.
    file = kelv::configuration::paths::application_permission_file();
    kelv::testing::make_folders(stdfs::path(file).parent_path().string());
  }
  void TearDown() override { sentry::s_instance.reset(); }

  kelv::testing::host_root root;
  std::string file;
};

TEST_F(app_permissions_test, written_file_has_the_schema_names_in_field_order_and_mode_0644) {
  app_permissions_impl fresh;
  // Nothing was loaded or set, so each getter grants.
  EXPECT_TRUE(denied(fresh).empty());
  fresh.set_trevo(false);
  // With this umask an ordinary creation would give 0644 & ~077 = 0600, so the mode check below
  // fails unless the writer sets the mode itself. The old mask is restored before the assertion,
  // which could leave the test early.
  const mode_t previous = ::umask(077);
  const bool written = fresh.write_to_disk();
  ::umask(previous);
  ASSERT_TRUE(written);
  // The nine choices never made are absent although primitive fields are always printed: that
  // option does not reach into unset messages.
  EXPECT_EQ(kelv::testing::read_file(file), "{\n \"trevo\": {\n  \"value\": false\n }\n}\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask 07777 also covers the set-id and sticky bits, so those must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // This object never loaded the file, so its write replaces trevo instead of merging with it. The
  // setters run in a different order from the expected text, which follows the schema.
  app_permissions_impl other;
  other.set_backlight(true);
  other.set_update(false);
  other.set_device_recommendation(false);
  ASSERT_TRUE(other.write_to_disk());
  EXPECT_EQ(kelv::testing::read_file(file),
            "{\n \"update\": {\n  \"value\": false\n },\n \"backlight\": {\n  \"value\": true\n "
            "},\n \"device_recommendation\": {\n  \"value\": false\n }\n}\n");
  // Only write_to_disk writes; setters alone leave the file.
  other.set_analytics(false);
  EXPECT_FALSE(contains(kelv::testing::read_file(file), "analytics"));
}

TEST_F(app_permissions_test, reading_accepts_both_names_and_refuses_unknown_members) {
  // In each row, denied lists what must read as false afterwards. The "extra member" row denies
  // analytics in its text but expects an empty list, since one unknown member voids the whole
  // file. An empty object for sso counts as present and false.
  const struct {
    const char* what;
    const char* text;
    bool loaded;
    std::vector<std::string> denied;
  } cases[] = {
      {"lowerCamelCase",
       R"({"deviceRecommendation": {"value": false}})",
       true,
       {"device_recommendation"}},
      {"schema name", R"({"analytics": {"value": false}, "sso": {}})", true, {"analytics", "sso"}},
      {"empty object", "{}", true, {}},
      {"extra member", R"({"analytics": {"value": false}, "other": {"value": true}})", false, {}},
      {"bare boolean", R"({"analytics": false})", false, {}},
      {"not JSON", "{oops", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelv::testing::write_file(file, c.text);
    app_permissions_impl p;
    p.set_pivrel(false);  // replaced by what the file says
    kelv::testing::log_capture log;
    EXPECT_EQ(p.load_from_disk(false), c.loaded);
    // In the refused rows pivrel must be granted again too, because loading clears memory before
    // it reads.
    EXPECT_EQ(denied(p), c.denied);
    const auto lines = log.lines();
    // One failure comes from the check inside the file read and one from the parse that follows
    // it.
    const std::size_t failures = c.loaded ? 0 : 2;
    EXPECT_EQ(
        count_of(lines, "error|App permissions read failed - read has invalid json message - "),
        failures);
    // The event itself has level error; the log line that records it is info.
    EXPECT_EQ(count_of(lines,
                       "info|Sentry simple event error app_permissions - read has invalid "
                       "json message - "),
              failures);
  }
}

TEST_F(app_permissions_test, loading_once_until_forced_or_shut_down) {
  app_permissions_impl p;
  {
    kelv::testing::log_capture log;
    EXPECT_FALSE(p.load_from_disk(false));
    // The captured text is compared whole, so a missing file must produce no error or event line
    // beside the warning.
    EXPECT_EQ(log.take(), "warning|The app_permissions file does not exist yet.\n");
  }
  kelv::testing::write_file(file, R"({"analytics": {"value": false}})");
  EXPECT_TRUE(p.load_from_disk(false));  // not loaded before: reads again
  EXPECT_EQ(denied(p), std::vector<std::string>{"analytics"});

  kelv::testing::write_file(file, R"({"sso": {"value": false}})");
  // The file has changed, but the loaded flag is still set, so this answers true from memory and
  // analytics stays the denied one.
  EXPECT_TRUE(p.load_from_disk(false));
  EXPECT_EQ(denied(p), std::vector<std::string>{"analytics"});
  // Forcing replaces the choices rather than adding to them: analytics is granted again.
  EXPECT_TRUE(p.load_from_disk(true));
  EXPECT_EQ(denied(p), std::vector<std::string>{"sso"});

  kelv::testing::write_file(file, R"({"dfu": {"value": false}})");
  p.on_shut_down();
  EXPECT_EQ(denied(p), std::vector<std::string>{"sso"});  // memory stays
  // Shutting down cleared only the flag, so an unforced load now reads the file.
  EXPECT_TRUE(p.load_from_disk(false));
  EXPECT_EQ(denied(p), std::vector<std::string>{"dfu"});

  // A link that leads nowhere is no file.
  stdfs::remove(file);
  stdfs::create_symlink(file + ".gone", file);
  EXPECT_FALSE(p.is_permissions_file_exist());
  // Must be forced: the object counts as loaded, and an unforced call would return true without
  // looking at the path.
  EXPECT_FALSE(p.load_from_disk(true));
  EXPECT_TRUE(denied(p).empty());
}

TEST_F(app_permissions_test, the_process_instance_serves_both_interfaces) {
  auto& reader = kelv::app_permissions::get_app_permissions_readonly();
  auto& writer = kelv::app_permissions::get_app_permissions_readwrite();
  // Comparing as void* relies on the interfaces sharing the object's address, as they do with this
  // single line of inheritance; a second base class could shift one of them.
  EXPECT_EQ(static_cast<void*>(&reader), static_cast<void*>(&app_permissions_impl::get_instance()));
  EXPECT_EQ(static_cast<void*>(&writer), static_cast<void*>(&app_permissions_impl::get_instance()));
}

// The lines a failed write logged in a child; 0 when they are the expected ones.
int check_failed_write(const std::string& file, const std::string& old_text,
                       const std::string& error_line, const std::string& event_line) {
  // The singleton has to exist before the write so that the event gets logged. The result names
  // the step that failed: 1 the write succeeded, 2 the error line is missing, 3 the event line is
  // missing, 4 the file's content changed.
  sentry::create_singleton();
  kelv::testing::log_capture log;
  app_permissions_impl p;
  p.set_analytics(false);
  if (p.write_to_disk()) return 1;
  const auto lines = log.lines();
  if (std::find(lines.begin(), lines.end(), error_line) == lines.end()) return 2;
  if (std::find(lines.begin(), lines.end(), event_line) == lines.end()) return 3;
  std::ifstream in(file, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (now != old_text) return 4;
  sentry::s_instance.reset();
  return 0;
}

TEST_F(app_permissions_test, a_refused_write_keeps_the_old_file_and_says_permissions) {
  // Root is needed to switch the child to another user while the folders stay out of that user's
  // control.
  KELV_REQUIRE(kelv::testing::needs::root());
  sentry::s_instance.reset();  // the child makes its own
  const std::string old_text = "{\n \"sso\": {\n  \"value\": true\n }\n}\n";
  kelv::testing::write_file(file, old_text);
  // Every folder on the way may be entered; the file's folder belongs to root alone.
  for (stdfs::path p = stdfs::path(file).parent_path(); p != root.path() && p.has_parent_path();
       p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(root.path().c_str(), 0755);
  // Mode 0755 lets the child pass through the folders but not create an entry in the last one.
  // may_write() is then false, which gives error code 1 in the event.
  const int code = kelv::testing::run_as_nobody([&] {
    return check_failed_write(file, old_text,
                              "error|App permissions write failed - permissions error",
                              "info|Sentry simple event error app_permissions - Could not write "
                              "app permissions: 1");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kelv::testing::read_file(file), old_text);
}

TEST_F(app_permissions_test, a_full_disk_keeps_the_old_file_and_says_low_disk_space) {
  KELV_REQUIRE(kelv::testing::needs::mount_namespace());
  sentry::s_instance.reset();
  const std::string folder = stdfs::path(file).parent_path().string();
  const std::string old_text = "{\n \"sso\": {\n  \"value\": true\n }\n}\n";
  const pid_t child = ::fork();
  // The child leaves through _exit() on each path, so it runs neither gtest's teardown nor the
  // parent's exit handlers.
  if (child == 0) {
    // The child gets its own mount table, and making it private keeps the tmpfs from spreading
    // back to the parent. The volume disappears with the child. Exit code 77 marks an environment
    // that forbids this, and the parent then skips.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0) {
      ::_exit(77);
    }
    {
      // Written after the mount, because the tmpfs hides whatever the folder held before. The
      // temporary stream closes at the end of the statement, before the volume is filled.
      std::ofstream(file, std::ios::binary) << old_text;
      // Fill the rest of the volume.
      std::ofstream filler(folder + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      // Flushing each block makes a full volume show in the stream state at once, which ends the
      // loop. At most 256 KiB / 4096 = 64 blocks fit.
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    ::_exit(check_failed_write(file, old_text,
                               "error|App permissions write failed - low disk space",
                               "info|Sentry simple event info app_permissions - Could not write "
                               "app permissions: 2"));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs could be mounted";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Whether `text` is a whole permissions file.
bool parses(const std::string& text) {
  // Uses the strict default options, as loading does; an empty or cut-off text fails, which is how
  // a half-written file would show.
  kelv::protocol::app_permissions::Permissions scratch;
  return google::protobuf::util::JsonStringToMessage(text, &scratch,
                                                     google::protobuf::util::JsonParseOptions())
      .ok();
}

TEST_F(app_permissions_test, readers_in_another_process_see_only_whole_files) {
  sentry::s_instance.reset();
  app_permissions_impl writer;
  // The file must exist before the reader starts, or a missing file would give empty text and
  // count as bad.
  ASSERT_TRUE(writer.write_to_disk());
  const std::string done = file + ".done";
  // The reader: a process of its own, started before any thread of this one.
  const pid_t child = ::fork();
  // fork() copies only the calling thread, so a lock held by another thread at that moment would
  // stay locked in the child.
  if (child == 0) {
    int bad = 0, reads = 0;
    // The deadline ends the child even if the parent stops before it creates the marker file.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stdfs::exists(done) && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(file, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      ++reads;
      if (!parses(text)) ++bad;
    }
    ::_exit(bad > 0 ? 1 : reads == 0 ? 2 : 0);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // Eight threads with 40 rounds give 320 writes. With t % 4 two threads share each setter, such
  // as 1 and 5 for update, so setters, a getter and writes all meet on one object.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const bool value = (round + t) % 2 == 0;
        switch (t % 4) {
          case 0:
            writer.set_analytics(value);
            break;
          case 1:
            writer.set_update(value);
            break;
          case 2:
            writer.set_device_recommendation(value);
            break;
          default:
            writer.set_pivrel(value);
        }
        (void)writer.trevo();
        if (!writer.write_to_disk()) ++failed;
      }
    });
  }
  // The marker is created only after all writers are done, so the reader overlaps the whole run.
  for (auto& thread : threads) thread.join();
  kelv::testing::write_file(done, "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(parses(kelv::testing::read_file(file)));
}

}  // namespace
