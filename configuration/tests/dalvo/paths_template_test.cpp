/*
 * Checks how placeholders such as {backend_root} are expanded in path templates. The first two
 * tests feed paths::format_template plain literals, once with a single key and once with a map, so
 * they need no host. The others create a host_root first, because the dictionary behind
 * format_config_template holds absolute folders below that root. The last test flips the firmware
 * switch from another thread while eight threads compose paths, and sets it back to false at the
 * end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dalvo/logging.h"
#include "dalvo/paths.h"
#include "support/host_root.h"

namespace {

using kelv::configuration::paths;

TEST(PathTemplateTest, KeyIsReplacedUntilNoOccurrenceIsLeft) {
  const struct {
    std::string text, key, value, expected;
  } cases[] = {
      {"{backend_root}/x/{backend_root}", "{backend_root}", "a", "a/x/a"},
      // The replacement forms a new occurrence with the text after it.
      {"{a}}", "{a}", "{a", "{a"},
      {"{other}/x", "{backend_root}", "a", "{other}/x"},
      {"no braces", "{backend_root}", "a", "no braces"},
      {"", "{backend_root}", "a", ""},
      // A value holding its key is put in once per occurrence of the text.
      {"x{k}y", "{k}", "[{k}]", "x[{k}]y"},
      {"{k}{k}", "{k}", "{k}{k}", "{k}{k}{k}{k}"},
      // An empty key matches nothing.
      {"x{k}y", "", "v", "x{k}y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::format_template(c.text, c.key, c.value), c.expected)
        << c.text << " " << c.key << " " << c.value;
  }
}

TEST(PathTemplateTest, MapIsAppliedInKeyOrder) {
  EXPECT_EQ(paths::format_template("{a}", {{"{a}", "{b}"}, {"{b}", "B"}}), "B");
  // The map is walked once. For "{b}" the {a} entry runs first and finds nothing, then the {b}
  // entry produces "{a}", which stays because its entry has already had its turn.
  EXPECT_EQ(paths::format_template("{b}", {{"{a}", "A"}, {"{b}", "{a}"}}), "{a}");
  EXPECT_EQ(paths::format_template("{a}/{b}", {}), "{a}/{b}");
}

TEST(PathTemplateTest, ConfigurationDictionaryHoldsTheSevenFolders) {
  kelv::testing::host_root root;
  const std::string BP = root / "Library/Application Support/Kelvora.localized/KelvPilvex";
  const std::map<std::string, std::string> expected = {
      {"{backend_root}", BP + "/kelvpilvex_agent.app/Contents/MacOS"},
      {"{frontend_root}", root / "Applications"},
      {"{cantilo_root}", BP + "/kelvpilvex_cantilo.app/Contents/MacOS"},
      {"{updater_root}",
       BP + "/kelvpilvex_agent.app/Contents/Frameworks/kelvpilvex_updater.app/Contents/MacOS"},
      {"{integrations_root}", BP + "/integrations"},
      {"{card_presets_dir}", BP + "/card_presets"},
      {"{backend_parent_dir}", BP},
  };
  EXPECT_EQ(paths::configuration_dictionary(), expected);
  EXPECT_EQ(paths::configuration_dictionary(), paths::configuration_dictionary());

  EXPECT_EQ(paths::format_config_template("{backend_parent_dir}/x {plugin_installer_path} {other}"),
            BP + "/x {plugin_installer_path} {other}");
  // Expansion is plain text substitution, so the ".." parts stay as written and are not resolved.
  EXPECT_EQ(paths::format_config_template("{updater_root}/../../.."),
            BP + "/kelvpilvex_agent.app/Contents/Frameworks/kelvpilvex_updater.app/Contents/MacOS"
                 "/../../..");
}

TEST(PathTemplateTest, ConcurrentCallsWhileTheFirmwareSwitchChanges) {
  kelv::testing::host_root root;
  const std::string BP = root / "Library/Application Support/Kelvora.localized/KelvPilvex";
  const std::string expanded = paths::format_config_template("{backend_root}");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        if (paths::format_config_template("{backend_root}") != expanded) ++wrong;
        if (paths::dump_zip_file("high_cpu").find("_high_cpu_log.zip") == std::string::npos) {
          ++wrong;
        }
        const std::string firmware = paths::backend_firmware_exe_file();
        // The switch may flip between two calls, so either bundle name is right; another text,
        // such as a mixture of both, counts as wrong.
        if (firmware != BP + "/Dorvak.app/Contents/MacOS/Dorvak" &&
            firmware != BP + "/Dorvak34.app/Contents/MacOS/Dorvak") {
          ++wrong;
        }
      }
    });
  }
  std::thread toggler([&] {
    for (bool on = true; !stop; on = !on) kelv::configuration::dfu::set_use_version_34(on);
  });
  for (auto& caller : callers) caller.join();
  // The callers are joined before stop is set, so the switch keeps flipping for as long as one of
  // them still runs.
  stop = true;
  toggler.join();
  // The loop can end on either value, so the default is put back for tests that run later in this
  // process.
  kelv::configuration::dfu::set_use_version_34(false);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
