/*
 * Checks the conversion from JSON to client values and the two level mappings. Scalars are read
 * back through the client's own accessors, while nested data makes a round trip: it is converted,
 * written as text by the client and parsed again. Each converted value holds a reference that the
 * test must give back, either directly or through json_text().
 */
#include "sentry/src/sentry_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using kelv::crash_reporting::json_to_sentry_value;
using kelv::crash_reporting::level_t;

// Uses up the caller's reference, so the value must not be touched after the call. The text
// belongs to the client and is copied before sentry_free() releases it.
std::string json_text(sentry_value_t value) {
  char* text = sentry_value_to_json(value);
  std::string copy = text;
  sentry_free(text);
  sentry_value_decref(value);
  return copy;
}

TEST(JsonToSentryValue, ScalarsByKind) {
  // 2^32 + 5 has 5 in its low 32 bits.
  sentry_value_t narrowed = json_to_sentry_value(nlohmann::json((std::int64_t{1} << 32) + 5));
  EXPECT_EQ(sentry_value_get_type(narrowed), SENTRY_VALUE_TYPE_INT32);
  EXPECT_EQ(sentry_value_as_int32(narrowed), 5);
  sentry_value_decref(narrowed);
  sentry_value_t wrapped = json_to_sentry_value(nlohmann::json(std::uint64_t{1} << 31));
  // Written as a subtraction because 2147483648 does not fit an int, so its negative cannot be
  // written as one int literal.
  EXPECT_EQ(sentry_value_as_int32(wrapped), -2147483647 - 1);
  sentry_value_decref(wrapped);
  sentry_value_t negative = json_to_sentry_value(nlohmann::json(-3));
  EXPECT_EQ(sentry_value_as_int32(negative), -3);
  sentry_value_decref(negative);
  sentry_value_t real = json_to_sentry_value(nlohmann::json(1.5));
  EXPECT_EQ(sentry_value_get_type(real), SENTRY_VALUE_TYPE_DOUBLE);
  EXPECT_EQ(sentry_value_as_double(real), 1.5);
  sentry_value_decref(real);

  struct unsupported {
    nlohmann::json value;
    std::string text;
  };
  // With exceptions turned off, parse() returns a discarded value for broken input instead of
  // throwing.
  nlohmann::json discarded = nlohmann::json::parse("{", nullptr, false);
  for (const auto& [value, text] : std::vector<unsupported>{
           {nullptr, "unsupported type 'null': null"},
           {nlohmann::json::binary({1, 2}), "unsupported type 'binary': "},
           {discarded, "unsupported type 'discarded': "},
       }) {
    sentry_value_t converted = json_to_sentry_value(value);
    EXPECT_EQ(sentry_value_get_type(converted), SENTRY_VALUE_TYPE_STRING);
    // A prefix test, because what follows the kind for binary and discarded values is the JSON
    // library's own notation.
    EXPECT_EQ(std::string(sentry_value_as_string(converted)).rfind(text, 0), 0u)
        << sentry_value_as_string(converted);
    sentry_value_decref(converted);
  }
}

TEST(JsonToSentryValue, StructuresKeepTheirShape) {
  const auto data = nlohmann::json::parse(
      R"({"gpus":[{"name":"A","vram":4294967301},{"name":"B","ok":true}],"os":"Darwin","n":null})");
  const auto back = nlohmann::json::parse(json_text(json_to_sentry_value(data)));
  EXPECT_EQ(back["gpus"][0]["name"], "A");
  // 4294967301 is 2^32 + 5, so narrowing also applies to numbers deep inside a structure.
  EXPECT_EQ(back["gpus"][0]["vram"], 5);
  EXPECT_EQ(back["gpus"][1]["ok"], true);
  EXPECT_EQ(back["os"], "Darwin");
  EXPECT_EQ(back["n"], "unsupported type 'null': null");
}

TEST(Levels, NumbersAndTexts) {
  struct level_case {
    int number;
    sentry_level_t sdk;
    const char* text;
  };
  // 7 and -2 lie outside the range from -1 to 3: the client level keeps the number, while the text
  // falls back to "unknown".
  for (const auto& [number, sdk, text] : std::vector<level_case>{
           {-1, SENTRY_LEVEL_DEBUG, "debug"},
           {0, SENTRY_LEVEL_INFO, "info"},
           {1, SENTRY_LEVEL_WARNING, "warning"},
           {2, SENTRY_LEVEL_ERROR, "error"},
           {3, SENTRY_LEVEL_FATAL, "fatal"},
           {7, static_cast<sentry_level_t>(7), "unknown"},
           {-2, static_cast<sentry_level_t>(-2), "unknown"},
       }) {
    SCOPED_TRACE(number);
    const auto level = static_cast<level_t>(number);
    EXPECT_EQ(kelv::crash_reporting::level_to_sentry_level(level), sdk);
    // Compares the characters; comparing the pointers would depend on where the literals are
    // stored.
    EXPECT_STREQ(kelv::crash_reporting::level_to_cstr(level), text);
  }
}

}  // namespace
