/*
 * Checks which peer programs get through at the signed level, with the code under test acting as
 * server and as client. The fixture prepares copies of one peer program that differ in signature,
 * content or signer, and the tests start them as separate processes, since the verdict concerns a
 * running program. Two tests make the path of the running program lead to a properly signed file,
 * to show that the path alone does not decide. The last test calls the check directly, without a
 * peer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "local_connection/certificate.h"
#include "local_connection/local_client.h"
#include "local_connection/local_server.h"
#include "local_connection/security.h"
#include "peers.h"
#include "support/files.h"
#include "support/require.h"
#include "support/server_process.h"
#include "support/shell.h"
#include "support/signing.h"
#include "support/wait.h"

namespace lc = kelv::local_connection;
namespace fs = std::filesystem;
using kelv::testing::quote;
using kelv::testing::wait_for;
using lc::testing::client_events;
using namespace std::chrono_literals;

namespace {

// The trusted leaf and the foreign certificate both carry this exact name.
constexpr const char* kSigner = "Developer: Kelvora Test (T1)";

// Copies of the peer program in every state the check must tell apart.
class trust_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((f.root + "/tmp").c_str(), 01777);
    // The two leaf names differ only in letter case, so the peer signed with the second one shows
    // whether names are compared exactly.
    f.make_leaf("kelvora", kSigner);
    f.make_leaf("lower", "developer: kelvora test (T1)");
    signed_peer = copy("signed");
    f.codesign(signed_peer, "kelvora");
    // Another build: the same program with one more byte, which running it never reads.
    unsigned_peer = copy("unsigned");
    // The extra byte makes the content differ from the signed copy, so that copy's signature does
    // not cover this file even when it is placed beside it.
    kelv::testing::signing_fixture::expect_ok("printf x >> " + quote(unsigned_peer));
    flipped_peer = copy("flipped");
    // Signing has to come before the change below: the peer then has a genuine signature that no
    // longer matches its bytes.
    f.codesign(flipped_peer, "kelvora");
    // The last byte belongs to the section table, which running the program never reads.
    kelv::testing::signing_fixture::expect_ok(
        "python3 -c 'import sys; f=open(sys.argv[1],\"r+b\"); f.seek(-1,2); b=f.read(1); "
        "f.seek(-1,2); f.write(bytes([b[0]^1]))' " +
        quote(flipped_peer));
    lower_peer = copy("lower");
    f.codesign(lower_peer, "lower");
    foreign_peer = copy("foreign");
    // This certificate signs itself but bears the expected name, so only the authority behind it
    // tells this peer from the signed one.
    const std::string foreign = f.dir + "/foreign-ca";
    kelv::testing::signing_fixture::expect_ok(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -keyout " +
        quote(foreign + ".key") + " -out " + quote(foreign + ".pem") + " -subj " +
        quote(std::string("/CN=") + kSigner));
    kelv::testing::signing_fixture::expect_ok(std::string(KELV_CODESIGN) + " --cert " +
                                              quote(foreign + ".pem") + " --key " +
                                              quote(foreign + ".key") + " " + quote(foreign_peer));
  }

  // Gives each name a folder of its own, since every copy is called "peer" and its signature lies
  // beside it as "peer.sig". A name can be used once per test, because copy_file fails when the
  // target exists.
  std::string copy(const std::string& name, const std::string& from = KELV_LOCAL_PEER) {
    const std::string folder = f.dir + "/" + name;
    fs::create_directories(folder);
    const std::string path = folder + "/peer";
    fs::copy_file(from, path);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Whether a client at `level` takes the peer serving at `name`; a refused peer must show as
  // PeerNotTrusted, retried.
  static bool client_accepts(const std::string& name, lc::SecurityLevel level) {
    lc::ConnectionConfig config;
    config.name = name;
    // A short interval keeps the wait for a second failure brief.
    config.pollingInterval = 20;
    config.securityLevel = level;
    client_events events;
    lc::LocalClient client(config);
    client.start(events.on_connected(), events.on_failure());
    // One connection settles the matter, while a refusal takes two failures: the second shows that
    // the client tried again after the first.
    wait_for([&] { return events.connections() > 0 || events.failed().size() >= 2; });
    client.stop();
    const bool connected = events.connections() > 0;
    events.forget();
    if (connected) return true;
    for (auto error : events.failed()) EXPECT_EQ(error, lc::PeerNotTrusted) << name;
    return false;
  }

  kelv::testing::signing_fixture f{KELV_CODESIGN};
  std::string signed_peer, unsigned_peer, flipped_peer, lower_peer, foreign_peer;
};

}  // namespace

TEST_F(trust_fixture, OnlyTheExpectedSignersRunningImagePassesEitherWay) {
  // Only the first case passes. The other four each break one condition: a signature, unchanged
  // content, the exact name, the right authority.
  struct {
    const char* what;
    std::string* program;
    bool passes;
  } cases[] = {
      {"signed", &signed_peer, true},
      {"unsigned", &unsigned_peer, false},
      {"flipped", &flipped_peer, false},
      {"other letter case", &lower_peer, false},
      {"foreign authority", &foreign_peer, false},
  };

  // Server side: one server meets every peer in turn; refused ones are neither listed nor
  // announced, and the next peer is still accepted.
  lc::ConnectionConfig config;
  config.name = "guarded";
  config.securityLevel = lc::SignedPeer;
  auto server = lc::impl::platform::createServer(std::move(config));
  std::atomic<int> accepted{0};
  ASSERT_TRUE(server->start([&](std::shared_ptr<lc::Connection>) { ++accepted; }));
  int expected = 0;
  for (const auto& c : cases) {
    kelv::testing::server_process peer(*c.program, {"peer", "connect", "guarded", "0"});
    // Refused peers are expected to print this too, so it tells only that the peer's own connect
    // went through. The server's verdict is read from the counter.
    EXPECT_EQ(peer.first_line(), "connected") << c.what;
    // A running total, because one server serves all the cases: it becomes 1 with the signed peer
    // and must stay 1 through the four refusals.
    expected += c.passes ? 1 : 0;
    if (c.passes) {
      EXPECT_TRUE(wait_for([&] { return accepted == expected; })) << c.what;
    } else {
      // A refusal raises no event here to wait for, so the pause gives a wrong acceptance time to
      // show up in the counter.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(accepted, expected) << c.what;
    }
  }
  EXPECT_TRUE(server->stop());

  // Client side.
  for (const auto& c : cases) {
    // The pointer difference is the case's index, giving "serving-ok0", then "serving-no1" to
    // "serving-no4", so no client can meet the peer of an earlier case.
    const std::string name =
        std::string("serving-") + (c.passes ? "ok" : "no") + std::to_string(&c - cases);
    kelv::testing::server_process peer(*c.program, {"peer", "serve", name, "0"});
    ASSERT_EQ(peer.first_line(), "ready") << c.what;
    EXPECT_EQ(client_accepts(name, lc::SignedPeer), c.passes) << c.what;
    if (c.passes) {
      // The same running peer is refused at level 2 in spite of its signature and taken at
      // AnyPeer, so the level decides as well as the program.
      EXPECT_FALSE(client_accepts(name, lc::SecurityLevel(2)));
      EXPECT_TRUE(client_accepts(name, lc::AnyPeer));
    }
  }
}

TEST_F(trust_fixture, APeerReplacedOnDiskAfterItStartedIsRefused) {
  const std::string path = copy("swapped", unsigned_peer);
  kelv::testing::server_process peer(path, {"peer", "serve", "swapped", "0"});
  ASSERT_EQ(peer.first_line(), "ready");
  // A trusted copy and its signature take the running program's place.
  fs::copy_file(signed_peer, path + ".new");
  // The rename points the path at a new file while the process keeps running from the old one.
  // Copying straight onto the path would fail, as Linux refuses writes to a program being
  // executed.
  fs::rename(path + ".new", path);
  fs::copy_file(signed_peer + ".sig", path + ".sig");
  // Proves that the file now at the path would pass, so the refusal below must come from the
  // program that is actually running.
  ASSERT_TRUE(lc::security::certificateCheck(path, lc::security::s_kelvoraCertName));
  EXPECT_FALSE(client_accepts("swapped", lc::SignedPeer));
}

TEST_F(trust_fixture, AnUntrustedProgramMountedOverATrustedPathIsRefused) {
  KELV_REQUIRE(kelv::testing::needs::root());
  KELV_REQUIRE(kelv::testing::needs::mount_namespace());
  // The bind mount lives in a mount namespace of the peer's own: there the signed path leads to
  // the unsigned program, while this process still finds the signed file at that path. The nested
  // quoting carries the paths through two shells, and each exec replaces the process instead of
  // starting a child.
  kelv::testing::server_process peer(
      "/bin/sh", {"sh", "-c",
                  "exec unshare -m sh -c " +
                      quote("mount --bind " + quote(unsigned_peer) + " " + quote(signed_peer) +
                            " && exec " + quote(signed_peer) + " serve mounted 0")});
  ASSERT_EQ(peer.first_line(), "ready");
  EXPECT_FALSE(client_accepts("mounted", lc::SignedPeer));
}

TEST(PeerCheckTest, LevelsWithoutAPeer) {
  // A descriptor of -1 has no socket behind it, so SignedPeer must refuse it just as it refuses a
  // null pointer, while AnyPeer passes without any descriptor.
  int fd = -1;
  EXPECT_TRUE(lc::isConnectionSecure(lc::AnyPeer, nullptr, lc::ConnectionType::Client));
  EXPECT_FALSE(lc::isConnectionSecure(lc::SecurityLevel(2), &fd, lc::ConnectionType::Server));
  EXPECT_FALSE(lc::isConnectionSecure(lc::SignedPeer, nullptr, lc::ConnectionType::Server));
  EXPECT_FALSE(lc::isConnectionSecure(lc::SignedPeer, &fd, lc::ConnectionType::Server));
}
