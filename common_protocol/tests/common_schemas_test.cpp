// The common schemas: envelope, settings, crash reporting, app permissions, util values and the
// application configuration, checked in their binary form against protoc and in their JSON forms.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "kelv/common_protocol/crash_reporting.pb.h"
#include "kelv/common_protocol/message.pb.h"
#include "kelv/common_protocol/settings.pb.h"
#include "kelv/protocol/app_permissions.pb.h"
#include "kelv/protocol/application.pb.h"
#include "kelv/protocol/util.pb.h"
#include "protobuf/protobuf.h"
#include "schema_test_support.h"

namespace kelv::protocol {
namespace {

using namespace kelv::protocol::testing;

TEST(CommonSchemas, RegisterUnderTheirNamesBelowTheSchemaRoots) {
  // Names are relative to the schema root, and imports between schemas use the same form. The
  // lookup under an extra "protocol/" prefix below must fail, because it would mean a schema was
  // compiled from a folder further up.
  for (const char* name :
       {"kelv/protocol/util.proto", "kelv/protocol/app_permissions.proto",
        "kelv/protocol/application.proto", "kelv/common_protocol/message.proto",
        "kelv/common_protocol/settings.proto", "kelv/common_protocol/crash_reporting.proto"}) {
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name), nullptr)
        << name;
  }
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
                "protocol/kelv/protocol/util.proto"),
            nullptr);
}

// Holds one message in three forms: the bytes from the generated classes, protoc's text and the
// expected hex. The hex is compared as a string, so it must keep the upper-case pairs separated by
// single spaces.
struct golden_case {
  const char* label;
  std::string bytes;  // what the classes write
  const char* schema;
  const char* type;
  const char* text;  // the same content in protoc's text form
  std::string hex;
};

