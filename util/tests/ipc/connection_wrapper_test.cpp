// A connection wrapper over a real framed connection whose other end is a raw socket the test
// drives, so that reads and writes can be left in flight on purpose.

#include "ipc/connection_wrapper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>

#include "local_connection/connection_impl.h"
#include "node_fixture.h"

namespace lc = kelv::local_connection;
using kelv::ipc::ConnectionWrapper;
using kelv::ipc::testing::Bytes;
using kelv::ipc::testing::event_record;
using kelv::testing::wait_for;

namespace {

constexpr char kId[] = "a1b2c3d4-0000-4000-8000-000000000001";

// A wrapper over one end of a socket pair, its connection on a loop thread of its own; `raw` is
// the other end. The wrapper goes before the loop its connection lives on.
class joined_wrapper {
 public:
  explicit joined_wrapper(std::uint64_t connection_maximum = 0xFFFFFFFEull,
                          std::uint64_t wrapper_maximum = ConnectionWrapper::kLargestMessage) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::bad_alloc();
    auto connection = lc::impl::ConnectionImpl::create(m_context, connection_maximum, nullptr);
    connection->socket().assign(asio::local::stream_protocol(), pair[0]);
    raw = pair[1];
    wrapper = ConnectionWrapper::Create(kId, connection, wrapper_maximum);
    wrapper->AddObserver("test", m_observer);
  }
  ~joined_wrapper() {
    // Ends whatever is in flight, so that the loop runs dry.
    wrapper->Shutdown(false);
    wrapper.reset();
    m_guard.reset();
    m_thread.join();
    if (raw >= 0) ::close(raw);
  }

  event_record record;
  std::shared_ptr<ConnectionWrapper> wrapper;
  int raw = -1;

 private:
  asio::io_context m_context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_guard{
      m_context.get_executor()};
  std::thread m_thread{[this] { m_context.run(); }};
  std::shared_ptr<kelv::ipc::LambdaObserver> m_observer = record.observer();
};

const std::string kClose = std::string("close ") + kId;

}  // namespace

TEST(IpcConnectionWrapperTest, ShutdownPublishesTheClosureOnceNothingIsInFlight) {
  struct shutdown_case {
    bool read_in_flight;
    bool report;
  };
  for (const shutdown_case c : {shutdown_case{false, true}, shutdown_case{false, false},
                                shutdown_case{true, true}, shutdown_case{true, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << "read in flight " << c.read_in_flight << ", report " << c.report);
    joined_wrapper joined;
    auto& wrapper = *joined.wrapper;
    if (c.read_in_flight) {
      wrapper.ProcessNextOperation();
      // The connection's log reaches the wrapper's observers under the wrapper's id.
      ASSERT_TRUE(joined.record.wait_for(std::string("log ") + kId + " Info AsyncRead start..."));
    }
    EXPECT_EQ(wrapper.Shutdown(c.report), !c.read_in_flight);
    EXPECT_FALSE(wrapper.IsActive());
    EXPECT_FALSE(wrapper.Send(kelv::ipc::testing::bytes_of("late")));
    if (!c.read_in_flight) {
      // Published at once, on this thread.
      EXPECT_EQ(joined.record.count(kClose), c.report ? 1u : 0u);
    } else if (c.report) {
      // The aborted read publishes it.
      EXPECT_TRUE(joined.record.wait_for(kClose));
    } else {
      EXPECT_TRUE(wait_for([&] { return wrapper.Shutdown(false); }));
    }
    // A further shutdown finds nothing in flight and tells nothing new.
    EXPECT_TRUE(wrapper.Shutdown(c.report));
    EXPECT_EQ(joined.record.count(kClose), c.report ? 1u : 0u);
    EXPECT_EQ(joined.record.actions(),
              c.report ? std::vector<std::string>{kClose} : std::vector<std::string>{});
  }
}

TEST(IpcConnectionWrapperTest, ReadFailingDuringAWritePublishesTheClosureAfterTheWrite) {
  joined_wrapper joined;
  std::weak_ptr<ConnectionWrapper> weak = joined.wrapper;
  std::atomic<int> idle_at_close{-1};
  joined.record.on_close = [&](std::string_view) {
    // Asking with report false changes nothing once the closure is told.
    if (auto wrapper = weak.lock()) idle_at_close = wrapper->Shutdown(false);
  };
  // More than the socket buffers hold, and the raw end reads nothing: the write stays in flight.
  ASSERT_TRUE(joined.wrapper->Send(Bytes(1 << 20, 'w')));
  joined.wrapper->ProcessNextOperation();
  ::shutdown(joined.raw, SHUT_WR);
  ASSERT_TRUE(joined.record.wait_for(kClose));
  EXPECT_EQ(idle_at_close, 1);
  EXPECT_FALSE(joined.wrapper->IsActive());
  EXPECT_TRUE(joined.wrapper->Shutdown(true));
  EXPECT_EQ(joined.record.count(kClose), 1u);
}

TEST(IpcConnectionWrapperTest, OversizedMessagesNeverEndTheProcess) {
  // Refused when queued: the link stays up and carries the largest message allowed.
  {
    joined_wrapper joined(0xFFFFFFFEull, 16);
    EXPECT_FALSE(joined.wrapper->Send(Bytes(17, 'x')));
    EXPECT_TRUE(joined.wrapper->Send(Bytes(16, 'x')));
    joined.wrapper->ProcessNextOperation();
    ASSERT_TRUE(joined.record.wait_for(std::string("sent ") + kId));
    EXPECT_TRUE(joined.wrapper->IsActive());
    Bytes frame(4 + 16);
    ASSERT_EQ(::recv(joined.raw, frame.data(), frame.size(), MSG_WAITALL), 20);
    EXPECT_EQ(frame[0], 16);
    // A maximum beyond the length field acts as the length field's range.
    joined_wrapper wide(0xFFFFFFFEull, ~0ull);
    EXPECT_TRUE(wide.wrapper->Send(Bytes(1, 'x')));
  }
  // Refused by the connection when written: a failed write that shuts the connection down.
  {
    joined_wrapper joined(16);
    EXPECT_TRUE(joined.wrapper->Send(Bytes(17, 'x')));
    joined.wrapper->ProcessNextOperation();
    EXPECT_FALSE(joined.wrapper->IsActive());
    ASSERT_TRUE(joined.record.wait_for(kClose));
    EXPECT_EQ(joined.record.actions(), std::vector<std::string>{kClose});
  }
}
