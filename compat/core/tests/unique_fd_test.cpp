/*
 * Checks single ownership of a descriptor by watching a pipe from its read end, where a read
 * returns 0 once the last write end is closed. That shows a close without asking the owner about
 * it.
 */
#include "compat/core/unique_fd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

using kelv::compat::unique_fd;

// Whether the read end of a pipe sees its writer gone: every write end closed, none leaked.
bool writer_closed(int read_end) {
  // The pipe must be empty. With a write end still open the read would block, so a leaked
  // descriptor shows as a hang.
  char byte = 0;
  return ::read(read_end, &byte, 1) == 0;
}

TEST(UniqueFd, ClosesExactlyOnceWhateverPathOwnershipTakes) {
  struct Case {
    const char* name;
    void (*use)(unique_fd write_end);
  };
  const Case cases[] = {
      {"destroyed", [](unique_fd) {}},
      {"moved, then destroyed", [](unique_fd w) { unique_fd other(std::move(w)); }},
      {"assigned over",
       [](unique_fd w) {
         unique_fd other;
         other = std::move(w);
       }},
      {"reset", [](unique_fd w) { w.reset(); }},
      {"released and closed by hand", [](unique_fd w) { ::close(w.release()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    unique_fd read_end(fds[0]);
    // The write end moves into the parameter, so the case or the parameter's destructor must have
    // closed it when this statement ends.
    c.use(unique_fd(fds[1]));
    EXPECT_TRUE(writer_closed(read_end.get()));
  }
}

TEST(UniqueFd, AnOwnerMovedFromOrReleasedHoldsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  unique_fd read_end(fds[0]);
  unique_fd first(fds[1]);
  unique_fd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(first.get(), -1);
  ASSERT_TRUE(second);
  // Resetting to the descriptor already held keeps it open.
  second.reset(second.get());
  EXPECT_EQ(::write(second.get(), "x", 1), 1);
  // From here the owner no longer closes it; the close by hand succeeds only if the descriptor was
  // still open.
  const int raw = second.release();
  EXPECT_FALSE(second);
  EXPECT_EQ(::close(raw), 0);
}

}  // namespace
