// The kernel-extension loader and unloader ("/sbin/kextload", "/sbin/kextunload"; one program
// built twice, KELV_KEXT_OP naming its request): hands the extension's path to kelv-launchd,
// which journals the request and refuses it, and prints the path with the answer on standard
// error. Exit status 0 only when the daemon accepted; 1 otherwise, also without a daemon.

#include <cstdio>
#include <filesystem>
#include <string>

#include "compat/launchd/channel.h"

int main(int argc, char** argv) {
  const char* op = KELV_KEXT_OP;
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "Usage: %s <extension>\n", op);
    return 1;
  }
  std::error_code error;
  const std::string path = std::filesystem::absolute(argv[1], error).lexically_normal().string();
  auto channel = kelv::compat::launchd::Channel::connect();
  if (!channel) {
    std::fprintf(stderr, "%s: cannot reach launchd at %s\n", op,
                 kelv::compat::launchd::socket_path().c_str());
    return 1;
  }
  const auto reply = channel->request({{"op", op}, {"path", path}});
  if (!reply || !reply->body.is_object()) {
    std::fprintf(stderr, "%s: no answer from launchd\n", op);
    return 1;
  }
  if (reply->body.contains("error")) {
    const auto& text = reply->body["error"];
    std::fprintf(stderr, "%s: %s\n", path.c_str(),
                 text.is_string() ? text.get<std::string>().c_str() : "refused");
    return 1;
  }
  return 0;
}
