/*
 * Pins down the content of the store's JSON files: how depositories, groups, keys and periodic
 * check settings are read, what is dropped or refused, and the exact text written back. Most tests
 * plant a file with put, load it with prepared, make a change that causes a save, then parse the
 * saved file or load it with another store. Two plain tests need no store and cover message_form
 * and is_valid_uuid directly. Python and the protobuf printer serve as independent references for
 * the written form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fixture.h"
#include "protobuf/protobuf.h"
#include "sentry/src/sentry.h"
#include "storage/message_form.h"
#include "support/shell.h"

namespace kelv::pipeline::testing {
namespace {

using json = nlohmann::json;

// What Python's json module writes for the file: the canonical form the store promises.
std::string python_canonical(const std::string& path) {
  // The result goes to a neighbouring file, so the file under test stays untouched. Letters
  // outside ASCII are kept as they are, and json.dumps adds no line feed at the end, so the
  // store's file must not have one either.
  const std::string out = path + ".python";
  kelv::testing::shell(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
      "open(sys.argv[2],\"w\",encoding=\"utf-8\").write(json.dumps(d, indent=2, "
      "sort_keys=True, ensure_ascii=False))' " +
      kelv::testing::quote(path) + " " + kelv::testing::quote(out));
  return kelv::testing::read_file(out);
}

class StorageFiles : public file_store_test {};

TEST_F(StorageFiles, LegacyDepositoryMigratesAndSavesInCanonicalForm) {
  // The older layout has signatures as plain strings, where the message has an entry per
  // signature. The size is a string too, and 5000000000 is above 4294967295, so it would not fit
  // into 32 bits.
  put("current.json", R"({"version": "2.0", "buildId": "b7", "branch": "räleasé-枝",
    "region": "FI", "accessGroup": "g", "unknownMember": true,
    "depots": [
      {"name": "core", "state": "PRESENT", "size": "5000000000", "files": ["a", "b"],
       "dependsOn": ["x"], "required": true, "key": "k1",
       "signatures": {"version": 2, "signatures": ["aa", "bb"]}},
      {"name": "x", "state": "ABSENT"}]})");
  auto store = prepared();
  const auto current = store->find_depository(updates::Depot::CURRENT);
  ASSERT_EQ(current.depots_size(), 2);
  const auto& core = current.depots(0);
  EXPECT_EQ(current.branch(), "räleasé-枝");
  EXPECT_EQ(current.region(), "FI");
  EXPECT_EQ(core.size(), 5000000000u);
  EXPECT_EQ(core.key(), "k1");
  EXPECT_EQ(core.depends_on(0), "x");
  EXPECT_TRUE(core.required());
  EXPECT_EQ(core.signatures().version(), 2u);
  ASSERT_EQ(core.signatures().signatures_size(), 2);
  EXPECT_EQ(core.signatures().signatures(1).signature(), "bb");
  // Depot x names no signatures, yet after migration it has an empty set of them. A file in the
  // current layout gets none, as the next test shows.
  EXPECT_TRUE(current.depots(1).has_signatures());
  EXPECT_EQ(current.depots(1).signatures().signatures_size(), 0);

  // A change from ABSENT to ABSENT alters nothing but saves the depository, which brings the
  // migrated data to disk in the new form.
  ASSERT_TRUE(store->update_depot_state("b7", "x", updates::Depot::ABSENT, updates::Depot::ABSENT));
  const std::string saved = file("current.json");
  EXPECT_EQ(saved, python_canonical(path("current.json")));
  EXPECT_NE(saved.find("\"size\": \"5000000000\""), std::string::npos);
  EXPECT_NE(saved.find("\"branch\": \"räleasé-枝\""), std::string::npos);
  // Members are in alphabetical order: accessGroup, branch, buildId, where "br" comes before "bu".
  EXPECT_LT(saved.find("\"accessGroup\""), saved.find("\"branch\""));
  EXPECT_LT(saved.find("\"branch\""), saved.find("\"buildId\""));
  // A member that the schema does not know is accepted on reading but is gone after the first
  // save.
  EXPECT_EQ(saved.find("unknownMember"), std::string::npos);

  // A fresh store reads the current layout back unchanged.
  auto again = prepared();
  // Comparing the serialised messages covers the fields not checked one by one above, so a loss in
  // writing or in reading back would show.
  EXPECT_EQ(again->find_depository(updates::Depot::CURRENT).SerializeAsString(),
            store->find_depository(updates::Depot::CURRENT).SerializeAsString());

  // No next depository was stored, so next.json now describes an empty one. Its members are
  // written out, strings as "" and depots as an empty array, and not left out.
  store->switch_next_to_current();
  const auto next = json::parse(file("next.json"));
  for (const char* member :
       {"version", "buildId", "branch", "accessGroup", "region", "lockdownName"}) {
    EXPECT_EQ(next.at(member), "") << member;
  }
  EXPECT_EQ(next.at("depots"), json::array());
  EXPECT_EQ(file("next.json"), python_canonical(path("next.json")));
}

TEST_F(StorageFiles, CurrentLayoutWithoutSignaturesKeepsLockdownName) {
  // There are no signatures here to tell the layouts apart, and the file has to be taken as the
  // current one, or lockdownName would be lost.
  put("next.json", R"({"buildId": "b2", "lockdownName": "ld", "depots": [{"name": "a"}]})");
  auto store = prepared();
  const auto next = store->find_depository(updates::Depot::NEXT);
  EXPECT_EQ(next.lockdown_name(), "ld");
  EXPECT_FALSE(next.depots(0).has_signatures());
}

TEST_F(StorageFiles, DamagedDepositoryFileGivesAnEmptyDepository) {
  // The text breaks off inside a depot, after a complete build id. The empty id expected below
  // shows that nothing is kept from a file that does not parse.
  put("current.json", R"({"buildId": "b1", "depots": [{"name": )");
  auto store = prepared();
  EXPECT_EQ(store->build_id(updates::Depot::CURRENT), "");
}

TEST_F(StorageFiles, InvalidGroupIsSkippedReportedAndDropped) {
  // The reporter has to exist while prepare runs for the event to be sent. Its events appear in
  // the captured log, where they are counted below.
  kelv::util::singleton<kelv::crash_reporting::sentry>::create_singleton();
  const std::string braced = "{0123ABCD-4567-89ab-cdef-0123456789AB}";
  put("groups.json", R"({"applicationGroups": [{"uuid": "not-a-uuid", "lastModified": 1},
      {"uuid": ")" + braced +
                         R"(", "lastModified": 7}],
    "additionalGroups": [{"uuid": "00112233445566778899aabbccddeeff", "lastModified": 3}],
    "buildGroups": {"b1": ")" +
                         braced + R"("}})");
  auto store = prepared();
  kelv::crash_reporting::sentry::s_instance.reset();

  EXPECT_TRUE(logged("error|Skipping invalid group with uuid: 'not-a-uuid'"));
  const std::string text = log.take();
  const std::string event =
      "Sentry simple event error pipeline_storage - Skipping invalid group with uuid: "
      "'not-a-uuid'";
  // The second search starts one character after the first hit, so it finds an event only if the
  // group was reported twice.
  const auto first = text.find(event);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(event, first + 1), std::string::npos);
  // The lookup goes from build b1 to its group uuid and on to the application group with that
  // uuid, whose stamp is 7. The braces belong to the uuid on both sides.
  EXPECT_EQ(store->get_build_access_group("b1").last_modified, 7u);
  // An unknown application group gives an empty one, while an unknown additional group throws, as
  // GroupOperations shows.
  EXPECT_EQ(store->get_application_group("not-a-uuid").uuid, "");
  EXPECT_EQ(store->get_additional_group("00112233445566778899aabbccddeeff").last_modified, 3u);

  // Any change of the groups serves here: it writes groups.json anew from memory, where the
  // invalid group no longer exists.
  store->set_build_group_uuid("b2", braced);
  const std::string saved = file("groups.json");
  EXPECT_EQ(saved.find("not-a-uuid"), std::string::npos);
  const auto document = json::parse(saved);
  // The uuid is written as it was read, with its braces and its mix of upper and lower case.
  EXPECT_EQ(document.at("applicationGroups"),
            json::parse(R"([{"lastModified": 7, "uuid": ")" + braced + R"("}])"));
  EXPECT_EQ(document.at("buildGroups").size(), 2u);
  // Stamps in groups.json are JSON numbers, unlike those in keys.json, which are strings.
  EXPECT_TRUE(document.at("additionalGroups")[0].at("lastModified").is_number_unsigned());
}

TEST_F(StorageFiles, BadLastModifiedStopsTheReadAfterTheApplicationGroups) {
  const std::string a = "00000000-0000-0000-0000-00000000000a";
  const std::string b = "00000000-0000-0000-0000-00000000000b";
  put("groups.json", R"({"applicationGroups": [{"uuid": ")" + a + R"(", "lastModified": 1}],
      "additionalGroups": [{"uuid": ")" +
                         a + R"(", "lastModified": 1}],
      "buildGroups": {"b1": ")" +
                         a + R"("}})");
  // These are a string, two negative numbers, 2 to the power of 64 (one more than the largest
  // stamp), a far larger number and null. None of them can be turned into an unsigned 64-bit
  // stamp.
  for (const std::string bad : {"\"7\"", "-1.5", "-1", "18446744073709551616.0", "1e30", "null"}) {
    SCOPED_TRACE(bad);
    put("groups.json", R"({"applicationGroups": [{"uuid": ")" + a + R"(", "lastModified": 1}],
        "additionalGroups": [{"uuid": ")" +
                           a + R"(", "lastModified": 1}],
        "buildGroups": {"b1": ")" +
                           a + R"("}})");
    // This store first loads a good file in which everything belongs to a. The same store then
    // prepares again on a file with b and the bad stamp, so what is left of a marks the parts that
    // were not replaced.
    auto store = prepared();
    put("groups.json", R"({"applicationGroups": [{"uuid": ")" + b + R"(", "lastModified": 2}],
        "additionalGroups": [{"uuid": ")" +
                           b + R"(", "lastModified": )" + bad + R"(}],
        "buildGroups": {"b2": ")" +
                           b + R"("}})");
    log.take();
    store->prepare();
    EXPECT_TRUE(logged("error|Failed to read file " + path("groups.json") + " with exception : "));
    EXPECT_EQ(store->get_application_group(b).last_modified, 2u);
    EXPECT_EQ(store->get_application_group(a).uuid, "");
    // Groups are taken over in the order application, additional, build. The bad stamp ends the
    // second step, so the application groups already come from the new file, while the additional
    // groups and the build map still hold the old content.
    EXPECT_EQ(store->get_additional_groups(), (std::set<access_group>{{a, 1}}));
    EXPECT_EQ(store->get_build_group_uuid("b1"), a);
    EXPECT_EQ(store->get_build_group_uuid("b2"), "");
  }
  // A fraction is cut; the largest 64-bit stamp is kept whole.
  put("groups.json", R"({"additionalGroups": [{"uuid": ")" + a + R"(", "lastModified": 2.9},
      {"uuid": ")" + b + R"(", "lastModified": 18446744073709551615}]})");
  auto store = prepared();
  // 2.9 becomes 2, so a fraction is no error, unlike the negative one above.
  EXPECT_EQ(store->get_additional_group(a).last_modified, 2u);
  // A double would round this value up to 18446744073709551616, so it must not be converted
  // through one.
  EXPECT_EQ(store->get_additional_group(b).last_modified, 18446744073709551615u);
}

TEST(StorageMessageForm, MatchesTheLibraryPrinterReformatted) {
  updates::Depository depository;
  // The strings mix what a JSON writer can get wrong: quotes, backslashes, control characters,
  // letters of two to four bytes, and bytes that are not valid UTF-8.
  depository.set_version("1.0\t\"quoted\" \\ back\x01\x1f\x7f");
  depository.set_branch("räleasé-枝-😀");
  depository.set_lockdown_name("/slash/ \xff\xc3 broken \xed\xa0\x80");
  auto& first = *depository.add_depots();
  first.set_name("a");
  // The largest unsigned 64-bit number shows that sizes are not passed through a signed or
  // floating type.
  first.set_size(18446744073709551615u);
  first.set_state(static_cast<updates::Depot::State>(99));  // unknown to the schema
  first.add_files("f\n1");
  first.add_depends_on("b");
  first.mutable_signatures()->add_signatures()->set_signature("ab");
  // The second depot has just a name, so its remaining fields show how unset values are printed.
  // The default depository in the list below does the same for a whole message.
  depository.add_depots()->set_name("b");
  updates::AccessGroup keys;
  keys.add_keys()->set_last_modified(5);
  updates::Channel channel;
  channel.add_access_groups("g");
  const google::protobuf::Message* messages[] = {&depository, &keys, &channel,
                                                 &updates::Depository::default_instance()};
  for (const auto* message : messages) {
    // The expected text comes from the library's JSON, printed with an indent of two and non-ASCII
    // letters kept. The replace handler puts a substitute character where bytes are not valid
    // UTF-8, because dump would otherwise throw.
    const auto expected = kelv::util::protobuf::to_json(*message, true)
                              .dump(2, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(message_form(*message), expected);
  }
}

TEST(PipelineUuid, TextForms) {
  // Braces come as a pair or not at all, and hyphens at their four usual places or not at all. The
  // two are independent, so braces around 32 bare digits are valid. Digits may be of either case.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"{0123abcd-4567-89AB-cdef-0123456789ab}", true},
      {"0123abcd-4567-89ab-cdef-0123456789ab", true},
      {"0123abcd456789abcdef0123456789ab", true},
      {"{0123abcd456789abcdef0123456789ab}", true},
      {"0123abcd-456789ab-cdef-0123456789ab", false},   // second hyphen left out
      {"0123-abcd4567-89ab-cdef-0123456789ab", false},  // hyphen after the 4th digit
      {"{0123abcd-4567-89ab-cdef-0123456789ab", false},
      {"0123abcd-4567-89ab-cdef-0123456789ab}", false},
      {"0123abcd-4567-89ab-cdef-0123456789ag", false},
      {"0123abcd-4567-89ab-cdef-0123456789abc", false},
      {"", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_uuid(c.text), c.valid) << c.text;
  }
}

TEST_F(StorageFiles, KeysKeepTheNewestAndAreOwnerOnly) {
  auto store = prepared();
  updates::AccessGroup group;
  auto* key = group.add_keys();
  key->set_name("k");
  key->set_last_modified(10);
  key->set_key("first");
  store->add_keys(group);
  // A key with an older stamp, 9 against 10, does not replace the stored one. An equal stamp does,
  // as the next step shows, so the later of two keys with the same stamp wins.
  key->set_last_modified(9);
  key->set_key("older");
  store->add_keys(group);
  EXPECT_EQ(store->get_key("k").key(), "first");
  key->set_last_modified(10);
  key->set_key("equal");
  store->add_keys(group);
  EXPECT_EQ(store->get_key("k").key(), "equal");
  EXPECT_THROW(store->get_key("missing"), key_not_found);

  EXPECT_EQ(mode_of(path("keys.json")), 0600u);
  const auto saved = json::parse(file("keys.json"));
  // These two members belong to the group around the keys, where nothing was set, and they are
  // still written. Being a 64-bit number, the stamp appears as the string "0".
  EXPECT_EQ(saved.at("accessGroup"), "");
  EXPECT_EQ(saved.at("lastModified"), "0");
  EXPECT_EQ(saved.at("keys")[0].at("key"), "equal");
  EXPECT_TRUE(logged("info|Successfully saved keys to '" + path("keys.json") + "'."));

  // Loaded keys join those already in memory.
  auto fresh = prepared();
  EXPECT_EQ(fresh->get_key("k").key(), "equal");
  fresh->clear_keys();
  // Clearing reaches the disk at once: the file stays, with an empty list.
  EXPECT_EQ(json::parse(file("keys.json")).at("keys"), json::array());
  EXPECT_THROW(fresh->get_key("k"), storage_error);
}

TEST_F(StorageFiles, KeysFileMissingAnswers) {
  // The answer is true when there is nothing to load, be it for want of a file, for broken JSON,
  // for an absent or empty list or for another top-level type. A keys member that is a number
  // still counts as present.
  const struct {
    const char* content;  // nullptr: no file
    bool missing;
  } cases[] = {
      {nullptr, true},
      {"", true},
      {"{bad", true},
      {R"({"keys": []})", true},
      {R"({"other": 1})", true},
      {"[1]", true},
      {R"({"keys": [{"name": "k"}]})", false},
      {R"({"keys": 5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    ::unlink(path("keys.json").c_str());
    if (c.content) put("keys.json", c.content);
    // Uses make and not prepared, so no key is in memory and the answer has to come from the file.
    EXPECT_EQ(make()->are_keys_json_missing(), c.missing);
  }
  // With a key loaded the file is not looked at.
  auto store = prepared();
  updates::AccessGroup group;
  group.add_keys()->set_name("k");
  store->add_keys(group);
  // On its own this empty list would count as missing, as the table shows, so the false expected
  // below must come from the key in memory.
  put("keys.json", R"({"keys": []})");
  EXPECT_FALSE(store->are_keys_json_missing());
}

TEST_F(StorageFiles, PeriodicCheckDefaultsAndRoundTrip) {
  auto store = prepared();
  auto settings = store->get_periodic_check_configuration();
  // Without a file both switches are on.
  EXPECT_TRUE(settings.check_periodically());
  EXPECT_TRUE(settings.download_automatically());
  put("periodic_check.json", R"({"intervalInSeconds": 60})");
  // The settings are read from disk at the call, with no new prepare. Once a file exists, a switch
  // it does not name is off: the defaults stand in for the whole file, not for single members.
  settings = store->get_periodic_check_configuration();
  EXPECT_FALSE(settings.check_periodically());
  EXPECT_FALSE(settings.download_automatically());
  EXPECT_EQ(settings.interval_in_seconds(), 60u);

  settings.set_download_automatically(true);
  settings.set_next_check_due_date("2026-12-24");
  store->set_periodic_check_configuration(settings);
  EXPECT_EQ(store->get_periodic_check_configuration().SerializeAsString(),
            settings.SerializeAsString());
  // Unlike keys.json and pipeline.json, this file may be read by other users.
  EXPECT_EQ(mode_of(path("periodic_check.json")), 0644u);
}

TEST_F(StorageFiles, GroupOperations) {
  const std::string a = "00000000-0000-0000-0000-00000000000a";
  const std::string b = "00000000-0000-0000-0000-00000000000b";
  auto store = prepared();
  store->set_application_group({a, 5});
  store->set_build_group_uuid("b1", a);
  // The build map stores just the uuid. The stamp 5 comes from the application group it points to.
  EXPECT_EQ(store->get_build_access_group("b1").last_modified, 5u);
  EXPECT_EQ(store->get_build_access_group("b2").uuid, "");
  // Updating an unknown group returns false.
  EXPECT_FALSE(store->update_application_group_timestamp(b, 1));
  EXPECT_TRUE(store->update_application_group_timestamp(a, 6));
  // Clearing takes away the link from b1 to the group, not the group itself, which keeps its stamp
  // of 6.
  store->clear_application_group("b1");
  EXPECT_EQ(store->get_build_group_uuid("b1"), "");
  EXPECT_EQ(store->get_application_group(a).last_modified, 6u);

  store->add_additional_group(b);
  EXPECT_TRUE(store->update_additional_group_timestamp(b, 9));
  ::unlink(path("groups.json").c_str());
  store->add_additional_group(b);  // present: nothing written
  // An absent file reads as empty text, so this shows that the deleted groups.json was not written
  // again. The stamp of 9 also stays, because adding a known group does not reset it.
  EXPECT_FALSE(kelv::testing::read_file(path("groups.json")).size());
  EXPECT_EQ(store->get_additional_group(b).last_modified, 9u);
  EXPECT_FALSE(store->update_additional_group_timestamp(a, 1));
  EXPECT_THROW(store->get_additional_group(a), group_not_found);
  store->update_additional_group({b, 11});
  // Replaces the whole set, so the stamp 11 from the line above gives way to 2. After a is
  // removed, b with 2 is what a fresh store has to find.
  store->set_additional_groups({{a, 1}, {b, 2}});
  store->remove_additional_group(a);
  auto fresh = prepared();
  EXPECT_EQ(fresh->get_additional_groups(), (std::set<access_group>{{b, 2}}));
  EXPECT_EQ(fresh->get_additional_group(b).last_modified, 2u);
  // The application group was last written before groups.json was deleted. It is there again
  // because a later change of the additional groups saved the whole file.
  EXPECT_EQ(fresh->get_application_group(a).last_modified, 6u);
}

}  // namespace
}  // namespace kelv::pipeline::testing
