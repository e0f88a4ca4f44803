// The update check against the test server: which states the engine reports for each kind of
// offer, the OS-version gate, failed documents, and the build it stores as next.

#include <string>
#include <vector>

#include "check_fixture.h"
#include "pipeline.h"

namespace kelv::pipeline::testing {
namespace {

// Runs a real engine against the local test server and judges it by the states it reported, the
// requests the server logged and the build left on disk. A test first puts the installed build and
// the served documents in place, then makes the engine and calls check_for_updates. That call can
// return while the check is still going on, so tests wait for a number of states before they
// compare the list, the last status or the stored build. The state lists hold raw enum values: 2
// is NO_UPDATES, 3 CHECKING_FOR_UPDATES, 6 UPDATE_DOWNLOADING, 8 UPDATE_READY and 13
// UNSUPPORTED_OS_ERROR, while 12 is the state after set_error or a failed document.
class CheckRoad : public check_test {
 protected:
  // The next build as the file on disk holds it.
  updates::Depository stored_next() {
    // A storage object separate from the engine's reads the folder, so the result shows what was
    // written to disk and not what the engine holds in memory.
    auto store = std::make_shared<pipeline_file_storage>(configuration());
    store->prepare();
    return store->find_depository(updates::Depot_Usage_NEXT);
  }
};

TEST_F(CheckRoad, ANewBuildIsStoredAsNextWithEveryDepotAbsentAndAnnounced) {
  offer_update("1001");
  offer_details("1001", "2.0", {{{"name", "app"}, {"required", true}}, {{"name", "extra"}}});
  auto engine = make_engine();
  EXPECT_EQ(engine->check_for_updates(), updates::Status_State_CHECKING_FOR_UPDATES);
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (states_t{3, 4}));
  const auto next = stored_next();
  EXPECT_EQ(next.build_id(), "1001");
  ASSERT_EQ(next.depots_size(), 2);
  // The check only records the build: the required and the optional depot alike stay absent.
  for (const auto& depot : next.depots()) EXPECT_EQ(depot.state(), updates::Depot_State_ABSENT);
}

TEST_F(CheckRoad, TheVersionHeaderIsEmptyUntilABuildIsInstalledThenItsVersion) {
  // The "kelv-app-version" lines of the update and details requests from request `from` on.
  const auto version_lines = [&](std::size_t from) {
    std::vector<std::string> lines;
    const auto requests = server.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const std::string target = requests[i].value("target", "");
      // Other requests of a check, such as those for iat.json or a group's content.json, would
      // otherwise break the exact comparison of the lists.
      if (target != channel_path("update.json") && target != channel_path("details.json")) {
        continue;
      }
      // The space is added even when no header follows, so a request without the header gives
      // "update.json " and differs from one with an empty value, "update.json kelv-app-version:".
      std::string line = target.substr(target.rfind('/') + 1) + " ";
      for (const auto& header : requests[i]["headers"]) {
        const std::string text = header.get<std::string>();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (text.rfind("kelv-app-version", 0) == 0) line += text;
      }
      lines.push_back(line);
    }
    return lines;
  };
  offer_update("1001");
  offer_details("1001", "2.0", {{{"name", "app"}, {"required", true}}});
  {
    // The inner scope drops this engine before the storage is changed by install and a second
    // engine is made on it.
    auto first = make_engine();
    first->check_for_updates();
    ASSERT_TRUE(wait_states(2));
    ASSERT_TRUE(wait_requests_for("details.json", 1));
  }
  EXPECT_EQ(version_lines(0), (std::vector<std::string>{"update.json kelv-app-version:",
                                                        "details.json kelv-app-version:"}));

