/*
 * Runs the decoder from outside on small hand-built deltas and checks the target bytes or the
 * error code that comes back. Most tests go through decode_all, which feeds chunks, collects
 * windows and stops at the first error; a few drive a decoder directly to look at its messages or
 * its source handling. The malformed deltas come from one list, hostile_cases(), which is used
 * twice: once for the codes at two chunk sizes, and once in a child process with little address
 * space.
 */
#include "compat/vcdiff/decoder.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compat/vcdiff/fuzz/fuzz_target.h"
#include "delta_builder.h"

namespace {

using namespace kelv::compat::vcdiff;
using namespace kelv::compat::vcdiff::testing;
using fuzz::decode_all;

// Default code table entries used below.
constexpr std::uint8_t run_sized = 0;  // RUN, size in the instruction section
// Code 1 is ADD with its size in the instruction section, and the codes after it carry the size
// themselves: add(4) is 5.
constexpr std::uint8_t add(int size) { return static_cast<std::uint8_t>(1 + size); }  // 0..17
// A mode takes 16 codes from 19 on: first the one with its size in the instruction section, then
// sizes 4 to 18. So copy(0, 4) is 20, copy(1, 10) is 42 and copy(6, 4) is 116.
constexpr std::uint8_t copy(int mode, int size) {  // size 0 or 4..18
  return static_cast<std::uint8_t>(19 + 16 * mode + (size == 0 ? 0 : size - 3));
}
// First code after the single COPYs, which end at copy(8, 18) = 162: ADD of 1 byte, then COPY of 4
// in mode 0.
constexpr std::uint8_t add1_copy4_self = 163;

const bytes source10 = to_bytes("0123456789");

// An LZMA section as xdelta3 writes one: decoded size, then an .xz stream (check none) flushed
// after the data, without end marker, index or footer.
bytes lzma_section(const bytes& plain, std::uint64_t claimed) {
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_easy_encoder(&s, 1, LZMA_CHECK_NONE), LZMA_OK);
  // The extra 1024 bytes leave room for the stream and block headers, which can outweigh such
  // short data.
  bytes out(plain.size() + 1024);
  s.next_in = plain.data();
  s.avail_in = plain.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_RUN), LZMA_OK);
  lzma_ret ret;
  // For a sync flush LZMA_STREAM_END means that the flush is complete, not that the .xz stream has
  // ended.
  while ((ret = lzma_code(&s, LZMA_SYNC_FLUSH)) == LZMA_OK) {
  }
  EXPECT_EQ(ret, LZMA_STREAM_END);
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  bytes section;
  // The claimed size is written as given, so a caller can make it disagree with the real one.
  put_varint(section, claimed);
  section.insert(section.end(), out.begin(), out.end());
  return section;
}

TEST(VcdiffDecoder, ExecutesEveryKindOfInstructionAndAddressMode) {
  window_fields w;
  w.source_length = 10;
  // Target:  "xy" | "2345" | "zzzzz" | "45zzzzz45z" (overlapping its own output) | "3456" (near
  // cache) | "45zz" (same cache) | "q" "0123" (one code, two instructions)
  w.inst = {add(2), copy(0, 4), run_sized, 5, copy(1, 10), copy(2, 4), copy(6, 4), add1_copy4_self};
  w.data = to_bytes("xyzq");
  // Addresses count the 10 source bytes first, then the target. 2 is "2345". 7 is taken back from
  // position 21, giving 14, the "45" in the target; only 7 bytes exist there, so the 10-byte copy
  // goes on into its own output. 1 is added to the first near slot, which holds 2, giving 3. 14
  // looks up the same cache, filled by the earlier copy from 14. 0 is "0123".
  w.addr = {2, 7, 1, 14, 0};
  const std::string expected = "xy2345zzzzz45zzzzz45z345645zzq0123";
  w.target_length = expected.size();

  const auto r = decode_all(cat({file_header(), window(w)}), source10);
  ASSERT_EQ(r.end, status::need_input) << to_string(r.error);
  EXPECT_EQ(std::string(r.output.begin(), r.output.end()), expected);
}

