// Joining a depot's split supported-devices document: root-file statuses, the merge, and packed
// parts with their thumbnails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npi_builder/npi_data_builder.h"
#include "npi_depot.h"
#include "support/log_capture.h"

namespace kelv::pipeline {
namespace {

using google::protobuf::util::StatusCode;
using testing::npi_depot;

// Writes small depots to disk, runs an npi_data_builder over the root file data/devices.json and
// compares the status and merged JSON text it leaves. build makes the whole pass:
// proto_from_root_json_file reads the root and the parts it lists, then the status and the result
// are taken from the same builder. A root that can't be used gives false and an empty result,
// while a bad entry or part gives true, kDataLoss and the merge of the remaining parts.
const kelv::util::pipeline_uri root_uri() {
  return kelv::util::pipeline_uri(npi_depot::uri("data/devices.json"));
}

// read and code are kept apart because they can disagree: a depot with one bad part is read (true)
// and still ends in kDataLoss.
struct outcome {
  bool read;
  StatusCode code;
  std::string text;
  std::string result;
};

// Uses a new builder for each call, so no status or result carries over from an earlier depot.
outcome build(const npi_depot& depot) {
  npi_data_builder builder(depot.storage(), depot.folder());
  const bool read = builder.proto_from_root_json_file(root_uri());
  const auto status = builder.get_status();
  return {read, status.code(), std::string(status.message()), builder.get_result_string()};
}

TEST(NpiDataBuilder, RootFileStatuses) {
  const struct {
    const char* root;  // nullptr: no root file
    bool read;
    StatusCode code;
    const char* text;  // the status text starts with this
  } cases[] = {
      {nullptr, false, StatusCode::kNotFound, "File doesn't exist"},
      {"", false, StatusCode::kUnavailable, "Error reading root json: File is empty "},
      {"{", false, StatusCode::kUnavailable, "Unexpected error reading root json: "},
      {R"({"files": 3})", false, StatusCode::kUnavailable, "Wrong JSON schema"},
      {"[]", false, StatusCode::kUnavailable, "Wrong JSON schema"},
      {R"({"files": [], "other": 1})", true, StatusCode::kOk, ""},
  };
  for (const auto& c : cases) {
    npi_depot depot;
    // An absent root and an empty one are different cases: kNotFound for the first, kUnavailable
    // for the second.
    if (c.root != nullptr) depot.plain("data/devices.json", c.root);
    const outcome got = build(depot);
    EXPECT_EQ(got.read, c.read) << (c.root ? c.root : "(absent)");
    EXPECT_EQ(got.code, c.code) << (c.root ? c.root : "(absent)");
    // rfind from position 0 tests for a prefix, so the tail of a message, such as a parser's own
    // words, may vary.
    EXPECT_EQ(got.text.rfind(c.text, 0), 0u) << got.text;
    // A root with no parts is a success with nothing merged, which prints as "null"; a failed read
    // gives an empty string instead.
    EXPECT_EQ(got.result, c.read ? "null" : "");
  }
}

TEST(NpiDataBuilder, NewBuilderIsNotInitialisedAndResultAfterFailureWarns) {
  npi_depot depot;
  npi_data_builder builder(depot.storage(), depot.folder());
  EXPECT_EQ(builder.get_status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(builder.get_status().message(),
            "Not initialized yet with proto_from_sub_json_files or proto_from_root_json_file "
            "calls");
  // The capture starts after the status checks, so the warning it holds comes from
  // get_result_string.
  kelv::testing::log_capture log;
  EXPECT_EQ(builder.get_result_string(), "");
  EXPECT_NE(log.take().find("warning|get_result_string failed due to an error status: Not "
                            "initialized yet"),
            std::string::npos);
}

TEST(NpiDataBuilder, PartsMergeInOrder) {
  npi_depot depot;
  depot.plain("data/a.json", R"({"devices": [{"modelId": "a"}], "gone": 1, "n": 1, "keep": "k"})");
  depot.plain("data/b.json", R"({"devices": [{"modelId": "b"}, {"modelId": "c"}], "gone": null,
                                 "n": 2})");
  // The order of this list decides the result. Arrays are appended (a, then b and c), a later
  // number replaces an earlier one (n goes from 1 to 2), a null removes the key (gone), and a key
  // that the later part lacks stays (keep). With the parts swapped, devices would be b, c, a and n
  // would be 1.
  depot.root(R"([")" + npi_depot::uri("data/a.json") + R"(", ")" + npi_depot::uri("data/b.json") +
             R"("])");
  const outcome got = build(depot);
  EXPECT_EQ(got.code, StatusCode::kOk) << got.text;
  EXPECT_EQ(got.result,
            R"({"devices":[{"modelId":"a"},{"modelId":"b"},{"modelId":"c"}],"keep":"k","n":2})");
}

TEST(NpiDataBuilder, BadEntriesAndPartsLoseDataButTheOthersMerge) {
  const std::string good = npi_depot::uri("data/good.json");
  const std::string last = npi_depot::uri("data/last.json");
  const struct {
    const char* name;
    std::string files;
    const char* text;  // the status text contains this
  } cases[] = {
      {"number entry", "[\"" + good + "\", 5, \"" + last + "\"]",
       "One entry in the top-level json array is not a string"},
      {"missing part",
       "[\"" + good + "\", \"" + npi_depot::uri("data/none.json") + "\", \"" + last + "\"]",
       "not found"},
      {"empty part",
       "[\"" + good + "\", \"" + npi_depot::uri("data/empty.json") + "\", \"" + last + "\"]",
       "empty"},
      {"malformed part",
       "[\"" + good + "\", \"" + npi_depot::uri("data/bad.json") + "\", \"" + last + "\"]",
       "parse"},
  };
  // In each case the bad item stands between two good parts, so "l" in the result proves that the
  // merge went on after the failure. The empty and malformed files are written for all cases but
  // matter only where files lists them; none.json is not written at all.
  for (const auto& c : cases) {
    npi_depot depot;
    depot.plain("data/good.json", R"({"devices": [{"modelId": "g"}]})");
    depot.plain("data/last.json", R"({"devices": [{"modelId": "l"}]})");
    depot.plain("data/empty.json", "");
    depot.plain("data/bad.json", R"({"devices": [)");
    depot.root(c.files);
    const outcome got = build(depot);
    // The root itself was readable, so the call returns true and the loss shows only in the status
    // code.
    EXPECT_TRUE(got.read) << c.name;
    EXPECT_EQ(got.code, StatusCode::kDataLoss) << c.name;
    EXPECT_NE(got.text.find(c.text), std::string::npos) << c.name << ": " << got.text;
    EXPECT_EQ(got.result, R"({"devices":[{"modelId":"g"},{"modelId":"l"}]})") << c.name;
  }
}

}  // namespace
}  // namespace kelv::pipeline
