// The update schema: JSON forms under the options its readers and writers use, the legacy and
// current depository layouts, the wire form against protoc, and the generated validity tests.

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "kelv/common_protocol/updates.pb.h"
#include "protobuf/protobuf.h"
#include "schema_test_support.h"

namespace kelv::protocol::updates {
namespace {

using namespace kelv::protocol::testing;
using google::protobuf::util::MessageDifferencer;
using kelv::util::protobuf::proto_from_json_string;
using kelv::util::protobuf::to_string;

// The path the file is registered under in the generated pool. The same string goes to protoc as
// the file to read, so it has to resolve in both places.
constexpr const char* schema = "kelv/common_protocol/updates.proto";

// Every JSON conversion of this schema goes through the protobuf JSON helpers; enum names always
// match exactly.
bool read_strictly(const std::string& text, google::protobuf::Message* message) {
  // The third argument is what separates the two readers. False makes an unknown member fail the
  // whole read; true, as in the reader below, drops it and keeps the rest.
  return proto_from_json_string(text, message, false, false);
}
bool read_ignoring_unknown(const std::string& text, google::protobuf::Message* message) {
  return proto_from_json_string(text, message, true, false);
}

TEST(UpdateSchema, RegistersWithoutDependencies) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(schema);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dependency_count(), 0);
  // Counts top-level messages only. Nested ones such as Depot::Reinstall and Status::Progress are
  // not in the 25, so adding a nested type leaves this number alone and adding a top-level one
  // changes it.
  EXPECT_EQ(file->message_type_count(), 25);
}

TEST(UpdateSchemaJson, DepositoryPrintsEveryField) {
  EXPECT_EQ(
      to_string(Depository{}, true, false),
      R"({"version":"","buildId":"","branch":"","accessGroup":"","region":"","depots":[],"lockdownName":""})");

  Depository depository;
  auto* depot = depository.add_depots();
  depot->set_size(123);
  depot->set_state(Depot::PRESENT);
  // With the second argument false, fields at their default are left out, so the text is searched
  // for the two members that were set instead of compared whole. The 64-bit size comes out quoted.
  const std::string text = to_string(depository, false, false);
  EXPECT_NE(text.find(R"("size":"123")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("state":"PRESENT")"), std::string::npos) << text;
}

TEST(UpdateSchemaJson, SixtyFourBitFieldsAreTextAndReadFromBothForms) {
  Key key;
  key.set_last_modified(900);
  EXPECT_EQ(to_string(key, false, false), R"({"lastModified":"900"})");
  // The parser takes a bare number, a quoted one, and the schema's own field name in place of the
  // camel-case one. A fresh Key per pass keeps an earlier 900 from hiding a read that set nothing.
  for (const char* text :
       {R"({"lastModified":900})", R"({"lastModified":"900"})", R"({"last_modified":"900"})"}) {
    Key back;
    ASSERT_TRUE(read_strictly(text, &back)) << text;
    EXPECT_EQ(back.last_modified(), 900u) << text;
  }
}

TEST(UpdateSchemaJson, ReinstallMapIsAnObject) {
  Depot::Reinstall reinstall;
  (*reinstall.mutable_custom_tags())["b"] = "2";
  (*reinstall.mutable_custom_tags())["a"] = "1";
  const std::string text = to_string(reinstall, false, false);
  // Map entries have no fixed order when printed, so both orders are accepted.
  EXPECT_TRUE(text == R"({"customTags":{"a":"1","b":"2"}})" ||
              text == R"({"customTags":{"b":"2","a":"1"}})")
      << text;
  Depot::Reinstall back;
  ASSERT_TRUE(read_strictly(text, &back));
  EXPECT_EQ(back.custom_tags().at("a"), "1");
}

