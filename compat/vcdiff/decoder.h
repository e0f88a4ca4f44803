#pragma once
// Streaming decoder of VCDIFF deltas as Debian's xdelta3 writes them: the default code table,
// LZMA-compressed sections (secondary id 2), the application header and per-window Adler-32
// checksums (read over, never verified).
//
//   decoder dec;
//   dec.set_source(&my_source);            // read on demand, block by block, never whole
//   dec.set_input(chunk, size, last);      // `last`: the delta ends with this chunk
//   for (;;) switch (dec.decode()) {
//     case status::output_ready: write(dec.output()); dec.consume_output(); break;
//     case status::need_input:   /* feed the next chunk, or stop after the last one */
//     case status::error:        /* dec.error_message(), dec.error() */
//   }
//
// The delta is outside input: every length is checked before anything is allocated for it, and a
// window holds at most `max_target_window` bytes of target. Not thread-safe; one decoder per delta.
// Memory: one target window, the window's delta sections, one source block.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kelv::compat::vcdiff {

// Stable codes of decode failures: add at the end, never renumber.
enum class error_code : int {
  none = 0,
  bad_magic = 1,                  // not a VCDIFF delta
  bad_header_indicator = 2,       // unknown bits in the header indicator
  code_table_unsupported = 3,     // VCD_CODETABLE: only the default code table is read
  secondary_unsupported = 4,      // a secondary compressor other than LZMA
  bad_window_indicator = 5,       // unknown bits in a window indicator
  target_window_unsupported = 6,  // VCD_TARGET windows
  window_too_large = 7,           // a target window over the limit
  section_length_mismatch = 8,    // section lengths disagree with the delta encoding length
  section_too_large = 9,          // a section over the limit
  bad_delta_indicator = 10,       // unknown bits, or compressed sections without a compressor
  varint_overflow = 11,           // an integer over 64 bits
  unexpected_end = 12,            // the delta ends inside its header or a window
  secondary_failed = 13,          // an LZMA section does not decode
  secondary_size_mismatch = 14,   // an LZMA section decodes to another size than it claims
  section_exhausted = 15,  // an instruction reads past its data, instruction or address section
  instruction_past_window = 16,  // an instruction writes past the target window
  copy_out_of_range = 17,        // a COPY outside the source segment or the window so far
  source_past_end = 18,          // a source segment past the source's end
  no_source = 19,                // a window copies from the source but none was set
  window_incomplete = 20,        // the instructions leave part of the target window unwritten
  source_read_failed = 21,       // the source could not be read
};

// Text of a code, for logs.
const char* to_string(error_code code);

enum class status {
  need_input,    // the input given so far is used up; after the last chunk, decoding is done
  output_ready,  // output() holds a decoded target window: write it, then consume_output()
  error,         // error() and error_message() tell why; the decoder stays in this state
};

// The file the delta was made against, read in blocks of the decoder's block size.
class source {
 public:
  virtual ~source() = default;
  // Reads block `number` (bytes from number * out.size() on) into `out` and returns how many bytes
  // came: fewer than out.size() only at the end of the source. Throwing is a read failure.
  virtual std::size_t read_block(std::uint64_t number, std::span<std::uint8_t> out) = 0;
};

class decoder {
 public:
  static constexpr std::size_t default_block_size = 16384;
  // xdelta3's largest window (its default is 8 MiB).
  static constexpr std::uint64_t max_target_window = 16u << 20;

  explicit decoder(std::size_t source_block_size = default_block_size);
  ~decoder();
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  // The source stays the caller's and must outlive decoding. False for a null source.
  bool set_source(source* src);

  // Makes `data` the available input until decode() answers need_input; the bytes must stay valid
  // until then. `last` says that the delta ends with this chunk (0 bytes allowed).
  void set_input(const std::uint8_t* data, std::size_t size, bool last);

  status decode();

  std::span<const std::uint8_t> output() const;
  void consume_output();

  error_code error() const;
  const std::string& error_message() const;

  // Number of source blocks read so far.
  std::uint64_t source_reads() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace kelv::compat::vcdiff
