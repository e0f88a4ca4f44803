// A small program for the engine to start: child STATUS MARKER BYTES writes BYTES bytes to
// standard error, creates MARKER and exits with STATUS.
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string bytes(std::stoul(argv[3]), 'x');
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(2, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return 100;
    done += static_cast<std::size_t>(n);
  }
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  return std::stoi(argv[1]);
}
