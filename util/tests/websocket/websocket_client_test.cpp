/*
 * Runs the websocket client against real listeners and watches it from outside, through the events
 * and messages it reports, the frames and handshakes the server records, and the log lines. The
 * client works on a thread of its own, so a test changes one thing, polls until the expected count
 * appears, and only then checks the rest. The cases cover the exchange of frames, reconnecting,
 * repeated starts and stops, connections that cannot be made, and a peer run by another user,
 * which has to be refused.
 */
#include "websocket/websocket_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelv/common_protocol/message.pb.h"
#include "server/echo_server.h"
#include "support/require.h"
#include "support/server_process.h"
#include "support/wait.h"
#include "websocket_test_support.h"

namespace {

using kelv::testing::recorded_client;
using kelv::testing::threaded_log_capture;
using kelv::testing::wait_for;
using kelv::testing::websocket_echo_server;
using kelv::util::websocket_client;
using namespace std::chrono_literals;

TEST(WebsocketClientTest, ExchangesFramesWithTheSubprotocolAndOpcodeSet) {
  // The binary payload is built with an explicit length of 4, because its NUL byte would otherwise
  // end the string after "b". Its last byte is not valid UTF-8, which only a binary frame may
  // carry.
  struct row {
    std::string subprotocol;
    websocket_client::opcode opcode;
    std::string handshake;
    int frame_opcode;
    std::string payload;
  };
  // Text frames carry UTF-8 only; the library refuses anything else.
  for (const row& r :
       std::vector<row>{{"protobuf", websocket_client::opcode::binary, "protobuf", 2,
                         std::string("b\0n\xff", 4)},
                        {"", websocket_client::opcode::text, "", 1, "t\xc3\xa9xt"}}) {
    SCOPED_TRACE("subprotocol \"" + r.subprotocol + "\"");
    websocket_echo_server server;
    ASSERT_NE(server.port(), 0);
    recorded_client client;
    client->set_port(server.port());
    client->set_subprotocol(r.subprotocol, r.opcode);
    EXPECT_EQ(client->subprotocol(), r.subprotocol);
    // A message sent before the connection is open is refused, not queued. The exact list of three
    // messages further down would reveal it if it were delivered later.
    EXPECT_FALSE(client->send("before open"));
    client->start();
    ASSERT_TRUE(wait_for([&] { return client.count("open") == 1; }));
    // Needs no wait of its own, as the server records the handshake before it accepts, and so
    // before the client can report the connection as open.
    EXPECT_EQ(server.handshakes(), std::vector<std::string>{r.handshake});

    const std::string& payload = r.payload;
    ASSERT_TRUE(client->send(payload));
    // This overload builds a small JSON text from the verb and path, while the one that takes a
    // Message sends its serialised bytes.
    ASSERT_TRUE(client->send(kelv::protocol::Message_Verb_GET, "/x"));
    kelv::protocol::Message message;
    // In the text row these serialised bytes travel in a text frame, so the field values must be
    // such that the result is still valid UTF-8.
    message.set_msg_id("17");
    message.set_verb(kelv::protocol::Message_Verb_SET);
    message.set_path("/settings");
    std::string serialised;
    ASSERT_TRUE(message.SerializeToString(&serialised));
    ASSERT_TRUE(client->send(message));

    ASSERT_TRUE(wait_for([&] { return client.messages().size() == 3; }));
    const std::vector<std::string> expected{payload, R"({"verb":"GET","path":"/x"})", serialised};
    EXPECT_EQ(client.messages(), expected);
    // Complete without a further wait, since the server records each frame before echoing it and
    // all three echoes have arrived.
    const auto received = server.received();
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].opcode, r.frame_opcode);
      EXPECT_EQ(received[i].payload, expected[i]);
    }
    client->stop();
    // Each event must have been reported on the client's worker thread, not on the thread that
    // calls start and stop.
    for (const auto& e : client.events()) EXPECT_EQ(e.thread, "Websocket client worker") << e.what;
  }
}

TEST(WebsocketClientTest, ReconnectsAfterTheServerClosesOrGoesAway) {
  auto server = std::make_unique<websocket_echo_server>();
  const auto port = server->port();
  ASSERT_NE(port, 0);
  recorded_client client;
  client->set_port(port);
  client->start();
  ASSERT_TRUE(wait_for([&] { return client.count("open") == 1; }));

  // The server may learn of the connection after the client does.
  ASSERT_TRUE(wait_for([&] { return server->open_connections() == 1; }));
  // Closes only the connections the server knows of when the request runs on its loop. Without the
  // wait above, it could find none, and the close event would not come.
  server->drop_connections();
  ASSERT_TRUE(wait_for([&] { return client.count("close") == 1; }));
  // Relies on the client still being between connections, so the pause before its next attempt has
  // to outlast the poll that saw the close.
  EXPECT_FALSE(client->send("after close"));
  ASSERT_TRUE(wait_for([&] { return client.count("open") == 2; }));
  EXPECT_EQ(client.count("close"), 1u);
  EXPECT_TRUE(client->send("again"));

  // Gone: every attempt fails until a server listens on the port again.
  server.reset();
  // At least three, not exactly three, because attempts go on while the test polls and the count
  // may pass the mark between two looks.
  ASSERT_TRUE(wait_for([&] { return client.count("fail") >= 3; }));
  // One close from drop_connections and one from the server's destruction. The failed attempts
  // since then count as "fail" and add no close.
  EXPECT_EQ(client.count("close"), 2u);
  EXPECT_FALSE(client->send("nobody there"));
  // Takes the old port again, so the client gets through without being given new settings.
  server = std::make_unique<websocket_echo_server>(port);
  ASSERT_EQ(server->port(), port);
  ASSERT_TRUE(wait_for([&] { return client.count("open") == 3; }));
  EXPECT_TRUE(client->send("back"));
  // The echo of "again" may already be there (or not, if the server went first).
  ASSERT_TRUE(wait_for([&] {
    const auto messages = client.messages();
    return !messages.empty() && messages.back() == "back";
  }));

  // The events alternate: every close or failure follows an open or a failure, never two opens.
  std::string previous;
  // An allowed run is open, close, open, close, fail, fail, fail, open. Other events leave
  // `previous` as it is, so they cannot hide two opens in a row.
  for (const auto& e : client.events()) {
    if (e.what == "open") {
      EXPECT_NE(previous, "open");
    }
    if (e.what == "open" || e.what == "close" || e.what == "fail") previous = e.what;
  }
}