TEST(VcdiffDecoder, ReadsLzmaSectionsAndContinuesTheirStreamInTheNextWindow) {
  const bytes first = to_bytes("first window data, first window data, first window data");
  const bytes second = to_bytes("second window: more data");
  window_fields w1;
  w1.indicator = 0x04;  // no source, with a checksum
  w1.target_length = first.size();
  // Only the data section is compressed; instructions and addresses stay plain.
  w1.delta_indicator = 0x01;
  // 55 bytes is over 17, the largest ADD with a code of its own, so the size follows the code;
  // being under 128, it fits one varint byte.
  w1.inst = {add(0), static_cast<std::uint8_t>(first.size())};

  // One encoder for both windows' data sections, as xdelta3 keeps it.
  lzma_stream s = LZMA_STREAM_INIT;
  ASSERT_EQ(lzma_easy_encoder(&s, 1, LZMA_CHECK_NONE), LZMA_OK);
  // Emits what the shared encoder produced for this text alone. The first call's output opens the
  // .xz stream; the second only continues it and cannot be decoded by a fresh decoder, so the
  // calls must keep window order.
  auto flush = [&](const bytes& plain) {
    bytes out(plain.size() + 1024);
    s.next_in = plain.data();
    s.avail_in = plain.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    while (lzma_code(&s, LZMA_SYNC_FLUSH) == LZMA_OK) {
    }
    out.resize(out.size() - s.avail_out);
    bytes section;
    put_varint(section, plain.size());
    section.insert(section.end(), out.begin(), out.end());
    return section;
  };
  w1.data = flush(first);
  window_fields w2 = w1;
  w2.target_length = second.size();
  w2.inst = {add(0), static_cast<std::uint8_t>(second.size())};
  w2.data = flush(second);
  lzma_end(&s);

  const auto r = decode_all(cat({file_header(0x01, 2), window(w1), window(w2)}), {});
  ASSERT_EQ(r.end, status::need_input) << to_string(r.error);
  EXPECT_EQ(std::string(r.output.begin(), r.output.end()),
            std::string(first.begin(), first.end()) + std::string(second.begin(), second.end()));
}

TEST(VcdiffDecoder, EmptyDeltaAndHeaderOnlyDeltaGiveAnEmptyTarget) {
  // The last delta sets 0x04 for an application header beside 0x01 for the compressor, and its 3
  // header bytes "a/b" must be skipped.
  for (const bytes& delta :
       {bytes{}, file_header(), cat({file_header(0x05, 2), {3, 'a', '/', 'b'}})}) {
    const auto r = decode_all(delta, source10);
    EXPECT_EQ(r.end, status::need_input) << to_string(r.error);
    EXPECT_TRUE(r.output.empty());
  }
}

TEST(VcdiffDecoder, ZeroSizedInstructionsInAnEmptyWindow) {
  window_fields w;
  w.source_length = 10;
  w.target_length = 0;
  // Three instructions with an explicit size of 0. The RUN still has its byte in the data section
  // and the COPY its address, although neither writes anything.
  w.inst = {add(0), 0, run_sized, 0, copy(0, 0), 0};
  w.data = {'r'};
  w.addr = {3};
  // The window comes twice, so decoding must also carry on properly after a window without output.
  const auto r = decode_all(cat({file_header(), window(w), window(w)}), source10);
  EXPECT_EQ(r.end, status::need_input) << to_string(r.error);
  EXPECT_TRUE(r.output.empty());
}

struct hostile_case {
  const char* name;
  bytes delta;
  error_code expected;
};

