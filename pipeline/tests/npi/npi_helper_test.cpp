// The supported-devices document of a depot with its packed parts' thumbnails unpacked, and how
// failures are reported.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "npi_builder/npi_data_builder.h"
#include "npi_depot.h"
#include "npi_helper/npi_helper.h"
#include "sentry/src/sentry.h"
#include "support/log_capture.h"

namespace kelv::pipeline {
namespace {

using google::protobuf::util::StatusCode;
using testing::npi_depot;

// Builds supported-devices documents from depots with packed parts and checks both the resulting
// text and which thumbnails were unpacked in place. The NpiThumbnails tests drive npi_data_builder
// directly with unpack_npi_thumbnails as its callback for packed parts; the UnpackDevicesData
// tests call npi_helper::unpack_devices_data and also look at the log records and reports of
// failures. npi_depot keeps the plain source of what it packs, so a thumbnail counts as unpacked
// once the depot's file equals that source byte for byte.
std::string digest(const std::string& path) {
  return kelv::testing::shell_output("sha256sum " + kelv::testing::quote(path));
}

// The exit status of cmp is the answer: 0 for equal files, something else when they differ or one
// can't be read. A false result therefore does not prove that both files exist.
bool same_file(const std::string& a, const std::string& b) {
  int status = -1;
  kelv::testing::shell_output("cmp -s " + kelv::testing::quote(a) + " " + kelv::testing::quote(b),
                              &status);
  return status == 0;
}

// A device with a thumbnail and two derivatives with theirs, as a part's text.
std::string device_entry(const std::string& model, const std::string& thumbnail,
                         const std::string& first, const std::string& second) {
  // The values are pasted in without JSON escaping, so they must not contain quotes or
  // backslashes. The device's own thumbnail comes before the two nested under modes, interfaces
  // and derivatives.
  return R"({"devices":[{"modelId":")" + model + R"(","thumbnail":")" + thumbnail +
         R"(","modes":[{"interfaces":[{"derivatives":[{"thumbnail":")" + first +
         R"("},{"thumbnail":")" + second + R"("}]}]}]}]})";
}

struct built {
  StatusCode code;
  std::string text;
  std::string result;
};

built build_with_thumbnails(npi_depot& depot) {
  npi_data_builder builder(depot.storage(), depot.folder());
  // The callback has to be set before the root is read, because the parts are processed during
  // that call.
  builder.set_packed_sub_file_processing_callback(&unpack_npi_thumbnails);
  builder.proto_from_root_json_file(kelv::util::pipeline_uri(npi_depot::uri("data/devices.json")));
  return {builder.get_status().code(), std::string(builder.get_status().message()),
          builder.get_result_string()};
}

class NpiThumbnails : public ::testing::Test {
 protected:
  // Three packed thumbnails, encrypted with key "k".
  void SetUp() override {
    for (const char* name : {"t/dev.png", "t/d1.png", "t/d2.png"}) {
      depot.packed(name, std::string("image of ") + name, "k");
    }
  }
  // Packed bytes differ from the source, so this stays false until the file in the depot has been
  // replaced by its plain content.
  bool unpacked(const std::string& name) const {
    return same_file(depot.path(name), depot.source(name));
  }

  npi_depot depot;
  const std::string thumbnails = device_entry(
      "m", npi_depot::uri("t/dev.png"), npi_depot::uri("t/d1.png"), npi_depot::uri("t/d2.png"));
};

TEST_F(NpiThumbnails, APackedPartUnpacksItsThumbnailsAndMerges) {
  // forge writes the thumbnails again with new texts, replacing those from SetUp, and reuses the
  // key file already made for "k". data/q.json is plain and shows that both kinds of part merge
  // into one result.
  depot.forge(
      {{"data/p.json", thumbnails, true}, {"data/q.json", R"({"devices":[{"modelId":"q"}]})"}},
      {{"t/dev.png", "image of dev"}, {"t/d1.png", "image of d1"}, {"t/d2.png", "image of d2"}},
      "k");
  const built got = build_with_thumbnails(depot);
  EXPECT_EQ(got.code, StatusCode::kOk) << got.text;
  EXPECT_NE(got.result.find(R"("modelId":"m")"), std::string::npos) << got.result;
  EXPECT_NE(got.result.find(R"("modelId":"q")"), std::string::npos) << got.result;
  for (const char* name : {"t/dev.png", "t/d1.png", "t/d2.png"})
    EXPECT_TRUE(unpacked(name)) << name;
}

