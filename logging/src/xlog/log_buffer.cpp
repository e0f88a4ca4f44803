/*
 * Queues log records from many threads in ring buffers, which a background thread writes to the
 * log file or, in memory mode, holds back. insert finds or creates the current buffer and starts
 * the log thread with the first one; insert_nonstatic reserves space without a lock and then marks
 * the record complete. The log thread replaces a buffer that is four fifths full and drains
 * retired buffers before the current one; in memory mode it drops the oldest once five are
 * retired. Reading happens under the shared state's mutex. After shutdown, insert writes directly
 * to the file.
 */
#include "xlog/log_buffer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "xlog/internal.h"
#include "xlog/log_file.h"
#include "xlog/platform.h"

namespace xlog {
namespace {

using clock = std::chrono::steady_clock;

// Created on first use by static_init and replaced only in a forked child. The published state is
// not freed, so it outlives the exit hook.
std::atomic<LogBuffer::Globals*> g_state{nullptr};
// Lets code that may run on the log thread recognise it: that thread must neither lock the state's
// mutex a second time nor join itself.
std::atomic<std::thread::id> g_log_thread_id{};

// Set while a thread reports overruns: a report that finds no room is not an overrun itself.
thread_local bool t_reporting_overruns = false;

// Changes whenever the current buffer is replaced (and in a forked child). A writing thread keeps
// its own reference to the current buffer and loads it again only after a change, so that
// writers do not all update the same reference count for every record.
std::atomic<std::uint64_t> g_generation{0};
thread_local std::shared_ptr<LogBuffer> t_current;
thread_local std::uint64_t t_generation = 0;
// Above zero while this thread is inside insert_nonstatic. A nested insert must then leave
// t_current alone, since the outer call works through a raw pointer taken from it.
thread_local int t_insert_depth = 0;

constexpr std::uint32_t index_of(std::uint64_t position) {
  return static_cast<std::uint32_t>(position);
}
constexpr std::uint32_t offset_of(std::uint64_t position) {
  return static_cast<std::uint32_t>(position >> 32);
}
// Slot index and text offset share one 64-bit word, so that a single compare-and-exchange reserves
// both. Slot 3 with offset 100 is (100 << 32) | 3; index_of gives back 3 and offset_of gives 100.
constexpr std::uint64_t position(std::uint64_t index, std::uint64_t offset) {
  return (offset << 32) | index;
}

bool on_log_thread() { return g_log_thread_id.load() == std::this_thread::get_id(); }

void exit_hook() {
  if (GetLoggingEnabled()) xTrace2a("xlog", 2, "xlog::LogBuffer::Globals::~Globals()", "enter");
  LogBuffer::shutdown();
  if (GetLoggingEnabled()) xTrace2a("xlog", 2, "xlog::LogBuffer::Globals::~Globals()", "exit");
}

// Around fork: the forking thread holds the tag mutex and the file mutex, with the log file
// flushed, so that the child inherits neither a half-changed tag set nor buffered lines of the
// parent. The child starts with a fresh shared state: no buffer, no log thread, no log file.
void fork_prepare() {
  detail::fork_prepare_tags();
  if (LogBuffer::Globals* state = g_state.load()) {
    state->file_mutex.lock();
    if (fpLog != nullptr) std::fflush(fpLog);
  }
}

void fork_parent() {
  if (LogBuffer::Globals* state = g_state.load()) state->file_mutex.unlock();
  detail::fork_parent_tags();
}

void fork_child() {
  detail::fork_child_tags();
  detail::fork_child_username();
  if (LogBuffer::Globals* inherited = g_state.load()) {
    if (fpLog != nullptr) std::fclose(fpLog);  // its buffer is empty: nothing is written twice
    fpLog = nullptr;
    // Only the forking thread exists in the child. A mutex that another thread held at the fork
    // would stay locked for ever, so the child needs new ones; just the output mode is carried
    // over.
    auto* fresh = new LogBuffer::Globals;  // the inherited state is left as it is, never freed
    fresh->continuous = inherited->continuous.load();
    g_state = fresh;
  }
  g_log_thread_id = std::thread::id();
  // Makes the surviving thread drop its cached reference to the parent's buffer at its next
  // insertion, which then creates a buffer and a log thread for the child.
  ++g_generation;
}

[[maybe_unused]] const bool kForkHandlers =
    ::pthread_atfork(fork_prepare, fork_parent, fork_child) == 0;

}  // namespace

void AtomicBufferPointer::lock() const {
  while (m_busy.exchange(true, std::memory_order_acquire)) {
    // Waiting on a plain load keeps the spinning threads from writing to the shared flag until it
    // looks free. The lock covers only a pointer copy or swap, so the wait is short.
    while (m_busy.load(std::memory_order_relaxed)) {
    }
  }
}

void AtomicBufferPointer::unlock() const { m_busy.store(false, std::memory_order_release); }

std::shared_ptr<LogBuffer> AtomicBufferPointer::load() const {
  lock();
  // The copy must happen under the lock: otherwise a replacing thread could release the last
  // reference between reading the pointer and counting the new owner.
  std::shared_ptr<LogBuffer> value = m_value;
  unlock();
  return value;
}

bool AtomicBufferPointer::compare_exchange_strong(std::shared_ptr<LogBuffer>& expected,
                                                  std::shared_ptr<LogBuffer> desired) {
  lock();
  const bool same = m_value == expected;
  if (same) {
    m_value.swap(desired);  // the old pointer is released below, outside the lock
    g_generation.fetch_add(1, std::memory_order_release);
  } else {
    expected = m_value;
  }
  unlock();
  return same;
}

// The header of one record; its text lies in the text ring. `length` counts the text with its
// separators and NULs, and `skipped` the bytes left unused at the ring's end before it. `state` is
// 1 while the slot is free, being filled or claimed by a reader, and 0 once the record is
// complete.
struct LogBuffer::Slot {
  std::uint32_t skipped = 0;
  std::int64_t monotonic = 0;
  std::int64_t wall = 0;
  std::uint32_t thread = 0;
  std::uint32_t level = 0;
  std::uint32_t length = 0;
  std::atomic<std::uint8_t> state{1};
};

LogBuffer::LogBuffer(std::uint32_t records, std::uint32_t text_bytes)
    : m_record_count(records),
      m_record_reserve(records / 5),
      m_text_size(text_bytes),
      m_text_reserve(text_bytes / 5) {
  try {
    // Below these sizes the reserve of two slots and 100 bytes leaves no room for a record.
    if (records < 3 || text_bytes < 128) throw std::bad_alloc();
    m_records = new Slot[records];
    m_text = new char[text_bytes];
  } catch (const std::exception& error) {
    // The destructor does not run when a constructor throws, so the slots are freed here. The text
    // needs no such care, as its allocation is the last step that can throw.
    delete[] m_records;
    const std::string line =
        std::string("Failed to allocate memory in LogBuffer constructor: ") + error.what() + "\n";
    std::fputs(line.c_str(), stderr);
    throw;
  }
}

LogBuffer::~LogBuffer() {
  delete[] m_records;
  delete[] m_text;
}

LogBuffer::Globals& LogBuffer::g() {
  if (Globals* state = g_state.load(std::memory_order_acquire)) return *state;
  static_init();
  return *g_state.load();
}

void LogBuffer::static_init() {
  if (g_state.load() != nullptr) return;
  auto* fresh = new Globals;
  Globals* expected = nullptr;
  // Several threads may get here at once. One publishes its state; the others delete theirs and
  // use the published one.
  if (!g_state.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return;
  }
  static std::once_flag hook;
  std::call_once(hook, [] { std::atexit(exit_hook); });
}

std::mutex& LogBuffer::get_fpLog_mutex() { return g().file_mutex; }

bool LogBuffer::shutting_down() { return g()._shutdown.load(); }

std::uint32_t LogBuffer::slots_in_use() const {
  // Adding the ring size before subtracting handles a write index that has wrapped: with 1000
  // slots, write 3 and read 998, the result is (3 + 1000 - 998) % 1000 = 5. The two positions are
  // loaded separately, so the count is a snapshot that may be slightly out of date.
  const std::uint64_t w = index_of(m_write.load()), r = index_of(m_read.load());
  return static_cast<std::uint32_t>((w + m_record_count - r) % m_record_count);
}

std::uint32_t LogBuffer::text_in_use() const {
  const std::uint64_t o = offset_of(m_write.load()), q = offset_of(m_read.load());
  return static_cast<std::uint32_t>((o + m_text_size - q) % m_text_size);
}

// Returns false when the record is lost, either because no first buffer could be allocated or
// because the ring had no room. It does not wait for room.
bool LogBuffer::insert(std::int64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread,
                       std::uint32_t level, const char* tag, const char* signature,
                       const char* message, std::size_t length) {
  Globals& state = g();
  if (state._shutdown.load()) {
    // Two spare NULs keep the record's three strings inside the buffer when the text is cut.
    char record[1024 + 2];
    const int size = snprintf_logerr(record, 1024, "-%s-%c%s%c%.*s", tag, '\0', signature, '\0',
                                     static_cast<int>(length), message);
    record[size + 1] = record[size + 2] = '\0';
    xlog_output_to_file(monotonic_us, wall_us, thread, level, record);
    xlog_output_flush("insert");
    return true;
  }
  // A nested insertion (an overrun report made while inserting) keeps a reference of its own,
  // so that the outer one's buffer stays alive.
  std::shared_ptr<LogBuffer> held;
  LogBuffer* current = nullptr;
  if (t_insert_depth == 0) {
    // The generation is read before the buffer. If the buffer is replaced in between, the
    // remembered generation is too old and the next insertion loads again; in the opposite order a
    // retired buffer could stay cached as if it were current.
    const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (generation != t_generation || !t_current) {
      t_current = state.current.load();
      t_generation = generation;
    }
    current = t_current.get();
  } else {
    held = state.current.load();
    current = held.get();
  }
  if (current == nullptr) {
    std::shared_ptr<LogBuffer> fresh;
    try {
      fresh = std::make_shared<LogBuffer>(kDefaultRecords, kDefaultText);
    } catch (const std::exception&) {
      return false;
    }
    std::shared_ptr<LogBuffer> empty;
    // Of several threads that create the first buffer, only the one whose exchange succeeds starts
    // the log thread. For the others `empty` now holds the winner's buffer, and their own is
    // freed.
    if (state.current.compare_exchange_strong(empty, fresh)) {
      held = fresh;
      bool started = true;
      {
        // The new thread takes this mutex before its main work, so it cannot get there until
        // g_log_thread_id is set and on_log_thread answers correctly.
        std::lock_guard lock(state.mutex);
        try {
          state.log_thread = std::thread(logthreadproc);
          g_log_thread_id = state.log_thread.get_id();
        } catch (const std::system_error& error) {
          // Nothing would drain the buffer: records go straight to the file, as after shutdown.
          std::fprintf(stderr, "xlog: the log thread could not be started (%s); writing directly\n",
                       error.what());
          state._shutdown = true;
          started = false;
        }
      }
      if (!started) {
        return insert(monotonic_us, wall_us, thread, level, tag, signature, message, length);
      }
    } else {
      held = empty;
    }
    current = held.get();
  }
  ++t_insert_depth;
  const bool queued = current->insert_nonstatic(monotonic_us, wall_us, thread, level, tag,
                                                signature, message, length);
  --t_insert_depth;
  return queued;
}

bool LogBuffer::insert_nonstatic(std::int64_t monotonic_us, std::int64_t wall_us,
                                 std::uint32_t thread, std::uint32_t level, const char* tag,
                                 const char* signature, const char* message, std::size_t length) {
  Globals& state = g();
  const std::size_t tag_length = std::strlen(tag);
  const std::size_t signature_length = std::strlen(signature);
  // The five extra bytes are two dashes and three NULs, in the layout "-tag-", NUL, signature,
  // NUL, message, NUL. A tag of 3, a signature of 3 and a message of 10 characters need 21 bytes.
  const std::uint64_t n = tag_length + signature_length + length + 5;
  const std::uint64_t c = m_record_count;
  const std::uint64_t s = m_text_size;
  std::uint64_t write = m_write.load(std::memory_order_acquire);
  std::uint64_t next = 0;
  std::uint64_t skipped = 0;
  std::uint64_t u_before = 0;
  std::uint64_t t_before = 0;
  for (;;) {
    const std::uint64_t w = index_of(write), o = offset_of(write);
    // A record's text is kept in one piece, so one that does not fit before the ring's end starts
    // again at 0. With s = 1000, o = 990 and n = 21, 10 bytes are skipped and the next offset is
    // (990 + 10 + 21) % 1000 = 21.
    skipped = n > s - o ? s - o : 0;
    const std::uint64_t read = m_read.load(std::memory_order_acquire);
    const std::uint64_t r = index_of(read), q = offset_of(read);
    // Equal read and write positions mean an empty ring. The margins in the test below keep the
    // writer from catching up with the reader, which would make a full ring look empty.
    const std::uint64_t u = (w + c - r) % c;
    const std::uint64_t t = (s + o - q) % s;
    // In 64 bits: a record larger than the ring never wraps a subtraction into "room".
    if (t + n + skipped + 100 >= s || u + 2 >= c) {
      if (!t_reporting_overruns) ++state.overruns;
      // In memory mode only the log thread makes room, by replacing the buffer: a refusal must
      // wake it even when no record was queued since it last looked.
      ++state.refusals;
      if (!state.continuous.load(std::memory_order_relaxed)) state.wake_up.notify_one();
      return false;
    }
    // The report is itself inserted as a record and may move m_write in this buffer. The exchange
    // below then fails and the loop computes the position and the room again.
    report_overruns();
    u_before = u;
    t_before = t;
    next = position((w + 1) % c, (o + skipped + n) % s);
    // Success gives this thread sole use of the slot and its text range. On failure `write` holds
    // the newer position, and the room must be checked again before the next try.
    if (m_write.compare_exchange_weak(write, next, std::memory_order_acq_rel)) break;
  }
  Slot& slot = m_records[index_of(write)];
  slot.skipped = static_cast<std::uint32_t>(skipped);
  slot.monotonic = monotonic_us;
  slot.wall = wall_us;
  slot.thread = thread;
  slot.level = level;
  slot.length = static_cast<std::uint32_t>(n);
  char* text = m_text + (skipped != 0 ? 0 : offset_of(write));
  *text++ = '-';
  std::memcpy(text, tag, tag_length);
  text += tag_length;
  *text++ = '-';
  *text++ = '\0';
  std::memcpy(text, signature, signature_length + 1);
  text += signature_length + 1;
  std::memcpy(text, message, length);
  text[length] = '\0';
  // Must come last: the release store publishes the header and text to the reader. Until then the
  // reader stops at this slot, even if later records are already complete.
  slot.state.store(0, std::memory_order_release);

  // In memory mode the log thread sleeps until the buffer needs replacing: waking it for every
  // record would cost a system call each.
  ++state.pending;
  if (state.continuous.load(std::memory_order_relaxed) || u_before + 1 >= c - c / 5 ||
      t_before + skipped + n >= s - s / 5) {
    state.wake_up.notify_one();
  }
  // An insertion that overlapped the shutdown: drain it here, as the log thread has gone.
  if (state._shutdown.load() && state.continuous.load() && !on_log_thread()) {
    std::lock_guard lock(state.mutex);
    while (output_from_oldest_buffer()) {
    }
  }
  return true;
}

// Inserts the message behind a line of measurements. The latency and insertion time in it belong
// to the previous call, as they are updated only after the text is built; the call number, pending
// count and slots in use are current.
bool LogBuffer::insert_debug(std::int64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread,
                             std::uint32_t level, const char* tag, const char* signature,
                             const char* message, std::size_t length) {
  Globals& state = g();
  const std::uint32_t calls = ++state.debug_calls;
  std::int64_t unset = 0;
  // Succeeds only while the field is still 0, so the time of the first call is kept.
  state.debug_first_time.compare_exchange_strong(unset, monotonic_us);
  std::uint32_t in_use = 0;
  if (!state._shutdown.load()) {
    if (auto current = state.current.load()) in_use = current->slots_in_use();
  }
  const std::string rebuilt =
      std::to_string(state.debug_latency) + " " + std::to_string(state.debug_insert_time) + " " +
      std::to_string(calls) + " " + std::to_string(state.pending.load()) + " " +
      std::to_string(in_use) + " " + signature + " " + std::string(message, length);
  const std::int64_t start = detail::monotonic_us();
  state.debug_latency = start - monotonic_us;
  const bool result =
      insert(monotonic_us, wall_us, thread, level, tag, signature, rebuilt.c_str(), rebuilt.size());
  state.debug_insert_time = detail::monotonic_us() - start;
  return result;
}

// Takes one record off the ring, writing it or dropping it. True means "call again", also when the
// oldest record was not complete yet; false means the ring is empty. m_read is advanced by a plain
// store, so there must be only one reader at a time.
bool LogBuffer::read_one(bool write) {
  const std::uint64_t read = m_read.load(std::memory_order_acquire);
  const std::uint32_t r = index_of(read), q = offset_of(read);
  if (r == index_of(m_write.load(std::memory_order_acquire))) return false;
  Slot& slot = m_records[r];
  // The exchange claims a complete record and at once resets the slot to 1, the value its next
  // writer relies on while filling it.
  if (slot.state.exchange(1, std::memory_order_acq_rel) == 1) {
    std::this_thread::yield();  // its writer is still copying; come back
    return true;
  }
  if (write) {
    xlog_output_to_file(slot.monotonic, slot.wall, slot.thread, slot.level,
                        m_text + (slot.skipped != 0 ? 0 : q));
  }
  --g().pending;
  const std::uint64_t next_offset =
      (static_cast<std::uint64_t>(q) + slot.skipped + slot.length) % m_text_size;
  // Advanced only after the text has been written out, because this store allows writers to
  // overwrite the slot and its text.
  m_read.store(position((r + 1) % m_record_count, next_offset), std::memory_order_release);
  return true;
}

bool LogBuffer::output() { return read_one(true); }

bool LogBuffer::discard() { return read_one(false); }

// Writes the records without consuming them: m_read stays put and each slot is marked complete
// again, so a later dump or the normal output still finds them. It stops at the first incomplete
// record. With `note` set, the count of discarded entries goes out once, before the first record
// and with that record's times.
void LogBuffer::dump_messages(bool note) {
  const std::uint64_t read = m_read.load(std::memory_order_acquire);
  std::uint64_t r = index_of(read), q = offset_of(read);
  const std::uint32_t w = index_of(m_write.load(std::memory_order_acquire));
  while (r != w) {
    Slot& slot = m_records[r];
    if (slot.state.exchange(1, std::memory_order_acq_rel) == 1) break;
    const std::uint64_t discarded = g().discarded;
    if (note && discarded != 0) {
      char text[1024 + 2];
      const int size =
          snprintf_logerr(text, 1024, "-%s-%c%s%cdiscarded %zu log entries", "xlog", '\0',
                          "LogBuffer::dump_messages", '\0', static_cast<std::size_t>(discarded));
      text[size + 1] = text[size + 2] = '\0';
      xlog_output_to_file(slot.monotonic, slot.wall, detail::thread_id(), 2, text);
      note = false;
    }
    xlog_output_to_file(slot.monotonic, slot.wall, slot.thread, slot.level,
                        m_text + (slot.skipped != 0 ? 0 : q));
    slot.state.store(0, std::memory_order_release);
    q = (q + slot.skipped + slot.length) % m_text_size;
    r = (r + 1) % m_record_count;
  }
}

std::shared_ptr<LogBuffer> LogBuffer::enlarge_buffer_if_necessary(bool grow) {
  Globals& state = g();
  std::shared_ptr<LogBuffer> current = state.current.load();
  if (!current) return current;
  const std::uint64_t c = current->m_record_count, s = current->m_text_size;
  const std::uint32_t u = current->slots_in_use(), t = current->text_in_use();
  // Replacing starts at four fifths, while writers still have room: with 1000 slots, from 800 in
  // use. Either ring reaching its limit is enough.
  const bool slots_full = u >= c - c / 5;
  const bool text_full = t >= s - s / 5;
  if (!slots_full && !text_full) return current;
  report_overruns();
  const auto capped = [](std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
  };
  // When growing, the ring that filled up triples and the other doubles: 1000 slots and 100000
  // text bytes with 800 slots used become 3000 and 200000. In memory mode the replacement has the
  // default size, and retired buffers are limited in number instead.
  const std::uint32_t records = grow ? capped(c * (slots_full ? 3 : 2)) : kDefaultRecords;
  const std::uint32_t text = grow ? capped(s * (text_full ? 3 : 2)) : kDefaultText;
  std::shared_ptr<LogBuffer> fresh;
  try {
    fresh = std::make_shared<LogBuffer>(records, text);
  } catch (const std::exception&) {
    XLOG_SELF(0, "%s", "LogBuffer: Unable to allocate memory for buffer.");
    return current;
  }
  std::shared_ptr<LogBuffer> expected = current;
  if (!state.current.compare_exchange_strong(expected, fresh)) {
    XLOG_SELF(0, "%s", "xLog logbuffer update failed");
  } else {
    // Queued records stay in the old buffer, and a writer that fetched it before the exchange may
    // still add to it. It is therefore kept for draining and not dropped here.
    state.retired.push_back(current);
    XLOG_SELF(2, "xLog enlarged buffer from %u/%u to %u/%u, currently using %u/%u",
              static_cast<unsigned>(c), static_cast<unsigned>(s), fresh->m_record_count,
              fresh->m_text_size, u, t);
  }
  return state.current.load();
}

bool LogBuffer::output_from_oldest_buffer() {
  Globals& state = g();
  const std::shared_ptr<LogBuffer> current = enlarge_buffer_if_necessary(true);
  // Older buffers are emptied first so that records come out in the order of their buffers. A
  // drained buffer is deleted only when a newer retired one exists; the newest retired one stays
  // and is checked on each pass, which picks up late records from writers that still held it.
  while (state.retired.size() >= 2) {
    const std::shared_ptr<LogBuffer> oldest = state.retired.front();
    if (oldest->output()) return true;
    XLOG_SELF(2, "xLog deleting old log buffer containing %u/%u", oldest->slots_in_use(),
              oldest->text_in_use());
    state.retired.pop_front();
  }
  if (state.retired.size() == 1 && state.retired.front()->output()) return true;
  return current && current->output();
}

void LogBuffer::report_overruns() {
  Globals& state = g();
  if (state.overruns.load(std::memory_order_relaxed) == 0) return;
  // The exchange hands the whole count to one thread, so the same losses are not reported twice.
  // With logging off the count is dropped.
  const std::uint32_t count = state.overruns.exchange(0);
  if (count == 0 || !GetLoggingEnabled()) return;
  const bool outer = t_reporting_overruns;
  t_reporting_overruns = true;
  const bool queued = xTrace2a("xlog", 0, __PRETTY_FUNCTION__,
                               "xLog overrun detected by reader, lost %d messages around this time",
                               static_cast<int>(count));
  t_reporting_overruns = outer;
  // The report found no room either. Its count goes back for a later attempt, added to losses
  // counted in the meantime.
  if (!queued) state.overruns += count;
}

void LogBuffer::logthreadproc() {
  Globals& state = g();
  XLogPlatformSpecific::nice();
  std::unique_lock lock(state.mutex);
  const auto start_delay = clock::now() + std::chrono::milliseconds(100);
  // Gives the program up to 100 ms before output begins, or less if shutdown comes first. The
  // mutex is released during the wait.
  state.wake_up.wait_until(lock, start_delay, [&] { return state._shutdown.load(); });
  XLOG_SELF(2, "%s", "log thread starting");
  for (;;) {
    if (state._shutdown.load() && state.pending.load() == 0) break;
    if (state.continuous.load()) {
      if (output_from_oldest_buffer()) continue;
      // The deadline is fixed before the loop, so wake-ups without a record do not postpone the
      // flush. A new record or shutdown leaves the loop early; after 10 seconds without records
      // the file is flushed.
      const auto deadline = clock::now() + std::chrono::seconds(10);
      while (!state._shutdown.load() && state.pending.load() == 0) {
        if (state.wake_up.wait_until(lock, deadline) != std::cv_status::timeout) continue;
        if (state._shutdown.load() || state.pending.load() != 0) break;
        xlog_output_flush("logthreadproc");
        if (!state.first_flush_done) {
          state.first_flush_done = true;
          XLOG_SELF(2, "%s", "First flush");
        }
        break;
      }
      continue;
    }
    // In memory mode shutdown ends the thread with the queued records unwritten.
    if (state._shutdown.load()) break;
    enlarge_buffer_if_necessary(false);
    if (state.retired.size() >= 5) {
      XLOG_SELF(2, "we now have %zu buffers with %zu messages, discarding oldest one",
                state.retired.size(), static_cast<std::size_t>(state.pending.load()));
      // This reference keeps the buffer alive after it leaves the list, while its records are
      // taken off one by one so that `pending` stays in step.
      const std::shared_ptr<LogBuffer> oldest = state.retired.front();
      state.retired.pop_front();
      while (oldest->discard()) ++state.discarded;
      XLOG_SELF(2, "old buffer discarded, now down to %zu buffers with %zu messages",
                state.retired.size(), static_cast<std::size_t>(state.pending.load()));
    }
    // The wait compares against this value, so a refusal after this point ends it even if the
    // buffer is below four fifths, as when one large record did not fit.
    const std::uint64_t refusals = state.refusals.load();
    state.wake_up.wait(lock, [&] {
      if (state._shutdown.load() || state.continuous.load() || state.refusals.load() != refusals) {
        return true;
      }
      const auto current = state.current.load();
      if (!current) return false;
      const std::uint64_t c = current->m_record_count, s = current->m_text_size;
      return current->slots_in_use() >= c - c / 5 || current->text_in_use() >= s - s / 5;
    });
  }
  XLOG_SELF(2, "%s", "log thread exiting");
}

void LogBuffer::set_continuous_output(bool on) {
  Globals& state = g();
  // The exchange detects the change from off to on; only that resets the discarded count and wakes
  // the log thread. Repeating the same setting has no further effect.
  const bool was = state.continuous.exchange(on);
  if (on && !was) {
    // The log thread holds the mutex whenever it runs; anyone else takes it for the count.
    if (on_log_thread()) {
      state.discarded = 0;
    } else {
      std::lock_guard lock(state.mutex);
      state.discarded = 0;
    }
    state.wake_up.notify_all();
  }
}

void LogBuffer::dump() {
  Globals& state = g();
  // Keeps the log thread from consuming or retiring buffers during the dump. Writers do not take
  // this mutex to queue a record and carry on.
  std::lock_guard lock(state.mutex);
  const std::shared_ptr<LogBuffer> current = state.current.load();
  std::size_t index = 0;
  // The note about discarded entries goes with the second retired buffer; with fewer than two,
  // none is written.
  for (const auto& buffer : state.retired) buffer->dump_messages(index++ == 1);
  if (current) current->dump_messages(false);
}

void LogBuffer::shutdown() {
  Globals& state = g();
  if (state._shutdown.load()) {
    XLOG_SELF(2, "%s", "already shut down");
    return;
  }
  // From here new insertions go straight to the file. The flag is set without the mutex, so the
  // empty critical section below is needed before the notification: a log thread that tested the
  // flag just before it changed has begun waiting by then and cannot miss the wake-up.
  state._shutdown = true;
  XLOG_SELF(2, "%s", "_shutdown set to true");
  { std::lock_guard lock(state.mutex); }
  XLOG_SELF(2, "%s", "notifying logging thread of shutdown");
  state.wake_up.notify_all();
  // A thread cannot join itself, so a shutdown called on the log thread skips this step and the
  // loop there ends by itself.
  if (state.log_thread.joinable() && !on_log_thread()) {
    XLOG_SELF(2, "%s", "joining log thread");
    state.log_thread.join();
  }
  // Refusals that no later record has reported yet would otherwise go unreported.
  report_overruns();
  XLOG_SELF(2, "%s", "logging is now direct to file");
}

}  // namespace xlog
