/*
 * Checks the UUID, clock, duration and file time helpers by the text they produce. Values that
 * change from run to run are matched against a pattern, while durations and a file's modification
 * time have exact expected texts. Python's uuid module and the touch command serve as outside
 * references, the one reading generated texts back and the other setting known file times.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

#include "digest/file_time.h"
#include "digest/time.h"
#include "digest/uuid.h"
#include "support/scratch.h"

namespace {

using Scratch = kelv::testing::scratch_test;

using RandomUuid = Scratch;

TEST_F(RandomUuid, TextsAreDistinctLowercaseVersion4) {
  // The literal 4 opening the third group is the version, and 8, 9, a or b opening the fourth is
  // the variant.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  const std::string list = dir + "/uuids.txt";
  std::ofstream out(list);
  for (int i = 0; i < 10'000; ++i) {
    const std::string text = kelv::util::uuid::generate_random_uuid_string();
    ASSERT_TRUE(std::regex_match(text, shape)) << text;
    ASSERT_TRUE(seen.insert(text).second) << text;
    out << text << '\n';
  }
  // Closing flushes the buffered tail; otherwise Python could read a list with its last lines
  // missing.
  out.close();
  // sys.exit(True) ends with status 1 and sys.exit(False) with 0, so one text of another version
  // fails the check. A text that uuid.UUID rejects raises, which also gives a non-zero status.
  const std::string command =
      "/usr/bin/python3 -c 'import sys, uuid; sys.exit(any(uuid.UUID(l.strip()).version != 4 "
      "for l in open(sys.argv[1])))' " +
      list;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(UuidText, RoundTripsAndGivesNilForMalformedText) {
  const auto value = kelv::util::uuid::generate_random_uuid();
  EXPECT_EQ(kelv::util::uuid::string_to_uuid(kelv::util::uuid::uuid_to_string(value)), value);
  // The last text has the right length and hyphens but no hex digits, so checking the layout alone
  // would not be enough.
  for (const char* bad : {"", "not a uuid", "1234", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"}) {
    const auto nil = kelv::util::uuid::string_to_uuid(bad);
    EXPECT_TRUE(nil.is_nil()) << bad;
    EXPECT_EQ(kelv::util::uuid::uuid_to_string(nil), "00000000-0000-0000-0000-000000000000");
  }
}

TEST(TimeTexts, HaveTheirFixedShapes) {
  EXPECT_TRUE(std::regex_match(kelv::util::time::now(), std::regex(R"(\d{8}T\d{6})")));
  EXPECT_TRUE(std::regex_match(kelv::util::time::get_iso_current_timestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // Repeated calls raise the chance of meeting a millisecond value below 100, which must still
  // fill three digits, as 7 does in ".007".
  for (int i = 0; i < 100; ++i) {
    const std::string stamp = kelv::util::time::get_iso_current_timestamp_milliseconds();
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << stamp;
  }
}

TEST(Duration, SubtractsTheFirstFromTheSecond) {
  struct Case {
    const char* first;
    const char* second;
    const char* difference;
  };
  // Hours do not roll over into days: two days and 01:30 give 48 + 1 = 49 hours. A fraction
  // appears just in the case that has one.
  const Case cases[] = {
      {"20240131T235959", "20240201T000001", "00:00:02"},
      {"20240201T000001", "20240131T235959", "-00:00:02"},
      {"20240101T000000", "20240103T013000", "49:30:00"},
      {"20240101T000000", "20240101T000000.250000", "00:00:00.250000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelv::util::time::duration(c.first, c.second), c.difference) << c.first;
  }
  EXPECT_ANY_THROW(kelv::util::time::duration("yesterday", "20240101T000000"));
}

using FileTime = Scratch;

TEST_F(FileTime, ReportsModificationWithMilliseconds) {
  const std::string path = dir + "/touched";
  // touch sets the access and modification times but not the creation time, so the creation text
  // is checked for its shape alone.
  const std::string command = "touch -d '2024-01-31 23:59:59.123456 UTC' " + path;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string creation, access, modification;
  ASSERT_TRUE(kelv::util::file_time::get_file_time(path, creation, access, modification));
  EXPECT_EQ(modification, "2024-01-31T23:59:59.123Z");
  EXPECT_EQ(access, "2024-01-31T23:59:59.123Z");
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(creation, shape)) << creation;
}

TEST_F(FileTime, LeavesOutputsAloneForAMissingPath) {
  // Three different starting letters make a change to any one output visible in the joined text.
  std::string creation = "c", access = "a", modification = "m";
  EXPECT_FALSE(
      kelv::util::file_time::get_file_time(dir + "/missing", creation, access, modification));
  EXPECT_EQ(creation + access + modification, "cam");
}

}  // namespace