TEST(UpdateSchemaJson, FloatsAsTheRuntimeInUseWritesThem) {
  Status::Progress progress;
  progress.set_percent(-0.0f);
  // Negative zero equals 0 in a comparison but is not the all-zero bit pattern, so it is written
  // and not skipped as a default. 0D is field 1 with wire type 5 (1 * 8 + 5), followed by the four
  // float bytes in little-endian order, the sign bit in the last.
  EXPECT_EQ(hex(progress.SerializeAsString()), "0D 00 00 00 80");
  EXPECT_EQ(to_string(progress, false, false), R"({"percent":-0})");
  progress.set_percent(std::numeric_limits<float>::quiet_NaN());
  progress.set_rate(std::numeric_limits<float>::infinity());
  // JSON has no literals for these values, so the printer writes them as quoted names.
  EXPECT_EQ(to_string(progress, false, false), R"({"percent":"NaN","rate":"Infinity"})");
  progress.set_rate(-std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_string(progress, false, false), R"({"percent":"NaN","rate":"-Infinity"})");
}

// The store reads depository files with unknown members ignored.
TEST(DepositoryLayouts, LegacySignaturesReadOnlyAsLegacy) {
  const std::string text = fixture("depository_legacy.json");
  LegacyDepository legacy;
  ASSERT_TRUE(read_ignoring_unknown(text, &legacy));
  // Asserted, not expected, because the lines below index depots(0), which must exist.
  ASSERT_EQ(legacy.depots_size(), 1);
  EXPECT_EQ(legacy.depots(0).signatures().signatures_size(), 2);
  EXPECT_EQ(legacy.depots(0).signatures().signatures(1), "d4e5f6");

  Depository current;
  // A value set beforehand shows that a failed read leaves the target as it was, neither cleared
  // nor half filled.
  current.set_version("preset");
  // Ignoring unknown members does not help here. The member name is known to both layouts, but
  // legacy entries are plain strings where the current form declares messages, and a type mismatch
  // is still an error.
  EXPECT_FALSE(read_ignoring_unknown(text, &current));
  EXPECT_EQ(current.version(), "preset");
}

TEST(DepositoryLayouts, CurrentSignaturesReadOnlyAsCurrent) {
  const std::string text = fixture("depository_current.json");
  Depository current;
  ASSERT_TRUE(read_ignoring_unknown(text, &current));
  // An entry is a message with its own signature field here, against the bare string of the legacy
  // form above.
  EXPECT_EQ(current.depots(0).signatures().signatures(0).signature(), "a1b2c3");
  EXPECT_EQ(current.lockdown_name(), "kiosk");

  LegacyDepository legacy;
  legacy.set_version("preset");
  EXPECT_FALSE(read_ignoring_unknown(text, &legacy));
  EXPECT_EQ(legacy.version(), "preset");
}

TEST(DepositoryLayouts, UnsignedDepotsReadAsBothForms) {
  // Without signatures nothing tells the layouts apart, so a successful read as one form does not
  // prove that the text was written in that form.
  const std::string text = fixture("depository_unsigned.json");
  Depository current;
  LegacyDepository legacy;
  ASSERT_TRUE(read_ignoring_unknown(text, &current));
  ASSERT_TRUE(read_ignoring_unknown(text, &legacy));
  // Field numbers and wire types agree; without signatures the two forms hold the same bytes.
  EXPECT_EQ(hex(current.SerializeAsString()), hex(legacy.SerializeAsString()));
  EXPECT_EQ(current.depots(0).size(), 2048u);
  EXPECT_EQ(current.depots(1).state(), Depot::REQUESTED);
}