std::vector<golden_case> golden_cases() {
  std::vector<golden_case> cases;
  {
    // Field 29 needs a two-byte tag: 29 * 8 + 2 = 234, written as EA 01. Length 2 follows, then 08
    // 01 for the inner value true.
    application::Configuration configuration;
    configuration.mutable_macros_add_triggers_allowed()->set_value(true);
    cases.push_back({"add triggers allowed", configuration.SerializeAsString(),
                     "kelv/protocol/application.proto", "kelv.protocol.application.Configuration",
                     "macros_add_triggers_allowed {\n  value: true\n}\n", "EA 01 02 08 01"});
  }
  {
    // False is the default and is not written inside the wrapper, but the wrapper itself is: 32 is
    // field 6 with wire type 2, and 00 is its length.
    application::Configuration configuration;
    configuration.mutable_drelmo_advanced_controls_enabled()->set_value(false);
    cases.push_back({"advanced controls present and false", configuration.SerializeAsString(),
                     "kelv/protocol/application.proto", "kelv.protocol.application.Configuration",
                     "drelmo_advanced_controls_enabled {\n}\n", "32 00"});
  }
  {
    application::Configuration configuration;
    configuration.mutable_language()->set_value("");
    cases.push_back({"language present and empty", configuration.SerializeAsString(),
                     "kelv/protocol/application.proto", "kelv.protocol.application.Configuration",
                     "language {\n}\n", "12 00"});
  }
  {
    // A member of a oneof is written even at its default. 20 00 is field 4 with value 0, where an
    // ordinary field holding false would leave no bytes.
    settings::KeyValue entry;
    entry.set_key("k");
    entry.set_bool_value(false);
    cases.push_back({"key value with false", entry.SerializeAsString(),
                     "kelv/common_protocol/settings.proto", "kelv.protocol.settings.KeyValue",
                     "key: \"k\"\nbool_value: false\n", "0A 01 6B 20 00"});
  }
  {
    settings::Event event;
    event.set_action(settings::Event::DELETED);
    cases.push_back({"deleted event", event.SerializeAsString(),
                     "kelv/common_protocol/settings.proto", "kelv.protocol.settings.Event",
                     "action: DELETED\n", "08 03"});
  }
  {
    // A negative enum is sign-extended to 64 bits, so -12 takes ten bytes. The first, F4, carries
    // the low seven bits 0x74 = 116, and 128 - 116 = 12.
    Result result;
    result.set_code(Result::NOT_FOUND);
    cases.push_back({"negative result code", result.SerializeAsString(),
                     "kelv/common_protocol/message.proto", "kelv.protocol.Result",
                     "code: NOT_FOUND\n", "08 F4 FF FF FF FF FF FF FF FF 01"});
  }
  {
    crash_reporting::Status status;
    status.set_enabled(true);
    cases.push_back({"crash reporting enabled", status.SerializeAsString(),
                     "kelv/common_protocol/crash_reporting.proto",
                     "kelv.protocol.crash_reporting.Status", "enabled: true\n", "08 01"});
  }
  {
    // 2A is field 5 with wire type 2, followed by length 1 and the letter x as 78.
    crash_reporting::UserInfo user;
    user.set_marlclient_id("x");
    cases.push_back(
        {"user info", user.SerializeAsString(), "kelv/common_protocol/crash_reporting.proto",
         "kelv.protocol.crash_reporting.UserInfo", "marlclient_id: \"x\"\n", "2A 01 78"});
  }
  {
    // Packed form has one tag and one length for the whole list: three bytes, 01 for the first
    // token and AC 02 for 300, since 0x2C + 2 * 128 = 44 + 256.
    RegistrationTokens tokens;
    tokens.add_tokens(1);
    tokens.add_tokens(300);
    cases.push_back({"packed tokens", tokens.SerializeAsString(),
                     "kelv/common_protocol/message.proto", "kelv.protocol.RegistrationTokens",
                     "tokens: 1\ntokens: 300\n", "0A 03 01 AC 02"});
  }
  {
    // These two bytes are what separates a denied choice from one never made, which would
    // serialise to nothing.
    app_permissions::Permissions permissions;
    permissions.mutable_analytics()->set_value(false);
    cases.push_back({"analytics present and false", permissions.SerializeAsString(),
                     "kelv/protocol/app_permissions.proto",
                     "kelv.protocol.app_permissions.Permissions", "analytics {\n}\n", "0A 00"});
  }
  {
    // 0D is field 1 with wire type 5, four little-endian bytes; 00 00 C0 7F is therefore
    // 0x7FC00000, the usual quiet NaN.
    util::Number number;
    number.set_value(std::numeric_limits<float>::quiet_NaN());
    cases.push_back({"NaN number", number.SerializeAsString(), "kelv/protocol/util.proto",
                     "kelv.protocol.util.Number", "value: nan\n", "0D 00 00 C0 7F"});
  }
  {
    // The runtime in use writes a negative zero; only +0.0 is left out.
    util::Number number;
    // Only the sign bit is set, 0x80000000, which ends up in the last byte.
    number.set_value(-0.0f);
    cases.push_back({"negative zero number", number.SerializeAsString(), "kelv/protocol/util.proto",
                     "kelv.protocol.util.Number", "value: -0\n", "0D 00 00 00 80"});
  }
  return cases;
}

TEST(CommonSchemas, GoldenBytesMatchProtocBothWays) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.label);
    // The generated classes and protoc's encoder must each arrive at the same bytes, and protoc
    // must turn the classes' bytes back into the text. An error shared by writer and reader in one
    // library would pass a plain round trip but not this.
    EXPECT_EQ(hex(c.bytes), c.hex);
    EXPECT_EQ(hex(protoc_encode(c.schema, c.type, c.text)), c.hex);
    EXPECT_EQ(protoc_decode(c.schema, c.type, c.bytes), c.text);
  }
}

