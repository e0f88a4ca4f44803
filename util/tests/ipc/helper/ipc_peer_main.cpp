// The far end of the IPC node tests: a local server at level 0 that everyone may reach.
//
//   ipc_peer NAME [RECORD]   listens at NAME, says "ready", echoes every frame of every
//                            connection; with RECORD appends each frame it receives to that file
//                            as one line, before echoing it
//
// It runs until killed, or until the test that started it ends.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "local_connection/local_server.h"

namespace lc = kelv::local_connection;

namespace {

std::FILE* g_record = nullptr;
std::mutex g_record_mutex;

void echo(const std::shared_ptr<lc::Connection>& connection) {
  connection->async_read([connection](lc::ErrorCode code, const std::vector<std::uint8_t>& data) {
    if (code != lc::Success) {
      connection->close();
      return;
    }
    if (g_record) {
      std::lock_guard<std::mutex> lock(g_record_mutex);
      std::fwrite(data.data(), 1, data.size(), g_record);
      std::fputc('\n', g_record);
      std::fflush(g_record);
    }
    connection->async_write(data, [](lc::ErrorCode) {});
    echo(connection);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // A test that crashes leaves no peer behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc > 2) {
    g_record = std::fopen(argv[2], "a");
    if (!g_record) return 3;
  }
  lc::ConnectionConfig config;
  config.name = argv[1];
  config.securityLevel = lc::AnyPeer;
  config.everyoneAccess = true;
  auto server = lc::impl::platform::createServer(std::move(config));
  server->start([](std::shared_ptr<lc::Connection> connection) { echo(connection); });
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}
