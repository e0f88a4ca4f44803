// A peer process for the local transport's tests.
//
//   peer serve NAME LEVEL [NOFILE]   listens at NAME (everyone may connect), says "ready", echoes
//                                    every frame of every connection; NOFILE caps its descriptors
//   peer connect NAME LEVEL          connects once, says "connected" or "failed <reason>", echoes
//
// It runs until killed.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "local_connection/local_client.h"
#include "local_connection/local_server.h"

namespace lc = kelv::local_connection;

namespace {

void echo(const std::shared_ptr<lc::Connection>& connection) {
  connection->async_read([connection](lc::ErrorCode code, const std::vector<std::uint8_t>& data) {
    if (code != lc::Success) {
      connection->close();
      return;
    }
    connection->async_write(data, [](lc::ErrorCode) {});
    echo(connection);
  });
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  lc::ConnectionConfig config;
  config.name = argv[2];
  config.securityLevel = static_cast<lc::SecurityLevel>(std::atoi(argv[3]));
  config.everyoneAccess = true;
  std::unique_ptr<lc::ILocalServer> server;
  std::unique_ptr<lc::LocalClient> client;
  if (mode == "serve") {
    if (argc > 4) {
      const rlim_t limit = std::strtoul(argv[4], nullptr, 10);
      const struct rlimit cap = {limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &cap) != 0) return 3;
    }
    server = lc::impl::platform::createServer(std::move(config));
    server->start([](std::shared_ptr<lc::Connection> connection) { echo(connection); });
    say("ready");
  } else if (mode == "connect") {
    client = std::make_unique<lc::LocalClient>(config);
    client->start(
        [](std::shared_ptr<lc::Connection> connection) {
          say("connected");
          echo(connection);
        },
        [](lc::ClientConnectionError error) { say("failed " + std::to_string(error)); });
  } else {
    return 2;
  }
  for (;;) ::pause();
}
