// The library's pure text helpers: bounded formatting, names in signatures, splitting, process
// names and the hiding of the account name.

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>

#include "compat/foundation/process_info.h"
#include "xlog/log_file.h"
#include "xlog/xlog.h"

namespace {

// Checks the text helpers by giving them fixed input and comparing exact output and return values.
// They work on buffers and strings passed by the caller, so these tests run directly in the test
// process, without a child or a home folder. Several tests walk a table of cases and name the
// input in a SCOPED_TRACE. Buffers and results are often filled with marker values first, to tell
// "wrote nothing" from "wrote an empty result".
TEST(XlogFormat, CutAndFailedTextsAreMarked) {
  char buffer[1024];
  const std::string long_text(2000, 'x');
  EXPECT_EQ(xlog::snprintf_logerr(buffer, sizeof buffer, "%s", long_text.c_str()), 1023);
  EXPECT_EQ(std::strlen(buffer), 1023u);
  // The return value is the length kept, not the 2000 wanted: 1010 characters of text and the 13
  // of the marker make 1023, and the terminator fills the buffer.
  EXPECT_EQ(std::string(buffer).substr(0, 1010), long_text.substr(0, 1010));
  EXPECT_EQ(std::string(buffer).substr(1010), " (truncated) ");

  // When the cut text ended in a line break, the marker ends in one too, so the next line still
  // starts on its own.
  EXPECT_EQ(xlog::snprintf_logerr(buffer, sizeof buffer, "%s\n", long_text.c_str()), 1023);
  EXPECT_EQ(std::string(buffer).substr(1010), " (truncated)\n");

  // A wide character the "C" locale cannot convert fails the formatter.
  const std::string locale = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  const int failed =
      xlog::snprintf_logerr(buffer, sizeof buffer, "%lc", static_cast<wint_t>(0x20AC));
  // The name was copied into a string above because a later setlocale call may overwrite the text
  // that setlocale returned.
  std::setlocale(LC_ALL, locale.c_str());
  EXPECT_EQ(std::string(buffer), " (vsnprintf error) ");
  // The length of the marker that replaces the text.
  EXPECT_EQ(failed, 19);

  EXPECT_EQ(xlog::snprintf_logerr(buffer, sizeof buffer, "%d %s", 7, "short"), 7);
  EXPECT_STREQ(buffer, "7 short");
}

TEST(XlogFormat, PlatformFormatTakesTextForItsObjects) {
  char buffer[64];
  const auto format = [&](const char* text, ...) {
    va_list arguments;
    va_start(arguments, text);
    const int n = xlog::vsnprintf_logerr(true, buffer, sizeof buffer, text, arguments);
    va_end(arguments);
    return n;
  };
  // With true as first argument, %@ takes a C string. "%%" is consumed as a pair, so the "@" after
  // it is plain text and takes no argument.
  EXPECT_EQ(format("%@ = %d, 100%%@", "key", 3), 14);
  EXPECT_STREQ(buffer, "key = 3, 100%@");
}

TEST(XlogFormat, ClassAndFunctionNamesOfSignatures) {
  // function_offset points behind the first "::" of the kept name, not at the function: for
  // "kelv::util::NamedMutex::unlock" it is 6, behind "kelv::". The "xlog::" qualifier is dropped,
  // so "LogBuffer::shutdown" gives 9 + 2 = 11.
  const struct {
    const char* signature;
    std::string name;
    std::size_t function_offset;
  } cases[] = {
      {"static void xlog::LogBuffer::shutdown()", "LogBuffer::shutdown", 11},
      {"void xlog::EnableLogging(bool)", "EnableLogging", 0},
      {"void kelv::util::NamedMutex::unlock()", "kelv::util::NamedMutex::unlock", 6},
      {"int* f(void (*)(int))", "f", 0},
      {"plain", "plain", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    // 99 is in no expected result, so a value left unset fails.
    std::size_t offset = 99;
    std::size_t length = 99;
    const std::size_t start = xlog::xlog_extract_class_func(c.signature, offset, length);
    EXPECT_EQ(std::string(c.signature + start, length), c.name);
    EXPECT_EQ(offset, c.function_offset);
  }
  // The length to skip when a message repeats the function name: a following space is skipped as
  // well (9), a colon is kept (8).
  EXPECT_EQ(xlog::xlog_matching_name_length("shutdown: x", "shutdown", 8), 8u);
  EXPECT_EQ(xlog::xlog_matching_name_length("shutdown x", "shutdown", 8), 9u);
  EXPECT_EQ(xlog::xlog_matching_name_length("shut", "shutdown", 8), 0u);
  EXPECT_EQ(xlog::xlog_matching_name_length("x", "", 0), 0u);
}

TEST(XlogFormat, SplitCountsEveryPiece) {
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a  b", {"a", "", "b"}},
      {"a ", {"a", ""}},
  };
  // Starts filled and is reused, so split has to clear it, even for the empty text, which gives no
  // piece at all.
  std::vector<std::string> pieces{"stale"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xlog::split(c.text, pieces, ' '), c.pieces.size());
    EXPECT_EQ(pieces, c.pieces);
  }
}

TEST(XlogFormat, ProcessNamesKeepLettersAndDigitsOfTheLastComponent) {
  const struct {
    const char* source;
    std::size_t size;
    std::string name;
  } cases[] = {
      {"/usr/bin/run-me.bin", 20, "runme"},
      {"C:\\x\\tool_2.exe", 20, "tool2"},
      {"abcdefghijklmnopqrstuvwxyzabcd", 20, "abcdefghijklmnopqrs"},
      {"", 20, ""},
      {"name", 3, "na"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // For an empty source the terminator must still be written, or "unchanged" would remain.
    char out[32] = "unchanged";
    xlog::sanitizeProcessName(c.source, out, c.size);
    EXPECT_EQ(std::string(out), c.name);
  }
  char untouched[4] = "abc";
  // A size of 0 leaves no room even for a terminator, so the buffer stays as it is.
  xlog::sanitizeProcessName("xyz", untouched, 0);
  EXPECT_STREQ(untouched, "abc");
}

TEST(XlogFormat, AccountNameIsHiddenInPaths) {
  const std::string user = kelv::compat::foundation::user_name();
  // An empty account name would make the expected text below meaningless.
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(xlog::RedactUsername("/Users/" + user + "/Library/Logs/" + user),
            "/Users/<user>/Library/Logs/<user>");
  EXPECT_EQ(xlog::RedactUsername("/nothing/here"), "/nothing/here");
}

TEST(XlogFormat, ElapsedAndDateFields) {
  char buffer[40];
  EXPECT_STREQ(xlog::xlog_seconds_since_start(12'000'345, buffer, sizeof buffer), "12.000345");
  // Microseconds since the epoch; the fraction 123456 is cut to ".123". The date and time before
  // it take 10 + 1 + 8 = 19 characters and are not compared.
  xlog::xlog_time_string(1'700'000'000'123'456, buffer, sizeof buffer);
  EXPECT_EQ(std::strlen(buffer), 23u);
  EXPECT_STREQ(buffer + 19, ".123");
}

}  // namespace
