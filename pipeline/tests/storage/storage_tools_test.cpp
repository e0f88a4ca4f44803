/*
 * Exercises the helpers that parse versions, assemble the depot set of a build, merge JSON and
 * read an offline archive. The depot-set tests have b1 as the current build and b2 as the next
 * one, and pass one map through the fill and completion steps, so the order of those calls
 * matters. The archive tests make real zip files and compare their version with that of the
 * installed build. Log text is compared as well, and take() empties the capture, so it is also
 * called just to drop earlier output.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fixture.h"
#include "storage/json_utils.h"
#include "storage/pipeline_storage_tools.h"
#include "support/require.h"
#include "support/shell.h"

namespace kelv::pipeline::testing {
namespace {

using json = nlohmann::json;
using D = updates::Depot;
namespace tools = storage_tools;

TEST(StorageTools, VersionToIntegers) {
  kelv::testing::log_capture log;
  const struct {
    const char* text;
    std::vector<std::int32_t> numbers;
  } cases[] = {
      {"1.2.3", {1, 2, 3}}, {"10", {10}}, {"3-beta", {3}},
      {" 4.-5", {4, -5}},   {"1..2", {}}, {"1.2.", {}},
      {"2147483648", {}},   {"a.1", {}},  {"2147483647", {2147483647}},
  };
  // One bad component empties the whole result: "1..2" gives {} and not {1, 2}. Text after the
  // digits is dropped, so "3-beta" gives {3}, and a leading space or sign is accepted, as
  // std::stoi does. 2147483647 is the largest 32-bit value, and one more overflows.
  for (const auto& c : cases) {
    EXPECT_EQ(tools::version_to_integers(c.text), c.numbers) << c.text;
  }
  log.take();
  EXPECT_TRUE(tools::version_to_integers("2147483648").empty());
  EXPECT_EQ(log.take(),
            "error|An exception has been occurred while parsing version string \"2147483648\": "
            "stoi");
  // Empty input is told apart from a failed parse: it logs a warning, not an error.
  EXPECT_TRUE(tools::version_to_integers("").empty());
  EXPECT_EQ(log.take(), "warning|An empty version string has been provided");
}

class StorageDepotSets : public file_store_test {
 protected:
  void SetUp() override {
    store = prepared();
    auto current = depository("b1", {depot("a", D::PRESENT), depot("c", D::PRESENT)});
    store->store_as_next(current);
    // Both builds enter through the next slot, so b1 has to become current before b2 is stored.
    store->switch_next_to_current();
    // In b2, a and b depend on each other, which gives a cycle, and d depends on zz, which b2 does
    // not have.
    auto next = depository("b2", {depot("a", D::REQUESTED, {"b"}), depot("b", D::ABSENT, {"a"}),
                                  depot("c", D::PRESENT), depot("d", D::ABSENT, {"zz"})});
    next.mutable_depots(0)->set_required(true);
    store->store_as_next(next);
  }
  std::shared_ptr<pipeline_storage> store;
};

TEST_F(StorageDepotSets, BuildTheSetOfTheNextBuild) {
  tools::depot_set set;
  tools::fillRequiredDepots(store, "b2", set);
  EXPECT_EQ(set.size(), 1u);
  // The b1 list names a and c. As a is in the set already, the size goes from 1 to 2.
  tools::fillDepots(store, "b2", store->get_depots("b1", D::PRESENT), set);
  // The build's own version of each depot: "c" of b2.
  EXPECT_EQ(set.size(), 2u);
  // In b1 this depot is PRESENT, so REQUESTED shows that the state came from b2.
  EXPECT_EQ(set.at("a").state(), D::REQUESTED);
  tools::completeWithDependsOn(store, "b2", set);  // a -> b -> a ends
  EXPECT_EQ(set.size(), 3u);
  // The state must hold for the whole set: a is REQUESTED and b ABSENT, so the answer is false. An
  // empty set has no depot that differs and gives true.
  EXPECT_FALSE(tools::hasState(set, D::PRESENT));
  EXPECT_TRUE(tools::hasState({}, D::PRESENT));
  EXPECT_TRUE(tools::hasState({{"c", set.at("c")}}, D::PRESENT));

  log.take();
  tools::depot_set other;
  // An unknown depot is logged and skipped, and the rest of the list is still processed.
  tools::fillDepots(store, "b2", {depot("x", D::PRESENT), depot("c", D::ABSENT)}, other);
  EXPECT_EQ(other.size(), 1u);
  EXPECT_EQ(log.take(), "info|Depot x does not exist in build b2: x : unknown depot in b2");

  // Completion is stricter than fillDepots: the unknown dependency zz throws. So does b9, a build
  // that was not stored.
  tools::depot_set broken{{"d", store->find_depot("b2", "d")}};
  EXPECT_THROW(tools::completeWithDependsOn(store, "b2", broken), pipeline_file_storage_exception);
  EXPECT_THROW(tools::fillRequiredDepots(store, "b9", broken), pipeline_file_storage_exception);
}

TEST(JsonMergePatchArrays, RfcCasesWithoutArraysAndAppendedArrays) {
  // RFC 7396 Appendix A, the cases whose patch holds no array.
  const struct {
    const char* target;
    const char* patch;
    const char* result;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":{"b":"c"}})", R"({"a":{"b":"c"}})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"(["a","b"])", R"({"a":"b"})", R"({"a":"b"})"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      // Arrays are appended instead.
      {R"({"a":[1],"b":1})", R"({"a":[2],"b":null,"c":{"d":1}})", R"({"a":[1,2],"c":{"d":1}})"},
      {R"("text")", R"([1,{"x":null}])", R"([1,{"x":null}])"},
      {R"({"a":{"b":[1]}})", R"({"a":{"b":[]}})", R"({"a":{"b":[1]}})"},
  };
  for (const auto& c : cases) {
    json target = json::parse(c.target);
    // The target is changed in place, so each row parses its own. An array patch extends an array,
    // [1] with [2] giving [1,2], but replaces a target of another type, and a null inside the
    // array is kept as an element.
    json_utils::json_merge_patch_arrays(target, json::parse(c.patch));
    EXPECT_EQ(target, json::parse(c.result)) << c.target << " + " << c.patch;
  }
}

class OfflineArchive : public file_store_test {
 protected:
  void SetUp() override {
    KELV_REQUIRE(kelv::testing::needs::tool("zip"));
    store = prepared();
  }
  void install(const std::string& version) {
    auto current = depository("b1", {});
    current.set_version(version);
    store->store_as_next(current);
    store->switch_next_to_current();
  }
  // "depots.zip" in `folder_name` holding an "offline.json" of that content.
  std::string archive(const std::string& folder_name, const std::string& offline) {
    const std::string dir = root / folder_name;
    kelv::testing::make_folders(dir);
    kelv::testing::write_file(dir + "/offline.json", offline);
    // Running zip inside the folder stores the entry as plain "offline.json", without a leading
    // path.
    kelv::testing::shell("cd " + kelv::testing::quote(dir) + " && zip -q depots.zip offline.json");
    ::unlink((dir + "/offline.json").c_str());
    // The loose manifest is gone by now, so only the zip can supply the content.
    return dir;
  }
  // Each version gets a folder of its own, which matters because a store reads an archive only
  // once.
  std::string versioned(const std::string& version) {
    return archive("v" + version, R"({"version": ")" + version + R"(", "depots": []})");
  }
  std::shared_ptr<pipeline_file_storage> store;
};

TEST_F(OfflineArchive, VersionComparisons) {
  const struct {
    std::string archive, installed;
    bool higher, installed_same;
  } cases[] = {
      {"1.10", "1.9", true, false},  {"1.2", "1.2.0", false, false},
      {"1.2.0", "1.2", true, false}, {"1.2.A", "1.2.a", false, true},
      {"1.2", "1.2", false, true},   {"1.1", "1.2", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive + " over " + c.installed);
    install(c.installed);
    const std::string dir = versioned(c.archive);
    // Components compare as numbers: as text, "1.10" would sort below "1.9". With an equal start
    // the longer version is higher, so "1.2.0" beats "1.2", and letter case is ignored.
    EXPECT_EQ(store->is_local_depository_version_higher(dir), c.higher);
    EXPECT_EQ(store->is_local_depository_installed(dir), c.installed_same);
    // The archive itself works as well as its folder.
    EXPECT_EQ(store->is_local_depository_version_higher(dir + "/depots.zip"), c.higher);
  }
}

TEST_F(OfflineArchive, UnreadableArchivesAnswerFalse) {
  install("1.0");
  const std::string without = root / "without";
  kelv::testing::make_folders(without);
  kelv::testing::write_file(without + "/other.txt", "x");
  kelv::testing::shell("cd " + kelv::testing::quote(without) + " && zip -q depots.zip other.txt");
  const std::string damaged = root / "damaged";
  kelv::testing::write_file(damaged + "/depots.zip", "not a zip");
  for (const std::string& path :
       {without, damaged, archive("bad-json", "{"), archive("no-version", "{}"),
        std::string(root / "missing"), std::string(root / "empty-folder"), std::string()}) {
    SCOPED_TRACE(path);
    // False also stands for an unreadable archive, so callers cannot take it to mean that the
    // archive is older.
    EXPECT_FALSE(store->is_local_depository_version_higher(path));
    EXPECT_FALSE(store->is_local_depository_installed(path));
  }
  // The archive is read once per run: a fresh store reads it again.
  const auto fresh = prepared();
  log.take();
  fresh->is_local_depository_installed(without);
  // Position 0 pins the start of the message and leaves the reason after it open.
  EXPECT_EQ(log.take().find("error|Failed to extract depot manifest from the archive due to "), 0u);
  fresh->is_local_depository_installed("");
  EXPECT_EQ(log.take(), "error|Invalid path string\n");
}

// "offline.json" is read once per archive and run, and one larger than its bound is never read.
TEST_F(OfflineArchive, ManifestIsBoundedAndReadOnce) {
  install("1.0");
  const std::string dir = versioned("2.0");
  EXPECT_TRUE(store->is_local_depository_version_higher(dir));
  kelv::testing::shell("rm " + kelv::testing::quote(dir + "/depots.zip"));
  // With the zip deleted, this answer can only come from the manifest kept by the first call.
  EXPECT_TRUE(store->is_local_depository_version_higher(dir));
  EXPECT_FALSE(store->is_local_depository_installed(dir));

  // The padding alone is as long as the limit, so the JSON around it takes the entry over. Version
  // 3.0 would beat 1.0, so a false answer means that the manifest was refused, not compared.
  const std::string large =
      archive("large", R"({"version": "3.0", "pad": ")" +
                           std::string(k_offline_document_limit, ' ') + R"("})");
  log.take();
  EXPECT_FALSE(store->is_local_depository_version_higher(large));
  EXPECT_NE(log.take().find("Refused zip entry offline.json of " + large +
                            "/depots.zip: it is larger than 16777216 bytes"),
            std::string::npos);
}

}  // namespace
}  // namespace kelv::pipeline::testing