TEST_F(NpiThumbnails, APlainPartUnpacksNothing) {
  // The same text as a packed part would hold, but the callback is run for packed parts only, so
  // the thumbnails it names stay packed.
  depot.plain("data/p.json", thumbnails);
  depot.root(R"([")" + npi_depot::uri("data/p.json") + R"("])");
  EXPECT_EQ(build_with_thumbnails(depot).code, StatusCode::kOk);
  for (const char* name : {"t/dev.png", "t/d1.png", "t/d2.png"}) {
    EXPECT_FALSE(unpacked(name)) << name;
  }
}

TEST_F(NpiThumbnails, APartWithoutItsKeyIsSkippedWithAWarning) {
  // The key is made but kept from the storage, so this part can't be decrypted.
  depot.packed("data/p.json", thumbnails, "missing", false);
  depot.plain("data/q.json", R"({"devices":[{"modelId":"q"}]})");
  depot.root(R"([")" + npi_depot::uri("data/p.json") + R"(",")" + npi_depot::uri("data/q.json") +
             R"("])");
  kelv::testing::log_capture log;
  const built got = build_with_thumbnails(depot);
  // A missing key is not counted as data loss: the part is left out and the status stays kOk.
  EXPECT_EQ(got.code, StatusCode::kOk) << got.text;
  EXPECT_EQ(got.result, R"({"devices":[{"modelId":"q"}]})");
  EXPECT_NE(log.take().find("warning|No access key for a file data/p.json. "), std::string::npos);
  // The storage does know the thumbnail's key, but its name stands inside the part that could not
  // be read.
  EXPECT_FALSE(unpacked("t/dev.png"));
}

TEST_F(NpiThumbnails, BadThumbnailsFailThePartAndWriteNothingOutside) {
  npi_depot outside;
  // Packed, so that only refusing the path keeps it from being replaced.
  outside.packed("canary.png", "canary", "");
  const std::string canary = outside.path("canary.png");
  const std::string before = digest(canary);
  // The link makes away/canary.png look like a path inside the depot while it leads to the other
  // one. SetUp has already created the depot folder that the link goes into.
  ASSERT_EQ(::symlink(outside.folder().c_str(), depot.path("away").c_str()), 0);
  const struct {
    const char* name;
    std::string thumbnail;
    const char* text;  // the status text contains this
  } cases[] = {
      {"empty", "", "Invalid pipeline_uri "},
      {"not a uri", "t/dev.png", "Invalid pipeline_uri t/dev.png"},
      {"dot-dot", npi_depot::uri("t/../../" + outside.folder() + "/canary.png"), ""},
      {"through a link", npi_depot::uri("away/canary.png"), ""},
  };
  for (const auto& c : cases) {
    // All cases share one depot, so the part and the root are written anew for each.
    depot.packed(
        "data/p.json",
        device_entry("m", c.thumbnail, npi_depot::uri("t/d1.png"), npi_depot::uri("t/d2.png")),
        "k");
    depot.root(R"([")" + npi_depot::uri("data/p.json") + R"("])");
    const built got = build_with_thumbnails(depot);
    EXPECT_EQ(got.code, StatusCode::kDataLoss) << c.name;
    // An empty text matches any message, so the last two rows rest on the status code, the result
    // and the canary's digest.
    EXPECT_NE(got.text.find(c.text), std::string::npos) << c.name << ": " << got.text;
    // The failed part was the only one listed, so nothing is merged and the result prints as
    // "null".
    EXPECT_EQ(got.result, "null") << c.name;
    // The walk ends at the device's own thumbnail.
    EXPECT_FALSE(unpacked("t/d1.png")) << c.name;
  }
  // Compared after the loop, so one digest covers all the cases.
  EXPECT_EQ(digest(canary), before);
}