TEST(DepositoryLayouts, LockdownNameSurvivesTheWire) {
  Depository depository;
  ASSERT_TRUE(read_ignoring_unknown(fixture("depository_current.json"), &depository));
  Depository back;
  ASSERT_TRUE(back.ParseFromString(depository.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(back, depository));
  // Equals would also hold if both sides had lost the name, so the value itself is checked too.
  EXPECT_EQ(back.lockdown_name(), "kiosk");
}

TEST(UpdateSchemaRead, ChannelIsReadStrictly) {
  Channel channel;
  channel.set_name("preset");
  // The valid name comes before the unknown member, yet "preset" stays: the failed read must not
  // apply the part it had already accepted.
  EXPECT_FALSE(read_strictly(R"({"name":"beta","colour":"blue"})", &channel));
  EXPECT_EQ(channel.name(), "preset");
  ASSERT_TRUE(read_strictly(R"({"name":"beta","pipelineHost":"updates.example.test"})", &channel));
  EXPECT_EQ(channel.name(), "beta");
}

TEST(UpdateSchemaRead, PeriodicCheckIgnoresUnknownMembersAndIsReplacedWhole) {
  PeriodicCheck check;
  check.set_check_periodically(true);
  // Set here and absent from the text below. It ends up false, which shows that a read replaces
  // the message instead of merging into it.
  check.set_download_automatically(true);
  ASSERT_TRUE(read_ignoring_unknown(R"({"checkPeriodically":false,"colour":"blue"})", &check));
  EXPECT_FALSE(check.check_periodically());
  EXPECT_FALSE(check.download_automatically());
}

TEST(UpdateSchemaRead, FeatureConfigurationEnumsWithUnknownMembersIgnored) {
  struct platform_case {
    const char* member;
    FeatureConditions::Platform expected;
  };
  for (const auto& c :
       {platform_case{R"("platformOnly":"osx")", FeatureConditions::osx},
        platform_case{R"("platformOnly":"any")", FeatureConditions::any},
        platform_case{R"("platformOnly":2)", FeatureConditions::osx},
        platform_case{R"("region":{"codes":["us"],"type":"ALLOW"})", FeatureConditions::any},
        platform_case{R"("platformOnly":"win")", FeatureConditions::win},
        platform_case{R"("platformOnly":"OSX")", FeatureConditions::any}}) {
    // The first case gives
    // {"configurations":[{"name":"item","conditions":{"platformOnly":"osx"}}]}. A number is
    // accepted as well as a name, so 2 also reads as osx. "OSX" matches no enumerator and is
    // dropped as unknown, which leaves any, the same result as the region case that never mentions
    // a platform.
    const std::string text =
        std::string(R"({"configurations":[{"name":"item","conditions":{)") + c.member + "}}]}";
    FeatureConfig config;
    ASSERT_TRUE(read_ignoring_unknown(text, &config)) << text;
    ASSERT_EQ(config.configurations_size(), 1);
    // Holds even for "OSX", where the only member was dropped: the empty object still makes the
    // submessage present.
    EXPECT_TRUE(config.configurations(0).has_conditions()) << text;
    EXPECT_EQ(config.configurations(0).conditions().platform_only(), c.expected) << text;
  }

  FeatureConditions region;
  ASSERT_TRUE(read_ignoring_unknown(R"({"region":{"codes":["us"],"type":"allow"}})", &region));
  EXPECT_TRUE(region.has_region());
  // The lower-case "allow" is dropped in the same way. The region stays present, with its type at
  // the default.
  EXPECT_EQ(region.region().type(), RegionCondition::INVALID);

  FeatureConditions flag;
  ASSERT_TRUE(read_ignoring_unknown(R"({"flagMustBeEnabled":{"flag":"x","default":true}})", &flag));
  EXPECT_EQ(flag.flag_must_be_enabled().flag(), "x");
  // `default` is a C++ keyword, so the generated accessor has a trailing underscore while the JSON
  // name keeps its plain form.
  EXPECT_TRUE(flag.flag_must_be_enabled().default_());

  FeatureConditions strict;
  EXPECT_FALSE(read_strictly(R"({"platformOnly":"OSX"})", &strict));
}

TEST(UpdateSchemaWire, StatusBytesMatchProtoc) {
  Status status;
  status.set_state(Status::UPDATER_ERROR);
  status.set_error_code(5);
  // 08 is the tag of field 1 as a varint and 0C its value 12, UPDATER_ERROR; 18 is the tag of
  // field 3 and 05 the error code.
  EXPECT_EQ(hex(status.SerializeAsString()), "08 0C 18 05");
  EXPECT_EQ(protoc_decode(schema, "kelv.protocol.updates.Status", status.SerializeAsString()),
            "state: UPDATER_ERROR\nerror_code: 5\n");
  status.set_error_code(0);
  // A zero scalar without presence is not written at all, so the 18 05 pair disappears instead of
  // becoming 18 00.
  EXPECT_EQ(hex(status.SerializeAsString()), "08 0C");
}

TEST(UpdateSchemaWire, ProtocEncodedDepositoryParsesInTheClasses) {
  const std::string text =
      "version: \"2.1.0\"\n"
      "build_id: \"4117\"\n"
      "depots {\n  name: \"core\"\n  state: PRESENT\n  size: 1024\n  depends_on: \"base\"\n"
      "  signatures {\n    version: 1\n    signatures {\n      signature: \"a1b2\"\n    }\n  }\n}\n"
      "depots {\n  name: \"base\"\n  state: DOWNLOADING_SIGNATURE\n  required: true\n}\n"
      "lockdown_name: \"kiosk\"\n";
  Depository parsed;
  ASSERT_TRUE(
      parsed.ParseFromString(protoc_encode(schema, "kelv.protocol.updates.Depository", text)));

  // Built with the setters in the order of the text. Equals compares repeated fields as lists, so
  // core has to stay ahead of base.
  Depository expected;
  expected.set_version("2.1.0");
  expected.set_build_id("4117");
  auto* core = expected.add_depots();
  core->set_name("core");
  core->set_state(Depot::PRESENT);
  core->set_size(1024);
  core->add_depends_on("base");
  core->mutable_signatures()->set_version(1);
  core->mutable_signatures()->add_signatures()->set_signature("a1b2");
  auto* base = expected.add_depots();
  base->set_name("base");
  base->set_state(Depot::DOWNLOADING_SIGNATURE);
  base->set_required(true);
  expected.set_lockdown_name("kiosk");
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, expected));
  EXPECT_EQ(hex(parsed.SerializeAsString()), hex(expected.SerializeAsString()));
}

