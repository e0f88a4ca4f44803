// A build's feature configuration: the region rule, the depots that leave a build whose items fail,
// the features cache written at promotion, and the locking of depots whose key is withheld.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "check_fixture.h"
#include "pipeline.h"
#include "support/shell.h"

namespace kelv::pipeline::testing {
namespace {

TEST(RegionRule, CodesMatchWithoutLetterCase) {
  struct Case {
    std::string region;
    updates::RegionCondition_ConditionType type;
    std::vector<std::string> codes;
    bool valid;
  };
  const auto ALLOW = updates::RegionCondition_ConditionType_ALLOW;
  const auto RESTRICT = updates::RegionCondition_ConditionType_RESTRICT;
  // ALLOW needs a matching code and RESTRICT needs none, so an empty list fails the first and
  // passes the second. INVALID and the undeclared value 7 are rejected even when a code matches.
  const Case cases[] = {
      {"US", ALLOW, {"de", "us"}, true},
      {"us", ALLOW, {"US"}, true},
      {"US", RESTRICT, {"Us"}, false},
      {"DE", RESTRICT, {"Us"}, true},
      {"DE", ALLOW, {"us"}, false},
      {"US", ALLOW, {}, false},
      {"US", RESTRICT, {}, true},
      {"US", updates::RegionCondition_ConditionType_INVALID, {"us"}, false},
      {"US", static_cast<updates::RegionCondition_ConditionType>(7), {"us"}, false},
  };
  for (const auto& c : cases) {
    updates::RegionCondition condition;
    condition.set_type(c.type);
    for (const auto& code : c.codes) condition.add_codes(code);
    EXPECT_EQ(pipeline::check_region_valid(c.region, condition), c.valid)
        << c.region << " " << c.type << " " << condition.ShortDebugString();
  }
}

// For region DE, "us only" fails, "not us" passes, "unknown flag" fails for want of a default,
// "default on" passes through its default, "windows" fails, and "always" passes because it has no
// conditions. The key outside the schema must not make parsing fail.
constexpr const char* kFeatures = R"({"configurations": [
  {"name": "us only", "conditions": {"region": {"codes": ["us"], "type": "ALLOW"}},
   "actions": {"conditionalDepots": ["us_only"], "addFeatureFlags": ["us_flag"]}},
  {"name": "not us", "conditions": {"region": {"codes": ["Us"], "type": "RESTRICT"}},
   "actions": {"conditionalDepots": ["not_us"], "addFeatureFlags": ["shared", "f2"]}},
  {"name": "unknown flag", "conditions": {"flagMustBeEnabled": {"flag": "nowhere.defined"}},
   "actions": {"conditionalDepots": ["flagged"], "addFeatureFlags": ["off_flag"]}},
  {"name": "default on",
   "conditions": {"flagMustBeEnabled": {"flag": "nowhere.defined", "default": true}},
   "actions": {"addFeatureFlags": ["f3"]}},
  {"name": "windows", "conditions": {"platformOnly": "win"},
   "actions": {"conditionalDepots": ["win_only", "not_in_build"], "addFeatureFlags": ["w"]}},
  {"name": "always", "actions": {"addFeatureFlags": ["f1", "shared"]}, "notInTheSchema": 1}
]})";

// Compared byte for byte, so indentation and the final newline count. Flags keep the order of the
// passing items and aren't merged: "shared" comes from both "not us" and "always" and appears
// twice.
constexpr const char* kGoldenCache = R"({
 "region": "DE",
 "featureFlags": [
  "shared",
  "f2",
  "f3",
  "f1",
  "shared"
 ]
}
)";