// Reports sent while it lives, as "Sentry simple event <level> <tag> - <text>" log records.
class reporting : public ::testing::Test {
 protected:
  // The sentry instance must exist before a test runs for its reports to reach the log; TearDown
  // drops it so that the next test starts with a new one.
  void SetUp() override {
    kelv::util::singleton<kelv::crash_reporting::sentry>::create_singleton();
  }
  void TearDown() override { kelv::crash_reporting::sentry::s_instance.reset(); }
  static size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    // The search moves on by one character after a match, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  }
};

using UnpackDevicesData = reporting;

TEST_F(UnpackDevicesData, GivesTheMergedText) {
  npi_depot depot;
  depot.plain("data/a.json", R"({"devices":[]})");
  depot.root(R"([")" + npi_depot::uri("data/a.json") + R"("])");
  std::string out = "before";
  EXPECT_TRUE(npi_helper::unpack_devices_data(depot.storage(), depot.folder(), out));
  EXPECT_EQ(out, R"({"devices":[]})");
  // An empty list is a success as well: out is overwritten with "null", which callers have to be
  // ready for.
  depot.root("[]");
  EXPECT_TRUE(npi_helper::unpack_devices_data(depot.storage(), depot.folder(), out));
  EXPECT_EQ(out, "null");
}

TEST_F(UnpackDevicesData, FailuresAreLoggedAndReportedButAnAbsentListIsNot) {
  npi_depot depot;
  const std::string event = "Sentry simple event error unpack_npi_data - ";
  std::string out = "before";
  {
    kelv::testing::log_capture log;
    // The depot has no root file yet either, but the error names the storage, so that check comes
    // first.
    EXPECT_FALSE(npi_helper::unpack_devices_data(nullptr, depot.folder(), out));
    const std::string text = log.take();
    EXPECT_NE(text.find("error|NPI processing is failed: Nullptr keys_storage\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(count(text, event + "Nullptr keys_storage"), 1u) << text;
  }
  {
    kelv::testing::log_capture log;
    EXPECT_FALSE(npi_helper::unpack_devices_data(depot.storage(), depot.folder(), out));
    const std::string text = log.take();
    EXPECT_NE(text.find("warning|File is absent is not present data/devices.json\n"),
              std::string::npos)
        << text;
    // The event prefix is searched without a message, so a report of any text under this tag would
    // be counted.
    EXPECT_EQ(count(text, event), 0u) << text;
  }
  {
    // Now the root exists and a part it lists does not. The call fails as a whole, with both an
    // error record and a report, unlike the absent root above.
    depot.root(R"([")" + npi_depot::uri("data/missing.json") + R"("])");
    kelv::testing::log_capture log;
    EXPECT_FALSE(npi_helper::unpack_devices_data(depot.storage(), depot.folder(), out));
    const std::string text = log.take();
    const std::string failure =
        "NPI processing is failed: Invalid supported_devices_uri file formatting. Status: ";
    EXPECT_NE(text.find("error|" + failure), std::string::npos) << text;
    EXPECT_EQ(count(text, event + "Invalid supported_devices_uri file formatting."), 1u) << text;
  }
  // None of the three failures touched the caller's string.
  EXPECT_EQ(out, "before");
}

TEST_F(UnpackDevicesData, CallsOnOneDepotTakeTurns) {
  npi_depot depot;
  depot.packed("t/dev.png", "image", "k");
  // All three entries name one thumbnail, so even a single call meets a file it has already
  // unpacked, and so does whichever call runs second. Both must still succeed.
  depot.packed("data/p.json",
               device_entry("m", npi_depot::uri("t/dev.png"), npi_depot::uri("t/dev.png"),
                            npi_depot::uri("t/dev.png")),
               "k");
  depot.root(R"([")" + npi_depot::uri("data/p.json") + R"("])");
  // Each thread writes its own string and flag, and they are read after both joins, so the test
  // needs no lock of its own.
  std::string first, second;
  bool first_ok = false, second_ok = false;
  std::thread a(
      [&] { first_ok = npi_helper::unpack_devices_data(depot.storage(), depot.folder(), first); });
  std::thread b([&] {
    second_ok = npi_helper::unpack_devices_data(depot.storage(), depot.folder(), second);
  });
  a.join();
  b.join();
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(same_file(depot.path("t/dev.png"), depot.source("t/dev.png")));
}

}  // namespace
}  // namespace kelv::pipeline
