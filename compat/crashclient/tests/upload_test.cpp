/*
 * Exercises the C interface against a local recording server, following an envelope from capture
 * through the spool folder to its upload and deletion. The fixture shortens the retry waits before
 * a client starts, and the tests watch two places: the requests the server recorded and the files
 * left in the database folder. A file that stays means the event was not delivered, and an empty
 * folder means it was accepted. The later tests cover what must stop an upload or a start, such as
 * an unknown certificate authority, a linked or foreign folder and a full spool.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "compat/crashclient/sentry.h"
#include "compat/crashclient/tuning.h"
#include "envelope_split.h"
#include "support/envelope_recorder.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace {

using kelv::testing::envelope_recorder;
using kelv::testing::spool_files;

// Turns the 36-character text form into the 32 digits used in envelopes by dropping the four
// dashes.
std::string hex_of(const sentry_uuid_t& id) {
  char text[37];
  sentry_uuid_as_string(&id, text);
  std::string hex = text;
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return hex;
}

// Native-face client tests: a scratch host root, short retry waits, and a shut-down at the end.
class NativeClient : public ::testing::Test {
 protected:
  // The tuning is process-wide, so the former one is kept for TearDown. It has to be in place
  // before start, which each test calls itself.
  void SetUp() override {
    kelv::compat::crashclient::tuning fast;
    fast.first_retry = std::chrono::milliseconds(50);
    fast.longest_retry = std::chrono::milliseconds(200);
    fast.transfer_timeout = std::chrono::seconds(5);
    m_previous = kelv::compat::crashclient::set_tuning(fast);
  }
  void TearDown() override {
    // Stops the client before the tuning goes back, so no sender runs on with changed waits.
    // Several tests have already shut down by then, so a second call must do no harm.
    sentry_shutdown();
    kelv::compat::crashclient::set_tuning(m_previous);
  }

  // An empty dsn leaves the data source unset, which is the mode that only stores. The options
  // belong to sentry_init from the last line on, even when it fails, so nothing is freed here. The
  // handler path need not exist because it is only recorded.
  int start(const std::string& dsn, const std::string& attachment = {}) {
    sentry_options_t* options = sentry_options_new();
    if (!dsn.empty()) sentry_options_set_dsn(options, dsn.c_str());
    sentry_options_set_database_path(options, database.c_str());
    sentry_options_set_release(options, "1.2.3");
    sentry_options_set_environment(options, "Production");
    sentry_options_set_handler_path(options, "/nowhere/crashpad_handler");
    sentry_options_set_shutdown_timeout(options, 2000);
    if (!attachment.empty()) sentry_options_add_attachment(options, attachment.c_str());
    return sentry_init(options);
  }

  static sentry_uuid_t capture(const char* text) {
    return sentry_capture_event(sentry_value_new_message_event(SENTRY_LEVEL_ERROR, "test", text));
  }

  kelv::testing::host_root root;
  const std::string database = root / "db/sentry_db_test";

 private:
  kelv::compat::crashclient::tuning m_previous;
};

TEST_F(NativeClient, UploadsOneEnvelopeWithScopeFramesAndAttachmentThenDeletesIt) {
  envelope_recorder server;
  ASSERT_TRUE(server.running());
  const std::string attachment = root / "settings.json";
  // The length is given because the text contains a NUL: 7 bytes of JSON, a newline, 00, ff and 7
  // bytes of " binary" make 17. Without it the string would end after the newline.
  const std::string bytes = std::string("{\"a\":1}\n\x00\xff binary", 17);
  kelv::testing::write_file(attachment, bytes);
  ASSERT_EQ(start(server.dsn(), attachment), 0);

  sentry_value_t user = sentry_value_new_object();
  sentry_value_set_by_key(user, "id", sentry_value_new_string("machine-1"));
  sentry_set_user(user);
  sentry_set_tag("coreCount", "8");
  sentry_value_t extra = sentry_value_new_object();
  sentry_value_set_by_key(extra, "applicationMemoryMB", sentry_value_new_int32(42));
  sentry_set_extra("SystemInfo", extra);
  sentry_add_breadcrumb(sentry_value_new_breadcrumb("default", "first step"));
  sentry_value_t event = sentry_value_new_message_event(SENTRY_LEVEL_FATAL, "test", "boom");
  sentry_event_value_add_stacktrace(event, nullptr, 0);
  const std::string id = hex_of(sentry_capture_event(event));
  ASSERT_EQ(id.size(), 32u);

  ASSERT_TRUE(server.wait_for_requests(1));
  // The client deletes the file only after the server's answer, so the request can be visible
  // while the file still exists; hence a second wait.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return spool_files(database).empty(); }));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request["path"], "/api/42/envelope/");
  EXPECT_EQ(request["headers"]["Content-Type"], "application/x-sentry-envelope");
  const std::string auth = request["headers"]["X-Sentry-Auth"];
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(auth.rfind("Sentry sentry_version=7, sentry_key=", 0), 0u) << auth;
  // The trailing comma makes sure the key ends there and is not merely the beginning of a longer
  // one.
  EXPECT_NE(auth.find(std::string("sentry_key=") + envelope_recorder::kKey + ","),
            std::string::npos);
  EXPECT_NE(auth.find("sentry_client="), std::string::npos);

  const auto& envelope = request["envelope"];
  EXPECT_EQ(envelope["header"]["event_id"], id);
  EXPECT_EQ(envelope["header"]["dsn"], server.dsn());
  ASSERT_EQ(envelope["items"].size(), 2u);
  const auto& payload = envelope["items"][0]["json"];
  EXPECT_EQ(envelope["items"][0]["header"]["type"], "event");
  EXPECT_EQ(payload["event_id"], id);
  EXPECT_EQ(payload["level"], "fatal");
  EXPECT_EQ(payload["release"], "1.2.3");
  EXPECT_EQ(payload["user"]["id"], "machine-1");
  EXPECT_EQ(payload["tags"]["coreCount"], "8");
  EXPECT_EQ(payload["extra"]["SystemInfo"]["applicationMemoryMB"], 42);
  EXPECT_EQ(payload["breadcrumbs"]["values"][0]["message"], "first step");
  EXPECT_FALSE(payload["threads"]["values"][0]["stacktrace"]["frames"].empty());
  const auto& file = envelope["items"][1];
  EXPECT_EQ(file["header"]["type"], "attachment");
  EXPECT_EQ(file["header"]["filename"], "settings.json");
  EXPECT_EQ(file["header"]["length"], bytes.size());
  // The 34 digits are the 17 bytes written above, with 0a, 00 and ff in the middle, which shows
  // the attachment was sent as binary and not cut or re-encoded.
  EXPECT_EQ(file["hex"], "7b2261223a317d0a00ff2062696e617279");
}

TEST_F(NativeClient, KeepsTheEnvelopeWhileTheServerFailsAndSendsItOnceAfterwards) {
  envelope_recorder server;
  // Set before the client starts, so that even the first attempt fails.
  server.answer(500);
  ASSERT_EQ(start(server.dsn()), 0);
  const std::string id = hex_of(capture("retry me"));
  ASSERT_TRUE(server.wait_for_requests(3));  // the first attempt and two retries
  EXPECT_EQ(spool_files(database).size(), 1u);
  server.answer(200);
  ASSERT_TRUE(kelv::testing::wait_for([&] { return spool_files(database).empty(); }));
  // Stopping the sender makes the list of requests final; a duplicate sent later would otherwise
  // escape the count.
  sentry_shutdown();
  int accepted = 0;
  for (const auto& request : server.requests()) {
    // Retries must resend the same stored envelope and not build a new event.
    EXPECT_EQ(request["envelope"]["header"]["event_id"], id);
    if (request["status"] == 200) ++accepted;
  }
  EXPECT_EQ(accepted, 1);
}

TEST_F(NativeClient, SendsOnceAfterTheServerComesUp) {
  // Nothing listens on this port yet, so the first attempts fail to connect; the server further
  // down then takes the same port, which the client already has in its data source.
  const int port = envelope_recorder::free_port();
  ASSERT_EQ(start(envelope_recorder::dsn_for(port)), 0);
  const std::string id = hex_of(capture("while down"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few failed attempts
  EXPECT_EQ(spool_files(database).size(), 1u);
  envelope_recorder server(port);
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(kelv::testing::wait_for([&] { return spool_files(database).empty(); }));
  const auto requests = server.requests();
  // The earlier attempts never reached a server, so exactly one request is recorded.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["envelope"]["header"]["event_id"], id);
}

TEST_F(NativeClient, WithoutANameNothingLeavesTheMachineThenOrLater) {
  envelope_recorder server;
  ASSERT_EQ(start(""), 0);
  // The id check needs an address and capture returns a temporary, so the id is held on the heap
  // until the end of the expression.
  EXPECT_FALSE(sentry_uuid_is_nil(std::make_unique<sentry_uuid_t>(capture("local")).get()));
  sentry_shutdown();
  ASSERT_EQ(spool_files(database).size(), 1u);

  ASSERT_EQ(start(server.dsn()), 0);  // a later client with a name, same folder
  // Longer than the longest retry wait of 200 ms, so a sender that had picked up the old envelope
  // would have had time to try.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sentry_shutdown();
  // Counts connections and not just requests, so even an attempt without a complete request would
  // show.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(spool_files(database).size(), 1u);
}

TEST_F(NativeClient, UploadsOverTlsOnlyToAHostItsRootsVouchFor) {
  envelope_recorder server(0, true);
  ASSERT_TRUE(server.running());
  // Without the test authority among the trusted roots the upload is refused at the handshake.
  ASSERT_EQ(start(server.dsn()), 0);
  capture("untrusted");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sentry_shutdown();
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(spool_files(database).size(), 1u);

  // Written between the two clients, because the second one must find the authority when it
  // starts.
  root.write_facts("{\"tls_ca_file\": \"" + kelv::testing::test_ca::get().pem("ca") + "\"}");
  ASSERT_EQ(start(server.dsn()), 0);
  // There is no new capture: the second client delivers the envelope the first one left behind.
  // Unlike the envelope in the previous test, this one was captured with a data source.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return spool_files(database).empty(); }));
  ASSERT_EQ(server.requests().size(), 1u);
}

TEST_F(NativeClient, RootIgnoresATrustFileOthersCouldWrite) {
  KELV_REQUIRE(kelv::testing::needs::root());
  envelope_recorder server(0, true);
  const std::string roots = root / "roots.pem";
  kelv::testing::write_file(roots,
                            kelv::testing::read_file(kelv::testing::test_ca::get().pem("ca")));
  // The file holds the same authority that makes the upload succeed in the test above, so only its
  // mode, writable by group and others, can cause the refusal.
  ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
  root.write_facts("{\"tls_ca_file\": \"" + roots + "\"}");
  // Has to exist before start, so that a warning given while starting is caught as well.
  kelv::testing::log_capture log;
  ASSERT_EQ(start(server.dsn()), 0);
  capture("not through a writable trust file");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sentry_shutdown();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(log.take().find("warning|Crash reports: " + roots), std::string::npos);
}

TEST_F(NativeClient, GoesThroughTheHostFactsProxy) {
  envelope_recorder proxy;
  root.write_facts(R"({"proxies": {"HTTPEnable": 1, "HTTPProxy": "127.0.0.1", "HTTPPort": )" +
                   std::to_string(proxy.port()) + "}}");
  // Names under .invalid never resolve, so the request can arrive only if the client hands it to
  // the proxy.
  ASSERT_EQ(start(std::string("http://") + envelope_recorder::kKey + "@upstream.invalid/42"), 0);
  capture("through the proxy");
  ASSERT_TRUE(proxy.wait_for_requests(1));
  // A plain HTTP request through a proxy names the full URL in its request line, so the recorded
  // path includes scheme and host.
  EXPECT_EQ(proxy.requests()[0]["path"], "http://upstream.invalid/api/42/envelope/");
}

TEST_F(NativeClient, ShutdownFlushIsBoundedByItsTimeout) {
  // A listener that accepts connections (the kernel does) but never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // The address was bound with port 0, so the kernel chose the port and it has to be read back for
  // the data source.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  sentry_options_t* options = sentry_options_new();
  sentry_options_set_dsn(options, envelope_recorder::dsn_for(ntohs(address.sin_port)).c_str());
  sentry_options_set_database_path(options, database.c_str());
  // Built by hand because start fixes the timeout at 2000 ms.
  sentry_options_set_shutdown_timeout(options, 300);
  ASSERT_EQ(sentry_init(options), 0);
  capture("stuck");
  const auto begin = std::chrono::steady_clock::now();
  sentry_shutdown();
  // The limit lies between the 300 ms shutdown timeout and the 5 s transfer timeout: a shutdown
  // that waited for the hanging transfer to give up would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(spool_files(database).size(), 1u);
  ::close(listener);
}

TEST_F(NativeClient, RefusesADatabaseFolderThatIsALinkOrNotItsOwn) {
  kelv::testing::make_folders(root / "elsewhere");
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (root / "db").c_str()), 0);
  // Both the parent db and the last folder are now links, and the path still leads to a real
  // folder, so the refusal must come from the links themselves.
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), database.c_str()), 0);
  EXPECT_NE(start(""), 0);
  EXPECT_TRUE(sentry_uuid_is_nil(std::make_unique<sentry_uuid_t>(capture("x")).get()));
  ::unlink(database.c_str());

  // Here the database folder is real and only its envelopes entry is a link. The symlink call
  // would fail if the refused start had already created that entry.
  ASSERT_EQ(::symlink((root / "tmp").c_str(), (root / "elsewhere/envelopes").c_str()), 0);
  EXPECT_NE(
      [&] {
        sentry_options_t* options = sentry_options_new();
        sentry_options_set_database_path(options, (root / "elsewhere").c_str());
        return sentry_init(options);
      }(),
      0);
}

TEST_F(NativeClient, RefusesAnotherUsersFolder) {
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::make_folders(database + "/envelopes");
  // Only the inner folder changes owner, so checking the database folder alone would not be enough
  // to refuse. Giving a file away needs root.
  ASSERT_EQ(::chown((database + "/envelopes").c_str(), 65534, 65534), 0);
  EXPECT_NE(start(""), 0);
}

TEST_F(NativeClient, SpoolFolderIsPrivateAndHoldsAtMostTheLimit) {
  // Starts from the fixture's fast tuning and changes one field; TearDown still restores the
  // tuning from before SetUp.
  auto limited = kelv::compat::crashclient::current_tuning();
  limited.spool_limit = 3;
  kelv::compat::crashclient::set_tuning(limited);
  kelv::testing::make_folders(database + "/envelopes");
  ::chmod((database + "/envelopes").c_str(), 0777);
  ASSERT_EQ(start(""), 0);
  struct stat status {};
  ASSERT_EQ(::stat((database + "/envelopes").c_str(), &status), 0);
  // The folder already existed with mode 0777, so start must tighten what it finds and not only
  // what it creates. The mask also covers the set-id and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  for (int i = 0; i < 3; ++i) {
    const sentry_uuid_t id = capture("kept");
    EXPECT_FALSE(sentry_uuid_is_nil(&id));
  }
  // The limit is 3, so the fourth capture is turned away with the nil id; the three older files
  // stay and none makes room for it.
  const sentry_uuid_t refused = capture("refused");
  EXPECT_TRUE(sentry_uuid_is_nil(&refused));
  const auto files = spool_files(database);
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) {
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
}

TEST_F(NativeClient, WithoutAStartedClientNothingIsKeptAndValuesAreReleased) {
  // SetUp starts no client. The test keeps no handle to these values, so only the called functions
  // can give the references back.
  sentry_set_user(sentry_value_new_object());
  sentry_set_extra("k", sentry_value_new_list());
  sentry_add_breadcrumb(sentry_value_new_breadcrumb("default", "lost"));
  const sentry_uuid_t id = capture("nobody listens");
  EXPECT_TRUE(sentry_uuid_is_nil(&id));  // LeakSanitizer checks the releases
}

}  // namespace
