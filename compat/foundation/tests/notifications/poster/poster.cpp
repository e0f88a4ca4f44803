// notifications_poster NAME COUNT WAIT_MS: posts COUNT distributed notifications NAME with the
// objects "0", "1", ..., each post waiting at most WAIT_MS for room; exits 0 when every post went
// out. The other process of the tests that count what crosses between processes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compat/foundation/distributed_notifications.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: notifications_poster NAME COUNT WAIT_MS\n");
    return 2;
  }
  namespace foundation = kelv::compat::foundation;
  foundation::set_post_wait_limit(std::chrono::milliseconds(std::atoi(argv[3])));
  auto& center = foundation::DistributedNotificationCenter::default_center();
  const int count = std::atoi(argv[2]);
  int failed = 0;
  for (int i = 0; i < count; ++i) failed += !center.post(argv[1], std::to_string(i), "");
  return failed == 0 ? 0 : 1;
}
