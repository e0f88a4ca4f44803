/*
 * Checks the table of route paths from three sides. The first test walks the whole table and holds
 * each entry to one shape, length range and placeholder rule, with totals that catch a lost or
 * repeated path. The second pins chosen positions, addresses and spellings, so that reordering or
 * tidying a name shows up as a failure. The third covers fill_route_path, both the results it
 * builds and the input it refuses.
 */
#include "routes/route_paths.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace routes = kelv::router::routes;

namespace {

// Resumes two characters past each hit, so "/a/%s/%s" counts 2 and a fixed path counts 0.
std::size_t placeholders(const std::string& path) {
  std::size_t count = 0;
  for (auto at = path.find("%s"); at != std::string::npos; at = path.find("%s", at + 2)) ++count;
  return count;
}

TEST(RoutePaths, TableHoldsEveryPathOnceInItsForm) {
  const auto& table = routes::all_route_paths();
  ASSERT_EQ(table.size(), 286u);
  std::set<std::string> unique;
  std::size_t templates = 0;
  const std::regex shape("^/[a-z0-9_%/]+$");
  for (const std::string* path : table) {
    SCOPED_TRACE(*path);
    unique.insert(*path);
    EXPECT_TRUE(std::regex_match(*path, shape));
    EXPECT_GE(path->size(), 9u);
    EXPECT_LE(path->size(), 49u);
    EXPECT_NE(path->back(), '/');
    EXPECT_EQ(path->find("//"), std::string::npos);
    const std::size_t count = placeholders(*path);
    EXPECT_LE(count, 1u);
    templates += count;
    // No other conversion: every "%" starts the one "%s", which is a whole segment.
    EXPECT_EQ(std::count(path->begin(), path->end(), '%'), static_cast<long>(count));
    if (count == 1) {
      const auto at = path->find("%s");
      EXPECT_EQ((*path)[at - 1], '/');
      EXPECT_TRUE(at + 2 == path->size() || (*path)[at + 2] == '/');
    }
  }
  // The set drops equal strings, so a size equal to the table's proves that no path is repeated.
  EXPECT_EQ(unique.size(), 286u);
  EXPECT_EQ(templates, 179u);
}

TEST(RoutePaths, EntriesKeepTheirPlacesAndSpellings) {
  const auto& table = routes::all_route_paths();
  EXPECT_EQ(*table[278], "/crash_reporting/status");
  // Compares addresses: the table must point at the named constant itself, not at an equal copy.
  EXPECT_EQ(table[278], &routes::crash_reporting_status);
  EXPECT_EQ(*table[0], "/devices/list");
  EXPECT_EQ(*table[285], "/crash_reporting/deadlock");
  // Odd spellings here and below are pinned as they stand; correcting one changes the path.
  EXPECT_EQ(routes::devices_fn_iversion_notify_agent, "/devices/fn_iversion/notify_agent");
  EXPECT_EQ(routes::devices_fn_inversion_notify, "/devices/fn_inversion/notify");
  EXPECT_EQ(routes::force_feedback_id_operatating_range, "/force_feedback/%s/operatating_range");
  EXPECT_EQ(routes::inputxy_event, "/inputxy_event");
  EXPECT_EQ(routes::input_event, "/input/event");
  EXPECT_EQ(routes::backlight_id_backlight_1983_settings_for,
            "/backlight/%s/backlight_1983_settings_for");
}

TEST(RoutePaths, FillingReplacesTheOneSegmentAsPlainText) {
  EXPECT_EQ(routes::fill_route_path(routes::devices_id_info, "dev-1"), "/devices/dev-1/info");
  EXPECT_EQ(routes::fill_route_path(routes::check_osx_device_driver_id, "abc"),
            "/check_osx_device_driver/abc");
  struct refused_case {
    std::string route;
    std::string segment;
  };
  // Refused segments are empty, hold a slash or hold percent signs; refused routes have no
  // placeholder or two.
  for (const auto& [route, segment] : std::vector<refused_case>{
           {routes::devices_id_info, ""},
           {routes::devices_id_info, "a/b"},
           {routes::devices_id_info, "%s"},
           {routes::devices_id_info, "%n%n"},
           {routes::crash_reporting_status, "x"},  // no placeholder to fill
           {"/a/%s/%s", "x"},
       }) {
    SCOPED_TRACE(route + " <- " + segment);
    EXPECT_FALSE(routes::fill_route_path(route, segment).has_value());
  }
}

}  // namespace
