// Manifest, installer description, installation record and depot extensions: wire form against
// protoc, JSON forms of the manifest and the record, the map of extensions and the detection oneof.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "kelv/common_protocol/depot_extensions.pb.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/manifest.pb.h"
#include "protobuf/protobuf.h"
#include "schema_test_support.h"

namespace kelv::protocol::installer {
namespace {

using namespace kelv::protocol::testing;
using google::protobuf::util::MessageDifferencer;

// Relative to the folders run_protoc passes with -I, not to this test's folder.
constexpr const char* schema = "kelv/common_protocol/installer.proto";

// Map fields have no fixed order in an ordinary serialization. The deterministic setting sorts
// them by key, which makes the bytes comparable with a literal.
std::string deterministic(const google::protobuf::Message& message) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&coded);
  // The string stream hands out more buffer than is used. Trim gives the rest back now; left to
  // the stream's destructor, that would happen only after the return value had been set up.
  coded.Trim();
  return bytes;
}

TEST(InstallationWire, DecodesWithProtoc) {
  Installation installation;
  auto* file = installation.add_files();
  file->set_path("/Applications/Pilvex.app");
  file->set_register_library(true);
  auto* process = installation.mutable_process_control_ex()->add_process_identifiers();
  process->set_process_name("pilvex");
  process->set_type(ProcessIdentifier::KILL_USING_PROCESS_NAME);
  // Indexing the map creates the "plugin" entry if it is missing, and the reference then fills it
  // in place.
  auto& pair = (*installation.mutable_extensions())["plugin"];
  pair.add_extensions()->mutable_state()->set_state(
      depot_extensions::ExtensionState::EXTENSION_INSTALLED);

  const std::string bytes = installation.SerializeAsString();
  // protoc prints fields by field number, not in the order they were set, so extensions comes
  // before process_control_ex although it was filled later.
  EXPECT_EQ(protoc_decode(schema, "kelv.protocol.installer.Installation", bytes),
            "files {\n"
            "  path: \"/Applications/Pilvex.app\"\n"
            "  register_library: true\n"
            "}\n"
            "extensions {\n"
            "  key: \"plugin\"\n"
            "  value {\n"
            "    extensions {\n"
            "      state {\n"
            "        state: EXTENSION_INSTALLED\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n"
            "process_control_ex {\n"
            "  process_identifiers {\n"
            "    process_name: \"pilvex\"\n"
            "    type: KILL_USING_PROCESS_NAME\n"
            "  }\n"
            "}\n");

  const std::string entry = file->SerializeAsString();
  // A8 01 is the two-byte tag 168, which is 21 * 8 + 0: field 21 as a varint. The last 01 is the
  // value true. The raw decode below shows the same field as 21: 1 without consulting the schema.
  EXPECT_NE(hex(entry).find("A8 01 01"), std::string::npos) << hex(entry);
  EXPECT_NE(protoc_decode_raw(entry).find("21: 1"), std::string::npos);
  // False is the default of a field without presence, so it is left out entirely instead of being
  // written as A8 01 00.
  file->set_register_library(false);
  EXPECT_EQ(hex(file->SerializeAsString()).find("A8 01"), std::string::npos);
}

TEST(InstallerWire, MatchesProtocEncoding) {
  Installer description;
  description.mutable_installer()->set_executable("{depot}/core_installer");
  description.mutable_installer()->add_arguments("--quiet");
  auto* launchable = description.add_launchables();
  launchable->set_service("/Library/LaunchDaemons/com.kelv.agent.plist");
  launchable->set_conditional_mask(Installer::Launchable::UNCONDITIONAL);
  description.add_files()->set_register_library(true);
  description.mutable_process_control_ex()->set_lockdown_name("kiosk");

  const std::string bytes = description.SerializeAsString();
  // 82 01 is tag 130, or 16 * 8 + 2: field 16, length-delimited. The length 07 covers one tag
  // byte, one length byte and the five letters of "kiosk".
  EXPECT_NE(hex(bytes).find("82 01 07"), std::string::npos) << hex(bytes);
  const std::string text =
      "installer {\n  executable: \"{depot}/core_installer\"\n  arguments: \"--quiet\"\n}\n"
      "files {\n  register_library: true\n}\n"
      "launchables {\n  service: \"/Library/LaunchDaemons/com.kelv.agent.plist\"\n"
      "  conditional_mask: UNCONDITIONAL\n}\n"
      "process_control_ex {\n  lockdown_name: \"kiosk\"\n}\n";
  // Checks both directions: protoc must produce the same bytes from the text and the same text
  // from our bytes. The expected text therefore lists fields in field number order, with files
  // ahead of launchables, though the code above sets them the other way round.
  EXPECT_EQ(hex(protoc_encode(schema, "kelv.protocol.installer.Installer", text)), hex(bytes));
  EXPECT_EQ(protoc_decode(schema, "kelv.protocol.installer.Installer", bytes), text);
}

