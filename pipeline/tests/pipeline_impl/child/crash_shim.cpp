// A preloaded library that kills its process at the N-th file change once armed: N comes from
// KELV_CRASH_AT when the program calls kelv_crash_shim_arm(). Counted are rename, renameat,
// renameat2, unlink, unlinkat, rmdir, remove, and write to a regular file; the process dies by
// SIGKILL before the N-th one happens.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<bool> armed{false};
std::atomic<long> crash_at{0};
std::atomic<long> seen{0};

void step() {
  if (!armed.load()) return;
  if (seen.fetch_add(1) + 1 == crash_at.load()) ::raise(SIGKILL);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void kelv_crash_shim_arm() {
  const char* at = std::getenv("KELV_CRASH_AT");
  crash_at = at != nullptr ? std::atol(at) : 0;
  seen = 0;
  armed = true;
}

int rename(const char* from, const char* to) {
  step();
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  step();
  return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  step();
  return next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
      from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  step();
  return next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dir, const char* path, int flags) {
  step();
  return next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}

int rmdir(const char* path) {
  step();
  return next<int (*)(const char*)>("rmdir")(path);
}

int remove(const char* path) {
  step();
  return next<int (*)(const char*)>("remove")(path);
}

ssize_t write(int fd, const void* data, size_t size) {
  struct stat status {};
  if (armed.load() && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) step();
  return next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
}
}