TEST(UpdateSchemaWire, InvalidUtf8FailsTheParseAndNamesTheField) {
  Depository depository;
  depository.set_version("\xFF\xFE");
  std::string bytes;
  // Serializing reports the bad UTF-8 on standard error but still yields the bytes. Capturing it
  // here keeps that report out of the text examined after the parse.
  stderr_of([&] { bytes = depository.SerializeAsString(); });
  Depository back;
  // Starts as true so that the check below passes only if the parse really ran and failed.
  bool parsed = true;
  const std::string error = stderr_of([&] { parsed = back.ParseFromString(bytes); });
  EXPECT_FALSE(parsed);
  EXPECT_NE(error.find("kelv.protocol.updates.Depository.version"), std::string::npos) << error;
}

TEST(UpdateSchemaWire, UndeclaredFieldSurvives) {
  Depository depository;
  depository.set_version("1");
  // The tag A2 06 is 0x22 + (6 << 7) = 802, which is 100 * 8 + 2: field 100, length-delimited. 01
  // is the length and 78 the letter. Unknown fields are written after the known ones, so appending
  // the bytes gives the order expected back.
  const std::string bytes =
      depository.SerializeAsString() + unhex("A2 06 01 78");  // field 100, "x"
  Depository back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(hex(back.SerializeAsString()), hex(bytes));
}

TEST(UpdateSchemaEnums, ValidityFollowsTheDeclaredValues) {
  // The loops run one step past both ends of the declared range, so a value added to the schema
  // fails here until the bounds are moved.
  for (int value = -1; value <= 14; ++value) {
    EXPECT_EQ(Status_State_IsValid(value), value >= 0 && value <= 13) << value;
  }
  for (int value = -1; value <= 11; ++value) {
    EXPECT_EQ(Depot_State_IsValid(value), value >= 0 && value <= 10) << value;
  }
  for (int value : {-1, 3}) EXPECT_FALSE(KeyStatus_Status_IsValid(value)) << value;
  for (int value = -1; value <= 3; ++value) {
    EXPECT_EQ(RegionCondition_ConditionType_IsValid(value), value >= 0 && value <= 2) << value;
    EXPECT_EQ(FeatureConditions_Platform_IsValid(value), value >= 0 && value <= 2) << value;
  }
  EXPECT_EQ(Depot_State_descriptor()->FindValueByNumber(8)->name(), "PRESENT");
  // value() takes a position in declaration order, not a number. The fifth declared state has
  // number 9, so the two must not be used in place of each other.
  EXPECT_EQ(Depot_State_descriptor()->value(4)->number(), 9);
}

}  // namespace
}  // namespace kelv::protocol::updates
