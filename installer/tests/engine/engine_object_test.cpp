/*
 * Tests one installer object's state: its installation record, its options and the lock around
 * them. Each test builds its engine after the fixture has set up the host root, and the first one
 * checks that the storage path lies below that root. The record is driven through load, save and
 * tracking, while the options go in through the public setter and are read back through the access
 * class.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "dalvo/paths.h"
#include "digest/crypto.h"
#include "engine_access.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"

namespace kelv::installer {
namespace {

using kelv::protocol::installer::Installation;

class EngineObject : public ::testing::Test {
 protected:
  kelv::testing::host_root m_root;
  kelv::testing::log_capture m_log;
};

TEST_F(EngineObject, KeepsItsRecordInTheUpdaterStorageUnderTheHostRoot) {
  installer engine;
  const std::string storage = kelv::configuration::paths::updater_storage_directory();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // added slash keeps a sibling folder whose name merely begins like the root from passing.
  EXPECT_EQ(storage.rfind(m_root.path() + "/", 0), 0u) << storage;
  struct stat st {};
  EXPECT_EQ(::stat(storage.c_str(), &st), 0) << "the pipeline made its storage folder";

  // No file: the record stays as it is.
  auto& record = engine_test_access::record(engine);
  // The entry exists only in memory, so it would be gone if a load without a file cleared the
  // record. The reference is kept across all the loads below, which relies on load filling the
  // same object.
  record.add_renamed_items("/kept");
  engine_test_access::load(engine);
  EXPECT_EQ(record.renamed_items_size(), 1);

  engine_test_access::save(engine);
  const std::string file = kelv::configuration::paths::pipeline_installation_file();
  EXPECT_EQ(file, storage + "/installation.json");
  // Emptied after the save, so the entry found next can only have come from the file.
  record.Clear();
  engine_test_access::load(engine);
  ASSERT_EQ(record.renamed_items_size(), 1);
  EXPECT_EQ(record.renamed_items(0), "/kept");

  // A record loaded from the file is indexed anew: tracking finds the entries it brought.
  engine_test_access::track_file(engine, "/p/1", false);
  Installation on_disk;
  for (const char* path : {"/p/2", "/p/3"}) {
    auto* entry = on_disk.add_files();
    entry->set_path(path);
    entry->set_sha256(kelv::util::crypto::sha256(path));
    on_disk.add_folders()->set_path(path);
  }
  installer::save_installation(on_disk, file);
  // Replaces the record: /p/1 goes, and /p/2 and /p/3 arrive. Tracking /p/2 must then set the flag
  // on entry 0; a stale index would append a duplicate and make the count three.
  engine_test_access::load(engine);
  engine_test_access::track_file(engine, "/p/2", true);
  engine_test_access::track_folder(engine, "/p/2");
  EXPECT_EQ(record.files_size(), 2);
  EXPECT_TRUE(record.files(0).register_library());
  EXPECT_EQ(record.folders_size(), 2);
}

TEST_F(EngineObject, SetInstallOptionsCopiesEveryMember) {
  installer engine;
  EXPECT_EQ(engine_test_access::options(engine), s_null_install_options);

  install_options options;
  // True and false alternate down the list, so a copy that swaps two neighbouring flags shows up.
  options.options_valid = true;
  options.quiet = false;
  options.analytics = true;
  options.trevo = false;
  options.sso = true;
  options.update = false;
  options.dfu = true;
  options.backlight = false;
  options.admin = true;
  options.refresh = false;
  options.log_path = "/var/log/kelv install.log";
  options.cantilo = true;
  options.saywell = false;
  options.device_recommendation = true;
  options.pivrel = false;
  options.automatic = true;
  options.install_msoffice_plugins = false;
  options.install_adobe_plugins = true;
  engine.set_install_options(options);
  EXPECT_EQ(engine_test_access::options(engine), options);
  EXPECT_EQ(engine_test_access::options(engine).log_path, "/var/log/kelv install.log");

  engine.set_install_options(s_null_install_options);
  EXPECT_EQ(engine_test_access::options(engine), s_null_install_options);
}

TEST_F(EngineObject, SetInstallOptionsWaitsForTheWriterLock) {
  installer engine;
  install_options options;
  for (int round = 0; round < 50; ++round) {
    options.log_path = "round " + std::to_string(round);
    std::atomic<bool> done{false};
    // Declared outside the locked block because the join must come after the release. Joining
    // while the lock is held would deadlock, as the setter is waiting for it.
    std::thread setter;
    {
      kelv::util::writer_lock_guard held(engine);
      setter = std::thread([&] {
        engine.set_install_options(options);
        done = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // An EXPECT lets the test go on to the join; returning early would destroy a joinable thread
      // and end the process.
      EXPECT_FALSE(done.load()) << "round " << round;
    }
    setter.join();
    EXPECT_TRUE(done.load());
    // Released at the end of the round, so it does not block the next round's writer. The path
    // carries the round number, so a value left from the round before would not match.
    kelv::util::reader_lock_guard reading(engine);
    EXPECT_EQ(engine_test_access::options(engine).log_path, options.log_path);
  }
}

}  // namespace
}  // namespace kelv::installer