TEST(CommonSchemas, PresenceSurvivesABinaryRoundTrip) {
  // Both wrappers hold default values, so only the empty submessages on the wire can carry their
  // presence. autolaunch is never set and serves as the counterexample.
  application::Configuration configuration;
  configuration.mutable_language()->set_value("");
  configuration.mutable_drelmo_advanced_controls_enabled()->set_value(false);
  application::Configuration back;
  ASSERT_TRUE(back.ParseFromString(configuration.SerializeAsString()));
  EXPECT_TRUE(back.has_language());
  EXPECT_TRUE(back.has_drelmo_advanced_controls_enabled());
  EXPECT_FALSE(back.has_autolaunch());

  settings::KeyValue entry;
  entry.set_key("k");
  entry.set_bool_value(false);
  settings::KeyValue entry_back;
  ASSERT_TRUE(entry_back.ParseFromString(entry.SerializeAsString()));
  // The case survives although the value is false, because the member's tag is on the wire.
  EXPECT_EQ(entry_back.value_case(), settings::KeyValue::kBoolValue);

  util::Number zero;
  // A plain field has no presence: at +0.0 it takes no bytes, and a reader cannot tell it from one
  // never set.
  zero.set_value(0.0f);
  EXPECT_EQ(zero.ByteSizeLong(), 0u);
}

TEST(CommonSchemas, UnpackedTokensParse) {
  RegistrationTokens tokens;
  // Each element has its own tag here, 08 for field 1 as a varint; the packed form would be 0A 02
  // 01 02. Protobuf parsers accept both for repeated numbers.
  ASSERT_TRUE(tokens.ParseFromString(unhex("08 01 08 02")));
  ASSERT_EQ(tokens.tokens_size(), 2);
  EXPECT_EQ(tokens.tokens(0), 1u);
  EXPECT_EQ(tokens.tokens(1), 2u);
}

// The app-permissions file: whitespace, primitive fields and the schema's field names.
const print_options permissions_file{true, true, true};

TEST(AppPermissionsFile, PrintsTheFileForm) {
  app_permissions::Permissions permissions;
  // Printing primitive fields does not make unset submessages appear, so an untouched message is
  // an empty object. The whitespace option also adds the final line break.
  EXPECT_EQ(json(permissions, permissions_file), "{}\n");
  EXPECT_TRUE(json_tool_accepts(json(permissions, permissions_file)));
  permissions.mutable_analytics()->set_value(false);
  EXPECT_EQ(json(permissions, permissions_file),
            "{\n \"analytics\": {\n  \"value\": false\n }\n}\n");
  EXPECT_TRUE(json_tool_accepts(json(permissions, permissions_file)));
  permissions.mutable_device_recommendation()->set_value(true);
  // The schema's name is expected in place of deviceRecommendation, which is what printing without
  // the name option would give.
  EXPECT_NE(json(permissions, permissions_file).find("\"device_recommendation\": {"),
            std::string::npos);
}

TEST(AppPermissionsFile, StrictReadTakesBothNamesAndRefusesUnknownMembers) {
  for (const char* text : {R"({"device_recommendation":{"value":true}})",
                           R"({"deviceRecommendation":{"value":true}})"}) {
    app_permissions::Permissions permissions;
    ASSERT_TRUE(parse_json(text, &permissions)) << text;
    EXPECT_TRUE(permissions.has_device_recommendation());
    EXPECT_TRUE(permissions.device_recommendation().value());
    EXPECT_FALSE(permissions.has_analytics());
  }
  {
    app_permissions::Permissions permissions;
    // A null for the inner value leaves it at its default while the wrapper stays present, so this
    // counts as an explicit false.
    ASSERT_TRUE(parse_json(R"({"analytics":{"value":null}})", &permissions));
    EXPECT_TRUE(permissions.has_analytics());
    EXPECT_FALSE(permissions.analytics().value());
  }
  {
    app_permissions::Permissions permissions;
    // A null for the whole member means absent, so in contrast to the case above no choice has
    // been made.
    ASSERT_TRUE(parse_json(R"({"analytics":null})", &permissions));
    EXPECT_FALSE(permissions.has_analytics());
  }
  // Covers a bare boolean where an object is required, an unknown member inside the wrapper, a
  // misspelt name alone, and the same misspelling after a valid member.
  for (const char* text : {R"({"analytics":true})", R"({"analytics":{"enabled":true}})",
                           R"({"analytcs":{}})", R"({"sso":{"value":true},"analytcs":{}})"}) {
    app_permissions::Permissions permissions;
    EXPECT_FALSE(parse_json(text, &permissions)) << text;
    // A refused text leaves nothing behind, even in the last case, where sso was valid and came
    // first.
    EXPECT_EQ(permissions.ByteSizeLong(), 0u) << text;
  }
}

