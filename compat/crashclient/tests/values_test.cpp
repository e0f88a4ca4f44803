/*
 * Exercises the crash client's value functions from the outside: building nested values, reading
 * them back, counting references, making events and breadcrumbs, and printing UUIDs. The first two
 * tests each build their own tree with nested(), and json_of() gives the text of a value without
 * consuming it. A test releases the roots it holds with sentry_value_decref; a value stored in a
 * container is released along with that container.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "compat/crashclient/sentry.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// The serializer hands over a buffer of its own, so the text is copied before sentry_free releases
// it. Callers still hold the value and decref it themselves.
std::string json_of(sentry_value_t value) {
  char* text = sentry_value_to_json(value);
  std::string copy = text;
  sentry_free(text);
  return copy;
}

// The caller owns the returned root, and one decref of it is enough: `list` and `inner` were
// handed over when they were stored.
sentry_value_t nested() {
  sentry_value_t root = sentry_value_new_object();
  sentry_value_t list = sentry_value_new_list();
  sentry_value_append(list, sentry_value_new_int32(-7));
  sentry_value_append(list, sentry_value_new_double(1.5));
  sentry_value_append(list, sentry_value_new_null());
  sentry_value_t inner = sentry_value_new_object();
  // The key needs escapes for a quote and a backslash, the value for a line feed, a tab and the
  // control byte 0x01, which JSON allows only in escaped form.
  sentry_value_set_by_key(inner, "quote\"and\\slash", sentry_value_new_string("line\nfeed\t\x01"));
  sentry_value_set_by_key(inner, "flag", sentry_value_new_bool(1));
  sentry_value_append(list, inner);
  sentry_value_set_by_key(root, "list", list);
  sentry_value_set_by_key(root, "text", sentry_value_new_string("gr\xc3\xbc\xc3\x9f"));
  return root;
}

TEST(Values, NestedObjectsSurviveTheJsonTextAsPythonReadsIt) {
  kelv::testing::scratch_dir dir;
  sentry_value_t root = nested();
  const std::string text = json_of(root);
  sentry_value_decref(root);
  kelv::testing::write_file(dir / "value.json", text);
  int status = -1;
  // json.tool exits nonzero on text it cannot parse, so the status covers well-formedness and the
  // comparison below covers content.
  const std::string pretty = kelv::testing::shell_output(
      "python3 -m json.tool " + kelv::testing::quote(dir / "value.json"), &status);
  ASSERT_EQ(status, 0) << text;
  // Comparing parsed documents makes member order, spacing and json.tool's own escaping
  // irrelevant.
  EXPECT_EQ(nlohmann::json::parse(pretty), nlohmann::json::parse(R"({
    "list": [-7, 1.5, null, {"quote\"and\\slash": "line\nfeed\t\u0001", "flag": true}],
    "text": "gr\u00fc\u00df"})"));
}

TEST(Values, ReadersSeeWhatWasStoredAndBorrowedViewsNeedNoRelease) {
  sentry_value_t root = nested();
  sentry_value_t list = sentry_value_get_by_key(root, "list");
  EXPECT_EQ(sentry_value_get_type(list), SENTRY_VALUE_TYPE_LIST);
  EXPECT_EQ(sentry_value_get_length(list), 4u);
  EXPECT_EQ(sentry_value_as_int32(sentry_value_get_by_index(list, 0)), -7);
  EXPECT_EQ(sentry_value_as_double(sentry_value_get_by_index(list, 1)), 1.5);
  EXPECT_TRUE(sentry_value_is_null(sentry_value_get_by_index(list, 2)));
  // Index 9 lies past the four elements and reads as null instead of failing.
  EXPECT_TRUE(sentry_value_is_null(sentry_value_get_by_index(list, 9)));
  // A string read as a double gives NaN, which is unequal even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(sentry_value_as_double(sentry_value_get_by_key(root, "text"))));
  EXPECT_STREQ(sentry_value_as_string(sentry_value_get_by_key(root, "missing")), "");
  // A value stored twice holds two references and outlives the first owner.
  sentry_value_t shared = sentry_value_new_string("x");
  // Storing takes over one reference, so an extra one keeps `shared` usable here. The count goes
  // from 1 to 2 with this call, stays 2 once stored, and falls to 1 on removal.
  sentry_value_incref(shared);
  sentry_value_set_by_key(root, "a", shared);
  EXPECT_EQ(sentry_value_refcount(shared), 2u);
  sentry_value_remove_by_key(root, "a");
  EXPECT_EQ(sentry_value_refcount(shared), 1u);
  EXPECT_STREQ(sentry_value_as_string(shared), "x");
  sentry_value_decref(shared);
  // Storing into the wrong type gives 1 and releases the value.
  EXPECT_EQ(sentry_value_append(root, sentry_value_new_string("lost")), 1);
  EXPECT_EQ(sentry_value_set_by_key(list, "k", sentry_value_new_list()), 1);
  sentry_value_decref(root);
}

TEST(Values, EventsAndBreadcrumbsCarryTheirMembers) {
  sentry_value_t event = sentry_value_new_message_event(SENTRY_LEVEL_WARNING, "logger", "text");
  const auto parsed = nlohmann::json::parse(json_of(event));
  EXPECT_EQ(parsed["level"], "warning");
  EXPECT_EQ(parsed["logger"], "logger");
  EXPECT_EQ(parsed["message"]["formatted"], "text");
  EXPECT_EQ(parsed["event_id"].get<std::string>().size(), 32u);
  // No addresses are passed, yet the event must end up with at least one frame.
  sentry_event_value_add_stacktrace(event, nullptr, 0);
  const auto with_stack = nlohmann::json::parse(json_of(event));
  EXPECT_FALSE(with_stack["threads"]["values"][0]["stacktrace"]["frames"].empty());
  sentry_value_decref(event);

  sentry_value_t crumb = sentry_value_new_breadcrumb("default", "hello");
  const auto crumb_json = nlohmann::json::parse(json_of(crumb));
  EXPECT_EQ(crumb_json["type"], "default");
  EXPECT_EQ(crumb_json["message"], "hello");
  EXPECT_TRUE(crumb_json.contains("timestamp"));
  sentry_value_decref(crumb);
}

TEST(Values, UuidTextAndNil) {
  const sentry_uuid_t nil = sentry_uuid_nil();
  EXPECT_TRUE(sentry_uuid_is_nil(&nil));
  char text[37];
  sentry_uuid_as_string(&nil, text);
  EXPECT_STREQ(text, "00000000-0000-0000-0000-000000000000");
  sentry_uuid_t some{};
  // Setting the first and last bytes shows the byte order of the text, and 0xab, negative where
  // char is signed, would expose a sign extension in the printing.
  some.bytes[0] = static_cast<char>(0xab);
  some.bytes[15] = 0x01;
  sentry_uuid_as_string(&some, text);
  EXPECT_STREQ(text, "ab000000-0000-0000-0000-000000000001");
  EXPECT_FALSE(sentry_uuid_is_nil(&some));
}

}  // namespace
