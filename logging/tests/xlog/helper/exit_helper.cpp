// Traces from a static destructor and from a detached thread after main has returned.

#include <atomic>
#include <thread>

#include "xlog/xlog.h"

namespace {

struct TracesWhenDestroyed {
  ~TracesWhenDestroyed() {
    xlog::xTrace2a("exit", 0, "TracesWhenDestroyed::~TracesWhenDestroyed()", "%s",
                   "static destructor traced");
  }
};

TracesWhenDestroyed traces_at_exit;
std::atomic<int> rounds{0};

}  // namespace

int main() {
  xlog::xTrace2a("exit", 0, "int main()", "%s", "main traced");
  std::thread([] {
    for (;;) {
      xlog::xTrace2a("exit", 4, "void thread()", "detached thread round %d", rounds.load());
      ++rounds;
    }
  }).detach();
  while (rounds.load() < 1000) std::this_thread::yield();
  return 0;
}
