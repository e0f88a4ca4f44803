// The record buffer: room, refusals, the text ring's wrap, growth and many writers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/wait.h"
#include "xlog/log_buffer.h"
#include "xlog/log_file.h"
#include "xlog/xlog.h"
#include "xlog_child.h"

namespace {

using xlog::LogBuffer;
using xlog_test::in_child;

bool put(LogBuffer& buffer, const std::string& message) {
  return buffer.insert_nonstatic(1, 2, 3, 4, "t", "void f()", message.data(), message.size());
}

// Traces per thread in the many-writers test: 50,000 unless KELV_XLOG_TEST_TRACES says otherwise.
int traces_per_thread() {
  const char* value = std::getenv("KELV_XLOG_TEST_TRACES");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 50'000;
}

TEST(XlogBuffer, ConstructorRefusesWhatCannotHoldARecord) {
  for (const auto& [records, text] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 20000}, {1, 20000}, {2, 20000}, {100, 127}}) {
    SCOPED_TRACE(std::to_string(records) + "/" + std::to_string(text));
    const std::string err = xlog_test::captured(2, [&records = records, &text = text] {
      EXPECT_THROW(LogBuffer(records, text), std::bad_alloc);
    });
    EXPECT_EQ(err, "Failed to allocate memory in LogBuffer constructor: std::bad_alloc\n");
  }
  EXPECT_NO_THROW(LogBuffer(3, 128));
}

TEST(XlogBuffer, RoomIsKeptAndOversizedRecordsAreRefused) {
  xlog_test::home home;
  in_child([] {
    LogBuffer buffer(100, 20000);
    int accepted = 0;
    while (put(buffer, "m")) ++accepted;
    EXPECT_EQ(accepted, 98);
    EXPECT_EQ(buffer.slots_in_use(), 98u);
    // Consuming one makes room for exactly one.
    EXPECT_TRUE(buffer.discard());
    EXPECT_TRUE(put(buffer, "m"));
    EXPECT_FALSE(put(buffer, "m"));

    // Text: more than 100 bytes stay free after any accepted record.
    LogBuffer small(10, 1000);
    EXPECT_FALSE(put(small, std::string(900, 'x')));
    EXPECT_FALSE(put(small, std::string(5000, 'x')));
    EXPECT_TRUE(put(small, std::string(880, 'x')));  // 880 + 14 bytes of the record around it
    EXPECT_GT(1000 - small.text_in_use(), 100u);
    EXPECT_FALSE(put(small, "m"));
    EXPECT_EQ(small.slots_in_use(), 1u);
  });
}

TEST(XlogBuffer, TextsThatReachTheRingsEndStartAgainAtItsStart) {
  xlog_test::home home;
  in_child([&] {
    const std::string file = home.path() + "/ring.dblog";
    xlog::open_logfile(file.c_str());
    LogBuffer buffer(7, 400);
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
      const std::string message = "r" + std::to_string(i) + std::string(i * 7 % 60, '.');
      ASSERT_TRUE(put(buffer, message)) << i;
      written.push_back(message);
      if (i % 2 == 1) {
        EXPECT_TRUE(buffer.output());
        EXPECT_TRUE(buffer.output());
      }
    }
    EXPECT_FALSE(buffer.output());
    xlog::xlog_output_flush("test");
    std::istringstream lines(kelv::testing::read_file(file));
    std::vector<std::string> read;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\t-t-") != std::string::npos)
        read.push_back(line.substr(line.rfind('\t') + 3));
    }
    EXPECT_EQ(read, written);
  });
}

TEST(XlogBuffer, GrowthTriplesWhatIsAtEightyPercent) {
  xlog_test::home home;
  for (const std::size_t size : {std::size_t{1}, std::size_t{110}}) {
    SCOPED_TRACE(size);
    in_child([&] {
      const std::string message(size, 'm');
      LogBuffer::set_continuous_output(false);
      ASSERT_TRUE(LogBuffer::insert(1, 2, 3, 4, "t", "f", message.data(), size));
      // Holding the shared mutex keeps the log thread from touching the buffer.
      std::lock_guard lock(LogBuffer::g().mutex);
      const auto first = LogBuffer::g().current.load();
      while (first->slots_in_use() < 10'000) {
        ASSERT_TRUE(LogBuffer::insert(1, 2, 3, 4, "t", "f", message.data(), size));
      }
      const auto grown = LogBuffer::enlarge_buffer_if_necessary(true);
      ASSERT_NE(grown, first);
      EXPECT_EQ(grown->record_count(), 37'500u);
      EXPECT_EQ(grown->text_size(), size == 1 ? 2'500'000u : 3'750'000u);
      ASSERT_EQ(LogBuffer::g().retired.size(), 1u);
      EXPECT_EQ(LogBuffer::g().retired.front(), first);
    });
  }
}

TEST(XlogBuffer, ManyWritersEachRecordOnceInOrder) {
  xlog_test::home home;
  home.settings(R"({"com.kelvora.xlog.loggingOutput": 4})");
  in_child([&] {
    constexpr int kThreads = 8;
    const int per_thread = traces_per_thread();
    // Settled first: records that other threads queue while the first trace is still opening the
    // log file reach the log thread before there is a file, and are dropped.
    xlog::xTrace2a("", 4, "void main()", "%s", "opens the log file");
    std::vector<std::vector<int>> accepted(kThreads);
    std::vector<int> refused(kThreads, 0);
    {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int k = 0; k < per_thread; ++k) {
            if (xlog::xTrace2a("stress", 4, "void worker()", "t%d n%d", t, k)) {
              accepted[t].push_back(k);
            } else {
              ++refused[t];
            }
          }
        });
      }
      for (auto& thread : threads) thread.join();
    }
    xlog::XLogShutdown();
    const std::string text = home.all_logs();

    std::vector<std::vector<int>> seen(kThreads);
    long reported = 0;
    const std::string record = "\t-stress-" + std::string(12, ' ') + "\tworker t";
    const std::string overrun = "xLog overrun detected by reader, lost ";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find(record); at != std::string::npos) {
        const std::size_t thread = static_cast<std::size_t>(line[at + record.size()] - '0');
        ASSERT_LT(thread, seen.size()) << line;
        seen[thread].push_back(std::stoi(line.substr(line.find(" n", at) + 2)));
      } else if (const auto lost = line.find(overrun); lost != std::string::npos) {
        reported += std::stol(line.substr(lost + overrun.size()));
      }
    }
    long total_refused = 0;
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      // Each accepted record once, in the thread's order.
      const auto differ =
          std::mismatch(seen[t].begin(), seen[t].end(), accepted[t].begin(), accepted[t].end());
      EXPECT_TRUE(differ.first == seen[t].end() && differ.second == accepted[t].end())
          << seen[t].size() << " lines for " << accepted[t].size()
          << " accepted; first difference: " << (differ.first == seen[t].end() ? -1 : *differ.first)
          << " for " << (differ.second == accepted[t].end() ? -1 : *differ.second);
      total_refused += refused[t];
    }
    // The library's own messages (such as "log thread starting", traced when the writers may
    // have filled the first buffer) are refused and reported like any other record.
    EXPECT_GE(reported, total_refused);
    EXPECT_LE(reported, total_refused + 20);

    // After shutdown a record is in the file at once; a second shutdown only says so.
    xlog::xTrace2a("late", 4, "void late()", "%s", "written at once");
    EXPECT_NE(home.all_logs().find("late written at once"), std::string::npos);
    xlog::XLogShutdown();
    EXPECT_NE(home.all_logs().find("LogBuffer::shutdown already shut down"), std::string::npos);
  });
}

}  // namespace