TEST(PermissionsBackup, StoredFormRoundTripsStrictly) {
  // Primitive fields at their defaults are left out in this form, so a stored false appears below
  // as an empty object and still has to read back as present.
  const print_options stored{false, false, false};
  application::PermissionsBackup both;
  both.mutable_update()->set_value(true);
  both.mutable_backlight()->set_value(true);
  EXPECT_EQ(json(both, stored), R"({"update":{"value":true},"backlight":{"value":true}})");

  application::PermissionsBackup update_false;
  update_false.mutable_update()->set_value(false);
  EXPECT_EQ(json(update_false, stored), R"({"update":{}})");

  application::PermissionsBackup read;
  ASSERT_TRUE(parse_json(R"({"update":{"value":true},"backlight":{"value":true}})", &read));
  EXPECT_TRUE(read.update().value());
  EXPECT_TRUE(read.backlight().value());
  // Parses into the message that already holds both members. backlight must be gone afterwards,
  // which shows that parsing replaces the content instead of merging.
  ASSERT_TRUE(parse_json(R"({"update":{}})", &read));
  EXPECT_TRUE(read.has_update());
  EXPECT_FALSE(read.update().value());
  EXPECT_FALSE(read.has_backlight());

  application::PermissionsBackup third;
  // Two valid members do not make up for one unknown name.
  EXPECT_FALSE(parse_json(R"({"update":{},"backlight":{},"other":{}})", &third));
}

TEST(Envelope, DefaultMessagePrintsOnlyItsPrimitiveFields) {
  Message message;
  EXPECT_EQ(message.ByteSizeLong(), 0u);
  EXPECT_EQ(json(message), "{}");
  // Only the first option is on: it prints unset primitive fields, with the enum's zero value by
  // name. Unset submessages such as result and payload still do not appear.
  EXPECT_EQ(json(message, {true, false, false}),
            R"({"msgId":"","verb":"INVALID","path":"","origin":""})");
}

TEST(Envelope, UndeclaredNumbersSurviveAndPrintAsNumbers) {
  Message message;
  // Proto3 enums are open, so a number without a declared name is kept by the setter, the wire
  // form and the parser. JSON has no name to print and falls back to the number.
  message.set_verb(static_cast<Message_Verb>(8));
  message.mutable_result()->set_code(static_cast<Result_Code>(-15));
  // Guards the premise: if the schema ever declares these numbers, the test needs other ones.
  EXPECT_FALSE(Message_Verb_IsValid(8));
  EXPECT_FALSE(Result_Code_IsValid(-15));
  const std::string bytes = message.SerializeAsString();
  Message back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.SerializeAsString(), bytes);
  EXPECT_EQ(json(back), R"({"verb":8,"result":{"code":-15}})");
}

TEST(Envelope, PayloadCarriesTheTypeUrlAndUnpacksOnlyIntoItsType) {
  Routes routes;
  routes.add_route()->set_path("/routes");
  Message message;
  // Packing stores the type's full name in the URL beside the serialised bytes. Unpacking compares
  // that name first, so the wrong target type gives false.
  message.mutable_payload()->PackFrom(routes);
  EXPECT_EQ(message.payload().type_url(), "type.googleapis.com/kelv.protocol.Routes");
  crash_reporting::Status status;
  EXPECT_FALSE(message.payload().UnpackTo(&status));
  Routes back;
  ASSERT_TRUE(message.payload().UnpackTo(&back));
  EXPECT_EQ(back.route(0).path(), "/routes");
}