class Features : public check_test {
 protected:
  std::string depot_folder(const std::string& build, const std::string& name) const {
    return folder + "/depots/" + build + "/" + name;
  }
  // A depot of build 1001 whose files are unpacked in its folder, with a cache entry.
  depot_entry unpacked(const std::string& name, std::vector<std::string> depends_on = {}) {
    kelv::testing::write_file(depot_folder("1001", name) + "/file.txt", name);
    // The cache file is named by the same mac_of() value that store_builds() records for the
    // depot, which lets the tests see whether removal reaches the cache entry too.
    kelv::testing::write_file(folder + "/cache/" + mac_of(name), name);
    return {name, PRESENT, false, std::move(depends_on)};
  }
  static std::string mac_of(const std::string& name) {
    // Pads with 64 zeros, replaces characters that aren't letters or digits, then cuts to 64:
    // "us_only" gives "us0only" and 57 zeros. Names that differ only in punctuation would share a
    // value, so avoid them in one test. The cast matters because isalnum() is undefined for
    // negative char values.
    std::string mac = name + std::string(64, '0');
    for (auto& c : mac) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '0';
    return mac.substr(0, 64);
  }
  // Build 1000 installed, build 1001 stored as next, both in region DE; 1001's feature
  // configuration is `features` ("features.json" of its present "features_config" depot).
  void store_builds(const std::vector<depot_entry>& depots, const std::string& features,
                    const std::map<std::string, std::string>& folders = {}) {
    kelv::testing::write_file(depot_folder("1001", "features_config") + "/features.json", features);
    auto next = depository("1001", "2.0", depots);
    next.set_region("DE");
    // Added here rather than by the caller, so every build stored this way has one depot more than
    // the list passed in. The depot counts in the tests include it.
    auto* config = next.add_depots();
    config->set_name("features_config");
    config->set_state(PRESENT);
    config->set_local_folder(depot_folder("1001", "features_config"));
    for (auto& depot : *next.mutable_depots()) {
      if (depot.name() == "features_config") continue;
      depot.set_mac(mac_of(depot.name()));
      // `folders` overrides only the recorded path. unpacked() still writes to the depot's own
      // folder, so the two can be made to disagree.
      const auto stored = folders.find(depot.name());
      depot.set_local_folder(stored != folders.end() ? stored->second
                                                     : depot_folder("1001", depot.name()));
    }
    auto current = depository("1000", "1.0", {{"inst", PRESENT}});
    current.set_region("DE");
    install(current);
    seed([&](pipeline_file_storage& store) { store.store_as_next(next); });
  }
  std::map<std::string, std::vector<std::string>> current_depots(pipeline_impl& engine) {
    // Keyed by name, so comparisons don't depend on the order of depots; the order within each
    // dependency list still counts.
    std::map<std::string, std::vector<std::string>> all;
    const auto current = engine.current_depository();
    for (const auto& depot : current.depots()) {
      all[depot.name()] = {depot.depends_on().begin(), depot.depends_on().end()};
    }
    return all;
  }
  static bool exists(const std::string& path) {
    struct stat status {};
    // lstat() doesn't follow links, so a symbolic link counts as existing by itself, whatever its
    // target.
    return ::lstat(path.c_str(), &status) == 0;
  }
  // File names and digests below `path`.
  static std::string listing(const std::string& path) {
    // The first find lists names, folders included; the second feeds the files to sha256sum. An
    // added, missing or altered file therefore changes the text.
    return kelv::testing::shell_output("cd " + kelv::testing::quote(path) +
                                       " && find . | sort && find . -type f | sort | xargs "
                                       "sha256sum");
  }
};

TEST_F(Features, PromotionRemovesTheDepotsOfFailingItemsAndWritesTheFlagsOfPassingOnes) {
  // "base" itself is under no condition but depends on two depots that will leave, so its
  // dependency list must shrink to "not_us". "flagged" and "win_only" have no files, and the
  // "not_in_build" named by the configuration matches no depot at all.
  store_builds({unpacked("us_only"),
                unpacked("not_us"),
                {"flagged", ABSENT},
                {"win_only", ABSENT},
                unpacked("base", {"us_only", "flagged", "not_us"})},
               kFeatures);
  const std::string cache_file = folder + "/features_cache.json";
  const std::string old_cache = R"({"region": "old", "featureFlags": ["x"]})";
  kelv::testing::write_file(cache_file, old_cache);
  auto engine = make_engine();

  // A reader meanwhile sees the old cache or the new one, never a part of either.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Started only after the old cache is written, so even its first read has valid content to find.
  std::thread reader([&] {
    while (!done) {
      const std::string text = kelv::testing::read_file(cache_file);
      if (text != old_cache && text != kGoldenCache) ++torn;
    }
  });
  // Returns with the promotion finished, so the reader can be stopped and the results checked
  // straight away.
  engine->promote_build();
  done = true;
  reader.join();

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(kelv::testing::read_file(cache_file), kGoldenCache);
  // The configuration's own depot stays in the build, and "base" no longer names the removed
  // depots.
  EXPECT_EQ(current_depots(*engine),
            (std::map<std::string, std::vector<std::string>>{
                {"features_config", {}}, {"not_us", {}}, {"base", {"not_us"}}}));
  EXPECT_FALSE(exists(depot_folder("1001", "us_only")));
  EXPECT_FALSE(exists(folder + "/cache/" + mac_of("us_only")));
  EXPECT_TRUE(exists(depot_folder("1001", "not_us") + "/file.txt"));
  EXPECT_TRUE(exists(folder + "/cache/" + mac_of("not_us")));
  EXPECT_TRUE(exists(depot_folder("1001", "base") + "/file.txt"));
  // A promotion that filters depots without trouble reports no status; the parse failure in the
  // next test does.
  EXPECT_TRUE(recorder.seen().empty());
}

