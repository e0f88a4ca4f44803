/*
 * Runs db_storage in separate processes, so that a kill in mid-write and two writers at once are
 * real. start_writer launches a program that prints each document's number after its write
 * returns, finish drains that output and reaps the child, and last_number reduces it to the last
 * acknowledged number. The tests then compare that number with the document read back from the
 * file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "helper/document.h"
#include "storage/db_storage.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

using kelv::settings_storage::db_storage;

struct child {
  pid_t pid = -1;
  int out = -1;
};

child start_writer(const std::string& file, long first, long count) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(KELV_STORAGE_WRITER, KELV_STORAGE_WRITER, file.c_str(), std::to_string(first).c_str(),
            std::to_string(count).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end has to be closed by now, or the read loop in finish would never meet
  // end of file.
  return {pid, fds[0]};
}

// Everything the child printed until it ended, and its wait status.
std::string finish(const child& c, int* status) {
  std::string text;
  char buffer[4096];
  // Reading to end of file comes before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(c.out, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(c.out);
  ::waitpid(c.pid, status, 0);
  return text;
}

// Counts only lines that end in a newline, so "12\n13" from a killed writer gives 12, and no whole
// line gives -1.
long last_number(const std::string& printed) {
  long last = -1;
  std::size_t start = 0;
  for (std::size_t end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
    last = std::stol(printed.substr(start, end - start));
  }
  return last;
}

class db_storage_process_test : public kelv::testing::scratch_test {};

TEST_F(db_storage_process_test, a_killed_writer_leaves_a_whole_document) {
  const std::string file = path("settings.db");
  std::mt19937 random(std::random_device{}());
  long acknowledged = -1;  // the last document a write returned for, over all rounds
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // Each round has its own range (round 2 starts at 2000000), so a stored number tells which
    // round wrote it.
    const long first = round * 1000000L;
    const child c = start_writer(file, first, 0);
    ASSERT_GT(c.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 120));
    ::kill(c.pid, SIGKILL);
    int status = 0;
    const long last = last_number(finish(c, &status));
    ASSERT_TRUE(WIFSIGNALED(status));
    if (last >= 0) acknowledged = last;

    EXPECT_EQ(kelv::testing::shell_output("sqlite3 " + kelv::testing::quote(file) +
                                          " 'PRAGMA integrity_check'"),
              "ok\n");
    const long stored = [&] {
      db_storage storage("settings", file);
      return kelv::testing::number_of(storage.read_all());
    }();
    // The last acknowledged document, or the one whose write was under way.
    const long next = last >= 0 ? last + 1 : first;
    // If 2000007 was printed last, 2000007 and 2000008 both pass; the kill may fall between commit
    // and print.
    EXPECT_TRUE(stored == acknowledged || stored == next)
        << "stored " << stored << ", acknowledged " << acknowledged;
    // An unprinted write may have landed, so the next round must start from what is really stored.
    acknowledged = stored;
  }
}

TEST_F(db_storage_process_test, two_processes_write_into_one_file) {
  const std::string file = path("settings.db");
  { db_storage create("settings", file); }
  const child a = start_writer(file, 0, 500);
  const child b = start_writer(file, 100000, 500);
  int status_a = 0;
  int status_b = 0;
  const std::string printed_a = finish(a, &status_a);
  const std::string printed_b = finish(b, &status_b);
  ASSERT_TRUE(WIFEXITED(status_a));
  ASSERT_TRUE(WIFEXITED(status_b));
  EXPECT_EQ(WEXITSTATUS(status_a), 0);
  EXPECT_EQ(WEXITSTATUS(status_b), 0);
  EXPECT_EQ(last_number(printed_a), 499);
  EXPECT_EQ(last_number(printed_b), 100499);
  db_storage storage("settings", file);
  const long stored = kelv::testing::number_of(storage.read_all());
  EXPECT_TRUE(stored == 499 || stored == 100499) << stored;
}

}  // namespace