TEST(Envelope, PayloadOfAnUnknownTypePrintsOnlyWhenEmpty) {
  Message message;
  message.mutable_payload()->set_type_url("type.googleapis.com/kelv.protocol.NoSuchType");
  // The runtime in use prints an empty payload of an unknown type with its "@type" alone.
  EXPECT_EQ(json(message),
            R"({"payload":{"@type":"type.googleapis.com/kelv.protocol.NoSuchType"}})");
  // With content present the printer needs the type's descriptor to turn bytes into named members.
  // There is none for this name, so printing fails as a whole.
  message.mutable_payload()->set_value("\x08\x01");
  std::string out;
  EXPECT_FALSE(print_json(message, {}, &out));
  // The string helper has no separate error result here; failure shows as empty text.
  EXPECT_EQ(kelv::util::protobuf::to_string(message, true, true), "");
}

TEST(Envelope, EmptyRoutesPrintAnEmptyList) {
  Routes routes;
  EXPECT_EQ(routes.ByteSizeLong(), 0u);
  // An empty list takes no bytes on the wire and appears in JSON only because the first option
  // asks for default values.
  EXPECT_NE(json(routes, {true, true, false}).find("\"route\": []"), std::string::npos);
}

TEST(Envelope, UndeclaredFieldSurvivesAndStaysOutOfJson) {
  Message message;
  message.set_path("/a");
  // The tag is 99 * 8 + 0 = 792, written as 98 06 because 0x18 + 6 * 128 = 24 + 768. Appending it
  // after the known field matches where the runtime writes unknown fields, so the bytes can be
  // compared exactly.
  const std::string bytes = message.SerializeAsString() + unhex("98 06 07");  // field 99, varint 7
  Message back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(hex(back.SerializeAsString()), hex(bytes));
  // JSON identifies members by name, and an undeclared field has none, so it is dropped without an
  // error.
  EXPECT_EQ(json(back), R"({"path":"/a"})");
}

TEST(CommonSchemas, InvalidUtf8IsWrittenButNotParsed) {
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, which would lie between
  // 80 and BF.
  const std::string invalid = "\xC3\x28";
  struct utf8_case {
    std::string full_name;
    // Held through the base class so that one loop can handle three message types.
    std::unique_ptr<google::protobuf::Message> message;
  };
  std::vector<utf8_case> cases;
  {
    auto message = std::make_unique<Message>();
    message->set_msg_id(invalid);
    cases.push_back({"kelv.protocol.Message.msg_id", std::move(message)});
  }
  {
    auto entry = std::make_unique<settings::KeyValue>();
    entry->set_string_value(invalid);
    cases.push_back({"kelv.protocol.settings.KeyValue.string_value", std::move(entry)});
  }
  {
    auto user = std::make_unique<crash_reporting::UserInfo>();
    user->set_parn_id(invalid);
    cases.push_back({"kelv.protocol.crash_reporting.UserInfo.parn_id", std::move(user)});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    std::string bytes;
    // Serialising only prints a warning that names the field; the bad bytes still go out. Parsing
    // below refuses the whole message, so the error surfaces at the receiver.
    const std::string written = stderr_of([&] { bytes = c.message->SerializeAsString(); });
    EXPECT_NE(bytes.find(invalid), std::string::npos);
    EXPECT_NE(written.find(c.full_name), std::string::npos) << written;
    // New() makes an empty message of the same concrete type, which the loop does not know.
    std::unique_ptr<google::protobuf::Message> back(c.message->New());
    bool parsed = true;
    const std::string parse_error = stderr_of([&] { parsed = back->ParseFromString(bytes); });
    EXPECT_FALSE(parsed);
    EXPECT_NE(parse_error.find(c.full_name), std::string::npos) << parse_error;
  }
}