// Builds deltas that are each meant to fail with one particular code. To add a case, change just
// the field under test, so that no earlier check fails first.
std::vector<hostile_case> hostile_cases() {
  std::vector<hostile_case> cases;
  const bytes plain = file_header();
  auto add_case = [&](const char* name, bytes delta, error_code code) {
    cases.push_back({name, std::move(delta), code});
  };
  // Starts from a valid window that copies "0123" from the source, then lets the case spoil it.
  auto with = [](auto change) {
    window_fields w;
    w.source_length = 10;
    w.target_length = 4;
    w.inst = {copy(0, 4)};
    w.addr = {0};
    change(w);
    return w;
  };

  add_case("bad magic", {0xd6, 0xc3, 0xc5, 0x00, 0x00}, error_code::bad_magic);
  // The first three bytes are right; the fourth, the version, must be 0.
  add_case("other version", {0xd6, 0xc3, 0xc4, 0x53, 0x00}, error_code::bad_magic);
  add_case("unknown header bits", file_header(0x08), error_code::bad_header_indicator);
  add_case("code table", file_header(0x02), error_code::code_table_unsupported);
  add_case("djw", file_header(0x01, 1), error_code::secondary_unsupported);
  add_case("fgk", file_header(0x01, 16), error_code::secondary_unsupported);
  add_case("header cut", {0xd6, 0xc3, 0xc4}, error_code::unexpected_end);
  add_case("target window",
           cat({plain, window(with([](window_fields& w) { w.indicator = 0x02; }))}),
           error_code::target_window_unsupported);
  // 0x09 is the known source bit 0x01 plus 0x08, which has no meaning.
  add_case("unknown window bits",
           cat({plain, window(with([](window_fields& w) { w.indicator = 0x09; }))}),
           error_code::bad_window_indicator);
  add_case("1 GiB target window",
           cat({plain, window(with([](window_fields& w) { w.target_length = 1u << 30; }))}),
           error_code::window_too_large);
  add_case("section lengths disagree",
           cat({plain, window(with([](window_fields& w) { w.delta_length = 100; }))}),
           error_code::section_length_mismatch);
  // 15 MiB stays under the 16 MiB window limit, so the length itself is acceptable and the failure
  // has to come from the missing bytes.
  add_case("section longer than the delta", cat({plain, window(with([](window_fields& w) {
                                                   w.target_length = 15u << 20;
                                                   w.data_length = 15u << 20;
                                                   w.inst.clear();
                                                   w.addr.clear();
                                                 }))}),
           error_code::unexpected_end);
  add_case("section over the limit",
           cat({plain, window(with([](window_fields& w) { w.data_length = 1ull << 40; }))}),
           error_code::section_too_large);
  add_case("compressed section without compressor",
           cat({plain, window(with([](window_fields& w) { w.delta_indicator = 0x01; }))}),
           error_code::bad_delta_indicator);
  // The leading 0x00 is the window indicator. The integer after it starts with a 1 bit that every
  // following byte moves up by seven, until it no longer fits 64 bits.
  add_case("integer over 64 bits",
           cat({plain, {0x00, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}),
           error_code::varint_overflow);
  // Groups of zero bits keep the value at 0, so the overflow test never triggers; the ten-byte
  // limit in read_varint stops it.
  add_case(
      "endless integer",
      cat({plain, {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}),
      error_code::varint_overflow);
  // The source segment holds addresses 0 to 9, so 10 is the first target byte, which is not
  // written yet.
  add_case("copy past the source segment",
           cat({plain, window(with([](window_fields& w) { w.addr = {10}; }))}),
           error_code::copy_out_of_range);
  // The second copy covers 8 to 11: two source bytes and two target bytes. The first copy has
  // already written those target bytes, yet a copy may not cross from one side to the other.
  add_case("copy across the end of the source segment",
           cat({plain, window(with([](window_fields& w) {
                  w.target_length = 12;
                  w.inst = {copy(0, 8), copy(0, 4)};
                  w.addr = {0, 8};
                }))}),
           error_code::copy_out_of_range);
  // Mode 1 counts back from the current position, here 10, so 11 would land at -1.
  add_case("copy before the start", cat({plain, window(with([](window_fields& w) {
                                           w.inst = {copy(1, 4)};
                                           w.addr = {11};
                                         }))}),
           error_code::copy_out_of_range);
  // Without a source, address 4 is the very byte the copy is about to write; a copy must start
  // before the current position.
  add_case("copy ahead in the target", cat({plain, window(with([](window_fields& w) {
                                              w.source_length = 0;
                                              w.indicator = 0;
                                              w.target_length = 8;
                                              w.inst = {add(4), copy(0, 4)};
                                              w.data = to_bytes("abcd");
                                              w.addr = {4};
                                            }))}),
           error_code::copy_out_of_range);
  // Bytes 1 to 10 are asked of a source that ends after byte 9.
  add_case("source segment past the source's end",
           cat({plain, window(with([](window_fields& w) { w.source_position = 1; }))}),
           error_code::source_past_end);
  // The length is 2^64 - 6, so adding the position 8 wraps round to 2. A check on the plain sum
  // would accept it.
  add_case("huge source segment", cat({plain, window(with([](window_fields& w) {
                                         w.source_length = ~0ull - 5;
                                         w.source_position = 8;
                                       }))}),
           error_code::source_past_end);
  add_case("instruction past the window",
           cat({plain, window(with([](window_fields& w) { w.target_length = 3; }))}),
           error_code::instruction_past_window);
  // The size bytes spell 5 << 28, about 1.25 GiB, for a window of 4 bytes.
  add_case("run past the window", cat({plain, window(with([](window_fields& w) {
                                         w.inst = {run_sized, 0x85, 0x80, 0x80, 0x80, 0x00};
                                         w.data = {1};
                                       }))}),
           error_code::instruction_past_window);
  add_case("data section too short", cat({plain, window(with([](window_fields& w) {
                                            w.inst = {add(4)};
                                            w.data = {1, 2};
                                          }))}),
           error_code::section_exhausted);
  add_case("address section too short",
           cat({plain, window(with([](window_fields& w) { w.addr.clear(); }))}),
           error_code::section_exhausted);
  // The single copy writes 4 of the 9 bytes.
  add_case("window left incomplete",
           cat({plain, window(with([](window_fields& w) { w.target_length = 9; }))}),
           error_code::window_incomplete);
  add_case(
      "window cut",
      [&] {
        bytes d = cat({plain, window(with([](window_fields&) {}))});
        // Only the last byte is missing, so the window's lengths are still readable and
        // consistent.
        d.pop_back();
        return d;
      }(),
      error_code::unexpected_end);

  const bytes text = to_bytes("abcdefghijabcdefghijabcdefghij");
  // The ADD takes exactly `target` bytes, so when both sizes agree, the compressed section's real
  // length of 30 is the only thing wrong.
  auto lzma_window = [&](std::uint64_t claimed, std::uint64_t target) {
    window_fields w;
    w.indicator = 0;
    w.target_length = target;
    w.delta_indicator = 0x01;
    w.data = lzma_section(text, claimed);
    w.inst = {add(0)};
    put_varint(w.inst, target);
    return cat({file_header(0x01, 2), window(w)});
  };
  add_case("LZMA section shorter than claimed", lzma_window(text.size() + 5, text.size() + 5),
           error_code::secondary_size_mismatch);
  // Claims 25 of the 30 bytes. The output fills up without an error, and the one-byte probe after
  // it finds the rest.
  add_case("LZMA section longer than claimed", lzma_window(text.size() - 5, text.size() - 5),
           error_code::secondary_size_mismatch);
  // 15 MiB would be allowed as a target window, but this window has only 100 bytes, and the
  // section limit must follow from that.
  add_case("LZMA section claiming more than the window", lzma_window(15u << 20, 100),
           error_code::section_too_large);
  add_case(
      "LZMA section of garbage",
      [&] {
        window_fields w;
        w.indicator = 0;
        w.target_length = 4;
        w.delta_indicator = 0x01;
        // The size 4 matches the window. The 12 bytes after it are as long as an .xz stream
        // header, so liblzma has a whole header to reject instead of waiting for more input.
        w.data = {4, 'j', 'u', 'n', 'k', 0, 0, 0, 0, 0, 0, 0, 0};
        w.inst = {add(4)};
        return cat({file_header(0x01, 2), window(w)});
      }(),
      error_code::secondary_failed);
  return cases;
}

TEST(VcdiffDecoder, RefusesHostileDeltasWithTheirOwnCode) {
  for (const auto& c : hostile_cases()) {
    // Chunks of 3 bytes split headers, integers and sections at many places; the code must not
    // depend on where the input was cut.
    for (std::size_t chunk : {std::size_t{16384}, std::size_t{3}}) {
      const auto r = decode_all(c.delta, source10, chunk);
      EXPECT_EQ(r.end, status::error) << c.name;
      EXPECT_EQ(r.error, c.expected) << c.name << ": " << to_string(r.error);
    }
  }
}

TEST(VcdiffDecoder, ErrorStaysAndCarriesAMessage) {
  fuzz::memory_source src(source10);
  decoder dec;
  ASSERT_TRUE(dec.set_source(&src));
  EXPECT_FALSE(dec.set_source(nullptr));
  const bytes delta = file_header(0x01, 16);
  dec.set_input(delta.data(), delta.size(), true);
  EXPECT_EQ(dec.decode(), status::error);
  // A second call without new input must repeat the error.
  EXPECT_EQ(dec.decode(), status::error);
  EXPECT_EQ(dec.error(), error_code::secondary_unsupported);
  EXPECT_EQ(dec.error_message(), "secondary compressor id 16");
}

TEST(VcdiffDecoder, WindowCopyingFromTheSourceNeedsOne) {
  window_fields w;
  w.source_length = 4;
  w.target_length = 4;
  w.inst = {copy(0, 4)};
  w.addr = {0};
  const bytes delta = cat({file_header(), window(w)});
  decoder dec;
  dec.set_input(delta.data(), delta.size(), true);
  EXPECT_EQ(dec.decode(), status::error);
  EXPECT_EQ(dec.error(), error_code::no_source);
}

TEST(VcdiffDecoder, FailingSourceIsAReadError) {
  struct broken : source {
    std::size_t read_block(std::uint64_t, std::span<std::uint8_t>) override {
      // The exception must not leave decode(); its text has to turn up in the error message.
      throw std::runtime_error("disk gone");
    }
  } src;
  window_fields w;
  w.source_length = 4;
  w.target_length = 4;
  w.inst = {copy(0, 4)};
  w.addr = {0};
  const bytes delta = cat({file_header(), window(w)});
  decoder dec;
  dec.set_source(&src);
  dec.set_input(delta.data(), delta.size(), true);
  EXPECT_EQ(dec.decode(), status::error);
  EXPECT_EQ(dec.error(), error_code::source_read_failed);
  EXPECT_NE(dec.error_message().find("disk gone"), std::string::npos);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Hostile lengths are refused before anything is allocated for them: in a child whose address
// space is capped a little above its current size, every case still ends in its error.
TEST(VcdiffDecoder, HostileDeltasStayWithinTheWindowBound) {
  // Built before the fork, so the cases are part of the size measured below and do not use up the
  // child's allowance.
  const auto cases = hostile_cases();
  // A lowered limit would stay in force for the remaining tests, so only a child process takes it
  // on.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    long pages = 0;
    // The first number in statm is the total virtual size in pages, the quantity that RLIMIT_AS
    // limits.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) {
        pages = 0;
      }
      std::fclose(f);
    }
    // Room for one 16 MiB window and its sections, not for anything a header merely claims.
    const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (48u << 20);
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      // The child reports by exit code, since a failed EXPECT in it would not reach the parent: 3
      // if the limit could not be set, 1 for a wrong result, 0 for success. _exit skips the exit
      // handlers and stdio buffers inherited from the parent.
      _exit(3);
    }
    for (const auto& c : cases) {
      const auto r = decode_all(c.delta, source10);
      if (r.end != status::error || r.error != c.expected) {
        _exit(1);
      }
    }
    _exit(0);
  }
  int status_code = 0;
  ASSERT_EQ(waitpid(child, &status_code, 0), child);
  ASSERT_TRUE(WIFEXITED(status_code)) << "child died by signal " << WTERMSIG(status_code);
  EXPECT_EQ(WEXITSTATUS(status_code), 0);
}
#endif

}  // namespace
