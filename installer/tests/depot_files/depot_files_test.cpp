#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../engine/engine_access.h"
#include "digest/crypto.h"
#include "filesystem/operations.h"
#include "installer/src/resolve_tags.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/shell.h"

namespace kelv::installer {
namespace {

using kelv::protocol::installer::Installer;
using kelv::protocol::updates::Depot;
using kelv::testing::shell_output;
using access = engine_test_access;

// ---- Tags ----

// What the pattern ".*(\{.*\}).*" resolves, written with the regular expression itself.
std::string regex_resolve(const std::string& text, const tag_map& tags) {
  static const std::regex pattern(".*(\\{.*\\}).*");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return text;
  const auto found = tags.find(match[1].str());
  if (found == tags.end() || found->second.empty()) return {};
  std::string result = text;
  result.replace(result.find(match[1].str()), match[1].length(), found->second);
  return result;
}

TEST(ResolveTags, ReplacesTheLastPlaceholderOnce) {
  const tag_map tags{{"{backend_root}", "/opt/b"}, {"{b}", "B"}, {"{a}", "A"}, {"{e}", ""}};
  struct {
    std::string text, expected;
  } cases[] = {
      {"plain/text", "plain/text"},
      {"{backend_root}/x", "/opt/b/x"},
      {"{missing}/x", ""},
      {"{e}/x", ""},
      {"{a}/{b}", "{a}/B"},
      {"{b}/{b}", "B/{b}"},
      {"{{a}", "{A"},
      {"{a}}", ""},  // "{a}}" is looked up
      {"}{a", "}{a"},
      {"{a}\n", "{a}\n"},
      {"\r{a}", "\r{a}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access::resolve_tags(c.text, tags), c.expected) << c.text;
    EXPECT_EQ(regex_resolve(c.text, tags), c.expected) << c.text;
  }
  EXPECT_EQ(access::resolve_tags("no tags", {}), "no tags");
}

TEST(ResolveTags, AgreesWithThePatternOnRandomTexts) {
  std::mt19937 random(60);
  const std::string alphabet = "{}/a\n";
  const tag_map tags{{"{a}", "X"}, {"{}", "E"}, {"{/}", "S"}, {"{{a}", "Y"}, {"{a}}", "Z"}};
  for (int round = 0; round < 100000; ++round) {
    std::string text(random() % 41, ' ');
    for (auto& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(access::resolve_tags(text, tags), regex_resolve(text, tags)) << text;
    std::smatch match;
    const bool matched = std::regex_match(text, match, std::regex(".*(\\{.*\\}).*"));
    const auto placeholder = last_placeholder(text);
    ASSERT_EQ(placeholder.has_value(), matched) << text;
    if (matched) {
      ASSERT_EQ(std::string(*placeholder), match[1].str()) << text;
    }
  }
}

TEST(ResolveTags, HandlesVeryLongTexts) {
  std::string text(1000000, 'a');
  text[10] = '{';
  text[text.size() - 2] = '}';
  EXPECT_EQ(access::resolve_tags(text, {}), "");
  text[10] = 'b';
  EXPECT_EQ(access::resolve_tags(text, {}), text);
}

// ---- Detection ----

Installer::Detection* rule(Installer& description, const std::string& tag) {
  auto* added = description.add_detection();
  added->set_tag(tag);
  return added;
}

TEST(TagDetection, RulesFindCheckAndCanonicaliseLocations) {
  kelv::testing::host_root root;
  root.write("A/B/app.plist", "x");
  root.write("A/B/lib/.keep", "");
  ASSERT_EQ(::symlink((root / "A/B").c_str(), (root / "link").c_str()), 0);
  const std::string canonical_b = kelv::testing::shell("realpath " + root / "A/B");

  Installer description;
  rule(description, "");                                        // nothing
  rule(description, "later")->set_another_tag("plist");         // before "plist" exists
  rule(description, "plist")->set_file_path("/A/B/app.plist");  // mapped under the root
  rule(description, "sibling")->set_another_tag("plist");
  description.mutable_detection(3)->add_landmark_files("./lib");
  description.mutable_detection(3)->set_path_append("./lib");
  rule(description, "below")->set_another_tag("plist");
  description.mutable_detection(4)->add_landmark_files("lib");  // below the file: never
  rule(description, "through_link")->set_file_path("/link");
  rule(description, "missing")->set_file_path("/nowhere");
  rule(description, "given")->mutable_steam();  // not detected, but checked
  rule(description, "given_gone")->mutable_registry();
  rule(description, "append_missing")->set_file_path("/A");
  description.mutable_detection(9)->set_path_append("none");

  tag_map tags{{"{given}", root / "A/./B/../B"}, {"{given_gone}", root / "gone"}};
  access::detect(description, tags);
  const tag_map expected{{"{plist}", canonical_b + "/app.plist"},
                         {"{sibling}", canonical_b + "/lib"},
                         {"{through_link}", canonical_b},
                         {"{given}", canonical_b}};
  EXPECT_EQ(tags, expected);
}

TEST(TagDetection, CandidateThatCannotBeQueriedRaises) {
  KELV_REQUIRE(kelv::testing::needs::non_root());
  kelv::testing::host_root root;
  root.write("closed/x", "");
  ASSERT_EQ(::chmod((root / "closed").c_str(), 0), 0);
  Installer description;
  rule(description, "t")->set_file_path("/closed/x");
  tag_map tags;
  EXPECT_THROW(access::detect(description, tags), kelv::filesystem::filesystem_error);

  // A landmark there only removes the tag.
  Installer with_landmark;
  rule(with_landmark, "t")->set_file_path("/");
  with_landmark.mutable_detection(0)->add_landmark_files("closed/x");
  tags.clear();
  access::detect(with_landmark, tags);
  EXPECT_TRUE(tags.empty());
  ::chmod((root / "closed").c_str(), 0700);
}

}  // namespace
}  // namespace kelv::installer
