/*
 * Leaves a small text file in each registered folder when a fatal signal arrives, and reads it
 * back on a later start. Registration and removal run under a mutex and count the clients, so the
 * handler is installed with the first and taken out with the last. The handler takes no lock: it
 * reads the folder descriptors from atomic slots. The text it writes, a signal line followed by
 * one hexadecimal address per line, is the format take_crash_marker parses, so the two must change
 * together.
 */
#include "compat/crashclient/detail/crash_marker.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "compat/crashclient/detail/file_read.h"

namespace kelv::compat::crashclient::detail {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr int kSlots = 16;
constexpr int kMaxFrames = 64;
constexpr char kMarker[] = "crash.marker";
constexpr std::size_t kAlternateStackSize = 64 * 1024;

// Descriptor + 1 of each registered database folder; 0 is a free slot.
std::atomic<int> g_slots[kSlots];
// Filled by install() and indexed like kSignals.
struct sigaction g_previous[kSignalCount];
std::mutex g_mutex;
int g_registered = 0;

// Appends text to a fixed buffer without allocating.
struct marker_text {
  // A 64-bit frame line takes 19 bytes ("0x", 16 digits, newline), so 64 frames and the signal
  // line fit in the 1344 bytes. Longer text is cut off, not written past the end.
  char data[kMaxFrames * 20 + 64];
  std::size_t size = 0;

  void add(const char* text) {
    while (*text != '\0' && size < sizeof data) data[size++] = *text++;
  }
  // Digits come out lowest first and are copied backwards: 31 in base 16 gives 'f', '1' and is
  // added as "1f". The do loop makes zero come out as "0".
  void add_number(unsigned long value, unsigned base) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    while (count > 0 && size < sizeof data) data[size++] = digits[--count];
  }
};

void on_fatal_signal(int signal, siginfo_t*, void*) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  marker_text text;
  text.add("signal ");
  text.add_number(static_cast<unsigned long>(signal), 10);
  text.add("\n");
  for (int i = 0; i < count; ++i) {
    text.add("0x");
    text.add_number(reinterpret_cast<unsigned long>(frames[i]), 16);
    text.add("\n");
  }
  for (auto& slot : g_slots) {
    // A free slot holds 0 and becomes -1 here.
    const int folder = slot.load() - 1;
    if (folder < 0) continue;
    const int fd =
        ::openat(folder, kMarker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    std::size_t done = 0;
    // write() may take only part of the text, so the rest is retried until done or an error.
    while (done < text.size) {
      const ssize_t n = ::write(fd, text.data + done, text.size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // Without this the raised signal would enter this handler again instead of ending the process.
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
  }
  ::raise(signal);  // delivered when the handler returns, to the previous disposition
}

void install() {
  void* frames[2];
  ::backtrace(frames, 2);  // loads the unwinder now, not inside the handler
  stack_t current{};
  // An alternate stack the thread already has is left in place. One is needed to handle a stack
  // overflow, where the normal stack has no room for the handler.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    static void* const memory = std::malloc(kAlternateStackSize);  // lives for the process
    stack_t alternate{};
    alternate.ss_sp = memory;
    alternate.ss_size = kAlternateStackSize;
    if (memory != nullptr) ::sigaltstack(&alternate, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

void uninstall() {
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace

int register_crash_marker(int database_fd) {
  std::lock_guard lock(g_mutex);
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].load() != 0) continue;
    // The duplicate belongs to the slot, so the marker does not depend on how long the caller
    // keeps its own descriptor open.
    const int fd = ::fcntl(database_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (g_registered++ == 0) install();
    // Stored plus one so that descriptor 0 differs from a free slot; descriptor 7 is kept as 8.
    g_slots[i].store(fd + 1);
    return i;
  }
  return -1;
}

void unregister_crash_marker(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard lock(g_mutex);
  // The slot is emptied before the descriptor is closed, so a handler starting later skips it.
  // Removing a slot twice finds 0 and returns without lowering the count again.
  const int fd = g_slots[slot].exchange(0) - 1;
  if (fd < 0) return;
  ::close(fd);
  if (--g_registered == 0) uninstall();
}

std::optional<crash_record> take_crash_marker(int database_fd) {
  const int fd = ::openat(database_fd, kMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The file's presence alone counts as a crash: an unreadable or empty marker still gives a
  // record, with signal 0 and no frames.
  const std::string text = read_and_close(fd, 65536).value_or("");
  ::unlinkat(database_fd, kMarker, 0);

  crash_record record;
  std::istringstream lines(text);
  std::string word;
  if (!(lines >> word) || word != "signal" || !(lines >> record.signal)) record.signal = 0;
  // "signal 11", then "0x4005d0", gives signal 11 and one frame. A word with anything after its
  // hexadecimal digits is dropped.
  for (std::string frame; lines >> frame;) {
    char* end = nullptr;
    const unsigned long long address = std::strtoull(frame.c_str(), &end, 16);
    if (end != nullptr && *end == '\0') record.frames.push_back(address);
  }
  return record;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace kelv::compat::crashclient::detail
