// The engine's supported-devices step: the current build's list joined and stored as
// "devices.json" beside the engine's files, and every way it leaves a stored list alone.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "check_fixture.h"
#include "dalvo/paths.h"
#include "named_mutex/named_mutex.h"
#include "support/log_capture.h"
#include "support/shell.h"

namespace kelv::pipeline::testing {
namespace {

// The tests put an installed build 1000 and an older device list in place, start an engine, and
// then compare the stored file as whole text with either the old list or the joined one. prepare()
// must come before the start, because the list is joined and stored while the engine starts.
// Besides the plain run they cover the cases that keep the old list, a start that has to wait for
// a named mutex, and a reader working beside the write.
constexpr const char* kDepot = "kelvpilvex";
constexpr const char* kOldCache = R"({"devices":[{"modelId":"old"}]})";
// The parts are written with spaces after the colons and this text has none, so the list is
// serialized anew. Model a comes before b because the root file names a.json first.
constexpr const char* kGolden =
    R"({"devices":[{"modelId":"a","thumbnail":"pipeline://kelvpilvex/t/a.png"},{"modelId":"b"}]})";

class Npis : public check_test {
 protected:
  std::string depot_folder() const { return folder + "/depots/1000/" + kDepot; }
  std::string cache() const { return folder + "/devices.json"; }

  // Build 1000 installed with the supported-devices depot in `state` (none when `with_depot` is
  // false), its list in two plain parts, and an older list stored.
  void prepare(updates::Depot_State state, bool with_depot = true) {
    auto build = with_depot ? depository("1000", "1.0", {{kDepot, state}})
                            : depository("1000", "1.0", {{"other", PRESENT}});
    // Every depot gets this folder, even an ABSENT one or "other", so the files are on disk in
    // each case and only the state or the name can stop the step.
    for (auto& depot : *build.mutable_depots()) depot.set_local_folder(depot_folder());
    install(build);
    kelv::testing::write_file(depot_folder() + "/data/devices.json",
                              R"({"files": ["pipeline://kelvpilvex/data/a.json",
                                            "pipeline://kelvpilvex/data/b.json"]})");
    kelv::testing::write_file(
        depot_folder() + "/data/a.json",
        R"({"devices": [{"modelId": "a", "thumbnail": "pipeline://kelvpilvex/t/a.png"}]})");
    kelv::testing::write_file(depot_folder() + "/data/b.json",
                              R"({"devices": [{"modelId": "b"}]})");
    kelv::testing::write_file(cache(), kOldCache);
  }
  std::string digest() const {
    return kelv::testing::shell_output("sha256sum " + kelv::testing::quote(cache()));
  }
  // Starts an engine; what it logged.
  std::string start() {
    // Made before the engine so that lines logged while it is built are captured too; being
    // declared first, it also outlives the engine.
    kelv::testing::log_capture log;
    auto engine = make_engine();
    engine->start();
    return log.take();
  }
};

TEST_F(Npis, AStartStoresTheJoinedListWhole) {
  prepare(PRESENT);
  start();
  EXPECT_EQ(kelv::testing::read_file(cache()), kGolden);
  struct stat status {};
  ASSERT_EQ(::stat(cache().c_str(), &status), 0);
  // The mask drops the file type bits: a regular file's 0100644 becomes 0644.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(Npis, EveryFailureLeavesTheStoredListAlone) {
  const struct {
    const char* name;
    updates::Depot_State state;
    bool with_depot;
    const char* root;  // replaces the root file when set
    const char* logged;
  } cases[] = {
      {"absent depot", ABSENT, true, nullptr, "info|Depot is not present kelvpilvex\n"},
      {"no such depot", PRESENT, false, nullptr, "info|Depot is not present kelvpilvex\n"},
      {"builder failure", PRESENT, true, "{", "error|Unable to get NPI metadata\n"},
      {"no part", PRESENT, true, R"({"files": []})", "debug|No NPI metadata to store."},
  };
  for (const auto& c : cases) {
    prepare(c.state, c.with_depot);
    // Has to follow prepare(), which writes a valid root file each time. "{" does not parse, while
    // an empty "files" parses and names no part.
    if (c.root != nullptr) kelv::testing::write_file(depot_folder() + "/data/devices.json", c.root);
    const std::string before = digest();
    const std::string logged = start();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << "\n" << logged;
    EXPECT_EQ(digest(), before) << c.name;
    EXPECT_EQ(kelv::testing::read_file(cache()), kOldCache) << c.name;
  }
}

TEST_F(Npis, TheWriteWaitsForTheNamedMutex) {
  prepare(PRESENT);
  // Held from construction on, so the unlock() below needs no lock() before it.
  kelv::util::NamedMutex held(kelv::configuration::paths::ipc_ids::s_devices_cache_file, 0, true);
  std::thread starter([&] { make_engine()->start(); });
  // Gives the starter time to reach the write; the old text must stay for as long as the mutex is
  // held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(kelv::testing::read_file(cache()), kOldCache);
  held.unlock();
  starter.join();
  EXPECT_EQ(kelv::testing::read_file(cache()), kGolden);
  held.lock();  // the destructor gives it back
}

TEST_F(Npis, AReaderSeesTheOldListOrTheNewWhole) {
  prepare(PRESENT);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = kelv::testing::read_file(cache());
      // A half-written list equals neither text, so it counts as torn, and so does an empty read.
      if (text != kOldCache && text != kGolden) ++torn;
    }
  });
  make_engine()->start();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(kelv::testing::read_file(cache()), kGolden);
}

}  // namespace
}  // namespace kelv::pipeline::testing
