// kelv-notify-watch NAME: prints every distributed notification of that name, from any object,
// as one JSON line {"name", "object", "user_info", "uid", "pid"} on standard output, until it is
// killed.

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/distributed_notifications.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelv-notify-watch NAME\n");
    return 2;
  }
  namespace foundation = kelv::compat::foundation;
  auto observer = foundation::DistributedNotificationCenter::default_center().add_observer(
      argv[1], "", [](const foundation::DistributedNotification& notification) {
        const nlohmann::json line = {
            {"name", notification.name},
            {"object", notification.object},
            {"user_info", nlohmann::json::parse(notification.user_info_json, nullptr, false)},
            {"uid", notification.sender_uid},
            {"pid", notification.sender_pid}};
        std::cout << line.dump() << std::endl;
      });
  if (!observer) {
    std::fprintf(stderr, "kelv-notify-watch: cannot observe in %s\n",
                 foundation::notification_folder().c_str());
    return 1;
  }
  kelv::compat::cf::RunLoop::main()->run();
  return 0;
}