TEST_F(Features, AConfigurationThatDoesNotParseIsAnErrorAndRemovesNothing) {
  store_builds({unpacked("us_only")}, "{\"configurations\": [ nope");
  auto engine = make_engine();
  engine->promote_build();
  ASSERT_FALSE(recorder.seen().empty());
  EXPECT_EQ(last_status().error_code(), 800);
  EXPECT_EQ(last_status().error_message(), "An error occurred while parsing features config file!");
  EXPECT_TRUE(exists(depot_folder("1001", "us_only") + "/file.txt"));
  // The two are "us_only" and "features_config". Build 1000 has only "inst", so this also shows
  // that the switch to 1001 took place despite the error.
  EXPECT_EQ(engine->current_depository().depots_size(), 2);
}

TEST_F(Features, APresentConfigurationFiltersTheOfferBeforeItIsAnnouncedUnlessItFails) {
  store_builds({unpacked("us_only")}, kFeatures);
  {
    // The inner scope destroys this engine before a second one is made on the same folder.
    auto engine = make_engine();
    ASSERT_TRUE(engine->modify_state(updates::Status_State_NO_UPDATES,
                                     updates::Status_State_CHECKING_FOR_UPDATES));
    pipeline_impl_test_access::process_feature_config(*engine);
    // The first state comes from modify_state() above, the second from the announced offer.
    EXPECT_EQ(states(), (states_t{3, 4}));
    // Only "features_config" is left, as "us_only" fails in region DE.
    EXPECT_EQ(engine->next_depository().depots_size(), 1);
  }
  kelv::testing::write_file(depot_folder("1001", "features_config") + "/features.json", "[");
  // A recorder of its own keeps the first engine's states out of the count. Declared before the
  // engine, it outlives the callbacks that write to it.
  status_recorder seen;
  auto engine = make_engine();
  engine->set_status_callback(seen.callback());
  ASSERT_TRUE(engine->modify_state(updates::Status_State_NO_UPDATES,
                                   updates::Status_State_CHECKING_FOR_UPDATES));
  pipeline_impl_test_access::process_feature_config(*engine);
  // One status for the change to checking and one for the error: no offer is announced in between.
  ASSERT_EQ(seen.seen().size(), 2u);
  EXPECT_EQ(seen.seen()[1].state(), updates::Status_State_UPDATER_ERROR);
  EXPECT_EQ(seen.seen()[1].error_code(), 800);
}

