/*
 * Checks how a process-wide flag registry answers queries: a definition wins over the default the
 * caller passes, a name without one gets that default back, and is_enabled calls are counted per
 * name while is_defined calls are not. The fixture creates the singleton before a test and drops
 * it afterwards, so the lifetime test, which uses no fixture, can begin without an instance.
 * Definitions arrive directly or through a list loader, and one test runs the loader while other
 * threads query.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "feature_flags/features.h"
#include "feature_flags/keys.h"
#include "feature_flags/loaders.h"

namespace ff = kelv::util::feature_flags;

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ff::features::create_singleton(); }
  void TearDown() override { ff::features::s_instance.reset(); }
  ff::features& registry() { return *ff::features::s_instance; }
};

TEST_F(Registry, UndefinedNameGivesEachCallerItsDefaultAndCountsEveryUse) {
  EXPECT_TRUE(registry().is_enabled("nothing_defines_this", true));
  EXPECT_FALSE(registry().is_enabled("nothing_defines_this", false));
  EXPECT_FALSE(registry().is_defined("nothing_defines_this"));
  EXPECT_EQ(registry().feature_flags_uses().at("nothing_defines_this"), 2);
  EXPECT_TRUE(registry().feature_flags().empty());
}

TEST_F(Registry, DefinitionOverridesDefaultAndIsDefinedCountsNothing) {
  registry().add_feature_definition(ff::keys::logging_enabled, false);
  EXPECT_TRUE(registry().is_defined(ff::keys::logging_enabled));
  EXPECT_TRUE(registry().feature_flags_uses().empty());
  EXPECT_FALSE(registry().is_enabled(ff::keys::logging_enabled, true));
  registry().add_feature_definition(ff::keys::logging_enabled, true);
  EXPECT_TRUE(ff::is_enabled(ff::keys::logging_enabled, false));
  // Counts the two is_enabled calls above, one through the member and one through the free
  // function, so both share the same tally.
  EXPECT_EQ(registry().feature_flags_uses().at(ff::keys::logging_enabled), 2);
  // Names compare byte by byte.
  EXPECT_FALSE(registry().is_defined("Logging_enabled"));
}

TEST(RegistryLifetime, WithoutInstanceEveryQueryAnswersItsDefault) {
  // Holds because the fixture resets the singleton in TearDown; an instance left behind by another
  // test would stop this one here.
  ASSERT_FALSE(ff::features::s_instance);
  EXPECT_TRUE(ff::is_enabled(ff::keys::sentry_disabled, true));
  EXPECT_FALSE(ff::is_enabled(ff::keys::sentry_disabled, false));
  // Loaders without a registry define nothing and do not fail.
  ff::list_loader(ff::kDefaultListFile).load_string("sentry_disabled=0\n");

  ff::features::create_singleton();
  ff::features::s_instance->add_feature_definition(ff::keys::sentry_disabled, false);
  EXPECT_FALSE(ff::is_enabled(ff::keys::sentry_disabled, true));
  ff::features::s_instance.reset();
  EXPECT_TRUE(ff::is_enabled(ff::keys::sentry_disabled, true));
}

TEST_F(Registry, ConcurrentQueriesWhileLoadingCountEveryUse) {
  constexpr int kThreads = 8;
  constexpr int kQueries = 100000;
  std::string text;
  // Names repeat after 50 lines, so 2000 lines define 50 flags 40 times over, and the size check
  // at the end expects 50.
  for (int i = 0; i < 2000; ++i) text += "flag_" + std::to_string(i % 50) + "=on\n";

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Threads 0 to 7 query flag_0 to flag_7, which are among the names being loaded, so lookups
      // and insertions meet on the same entries.
      const std::string name = "flag_" + std::to_string(t);
      for (int i = 0; i < kQueries; ++i) {
        ff::is_enabled(name, false);
        ff::features::s_instance->is_defined(name);
      }
    });
  }
  ff::list_loader(ff::kDefaultListFile).load_string(text);
  for (auto& thread : threads) thread.join();

  long total = 0;
  for (const auto& [name, count] : registry().feature_flags_uses()) total += count;
  // 8 threads times 100000 queries make 800000; a lost increment, or an is_defined call that
  // counted, would change the sum.
  EXPECT_EQ(total, static_cast<long>(kThreads) * kQueries);
  EXPECT_EQ(registry().feature_flags().size(), 50u);
}

TEST(KeyTable, HoldsTheSuitesNamesInTheirFixedOrder) {
  ASSERT_EQ(ff::keys::all.size(), 124u);
  std::set<std::string> unique(ff::keys::all.begin(), ff::keys::all.end());
  EXPECT_EQ(unique.size(), 124u);
  for (const char* name : ff::keys::all) EXPECT_LE(std::string(name).size(), 48u) << name;
  EXPECT_STREQ(ff::keys::all[0], "device_enabled.");
  EXPECT_STREQ(ff::keys::all[59], "TP_support_enabled");
  EXPECT_STREQ(ff::keys::all[83], "check_api_client_signature");
  EXPECT_STREQ(ff::keys::all[105], "device_unified_profiles_migration_enabled.");
  EXPECT_STREQ(ff::keys::all[123], "rs_install_enabled");
}

}  // namespace
