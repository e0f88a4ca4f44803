/*
 * Checks the values derived from a ConnectionConfig and the log texts, then the framing of
 * connections. On the wire a frame is a four-byte little-endian length followed by the payload. A
 * joined_connection pairs the connection under test with a raw end, so a test can inspect the
 * exact bytes or send broken frames and close early. The event_loop is declared first in each
 * connection test, so that it outlives the connection using it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "local_connection/connection_config.h"
#include "local_connection/platform_osx.h"
#include "support/wait.h"
#include "transport_fixture.h"

namespace lc = kelv::local_connection;
using lc::testing::Bytes;
using lc::testing::event_loop;
using lc::testing::frame_of;
using lc::testing::joined_connection;
using lc::testing::kDefaultMaximum;

TEST(ConnectionSettingsTest, DerivedValuesAndLogTexts) {
  // A field of 0 yields 0xFFFFFFFE, one below the largest 32-bit value; other values are taken as
  // they are, even 0xFFFFFFFF.
  struct {
    std::uint64_t field;
    std::uint64_t maximum;
  } maxima[] = {{0, 0xFFFFFFFEull}, {1, 1}, {0xFFFFFFFFull, 0xFFFFFFFFull}};
  for (const auto& c : maxima) {
    lc::ConnectionConfig config;
    config.maximumBufferSize = c.field;
    EXPECT_EQ(lc::impl::ConnectionConfigImpl(config).maximumBufferSize(), c.maximum) << c.field;
  }
  for (const auto& [name, path] : {std::pair{"abc", "/tmp/abc"}, std::pair{"", "/tmp/"}}) {
    lc::ConnectionConfig config;
    config.name = name;
    EXPECT_EQ(lc::impl::ConnectionConfigImpl(config).socketPath(), path);
  }
  const lc::ConnectionConfig defaults;
  EXPECT_EQ(defaults.securityLevel, lc::SignedPeer);
  EXPECT_EQ(defaults.pollingInterval, 0);

  EXPECT_EQ(lc::Log::toString(lc::Log::Level(0)), "Unknown");
  EXPECT_EQ(lc::Log::toString(lc::Log::Warning), "Warning");
  EXPECT_EQ(lc::Log::toString(lc::Log::Level(4)), "Unknown");

  ::testing::internal::CaptureStdout();
  // A level without a name is still printed, as "Unknown", rather than dropped.
  lc::Log::PrintfSink().message(lc::Log::Level(7), "abc");
  lc::Log::PrintfSink().message(lc::Log::Warning, "abc");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unknown: abc\nWarning: abc\n");

  // 300 characters must come out whole, which rules out cutting the text at a small fixed buffer.
  const std::string long_text(300, 'x');
  EXPECT_EQ(lc::Log().format("%s", long_text.c_str()), long_text);
  // Code 2 becomes EndOfStream, while a system code such as EPIPE passes through unchanged.
  EXPECT_EQ(lc::impl::platform::toErrorCode(2), lc::EndOfStream);
  EXPECT_EQ(lc::impl::platform::toErrorCode(0), lc::Success);
  EXPECT_EQ(lc::impl::platform::toErrorCode(EPIPE), EPIPE);
}

TEST(ConnectionTest, FramesGoOutAsLengthAndPayload) {
  event_loop loop;
  joined_connection c(loop, kDefaultMaximum);
  // 300 is 0x012C, so the length goes out as 2C 01 00 00. A size above 255 is needed for the byte
  // order to show.
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i);
  EXPECT_EQ(c.write(payload), lc::Success);
  const Bytes wire = c.receive_raw(304);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.end()), payload);

  // A length of zero is a valid frame and must not be taken for the end of the stream.
  c.send_raw(frame_of({}));
  const auto [code, data] = c.read();
  EXPECT_EQ(code, lc::Success);
  EXPECT_TRUE(data.empty());
}

TEST(ConnectionTest, MaximumBufferSizeBoundsBothDirections) {
  event_loop loop;
  joined_connection c(loop, 1024);
  // The limit is inclusive and counts the payload alone: 1024 bytes pass and occupy 1028 on the
  // wire.
  const Bytes exact(1024, 7);
  EXPECT_EQ(c.write(exact), lc::Success);
  EXPECT_EQ(c.receive_raw(1028), frame_of(exact));
  c.send_raw(frame_of(exact));
  EXPECT_EQ(c.read(), std::make_pair(lc::Success, exact));

  try {
    // An oversized write throws in the caller and its callback never runs, so both reaching the
    // callback and returning normally are failures.
    c.connection->async_write(Bytes(1025), [](lc::ErrorCode) { ADD_FAILURE(); });
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot write buffers larger than configured maximum size");
  }

  // These bytes announce 1 + 4 * 256 = 1025, one above the limit. No payload follows, so the
  // refusal must rest on the length alone.
  c.send_raw({0x01, 0x04, 0x00, 0x00});
  EXPECT_EQ(c.read().first, lc::BufferTooLarge);
  EXPECT_TRUE(c.log->contains("Error|Buffer size (1025) exceeds maximum buffer size (1024)"));
}

TEST(ConnectionTest, QueuedWritesKeepCallOrder) {
  event_loop loop;
  joined_connection c(loop, kDefaultMaximum);
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> all;
  // The writes are issued without waiting for one another. Payloads of 1, 2 and 3 bytes make
  // frames of 5, 6 and 7, so a swapped or interleaved frame would change the 18 bytes compared at
  // the end.
  for (int i = 0; i < 3; ++i) {
    c.connection->async_write(Bytes(size_t(i + 1), std::uint8_t(i)), [&, i](lc::ErrorCode code) {
      EXPECT_EQ(code, lc::Success);
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      if (order.size() == 3) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  Bytes expected;
  for (int i = 0; i < 3; ++i) {
    const Bytes f = frame_of(Bytes(size_t(i + 1), std::uint8_t(i)));
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_EQ(c.receive_raw(expected.size()), expected);
}

TEST(ConnectionTest, PeerGoingAwayAndClosing) {
  ::signal(SIGPIPE, SIG_DFL);  // a write to a gone peer must not raise it
  {
    event_loop loop;
    joined_connection c(loop, kDefaultMaximum);
    // Only two of the four length bytes arrive, which counts as end of stream. Once the length is
    // complete, as in the next block, a missing payload is an IncompleteTransfer instead.
    c.send_raw({0x05, 0x00});
    c.close_raw();
    EXPECT_EQ(c.read().first, lc::EndOfStream);
    EXPECT_TRUE(c.log->contains("Error|Errorcode: 2 End of file"));
  }
  {
    event_loop loop;
    joined_connection c(loop, kDefaultMaximum);
    c.send_raw({0x05, 0x00, 0x00, 0x00, 'a', 'b'});
    c.close_raw();
    EXPECT_EQ(c.read().first, lc::IncompleteTransfer);
  }
  {
    event_loop loop;
    joined_connection c(loop, kDefaultMaximum);
    c.close_raw();
    const lc::ErrorCode code = c.write(Bytes(100000, 1));
    // Either code can report a peer that has gone, so both are accepted.
    EXPECT_TRUE(code == EPIPE || code == ECONNRESET) << code;
  }
  {
    event_loop loop;
    joined_connection c(loop, kDefaultMaximum);
    c.connection->close();
    c.connection->close();
    // Each close() is reported, also the repeated one; later reads and writes then fail with
    // EBADF.
    ASSERT_TRUE(kelv::testing::wait_for([&] { return c.closes == 2; }));
    EXPECT_EQ(c.read().first, EBADF);
    EXPECT_EQ(c.write({1}), EBADF);
  }
  event_loop loop;
  auto unopened = lc::impl::ConnectionImpl::create(loop.context, kDefaultMaximum, nullptr);
  const std::string text = unopened->description();
  EXPECT_EQ(text.rfind("Conn:0x", 0), 0u) << text;
  // An unopened connection has handle -1, printed as 64 one bits. The address before it varies, so
  // only its prefix is checked.
  EXPECT_TRUE(text.ends_with(" Handle:0xffffffffffffffff")) << text;
}

TEST(ConnectionTest, FrameTimeoutBoundsSlowPeersButNotIdleOnes) {
  using namespace std::chrono_literals;
  {
    // A huge announced length costs memory only as bytes arrive.
    event_loop loop;
    joined_connection c(loop, kDefaultMaximum, 200ms);
    const long before = lc::testing::vm_rss_kib();
    // The length is 4294967294 with a single payload byte behind it. Resident memory may grow by
    // less than 2048 KiB, so the buffer cannot be filled in advance.
    c.send_raw({0xFE, 0xFF, 0xFF, 0xFF, 'x'});
    EXPECT_EQ(c.read().first, lc::IncompleteTransfer);
    EXPECT_LT(lc::testing::vm_rss_kib() - before, 2048);
    EXPECT_TRUE(c.log->contains("Error|Frame of 4294967294 bytes not completed within 200 ms"));
    EXPECT_EQ(c.closes, 1);
  }
  {
    event_loop loop;
    joined_connection c(loop, kDefaultMaximum, 200ms);
    // The raw end does not read, so 64 MiB (67108864 bytes) cannot drain and the write runs into
    // the timeout.
    const lc::ErrorCode code = c.write(Bytes(64u << 20, 3));
    EXPECT_NE(code, lc::Success);
    EXPECT_TRUE(c.log->contains("Error|Frame of 67108864 bytes not completed within 200 ms"));
  }
  event_loop loop;
  joined_connection c(loop, kDefaultMaximum, 200ms);
  // The frame comes after 1 s, five times the timeout, and is still read: waiting for a frame to
  // begin does not count. The thread uses `c` by reference and must be joined before `c` goes.
  std::thread late([&] {
    std::this_thread::sleep_for(1s);
    c.send_raw(frame_of({9}));
  });
  EXPECT_EQ(c.read(), std::make_pair(lc::Success, Bytes{9}));
  late.join();
}
