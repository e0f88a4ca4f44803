/*
 * Tests the installer's decisions that need no engine object: when a launchable may run, in which
 * order depots install, which plugin identifiers go into a tag, and when files must wait. Most
 * checks are tables whose rows give an input and the expected answer as text. The depot tests turn
 * short descriptions into a depository, sort it through the access class, then compare both the
 * order and the log.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine_access.h"
#include "support/log_capture.h"

namespace kelv::installer {
namespace {

using kelv::protocol::installer::Installer_Launchable;
using kelv::protocol::updates::Depository;
using kelv::protocol::updates::Depot;
using kelv::protocol::updates::Depot_State;
using kelv::protocol::updates::Depot_State_DOWNLOADED;
using kelv::protocol::updates::Depot_State_PRESENT;

// A mask passes only if it holds the bit of the occasion and the bit of the mode. The rows with a
// single bit therefore expect no pass at all, and the combined masks pass just where both halves
// meet.
TEST(ConditionalMask, PassesExactlyWhereTheOccasionAndTheModeBitAreSet) {
  using M = Installer_Launchable;
  // Install manual, install automatic, update manual, update automatic, restart manual, restart
  // automatic.
  const struct {
    installer::ConditionalMask mask;
    // One digit per call, at position occasion times two, plus one for automatic. AUTO_UPDATE has
    // its 1 at index 3: update is 1, so 1 * 2 + 1.
    const char* expected;
  } rows[] = {
      {M::DO_NOT_LAUNCH, "000000"},
      {M::UNCONDITIONAL, "111111"},
      {M::INSTALL_BIT, "000000"},
      {M::UPDATE_BIT, "000000"},
      {M::RESTART_BIT, "000000"},
      {M::MANUAL_BIT, "000000"},
      {M::AUTO_BIT, "000000"},
      {M::ANY_INSTALL, "110000"},
      {M::ANY_UPDATE, "001100"},
      {M::ANY_RESTART, "000011"},
      {M::ANY_INSTALL_UPDATE, "111100"},
      {M::ANY_INSTALL_UPDATE_RESTART, "111111"},
      {M::AUTO_UPDATE, "000100"},
      {M::MANUAL_UPDATE, "001000"},
      {M::MANUAL_INSTALL_UPDATE, "101000"},
      {M::MANUAL_UPDATE_RESTART, "001010"},
      {M::MANUAL_INSTALL_UPDATE_RESTART, "101010"},
  };
  const LaunchableOperation operations[] = {
      LaunchableOperation::install, LaunchableOperation::update, LaunchableOperation::restart};
  for (const auto& row : rows) {
    std::string answers;
    for (const auto operation : operations) {
      for (const bool automatic : {false, true}) {
        answers += installer::check_conditional_mask(row.mask, operation, automatic) ? '1' : '0';
      }
    }
    EXPECT_EQ(answers, row.expected) << "mask " << static_cast<int>(row.mask);

    // An occasion outside the table asks for every bit: only UNCONDITIONAL has them all.
    const bool unconditional = row.mask == M::UNCONDITIONAL;
    for (const bool automatic : {false, true}) {
      EXPECT_EQ(installer::check_conditional_mask(row.mask, static_cast<LaunchableOperation>(3),
                                                  automatic),
                unconditional)
          << "mask " << static_cast<int>(row.mask);
    }
  }
}

// The state comes last and defaults to present, so a row names it only for a depot that sorting
// should leave out.
struct DepotWanted {
  std::string name;
  std::vector<std::string> depends_on;
  Depot_State state = Depot_State_PRESENT;
};

// Keeps the depots in the order listed, which matters because the expected order of independent
// depots follows it.
Depository depository_of(const std::vector<DepotWanted>& wanted) {
  Depository depository;
  for (const auto& each : wanted) {
    Depot* depot = depository.add_depots();
    depot->set_name(each.name);
    depot->set_state(each.state);
    for (const auto& name : each.depends_on) depot->add_depends_on(name);
  }
  return depository;
}

std::string names_of(const std::vector<Depot>& depots) {
  std::string names;
  for (const auto& depot : depots) names += (names.empty() ? "" : ",") + depot.name();
  return names;
}

// The expected orders fit repeated passes over the list, each placing the depots whose
// dependencies are already placed. With B needing A twice, then A and C, the first pass skips B
// and places A and C, and the second places B: A,C,B. Going back to the start after each placement
// would give A,B,C instead. The repeated name must not leave B waiting for a second A.
TEST(DepotOrder, EachDepotFollowsWhatItDependsOn) {
  const struct {
    const char* name;
    std::vector<DepotWanted> depots;
    const char* order;
  } cases[] = {
      {"chain listed backwards", {{"C", {"B"}}, {"B", {"A"}}, {"A", {}}}, "A,B,C"},
      {"free in one pass", {{"A", {}}, {"B", {"A"}}}, "A,B"},
      {"freed in the second pass", {{"B", {"A"}}, {"A", {}}}, "A,B"},
      {"a dependency listed twice", {{"B", {"A", "A"}}, {"A", {}}, {"C", {}}}, "A,C,B"},
      {"depots that are not present take no part",
       {{"A", {}}, {"X", {}, Depot_State_DOWNLOADED}, {"B", {}}},
       "A,B"},
      {"no depots", {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that take returns only this sort's messages.
    kelv::testing::log_capture log;
    std::vector<Depot> sorted = {Depot()};
    EXPECT_TRUE(engine_test_access::sort(depository_of(c.depots), sorted)) << c.name;
    EXPECT_EQ(names_of(sorted), c.order) << c.name;
    // The sequence is logged as one message with a line per depot, hence the single debug prefix
    // before it. With no depots only the heading remains.
    std::string sequence = "Depots install sequence:\n";
    for (const auto& depot : sorted) sequence += depot.name() + "\n";
    EXPECT_EQ(log.take(),
              "debug|Starting sorting depots of depository...\n"
              "debug|Depots are sorted by depependencies successfully!\n"
              "debug|" +
                  sequence)
        << c.name;
  }
}

// Failure keeps what was already placed instead of emptying the result: F goes in, then A and B
// wait for each other and no further pass can help. X is listed but not present, so it never
// satisfies B. A missing depot and a real cycle end in the same error message.
TEST(DepotOrder, UnmetOrCyclicDependenciesFailWithTheDepotsPlacedSoFar) {
  const struct {
    const char* name;
    std::vector<DepotWanted> depots;
    const char* placed;
  } cases[] = {
      {"on a downloaded depot", {{"A", {}}, {"B", {"X"}}, {"X", {}, Depot_State_DOWNLOADED}}, "A"},
      {"on itself", {{"A", {"A"}}}, ""},
      {"a cycle after a free depot", {{"F", {}}, {"A", {"B"}}, {"B", {"A"}}}, "F"},
      {"on a depot that is not listed", {{"A", {"missing"}}}, ""},
  };
  for (const auto& c : cases) {
    kelv::testing::log_capture log;
    std::vector<Depot> sorted;
    EXPECT_FALSE(engine_test_access::sort(depository_of(c.depots), sorted)) << c.name;
    EXPECT_EQ(names_of(sorted), c.placed) << c.name;
    EXPECT_EQ(log.take(),
              "debug|Starting sorting depots of depository...\n"
              "error|Loop dependency is found for current depots list!\n")
        << c.name;
  }
}

// Sixteen lowercase hexadecimal digits after each blank.
bool is_identifier_list(const std::string& text, std::size_t count) {
  // Each identifier takes 17 characters, its blank included, so three need 51. Checking the length
  // first also rules out a trailing blank or a cut-off identifier.
  if (text.size() != count * 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Positions 0, 17, 34 and so on must hold the blank; every other position must hold a digit or
    // a letter from a to f, so capitals fail.
    if (i % 17 == 0 ? c != ' ' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(InstallTags, PluginListHoldsTheChosenIdentifiersOfficeFirst) {
  install_options options;
  // Captures options by reference, so each call reflects the changes made since the last one. The
  // lookup with at throws if the tag is missing.
  auto list = [&] {
    const auto tags = installer::install_options_to_tags(options);
    EXPECT_EQ(tags.size(), 1u);
    return tags.at("{plugins_install_list}");
  };
  EXPECT_EQ(list(), "");
  options.install_msoffice_plugins = false;
  options.install_adobe_plugins = false;
  EXPECT_EQ(list(), "");

  options.install_adobe_plugins = true;
  const std::string adobe = list();
  EXPECT_TRUE(is_identifier_list(adobe, 4)) << adobe;

  // Back to unset rather than false, so the office list is taken with the other choice left open.
  options.install_adobe_plugins.reset();
  options.install_msoffice_plugins = true;
  const std::string office = list();
  EXPECT_TRUE(is_identifier_list(office, 3)) << office;

  options.install_adobe_plugins = true;
  // The joined list must be the two single lists unchanged, office in front, although the adobe
  // option was set first in this test.
  EXPECT_EQ(list(), office + adobe);
  const std::string both = list();
  std::set<std::string> distinct;
  // Steps from blank to blank and takes the 16 characters after each. Seven distinct values from 3
  // + 4 entries mean that the two lists share no identifier and repeat none.
  for (std::size_t i = 0; i < both.size(); i += 17) distinct.insert(both.substr(i + 1, 16));
  EXPECT_EQ(distinct.size(), 7u);
}

// Waiting needs both the integration_install group and a {plugin_path} tag without a folder. The
// last three checks each take away one condition: the folder is given, the tag is absent, or the
// group is missing. The additional core group does not stop the first set from waiting.
TEST(InstallTags, IntegrationFilesWaitOnlyWhileThePluginFolderIsUnknown) {
  const std::set<std::string> integration = {"core", "integration_install"};
  EXPECT_TRUE(is_marked_to_be_installed_later(integration, {{"{plugin_path}", ""}}));
  EXPECT_FALSE(is_marked_to_be_installed_later(integration, {{"{plugin_path}", "/Library/X"}}));
  EXPECT_FALSE(is_marked_to_be_installed_later(integration, {{"{depot}", ""}}));
  EXPECT_FALSE(is_marked_to_be_installed_later({"core"}, {{"{plugin_path}", ""}}));
}

}  // namespace
}  // namespace kelv::installer
