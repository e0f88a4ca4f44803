// Reports what the current-process functions say about it, for util_process_tests.
//
//   helper info OUT             writes executable_directory, process_name and process_path to OUT
//   helper info-as-nobody OUT   the same once it has become nobody (started by root): OUT is
//                               opened before, so nobody need not reach it
//   helper restart OUT          the first start writes OUT and restarts itself; the copy finds OUT
//                               there and writes OUT.copy: its /proc/<pid>/exe and its arguments
//   helper restart-deleted OUT  removes its own executable first, then restarts (which must fail)

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "process/current_process.h"

namespace kp = kelv::util::process;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string out = argv[2];
  try {
    if (mode == "info" || mode == "info-as-nobody") {
      std::ofstream report(out);
      if (mode == "info-as-nobody") {
        const gid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
          return 4;
        }
      }
      report << kp::executable_directory() << "\n"
             << kp::process_name() << "\n"
             << kp::process_path() << "\n";
      return report.flush() ? 0 : 5;
    }
    if (mode == "restart" || mode == "restart-deleted") {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) {  // the copy
        char exe[4096];
        const std::string link = "/proc/" + std::to_string(::getpid()) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
        std::ofstream copy(out + ".tmp");
        copy << std::string(exe, n > 0 ? n : 0) << "\n";
        for (int i = 1; i < argc; ++i) copy << argv[i] << "\n";
        copy.close();
        std::rename((out + ".tmp").c_str(), (out + ".copy").c_str());
        return 0;
      }
      ::close(fd);
      if (mode == "restart-deleted") ::unlink(kp::process_path().c_str());
      std::ofstream(out, std::ios::app) << kp::process_path() << "\n";
      kp::restart([&] { std::ofstream(out, std::ios::app) << "callback\n"; });
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  return 2;
}
