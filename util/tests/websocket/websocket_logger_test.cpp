/*
 * Pins how websocketpp's log calls become records of spdlog's default logger: the level a channel
 * gets, the channels let through, and the case of no default logger. The tests put a
 * threaded_log_capture in place, write through websocket_logger or raw_logger and compare the
 * captured lines in order. A websocket_logger filters by two masks, the static one given to its
 * constructor and the dynamic one that set_channels and clear_channels change. The last test gets
 * its lines from a real client whose connection is refused.
 */
#include "websocket/websocket_logger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/wait.h"
#include "websocket_test_support.h"

namespace {

namespace wslog = websocketpp::log;
using error_logger = wslog::websocket_logger<websocketpp::concurrency::basic, wslog::elevel>;
using access_logger = wslog::websocket_logger<websocketpp::concurrency::basic, wslog::alevel>;
using kelv::testing::threaded_log_capture;

TEST(WebsocketLoggerTest, ErrorLogChannelsPickTheLevel) {
  // Channels are single bits. 64 lies past the last named error channel, fatal (32), so it must
  // come out as unknown at error level. The newline belongs to the logged message, since the
  // capture stores the bare payload.
  const std::vector<std::pair<wslog::level, std::string>> rows{
      {1, "trace|[devel] text\n"},    {2, "info|[library] text\n"},
      {4, "info|[info] text\n"},      {8, "warning|[warning] text\n"},
      {16, "error|[error] text\n"},   {32, "critical|[fatal] text\n"},
      {64, "error|[unknown] text\n"},
  };
  threaded_log_capture capture;
  error_logger logger(wslog::elevel::all, wslog::channel_type_hint::error);
  logger.set_channels(wslog::elevel::all);
  std::vector<std::string> expected;
  for (const auto& [channel, line] : rows) {
    logger.write(channel, "text");
    expected.push_back(line);
  }
  EXPECT_EQ(capture.lines(), expected);
}

TEST(WebsocketLoggerTest, AccessHintIsInfoOnEveryChannel) {
  threaded_log_capture capture;
  access_logger logger(wslog::alevel::all, wslog::channel_type_hint::access);
  logger.set_channels(wslog::alevel::all);
  logger.write(wslog::alevel::connect, std::string("opened"));
  logger.write(wslog::alevel::fail, "failed");
  // Same arguments, different hint: the hint alone makes fatal info on the access side and
  // critical on the error side.
  wslog::raw_logger(wslog::channel_type_hint::access).write(32, "fatal", "raw");
  wslog::raw_logger(wslog::channel_type_hint::error).write(32, "fatal", "raw");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"info|[connect] opened\n", "info|[fail] failed\n",
                                      "info|[fatal] raw\n", "critical|[fatal] raw\n"}));
}

TEST(WebsocketLoggerTest, WritesOnlyChannelsOfTheDynamicMask) {
  threaded_log_capture capture;
  error_logger logger(wslog::elevel::all, wslog::channel_type_hint::error);
  logger.write(wslog::elevel::rerror, "before any channel is set");
  logger.set_channels(wslog::elevel::warn | wslog::elevel::rerror);
  EXPECT_TRUE(logger.dynamic_test(wslog::elevel::warn));
  EXPECT_FALSE(logger.dynamic_test(wslog::elevel::info));
  EXPECT_TRUE(logger.static_test(wslog::elevel::devel));
  logger.write(wslog::elevel::info, "not selected");
  // The dynamic mask goes from warn and rerror (8 + 16) to rerror alone (16), so of the next two
  // writes only the second passes.
  logger.clear_channels(wslog::elevel::warn);
  logger.write(wslog::elevel::warn, "cleared");
  logger.write(wslog::elevel::rerror, "kept");
  // Selecting none empties the mask, including the rerror bit that was still set.
  logger.set_channels(wslog::elevel::none);
  logger.write(wslog::elevel::rerror, "all cleared");

  // Channels outside the static set can never be selected; the library tests that set before it
  // builds a line.
  error_logger narrow(wslog::elevel::all ^ wslog::elevel::devel, wslog::channel_type_hint::error);
  EXPECT_FALSE(narrow.static_test(wslog::elevel::devel));
  narrow.set_channels(wslog::elevel::all);
  EXPECT_FALSE(narrow.dynamic_test(wslog::elevel::devel));
  narrow.write(wslog::elevel::devel, "never");
  narrow.write(wslog::elevel::library, "selected");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"error|[error] kept\n", "info|[library] selected\n"}));
}

TEST(WebsocketLoggerTest, WritesNothingWithoutDefaultLogger) {
  threaded_log_capture capture;  // gives the previous default logger back
  spdlog::set_default_logger(nullptr);
  error_logger logger(wslog::elevel::all, wslog::channel_type_hint::error);
  logger.set_channels(wslog::elevel::all);
  logger.write(wslog::elevel::fatal, "into the void");
  // With no default logger the call has to return without reading the null name and text.
  wslog::raw_logger(wslog::channel_type_hint::access).write(1, nullptr, nullptr);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(WebsocketLoggerTest, ClientRoutesTheLibrarysErrorLogButNotItsAccessLog) {
  // A port nobody listens on: bound, never listening.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  threaded_log_capture capture;
  kelv::testing::recorded_client client;
  client->set_port(ntohs(address.sin_port));
  client->start();
  ASSERT_TRUE(kelv::testing::wait_for([&] { return client.count("fail") >= 1; }));
  client->stop();
  ::close(holder);

  std::size_t library_lines = 0;
  for (const auto& line : capture.lines()) {
    // Cuts off the level: "error|[error] text" becomes "[error] text".
    const auto message = line.substr(line.find('|') + 1);
    // The client's own lines reach the same logger, so the library's are told apart by the channel
    // tag at their start.
    library_lines += message.rfind("[error] ", 0) == 0 || message.rfind("[info] ", 0) == 0;
    for (const char* access : {"[connect]", "[disconnect]", "[fail]", "[http]"}) {
      EXPECT_EQ(message.find(access), std::string::npos) << line;
    }
  }
  // Only a lower bound, because the client may retry several times before it is stopped.
  EXPECT_GE(library_lines, 1u);
}

}  // namespace
