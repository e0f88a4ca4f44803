// The supported-devices list as its one reader parses it: JSON through the protobuf helpers with
// unknown members skipped and enum names matched exactly.

#include <string>

#include <gtest/gtest.h>

#include "kelv/protocol/devices_support.pb.h"
#include "protobuf/protobuf.h"
#include "support/log_capture.h"

namespace kelv::protocol::devices_support {
namespace {

using kelv::util::protobuf::proto_from_json_string;
namespace devices = kelv::protocol::devices;

// The first flag lets members the schema doesn't know pass, and the second keeps enum names
// case-sensitive, so "keyboard" is not taken for KEYBOARD. Every test here parses through this one
// call and so under the same two settings.
bool read(const std::string& text, Devices& list) {
  return proto_from_json_string(text, &list, true, false);
}

// One entry whose first member is `member`.
Device_Support entry_with(const std::string& member) {
  // Uses EXPECT rather than ASSERT because gtest's fatal checks can't return from a function with
  // a result. After a failed read the size check hands back a default entry, so the caller's
  // comparisons fail without an out-of-range index.
  Devices list;
  // The member text is spliced in between the braces: "type":2 becomes {"devices":[{"type":2}]}.
  EXPECT_TRUE(read(R"({"devices":[{)" + member + "}]}", list)) << member;
  return list.devices_size() == 1 ? list.devices(0) : Device_Support{};
}

TEST(DevicesSchemaJson, EmptyDocumentGivesNoEntries) {
  Devices list;
  ASSERT_TRUE(read("{}", list));
  EXPECT_EQ(list.devices_size(), 0);
}

TEST(DevicesSchemaJson, MembersByJsonOrFieldNameAndUnknownOnesSkipped) {
  // Protobuf's JSON parser accepts both the lowerCamelCase name and the name written in the
  // schema, so either spelling must land in the same field.
  for (const char* member : {R"("modelId":"m1")", R"("model_id":"m1")"}) {
    EXPECT_EQ(entry_with(member).model_id(), "m1") << member;
  }
  Devices list;
  // Unknown members sit at the root, in the entry and inside capabilities, with number, array and
  // object values. Each has to be skipped whole, leaving the known members beside it intact.
  ASSERT_TRUE(read(R"({"extra":1,"devices":[{"modelId":"m","what":[1],
      "capabilities":{"sleepTimer":true,"notAField":{"x":1},
                      "audio":{"anything":"goes"},"dpiInfoOverride":{"dpi":[400]}}}]})",
                   list));
  ASSERT_EQ(list.devices_size(), 1);
  EXPECT_TRUE(list.devices(0).capabilities().sleep_timer());
  // A placeholder message is set, and its members are skipped.
  EXPECT_TRUE(list.devices(0).capabilities().has_audio());
  EXPECT_TRUE(list.devices(0).capabilities().has_dpi_info_override());
  for (const char* member :
       {R"("capabilities":{"sleep_timer":true})", R"("capabilities":{"sleepTimer":true})"}) {
    EXPECT_TRUE(entry_with(member).capabilities().sleep_timer()) << member;
  }
}

// A name that matches no declared value is skipped like an unknown member, so the field keeps its
// default, which reads as INVALID_TYPE. A number needs no name lookup: 2 reads as MOUSE.
TEST(DevicesSchemaJson, DeviceTypeByExactNameOrNumber) {
  const struct {
    const char* member;
    devices::Device_Type type;
  } cases[] = {
      {R"("type":"KEYBOARD")", devices::Device_Type_KEYBOARD},
      {R"("type":"keyboard")", devices::Device_Type_INVALID_TYPE},
      {R"("type":"NOPE")", devices::Device_Type_INVALID_TYPE},
      {R"("type":2)", devices::Device_Type_MOUSE},
      {R"("type":"PRESENTER")", devices::Device_Type_PRESENTER},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_with(c.member).type(), c.type) << c.member;
}

TEST(DevicesSchemaJson, InterfaceFieldsAndOptionalFirmwareVersion) {
  // Wraps the members in one interface of one mode, then lets entry_with add the outer levels.
  // Unless exactly one of each comes back, a default interface is returned instead of indexing an
  // empty list.
  const auto interface_of = [](const std::string& members) {
    Device_Support entry = entry_with(R"("modes":[{"interfaces":[{)" + members + "}]}]");
    return entry.modes_size() == 1 && entry.modes(0).interfaces_size() == 1
               ? entry.modes(0).interfaces(0)
               : Device_Interface{};
  };
  // The JSON mapping takes integers quoted or bare, so "7" and 7 give the same value.
  EXPECT_EQ(interface_of(R"("extendedModel":"7")").extended_model(), 7u);
  EXPECT_EQ(interface_of(R"("extendedModel":7)").extended_model(), 7u);
  EXPECT_EQ(interface_of(R"("type":"HIDIO")").type(), devices::Device_Interface_Type_HIDIO);

  // An empty object makes the condition present while leaving the version inside it unset.
  Device_Interface absent = interface_of(R"("availableCondition":{})");
  EXPECT_TRUE(absent.has_available_condition());
  EXPECT_FALSE(absent.available_condition().has_min_fw_version());

  // The version tracks presence apart from its value: an explicit "" counts as given, although it
  // reads the same as an unset string. Only has_min_fw_version() tells the two apart, and clearing
  // resets that as well as the text.
  Device_Interface empty = interface_of(R"("availableCondition":{"minFwVersion":""})");
  ASSERT_TRUE(empty.available_condition().has_min_fw_version());
  EXPECT_EQ(empty.available_condition().min_fw_version(), "");
  empty.mutable_available_condition()->clear_min_fw_version();
  EXPECT_FALSE(empty.available_condition().has_min_fw_version());
}

TEST(DevicesSchemaJson, WrongKindOfValueFailsTheWholeDocument) {
  kelv::testing::log_capture log;
  Devices list;
  ASSERT_TRUE(read(R"({"devices":[{"modelId":"kept"}]})", list));
  // The object given for thumbnail is the wrong kind of value, which the skipping of unknown
  // members doesn't cover. The list must still hold "kept" afterwards: the valid entry "a" before
  // the error may not leak into it.
  EXPECT_FALSE(read(R"({"devices":[{"modelId":"a"},{"thumbnail":{}}]})", list));
  ASSERT_EQ(list.devices_size(), 1);
  EXPECT_EQ(list.devices(0).model_id(), "kept");
  const std::string text = log.take();
  EXPECT_NE(text.find("Couldn't parse json string to proto: Error code: "), std::string::npos)
      << text;
}

TEST(DevicesSchemaJson, SpecialReceiverTypeNoneReadsAsAbsent) {
  Device_Support entry = entry_with(R"("capabilities":{"specialReceiverType":"J84_J84s"})");
  EXPECT_EQ(entry.capabilities().special_receiver_type(),
            devices::Capabilities_SpecialReceiverType_J84_J84s);
  // An enum field at its zero value takes no bytes on the wire, so a size of 0 means NONE leaves
  // nothing behind and can't be told from a missing member.
  EXPECT_EQ(
      entry_with(R"("capabilities":{"specialReceiverType":"NONE"})").capabilities().ByteSizeLong(),
      0u);
}

}  // namespace
}  // namespace kelv::protocol::devices_support
