/*
 * Checks the hex text made from random bytes and the loop that fills the buffer from a source
 * shaped like getrandom. Fake sources count their calls in `g_calls`, which tells a retry from
 * giving up; a test resets it before using them.
 */
#include "compat/core/random_hex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

namespace {

using kelv::compat::random_hex;

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByteAndNeverTheSameTwice) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = random_hex(16);
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    // 16 bytes are 128 bits, so a repeat within 100 draws is practically ruled out.
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
  EXPECT_EQ(random_hex(0), "");
  // 0x00 and 0x0f show that a byte keeps its leading zero.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(kelv::compat::hex_text(bytes, sizeof bytes), "000fa5ff");
}

// Sources that misbehave the ways getrandom may: interrupted, short, failing.
int g_calls = 0;
ssize_t interrupted_then_one_byte_at_a_time(void* buffer, std::size_t, unsigned int) {
  if (g_calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  std::memset(buffer, 0xab, 1);
  return 1;
}
ssize_t failing(void*, std::size_t, unsigned int) {
  ++g_calls;
  errno = ENOSYS;
  return -1;
}
// Returning 0 sets no errno, so the error code has to come from random_hex; EIO is expected.
ssize_t answering_nothing(void*, std::size_t, unsigned int) {
  ++g_calls;
  return 0;
}

TEST(RandomHex, RetriesInterruptedAndShortReadsUntilFull) {
  g_calls = 0;
  EXPECT_EQ(random_hex(3, interrupted_then_one_byte_at_a_time), "ababab");
  // Each byte costs one interrupted call and one that delivers, so 3 bytes take 3 × 2 = 6 calls.
  EXPECT_EQ(g_calls, 6);
}

TEST(RandomHex, AFailingSourceIsAnErrorAfterOneTryNotALoop) {
  struct Case {
    const char* name;
    kelv::compat::random_source source;
    int error;
  };
  for (const Case& c :
       {Case{"failing", failing, ENOSYS}, Case{"answering nothing", answering_nothing, EIO}}) {
    SCOPED_TRACE(c.name);
    g_calls = 0;
    try {
      random_hex(16, c.source);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error);
      EXPECT_NE(std::string(error.what()).find("getrandom"), std::string::npos) << error.what();
    }
    EXPECT_EQ(g_calls, 1);
  }
}

}  // namespace
