// Starting the download of a stored next build: which depots become requested, the state that
// follows, and the refusal of a requested depot without signatures.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "check_fixture.h"

namespace kelv::pipeline::testing {
namespace {

// Works on a pair of stored builds: build 1000 is installed and a newer one is stored as next,
// both written before the engine is made so that it loads them. A test then calls
// download_updates, or start in the last case, and compares the state reached with the reports the
// callbacks recorded and with the depots the engine holds.
class DownloadUpdates : public check_test {
 protected:
  // The engine over `next` (and the installed build 1000), made UPDATE_AVAILABLE.
  std::shared_ptr<pipeline_impl> available(const updates::Depository& next) {
    // The three depots cover the ways an installed build can steer a request: "inst" is present
    // and can be carried over, "gone" is present but missing from the next build used below, and
    // "other" is known but absent, so it gives no reason to fetch it.
    install(depository("1000", "1.0",
                       {{"inst", PRESENT}, {"gone", PRESENT}, {"other", ABSENT, false}}));
    seed([&](pipeline_file_storage& store) { store.store_as_next(next); });
    auto engine = make_engine();
    // This change is itself reported and is the leading 4 in the state lists compared below.
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_TRUE(engine->modify_state(updates::Status_State_NO_UPDATES,
                                     updates::Status_State_UPDATE_AVAILABLE));
    return engine;
  }
  std::map<std::string, int> next_states(pipeline_impl& engine) {
    return depot_states(engine.next_depository());
  }
};

TEST_F(DownloadUpdates, OutsideUpdateAvailableNothingIsRequested) {
  install(depository("1000", "1.0", {{"inst", PRESENT}}));
  seed([](pipeline_file_storage& store) {
    store.store_as_next(depository("1001", "2.0", {{"app", ABSENT, true}}));
  });
  // The engine is left in NO_UPDATES, so even the required depot "app" must stay ABSENT.
  auto engine = make_engine();
  EXPECT_EQ(engine->download_updates(), updates::Status_State_NO_UPDATES);
  EXPECT_TRUE(recorder.seen().empty());
  EXPECT_EQ(engine->next_depository().depots(0).state(), ABSENT);
}

TEST_F(DownloadUpdates, RequiredDepotsTheirDependenciesAndInstalledDepotsAreRequested) {
  // The downloads go on after the call (and fail: the server has no capsules), so only what the
  // call itself did is compared: the first reports, in order.
  std::mutex mutex;
  // Guarded by the mutex, because depot reports can also come from download threads while the test
  // reads the list.
  std::vector<std::pair<std::string, int>> changed;
  auto engine = available(depository("1001", "2.0",
                                     {{"r", ABSENT, true, {"e"}},
                                      {"e", ABSENT, false, {"d"}},
                                      {"d", ABSENT},
                                      {"inst", ABSENT},
                                      {"other", ABSENT},
                                      {"optional", ABSENT}}));
  engine->set_depot_callback([&](const updates::Depot_Info& info) {
    std::lock_guard lock(mutex);
    changed.emplace_back(info.name(), info.state());
  });
  EXPECT_EQ(engine->download_updates(), updates::Status_State_UPDATE_DOWNLOADING);
  const auto reported = states();
  ASSERT_GE(reported.size(), 2u);
  // Only the first two states are fixed: 4 from making the update available and 6 for downloading.
  // Failing downloads may add more behind them.
  EXPECT_EQ(states_t(reported.begin(), reported.begin() + 2), (states_t{4, 6}));
  std::vector<std::pair<std::string, int>> first;
  bool untouched = true;
  {
    std::lock_guard lock(mutex);
    // Eight is four depots times two changes, requested and downloading. The min keeps a shorter
    // list from being read past its end, so it fails the comparison instead.
    first.assign(changed.begin(), changed.begin() + std::min<std::size_t>(changed.size(), 8));
    // Looks at the whole list, not just the first eight reports, so a late request of either depot
    // is caught too.
    for (const auto& [name, state] : changed) untouched &= name != "other" && name != "optional";
  }
  // Installed first, then the required depot, then one dependency per closure pass; then every
  // requested depot is on its way, in stored order: its capsule download is queued.
  const int requested = updates::Depot_State_REQUESTED;
  const int downloading = updates::Depot_State_DOWNLOADING;
  EXPECT_EQ(first, (std::vector<std::pair<std::string, int>>{{"inst", requested},
                                                             {"r", requested},
                                                             {"e", requested},
                                                             {"d", requested},
                                                             {"r", downloading},
                                                             {"e", downloading},
                                                             {"d", downloading},
                                                             {"inst", downloading}}));
  EXPECT_TRUE(untouched);
  const auto depots = next_states(*engine);
  // Read from the engine as well, since a change that was not announced would not show in the
  // callback list.
  EXPECT_EQ(depots.at("other"), ABSENT);
  EXPECT_EQ(depots.at("optional"), ABSENT);
  EXPECT_TRUE(log.seen("next depot not set to requested: gone : unknown depot in 1001"));
  // "r" needs "e" and "e" needs "d": the first pass adds "e", the second adds "d", and the third
  // finds nothing new and ends the loop.
  EXPECT_EQ(log.count("Checking all dependencies..."), 3u);
  EXPECT_TRUE(log.seen("4 depots requested"));
}

TEST_F(DownloadUpdates, ABuildThatNeedsNothingIsReadyAtOnce) {
  // "inst" is absent here and "optional" is not required, so no depot qualifies and the state goes
  // from 4 straight to 8 without passing through 6.
  install(depository("1000", "1.0", {{"inst", ABSENT}}));
  seed([](pipeline_file_storage& store) {
    store.store_as_next(depository("1001", "2.0", {{"optional", ABSENT}}));
  });
  auto engine = make_engine();
  ASSERT_TRUE(engine->modify_state(updates::Status_State_NO_UPDATES,
                                   updates::Status_State_UPDATE_AVAILABLE));
  EXPECT_EQ(engine->download_updates(), updates::Status_State_UPDATE_READY);
  EXPECT_EQ(states(), (states_t{4, 8}));
}

TEST_F(DownloadUpdates, ARequestedDepotWithoutSignaturesIsAnErrorNotAnException) {
  depot_entry unsigned_depot{"r", ABSENT, true};
  unsigned_depot.signed_ = false;
  // "s" is left with the default signature setting, yet the one bad depot "r" stops the whole
  // download: the states go from 4 to 12 and 6 is never reported.
  auto engine = available(depository("1001", "2.0", {unsigned_depot, {"s", ABSENT, true}}));
  updates::Status_State reached{};
  EXPECT_NO_THROW(reached = engine->download_updates());
  EXPECT_EQ(reached, updates::Status_State_UPDATER_ERROR);
  EXPECT_EQ(states(), (states_t{4, 12}));
  EXPECT_EQ(last_status().error_code(), 703);
  EXPECT_EQ(last_status().error_message(),
            "Exception while unpacking update summary: Missing Signature for depot!");
  EXPECT_TRUE(log.seen("Missing Signature for depot 'r'"));
  EXPECT_FALSE(log.seen("depots requested"));
}

TEST_F(DownloadUpdates, AtStartANextBuildIsReadyUnlessADepotIsOnItsWay) {
  struct Case {
    updates::Depot_State state;
    bool ready;
  };
  for (const auto& c : {Case{updates::Depot_State_DOWNLOADING, false}, Case{PRESENT, true},
                        Case{updates::Depot_State_LOCKED, true}, Case{ABSENT, true}}) {
    // Each case starts from an empty folder, so no build or setting of the previous case is
    // loaded.
    kelv::testing::shell("rm -rf " + kelv::testing::quote(folder));
    install(depository("1000", "1.0", {{"inst", PRESENT}}));
    seed([&](pipeline_file_storage& store) {
      store.store_as_next(depository("1001", "2.0", {{"done", PRESENT}, {"x", c.state}}));
      updates::PeriodicCheck periodic;
      store.set_periodic_check_configuration(periodic);
    });
    status_recorder seen;
    auto engine = make_engine();
    engine->set_status_callback(seen.callback());
    engine->start();
    bool ready = false;
    // READY may stand anywhere among the reports, so the whole list is searched. Only the case
    // with "x" still downloading must lack it; a locked or absent depot does not hold the build
    // back.
    for (const auto& status : seen.seen()) {
      ready = ready || status.state() == updates::Status_State_UPDATE_READY;
    }
    EXPECT_EQ(ready, c.ready) << updates::Depot_State_Name(c.state);
  }
}

}  // namespace
}  // namespace kelv::pipeline::testing