TEST(WebsocketClientTest, StartAndStopRefuseRepeatsAndMayBeRepeated) {
  websocket_echo_server server;
  threaded_log_capture capture;
  recorded_client client;
  client->set_port(server.port());
  // Stopping a client that was not started does nothing but log a line.
  client->stop();
  EXPECT_EQ(capture.count_containing(
                "info|ignoring request to stop websocket client -> already stopped!\n"),
            1u);
  client->start();
  ASSERT_TRUE(wait_for([&] { return client.count("open") == 1; }));
  client->start();
  EXPECT_EQ(capture.count_containing(
                "info|ignoring request to start websocket client -> already started!\n"),
            1u);
  EXPECT_TRUE(client->send("still up"));
  ASSERT_TRUE(wait_for([&] { return client.messages().size() == 1; }));
  // The second start made no second connection.
  EXPECT_EQ(client.count("open"), 1u);

  // A stopped client starts again; stopping drops the connection at once.
  client->stop();
  EXPECT_FALSE(client->send("stopped"));
  // The client is done at once, but the server notices the lost connection on its own thread and
  // needs the wait.
  ASSERT_TRUE(wait_for([&] { return server.open_connections() == 0; }));
  client->start();
  ASSERT_TRUE(wait_for([&] { return client.count("open") == 2; }));
  EXPECT_TRUE(client->send("restarted"));

  // Destroying a started client stops it.
  client.destroy();
  ASSERT_TRUE(wait_for([&] { return server.open_connections() == 0; }));
  // Two in all, one for the first start and one for the restart. The refused start launched no
  // thread.
  EXPECT_EQ(capture.count_containing("debug|Websocket client thread started"), 2u);
  EXPECT_EQ(capture.count_containing("debug|Websocket client thread stopped"), 2u);
}

TEST(WebsocketClientTest, StopRightAfterStartEnds) {
  websocket_echo_server server;
  recorded_client client;
  client->set_port(server.port());
  // Many rounds let the stop fall at different moments of the thread's start. A stop request lost
  // in one of them would leave the test hanging here.
  for (int round = 0; round < 200; ++round) {
    client->start();
    client->stop();
  }
  client->start();
  // At least one, as some of the rounds above may have got as far as an open connection.
  EXPECT_TRUE(wait_for([&] { return client.count("open") >= 1; }));
}

TEST(WebsocketClientTest, RetriesAConnectionThatCannotBeMade) {
  websocket_echo_server server;
  threaded_log_capture capture;
  recorded_client client;
  // No connection can be made to port 0. The attempt fails while it is being set up, so it is
  // logged and retried but raises no event.
  client->set_port(0);
  client->start();
  const std::string line = "error|Websocket connection to ws://127.0.0.1:0 could not be created: ";
  ASSERT_TRUE(wait_for([&] { return capture.count_containing(line) >= 3; }));
  EXPECT_TRUE(client.events().empty());
  // Changed while the client is running: a later attempt must pick up the new port without a
  // restart.
  client->set_port(server.port());
  ASSERT_TRUE(wait_for([&] { return client.count("open") == 1; }));
}

TEST(WebsocketClientTest, RefusesPeersOfOtherUsers) {
  // Only root can start a process under another user's id, as setpriv does below.
  KELV_REQUIRE(kelv::testing::needs::root());
  KELV_REQUIRE(kelv::testing::needs::tool("setpriv"));
  KELV_REQUIRE(kelv::testing::needs::tool("/usr/bin/python3"));
  // A listener of nobody's that reports every byte it receives on its standard error.
  kelv::testing::server_process listener(
      "/usr/bin/setpriv",
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
       "import socket, sys\n"
       "s = socket.socket()\n"
       "s.bind(('127.0.0.1', 0))\n"
       "s.listen(8)\n"
       "print(s.getsockname()[1], flush=True)\n"
       "while True:\n"
       "    c, _ = s.accept()\n"
       "    data = c.recv(4096)\n"
       "    if data: sys.stderr.write('listener got %d bytes\\n' % len(data))\n"
       "    c.close()\n"});
  // The script prints its port after it has begun to listen, so a first line means that
  // connections are possible.
  ASSERT_FALSE(listener.first_line().empty());
  const auto port = static_cast<std::uint16_t>(std::stoi(listener.first_line()));

  threaded_log_capture capture;
  recorded_client client;
  client->set_port(port);
  client->start();
  const std::string refused =
      "warning|Websocket peer on port " + std::to_string(port) + " belongs to uid 65534: refused";
  // A refusal is reported as a failed attempt, and the client keeps trying. Three of them show
  // that the owner is checked anew for each connection.
  ASSERT_TRUE(wait_for([&] { return client.count("fail") >= 3; }));
  client->stop();
  EXPECT_GE(capture.count_containing(refused), 3u);
  // The listener accepts at the TCP level, yet the client must not report the connection as open.
  EXPECT_EQ(client.count("open"), 0u);
}

}  // namespace
