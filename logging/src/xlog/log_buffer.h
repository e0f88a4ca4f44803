#pragma once
// The record buffer between the trace entry points and the log file.
//
// A writer reserves a record slot and room for its text in fixed rings by one compare-and-swap,
// fills them and marks the slot ready: no lock, no allocation, no file access. One log thread per
// process (started by the first insertion) either writes the records to the log file (continuous
// mode, output bit 4) or keeps the most recent ones for dump() (memory mode, output bit 8). A
// buffer at 80 % is replaced: by a larger one in continuous mode (the old one is drained first),
// by a fresh default one in memory mode, where at most four retired buffers survive and older
// records are dropped and counted. A record that finds no room is refused and counted; the count
// is reported ahead of the next record queued (or at shutdown). In memory mode writers wake the
// log thread only when the buffer is at 80 % or a record was refused.
//
// Buffers are held by shared pointers: a writer keeps the buffer it reserved in alive. The shared
// state (Globals) lives until the process ends and is never freed; an exit hook shuts the
// buffer down, after which every record is written straight to the log file and flushed. A
// forked child gets a fresh shared state and does not write the parent's records.
//
// Lock order: the shared mutex before the file mutex (xlog/log_file.h); writers take neither,
// except that direct writing after shutdown takes the file mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace xlog {

class LogBuffer;

// A shared pointer to a buffer, read and replaced atomically: a spin lock held only while the
// pointer is copied or swapped.
class AtomicBufferPointer {
 public:
  std::shared_ptr<LogBuffer> load() const;
  // Replaces the pointer by `desired` when it is `expected`; otherwise `expected` learns it.
  bool compare_exchange_strong(std::shared_ptr<LogBuffer>& expected,
                               std::shared_ptr<LogBuffer> desired);

 private:
  void lock() const;
  void unlock() const;

  mutable std::atomic<bool> m_busy{false};
  std::shared_ptr<LogBuffer> m_value;
};

class LogBuffer {
 public:
  static constexpr std::uint32_t kDefaultRecords = 12'500;
  static constexpr std::uint32_t kDefaultText = 1'250'000;

  // Throws std::bad_alloc (after a line on standard error) when the rings cannot be had, and
  // likewise for fewer than 3 slots or 128 text bytes.
  LogBuffer(std::uint32_t records, std::uint32_t text_bytes);
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  struct Globals {
    std::atomic<std::uint64_t> pending{0};
    std::thread log_thread;
    std::thread::id log_thread_id;
    std::mutex mutex;
    std::condition_variable wake_up;
    std::atomic<std::uint32_t> overruns{0};
    // Every refusal, for the log thread to notice one in memory mode.
    std::atomic<std::uint64_t> refusals{0};
    AtomicBufferPointer current;
    std::list<std::shared_ptr<LogBuffer>> retired;
    std::atomic<bool> _shutdown{false};
    std::atomic<bool> continuous{true};
    std::uint64_t discarded = 0;
    std::mutex file_mutex;
    bool first_flush_done = false;
    // Diagnostics of insert_debug.
    std::atomic<std::uint32_t> debug_calls{0};
    std::int64_t debug_latency = 0;
    std::int64_t debug_insert_time = 0;
    std::atomic<std::int64_t> debug_first_time{0};
  };

  // Queues one record; false when it was refused.
  static bool insert(std::int64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread,
                     std::uint32_t level, const char* tag, const char* signature,
                     const char* message, std::size_t length);
  // insert with the message prefixed by latency, timing and fill figures.
  static bool insert_debug(std::int64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread,
                           std::uint32_t level, const char* tag, const char* signature,
                           const char* message, std::size_t length);

  // Reserves and fills one slot of this buffer; false when there is no room.
  bool insert_nonstatic(std::int64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread,
                        std::uint32_t level, const char* tag, const char* signature,
                        const char* message, std::size_t length);
  // Writes and consumes the oldest record; false when empty. True without writing when the
  // oldest record's writer has not finished.
  bool output();
  // Drops the oldest record; false when empty.
  bool discard();
  // Writes every ready record without consuming it; with `note`, a line about the records
  // dropped in memory mode comes first.
  void dump_messages(bool note);

  // Slots and text bytes in use.
  std::uint32_t slots_in_use() const;
  std::uint32_t text_in_use() const;
  std::uint32_t record_count() const { return m_record_count; }
  std::uint32_t text_size() const { return m_text_size; }

  static std::shared_ptr<LogBuffer> enlarge_buffer_if_necessary(bool grow);
  // Writes one record, oldest buffer first; false when none is left. Needs the mutex.
  static bool output_from_oldest_buffer();
  static void report_overruns();
  static void logthreadproc();
  static void set_continuous_output(bool on);
  static void dump();
  static void shutdown();
  static bool shutting_down();
  static std::mutex& get_fpLog_mutex();
  static Globals& g();
  static void static_init();

 private:
  struct Slot;
  bool read_one(bool write);

  Slot* m_records = nullptr;
  std::uint32_t m_record_count = 0;
  std::uint32_t m_record_reserve = 0;
  char* m_text = nullptr;
  std::uint32_t m_text_size = 0;
  std::uint32_t m_text_reserve = 0;
  std::atomic<std::uint64_t> m_read{0};
  std::atomic<std::uint64_t> m_write{0};
};

}  // namespace xlog