TEST_F(Features, OnlyTheDepotsOwnFolderIsRemovedNeverWhatItsRecordOrALinkPointsAt) {
  const std::string canary = root / "canary";
  const std::string dotted_canary = folder + "/depots/canary";
  const std::string target = root / "link-target";
  for (const auto& place : {canary, dotted_canary, target}) {
    kelv::testing::write_file(place + "/keep.txt", "keep");
    kelv::testing::write_file(place + "/sub/more.txt", "more");
  }
  // Begins with the depot's own folder but resolves to depots/canary: the first ".." leads to
  // 1001, the second to depots. Comparing path prefixes alone would accept it.
  const std::string dotted = depot_folder("1001", "dotted") + "/../../canary";
  kelv::testing::make_folders(folder + "/depots/1001");
  // The parent folder must exist before the link can be made. "linked" is later listed without
  // unpacked(), which would write through the link into the target.
  ASSERT_EQ(::symlink(target.c_str(), depot_folder("1001", "linked").c_str()), 0);
  const std::string before = listing(canary) + listing(target);
  const std::string all_fail = R"({"configurations": [{"name": "nowhere",
      "conditions": {"platformOnly": "win"},
      "actions": {"conditionalDepots": ["outside", "dotted", "linked"]}}]})";
  store_builds({unpacked("outside"), unpacked("dotted"), {"linked", PRESENT}}, all_fail,
               {{"outside", canary}, {"dotted", dotted}, {"linked", target}});
  auto engine = make_engine();
  engine->promote_build();

  EXPECT_EQ(listing(canary) + listing(target), before);
  // Named after no build: the clean-up after the switch removes it.
  EXPECT_FALSE(exists(dotted_canary));
  // Each depot's own folder goes although its record names another place. For "linked" that means
  // the link itself, while the unchanged listing above shows its target intact.
  EXPECT_FALSE(exists(depot_folder("1001", "outside")));
  EXPECT_FALSE(exists(depot_folder("1001", "dotted")));
  EXPECT_FALSE(exists(depot_folder("1001", "linked")));
  EXPECT_EQ(engine->current_depository().depots_size(), 1);
  EXPECT_TRUE(log.seen("records the folder '" + canary + "'"));
}

// ---- Withheld keys ----

TEST_F(Features, DepotsWithAWithheldKeyAndWhatNeedsThemAreLocked) {
  offer_update("1001");
  // "c" needs "a" only through "b", so locking has to follow dependencies over more than one step;
  // "free" has no tie to a withheld key and stays ABSENT.
  offer_details("1001", "2.0",
                {{{"name", "a"}, {"key", "undisclosed"}},
                 {{"name", "b"}, {"dependsOn", {"a"}}},
                 {{"name", "c"}, {"dependsOn", {"b"}}},
                 {{"name", "free"}},
                 {{"name", "features_config"}, {"key", "undisclosed"}}});
  auto engine = make_engine();
  // Guards the counts, since the check may call back on another thread while the test reads them.
  std::mutex mutex;
  std::map<std::string, int> changes;
  engine->set_depot_callback([&](const updates::Depot_Info& info) {
    std::lock_guard lock(mutex);
    ++changes[info.name()];
  });
  engine->check_for_updates();
  ASSERT_TRUE(wait_states(2));
  // A locked feature configuration cannot arrive: the offer is announced unfiltered.
  EXPECT_EQ(states(), (states_t{3, 4}));
  EXPECT_EQ(depot_states(engine->next_depository()),
            (std::map<std::string, int>{{"a", LOCKED},
                                        {"b", LOCKED},
                                        {"c", LOCKED},
                                        {"free", ABSENT},
                                        {"features_config", LOCKED}}));
  std::lock_guard lock(mutex);
  // Every locked depot is reported exactly once, whether locked by its own key or through a
  // dependency, and the unchanged "free" isn't reported.
  EXPECT_EQ(changes,
            (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"features_config", 1}}));
}

TEST_F(Features, APresentDepotIsLockedAndAnUnknownDependencyIsSkipped) {
  seed([](pipeline_file_storage& store) {
    // "r" lists the unknown "ghost" before "p": skipping the unknown name must not end the scan,
    // or "r" would stay ABSENT. "q" has only the unknown one and isn't locked.
    store.store_as_next(depository("1001", "2.0",
                                   {{"p", PRESENT, false, {}, "undisclosed"},
                                    {"q", ABSENT, false, {"ghost"}},
                                    {"r", ABSENT, false, {"ghost", "p"}}}));
  });
  auto engine = make_engine();
  // Runs the locking step alone on the stored build, without an update check.
  pipeline_impl_test_access::lock_undisclosed(*engine);
  EXPECT_EQ(depot_states(engine->next_depository()),
            (std::map<std::string, int>{{"p", LOCKED}, {"q", ABSENT}, {"r", LOCKED}}));
  EXPECT_TRUE(log.seen("Depot 'q' depends on 'ghost', which is no depot of build '1001'"));
}

}  // namespace
}  // namespace kelv::pipeline::testing