  // The installed version 3.1.4 differs from the earlier offer's 2.0 and the coming offer's 4.0,
  // so the header can only match if it is taken from the installed build.
  install(depository("1001", "3.1.4", {{"app", updates::Depot_State_PRESENT, true}}));
  offer_update("1002");
  offer_details("1002", "4.0", {{{"name", "app"}, {"required", true}}}, kGroup);
  publish_group(kGroup, 100);
  // Taken before the second engine exists, so version_lines skips the first engine's requests. The
  // wait below counts over the whole log, hence 2 and not 1.
  const std::size_t before = server.requests().size();
  auto second = make_engine();
  second->check_for_updates();
  ASSERT_TRUE(wait_requests_for("details.json", 2));
  EXPECT_EQ(version_lines(before),
            (std::vector<std::string>{"update.json kelv-app-version:3.1.4",
                                      "details.json kelv-app-version:3.1.4"}));
}

TEST_F(CheckRoad, TheInstalledBuildOfferedAgainEndsTheCheckWithoutDetails) {
  install(depository("1001", "2.0", {{"app", updates::Depot_State_PRESENT, true}}));
  publish_group(kGroup, 100);
  offer_update("1001");
  auto engine = make_engine();
  engine->check_for_updates();
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (states_t{3, 2}));
  // The reason travels in error_message although the check ends in state 2 and not in the error
  // state 12.
  EXPECT_EQ(last_status().error_message(),
            "The build (1001) offered on this channel (public) is already installed.");
  EXPECT_EQ(requests_for("details.json"), 0u);
}

TEST_F(CheckRoad, ANewerGroupAloneBringsItsKeys) {
  install(depository("1001", "2.0", {{"app", updates::Depot_State_PRESENT, true}}));
  // The number is 101 where the test before has 100. That alone turns the end state from 2 to 5
  // and makes the check fetch content.json, still without asking for details.
  publish_group(kGroup, 101);
  offer_update("1001");
  auto engine = make_engine();
  engine->check_for_updates();
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (states_t{3, 5}));
  EXPECT_TRUE(wait_requests_for(std::string("/") + kGroup + "/content.json", 1));
  EXPECT_EQ(requests_for("details.json"), 0u);
}

TEST_F(CheckRoad, MissingKeysOfTheInstalledBuildAreFetchedForEveryGroup) {
  constexpr const char* kOther = "0b1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  // The group stays at 100, which led to no fetch for a build installed without this `false`; here
  // it is the missing keys that cause the requests.
  install(depository("1001", "2.0", {{"app", updates::Depot_State_PRESENT, true}}), false);
  seed([&](pipeline_file_storage& store) { store.add_additional_group(kOther); });
  publish_group(kGroup, 100);
  // The additional group is published at 0 and its content is requested all the same.
  publish_group(kOther, 0);
  offer_update("1001");
  auto engine = make_engine();
  engine->check_for_updates();
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (states_t{3, 5}));
  EXPECT_TRUE(wait_requests_for(std::string("/") + kGroup + "/content.json", 1));
  EXPECT_TRUE(wait_requests_for(std::string("/") + kOther + "/content.json", 1));
  EXPECT_EQ(requests_for("details.json"), 0u);
}

TEST_F(CheckRoad, ACompleteStoredNextOfferedAgainIsReady) {
  install(depository("1001", "2.0", {{"app", updates::Depot_State_PRESENT, true}}));
  seed([](pipeline_file_storage& store) {
    // "extra" is absent but not marked as required, so it does not keep the build from being
    // ready.
    store.store_as_next(depository(
        "1002", "2.1",
        {{"app", updates::Depot_State_PRESENT, true}, {"extra", updates::Depot_State_ABSENT}}));
  });
  publish_group(kGroup, 100);
  offer_update("1002");
  offer_details("1002", "2.1", {{{"name", "app"}, {"required", true}}, {{"name", "extra"}}});
  auto engine = make_engine();
  engine->check_for_updates();
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (states_t{3, 8}));
  EXPECT_EQ(last_status().error_message(),
            "The next build (1002) offered on this channel (public) is ready to install.");
  // The offer did not overwrite the stored build: a newly stored one would have "app" as ABSENT,
  // as in the first test.
  EXPECT_EQ(stored_next().depots(0).state(), updates::Depot_State_PRESENT);
}