TEST(KeyValue, OneofKeepsTheLastMember) {
  settings::KeyValue entry;
  entry.set_string_value("text");
  // Setting a second member clears the first, whose getter then returns the default.
  entry.set_int_value(-5);
  EXPECT_EQ(entry.value_case(), settings::KeyValue::kIntValue);
  EXPECT_EQ(entry.string_value(), "");
  // The number is quoted because protobuf's JSON form writes 64-bit integers as strings.
  EXPECT_EQ(json(entry), R"({"intValue":"-5"})");
}

TEST(Color, OneofCasesThroughTheWire) {
  util::Color hex_color;
  // An empty string in a oneof still selects its member, and the selection has to survive the
  // wire.
  hex_color.set_hex("");
  util::Color back;
  ASSERT_TRUE(back.ParseFromString(hex_color.SerializeAsString()));
  EXPECT_EQ(back.color_types_case(), util::Color::kHex);

  util::Color rgba;
  rgba.mutable_rgba()->set_red(1.0f);
  util::Color hsv;
  hsv.mutable_hsv()->set_hue(2.0f);
  util::Color both;
  // Parsing two serialised messages joined end to end merges them in order, so the oneof ends on
  // the member that came last, hsv.
  ASSERT_TRUE(both.ParseFromString(rgba.SerializeAsString() + hsv.SerializeAsString()));
  EXPECT_EQ(both.color_types_case(), util::Color::kHsv);
  EXPECT_EQ(both.hsv().hue(), 2.0f);
}

TEST(BoolValue, MergeKeepsTrueAndCopyReplaces) {
  app_permissions::Permissions target;
  target.mutable_analytics()->set_value(true);
  app_permissions::Permissions source;
  source.mutable_analytics()->set_value(false);
  app_permissions::Permissions merged = target;
  // The inner false is a default without presence, so merging skips it and the old true stays. A
  // choice therefore cannot be turned off through MergeFrom(); CopyFrom() clears the target first
  // and carries the false over.
  merged.MergeFrom(source);
  EXPECT_TRUE(merged.analytics().value());
  app_permissions::Permissions copied = target;
  copied.CopyFrom(source);
  EXPECT_TRUE(copied.has_analytics());
  EXPECT_FALSE(copied.analytics().value());
}

TEST(Easing, ValidExactlyForTheDeclaredValues) {
  // The loop goes one past each end and through the gap, so -1, 41, 254 and 256 must all be
  // refused.
  for (int value = -1; value <= 256; ++value) {
    EXPECT_EQ(util::Easing_Type_IsValid(value), (value >= 0 && value <= 40) || value == 255)
        << value;
  }
  // 0 to 40 are 41 values, and 255 makes 42. The descriptor counts names, so a second name for an
  // existing number would fail here.
  EXPECT_EQ(util::Easing_Type_descriptor()->value_count(), 42);
}

TEST(Time, LargestDateTimePrintsAsTextAndReadsBack) {
  util::Time time;
  // 2^64 - 1 is far beyond 2^53, up to which a double holds each integer exactly. The quoted form
  // keeps all digits for readers that treat JSON numbers as doubles.
  time.set_date_time(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json(time), R"({"dateTime":"18446744073709551615"})");
  for (const char* text :
       {R"({"dateTime":"18446744073709551615"})", R"({"date_time":"18446744073709551615"})"}) {
    util::Time back;
    ASSERT_TRUE(parse_json(text, &back)) << text;
    EXPECT_EQ(back.date_time(), std::numeric_limits<std::uint64_t>::max());
  }
}

TEST(Number, SpecialValuesInJson) {
  util::Number number;
  number.set_value(-0.0f);
  // Printed although default values are left out here, because negative zero differs from the
  // default +0.0 in its sign bit.
  EXPECT_EQ(json(number), R"({"value":-0})");
  number.set_value(std::numeric_limits<float>::quiet_NaN());
  // JSON has no literal for NaN, so protobuf writes it as a string.
  EXPECT_EQ(json(number), R"({"value":"NaN"})");
}

}  // namespace
}  // namespace kelv::protocol