TEST(ManifestJson, JsonAndFieldNamesReadAlike) {
  manifest::Manifest by_json_names;
  manifest::Manifest by_field_names;
  ASSERT_TRUE(parse_json(fixture("manifest_json_names.json"), &by_json_names, true));
  ASSERT_TRUE(parse_json(fixture("manifest_field_names.json"), &by_field_names, true));
  // Compares field by field and repeated fields in order, so a name read in one spelling but
  // dropped in the other would show up here. The value checks that follow rule out two messages
  // that are equal only because both are empty.
  EXPECT_TRUE(MessageDifferencer::Equals(by_json_names, by_field_names));
  EXPECT_EQ(by_json_names.release_notes().content(), "Fixes.");
  ASSERT_EQ(by_json_names.devices_size(), 2);
  // m-200 before m-100, and zeta before alpha below, show that lists keep the order of the
  // document and are not sorted.
  EXPECT_EQ(by_json_names.devices(0).model_id(), "m-200");
  EXPECT_EQ(by_json_names.devices(1).model_id(), "m-100");
  ASSERT_EQ(by_json_names.resources_size(), 2);
  EXPECT_EQ(by_json_names.resources(0).key(), "zeta");
  EXPECT_EQ(by_json_names.resources(1).key(), "alpha");
  EXPECT_EQ(by_json_names.installer().launchables(0).conditional_mask(),
            Installer::Launchable::ANY_INSTALL_UPDATE);

  // Printing uses lowerCamelCase member names and writes enums as names, whichever forms the input
  // used.
  const std::string printed = json(by_json_names);
  EXPECT_NE(printed.find(R"("conditionalMask":"ANY_INSTALL_UPDATE")"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find(R"("type":"KILL_USING_PROCESS_NAME")"), std::string::npos) << printed;
  EXPECT_NE(printed.find(R"("runDuringTheUpgrade":true)"), std::string::npos) << printed;
}

TEST(ManifestJson, UnknownMembersAreDroppedOnlyWhenAskedFor) {
  // Unknown members stand at two depths, colour inside the inner installer and extra at the root.
  // The lenient parse has to skip both and still keep the executable; for the strict one a single
  // unknown member is enough to fail.
  const std::string text =
      R"({"installer":{"installer":{"executable":"x","colour":"blue"}},"extra":1})";
  manifest::Manifest lenient;
  ASSERT_TRUE(parse_json(text, &lenient, true));
  EXPECT_EQ(lenient.installer().installer().executable(), "x");
  manifest::Manifest strict;
  EXPECT_FALSE(parse_json(text, &strict));
}

// Message fields carry presence, so {} for the section sets it without setting anything inside.
// Code that asks has_installer() can thus tell an empty section from a missing one.
TEST(ManifestJson, EmptyInstallerSectionIsPresent) {
  manifest::Manifest with_section;
  ASSERT_TRUE(parse_json(R"({"installer":{}})", &with_section, true));
  EXPECT_TRUE(with_section.has_installer());
  EXPECT_FALSE(with_section.installer().has_installer());
  manifest::Manifest without;
  ASSERT_TRUE(parse_json(R"({"resources":[]})", &without, true));
  EXPECT_FALSE(without.has_installer());
}

TEST(ExtensionStateJson, NamesNumbersAndUndeclaredStates) {
  depot_extensions::ExtensionState state;
  state.set_state(depot_extensions::ExtensionState::EXTENSION_INSTALLED);
  EXPECT_EQ(json(state), R"({"state":"EXTENSION_INSTALLED"})");
  // The name and the number 5 stand for the same state and must read alike.
  for (const char* text : {R"({"state":"EXTENSION_INSTALLED"})", R"({"state":5})"}) {
    depot_extensions::ExtensionState back;
    ASSERT_TRUE(parse_json(text, &back)) << text;
    EXPECT_EQ(back.state(), depot_extensions::ExtensionState::EXTENSION_INSTALLED) << text;
  }
  depot_extensions::ExtensionState undeclared;
  // 08 is field 1 as a varint and 09 its value, one past the highest declared state. The enum is
  // open, so the parse succeeds and keeps 9, and JSON prints the bare number because there is no
  // name for it.
  ASSERT_TRUE(undeclared.ParseFromString(unhex("08 09")));
  EXPECT_EQ(undeclared.state(), 9);
  EXPECT_EQ(json(undeclared), R"({"state":9})");
}

// The JSON object holds its members sorted by name, so the result is alphabetical whatever order
// the schema declares them in. Expected lists must be written that way too.
std::vector<std::string> member_names(const nlohmann::json& document) {
  std::vector<std::string> names;
  for (const auto& [name, value] : document.items()) names.push_back(name);
  return names;
}

TEST(InstallationJson, EmptyRecordWithPrimitiveFields) {
  Installation installation;
  // With true, fields at their defaults are printed as well: lists as [] and the map as {}. Unset
  // message fields stay out even so, which is why product is not among the names below.
  const auto document = kelv::util::protobuf::to_json(installation, true);
  EXPECT_EQ(
      member_names(document),
      (std::vector<std::string>{"autostartables", "drivers", "extensions", "files", "folders",
                                "renamedItems", "services", "shortcuts", "uninstallCommands"}));
  EXPECT_EQ(document["extensions"], nlohmann::json::object());
  EXPECT_EQ(document["files"], nlohmann::json::array());

  // Merely asking for the mutable message makes it present. Its strings are then printed as "" and
  // the document grows from 9 members to 10.
  installation.mutable_product();
  const auto with_product = kelv::util::protobuf::to_json(installation, true);
  EXPECT_EQ(with_product["product"],
            nlohmann::json::parse(R"({"guid":"","name":"","publisher":"","icon":"",
                                                                "linkAbout":"","linkHelp":"","version":""})"));
  EXPECT_EQ(with_product.size(), 10u);
}

TEST(InstallationWire, InvalidUtf8FailsAndNamesTheField) {
  struct utf8_case {
    const char* full_name;
    Installation installation;
  };
  std::vector<utf8_case> cases(2);
  cases[0].full_name = "kelv.protocol.installer.Installation.File.path";
  // C0 AF is an overlong two-byte form of "/", which UTF-8 forbids.
  cases[0].installation.add_files()->set_path("\xC0\xAF");
  // On the wire a map entry is a small message of a generated type, so a bad key is reported under
  // ExtensionsEntry.key and not under the map field's own name.
  cases[1].full_name = "kelv.protocol.installer.Installation.ExtensionsEntry.key";
  (*cases[1].installation.mutable_extensions())["\xC0\xAF"];
  for (auto& c : cases) {
    std::string bytes;
    // Serializing invalid text logs an error but still yields the bytes. That output is captured
    // and dropped here, so the text checked below comes from the parse alone.
    stderr_of([&] { bytes = c.installation.SerializeAsString(); });
    Installation back;
    // Starts as true so that the test can pass only if the parse really ran and returned false.
    bool parsed = true;
    const std::string error = stderr_of([&] { parsed = back.ParseFromString(bytes); });
    EXPECT_FALSE(parsed) << c.full_name;
    EXPECT_NE(error.find(c.full_name), std::string::npos) << error;
  }
}

TEST(InstallationWire, ExtensionsMapPairs) {
  Installation empty_pair;
  (*empty_pair.mutable_extensions())[""];
  // 72 is tag 114, or 14 * 8 + 2: field 14, length-delimited, with 4 bytes following. Key (0A 00)
  // and value (12 00) are both written though empty, unlike ordinary fields at their defaults.
  EXPECT_EQ(hex(empty_pair.SerializeAsString()), "72 04 0A 00 12 00");

  Installation sorted;
  // Inserted as b, c, a but expected as 61, 62, 63: the order comes from the deterministic
  // setting, not from insertion.
  for (const char* key : {"b", "c", "a"}) (*sorted.mutable_extensions())[key];
  EXPECT_EQ(hex(deterministic(sorted)),
            "72 05 0A 01 61 12 00 72 05 0A 01 62 12 00 72 05 0A 01 63 12 00");

  // The key "k" twice: first with an empty value, then with one extension.
  Installation twice;
  // The second entry is 9 bytes: 3 for the key "k" and 6 for a value holding one extension, 0A 02
  // 12 00. A repeated key is no error; the later entry stands, so one key with one extension
  // remains.
  ASSERT_TRUE(
      twice.ParseFromString(unhex("72 05 0A 01 6B 12 00 72 09 0A 01 6B 12 04 0A 02 12 00")));
  ASSERT_EQ(twice.extensions().size(), 1u);
  EXPECT_EQ(twice.extensions().at("k").extensions_size(), 1);

  EXPECT_EQ(depot_extensions::ExtensionState{}.ByteSizeLong(), 0u);
  EXPECT_EQ(depot_extensions::ExtensionInstalls{}.ByteSizeLong(), 0u);
}

TEST(DetectionOneof, LastMemberWinsAndClearLeavesNone) {
  Installer::Detection file_rule;
  file_rule.set_file_path("/Applications");
  Installer::Detection bundle_rule;
  bundle_rule.mutable_osx_bundle()->set_bundle_id("com.kelv.app");
  Installer::Detection both;
  // Parsing two serialized messages joined end to end acts like merging them. Both set the same
  // oneof, so the bundle rule, being last on the wire, replaces the file path, which then reads as
  // "".
  ASSERT_TRUE(
      both.ParseFromString(file_rule.SerializeAsString() + bundle_rule.SerializeAsString()));
  EXPECT_EQ(both.detectionType_case(), Installer::Detection::kOsxBundle);
  EXPECT_EQ(both.file_path(), "");

  Installer::Detection steam;
  // Touching a member through its mutable accessor selects it. Clearing the oneof by its own name
  // drops whichever member is set and returns the case to not set.
  steam.mutable_steam()->set_app_id("42");
  steam.clear_detectionType();
  EXPECT_EQ(steam.detectionType_case(), Installer::Detection::DETECTIONTYPE_NOT_SET);
}

}  // namespace
}  // namespace kelv::protocol::installer