TEST_F(CheckRoad, AnOlderBuildOfferedByTheChannelIsTaken) {
  install(depository("1001", "2.0", {{"app", updates::Depot_State_PRESENT, true}}));
  publish_group(kGroup, 100);
  // Both the build number (990 against 1001) and the version (1.9 against 2.0) are lower, so the
  // offer is taken for being different, not for being newer.
  offer_update("990");
  offer_details("990", "1.9", {{{"name", "app"}, {"required", true}}});
  auto engine = make_engine();
  engine->check_for_updates();
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(states(), (states_t{3, 4}));
  EXPECT_EQ(stored_next().build_id(), "990");
  EXPECT_EQ(stored_next().version(), "1.9");
}

TEST_F(CheckRoad, AnErrorIsLeftThroughNoUpdatesAndDisabledUpdatesRequestNothing) {
  install(depository("1001", "2.0", {{"app", updates::Depot_State_PRESENT, true}}));
  publish_group(kGroup, 100);
  offer_update("1001");
  auto engine = make_engine();
  // Reports the first state, 12. The check then passes through 2 before 3 and ends in 2, which
  // makes the four states waited for.
  engine->set_error(600, "Update summary is empty!");
  engine->check_for_updates();
  ASSERT_TRUE(wait_states(4));
  EXPECT_EQ(states(), (states_t{12, 2, 3, 2}));

  // Both requests of the first check must be in the log before it is counted, or a late one would
  // look like a request made while updates were disabled.
  ASSERT_TRUE(wait_requests_for("/update.json", 1));
  ASSERT_TRUE(wait_requests_for("/iat.json", 1));
  const auto requests = server.requests().size();
  pipeline_impl_test_access::set_update_enabled(*engine, false);
  EXPECT_EQ(engine->check_for_updates(), updates::Status_State_NO_UPDATES);
  EXPECT_EQ(engine->download_updates(), updates::Status_State_NO_UPDATES);
  // The two refused calls together add a single 2 to the list.
  EXPECT_EQ(states(), (states_t{12, 2, 3, 2, 2}));
  EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(CheckRoad, ACheckWhileCheckingOrDownloadingChangesNothing) {
  offer_update("1001");
  auto engine = make_engine();
  for (const auto state :
       {updates::Status_State_CHECKING_FOR_UPDATES, updates::Status_State_UPDATE_DOWNLOADING}) {
    // modify_state takes the state to leave and the state to enter. These two moves account for
    // the whole list 3, 6, so the checks themselves reported nothing.
    ASSERT_TRUE(engine->modify_state(engine->status().state(), state));
    EXPECT_EQ(engine->check_for_updates(), state);
  }
  EXPECT_EQ(states(), (states_t{3, 6}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CheckRoad, AnOsBelowTheMinimumStopsTheCheckInEveryState) {
  root.write_facts(facts("11.7"));
  auto engine = make_engine();
  // From NO_UPDATES, then from CHECKING_FOR_UPDATES, then from UPDATE_READY.
  EXPECT_EQ(engine->check_for_updates(), updates::Status_State_UNSUPPORTED_OS_ERROR);
  ASSERT_TRUE(engine->modify_state(updates::Status_State_UNSUPPORTED_OS_ERROR,
                                   updates::Status_State_CHECKING_FOR_UPDATES));
  EXPECT_EQ(engine->check_for_updates(), updates::Status_State_UNSUPPORTED_OS_ERROR);
  ASSERT_TRUE(engine->modify_state(updates::Status_State_UNSUPPORTED_OS_ERROR,
                                   updates::Status_State_UPDATE_READY));
  EXPECT_EQ(engine->check_for_updates(), updates::Status_State_UNSUPPORTED_OS_ERROR);
  // Each 13 comes from a check, while the 3 and the 8 come from modify_state. The gate therefore
  // acts before a running check or a ready build is considered.
  EXPECT_EQ(states(), (states_t{13, 3, 13, 8, 13}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log.seen("Current OS version is not supported! Current: 11.7.0, Minimum: 12.0.0"));

  // The same engine passes once the facts change, so the OS version is read again for a later
  // check and not kept from the first.
  root.write_facts(facts("12.0"));
  offer_update("1001");
  offer_details("1001", "2.0");
  ASSERT_TRUE(engine->modify_state(updates::Status_State_UNSUPPORTED_OS_ERROR,
                                   updates::Status_State_NO_UPDATES));
  EXPECT_EQ(engine->check_for_updates(), updates::Status_State_CHECKING_FOR_UPDATES);
  // Five states so far, then NO_UPDATES, CHECKING_FOR_UPDATES and the outcome make eight.
  ASSERT_TRUE(wait_states(8));
}

TEST(OsVersionGate, ComparesTheRunningVersionWithTheMinimum) {
  struct Case {
    std::string running, minimum;
    bool compatible;
  };
  // An empty minimum does not lift the limit: 12.0 passes and 11.7 still fails. A missing part
  // counts as zero, so 12.0 meets 12.0.0, and a minimum that cannot be read as a version lets
  // 13.6.0 through.
  const Case cases[] = {
      {"11.7", "12.0.0", false}, {"12.0", "12.0.0", true},    {"12.0", "", true},
      {"11.7", "", false},       {"13.6.0", "13.6.1", false}, {"13.6.0", "not a version", true},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so every case runs against its own OS version.
    kelv::testing::host_root root(R"({"os_version": ")" + c.running + "\"}");
    EXPECT_EQ(pipeline::is_os_version_compatible(c.minimum), c.compatible)
        << c.running << " against '" << c.minimum << "'";
  }
}

// ---- Failed documents end the road ----

class FailedDocuments : public CheckRoad {
 protected:
  // Runs a check that fails with `code`, then waits until the details run has been handed over:
  // nothing may follow the error, and the stored next build stays as it was.
  void expect_failed_check(int code, const std::string& message) {
    // Build 990 with its depot "old" matches none of the offers in these tests, so storing an
    // offered build would change next.json.
    seed([](pipeline_file_storage& store) {
      store.store_as_next(depository("990", "1.9", {{"old", updates::Depot_State_ABSENT}}));
    });
    const std::string next_before = stored("next.json");
    auto engine = make_engine();
    engine->check_for_updates();
    ASSERT_TRUE(wait_states(2));
    // Waiting for the two states is not enough: a late step could still add a state or write
    // next.json after the comparisons. This log line shows that the step arrived and was dropped.
    ASSERT_TRUE(log.wait_for("dropped: no check is running (state 12)"));
    EXPECT_EQ(states(), (states_t{3, 12}));
    EXPECT_EQ(last_status().error_code(), code);
    // Only the start is compared, since a message may go on with details such as the url.
    EXPECT_EQ(last_status().error_message().rfind(message, 0), 0u) << last_status().error_message();
    EXPECT_EQ(stored("next.json"), next_before);
  }
};

TEST_F(FailedDocuments, MissingDetails) {
  // No details are offered, so the request for them fails.
  offer_update("1001");
  expect_failed_check(8, "Failed to download update details!");
}

TEST_F(FailedDocuments, GarbledDetails) {
  offer_update("1001");
  put(channel_path("details.json"), "{\"buildId\": 1001, garbage");
  expect_failed_check(701, "Exception while parsing update details");
}

TEST_F(FailedDocuments, EmptyContentOfAChangedGroup) {
  install(depository("1001", "2.0", {{"app", updates::Depot_State_PRESENT, true}}));
  publish_group(kGroup, 101);
  // Written after publish_group so that the empty file is the one served. The number 101 is needed
  // too, because it makes the check fetch the content of a group whose build is already installed.
  put(std::string("/pipeline/v2/access/") + kGroup + "/content.json", "");
  offer_update("1001");
  expect_failed_check(700, "Received empty contents for url");
}

}  // namespace
}  // namespace kelv::pipeline::testing
