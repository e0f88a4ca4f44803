/*
 * Decodes a VCDIFF delta that arrives in pieces of any size and hands out the target one window at
 * a time. The caller gives input with set_input and calls decode, which drives a state machine:
 * file header, application header, then for each window its header, its body and the run of its
 * instructions into `target`. A finished window blocks further progress until consume_output.
 * Source bytes come through a cache of one block. Format errors are thrown from any depth and
 * caught in decode, which turns them into a lasting failed state.
 */
#include "compat/vcdiff/decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "compat/vcdiff/detail.h"
#include "compat/vcdiff/secondary.h"

namespace kelv::compat::vcdiff {

using detail::decode_failure;
using detail::fail;
using detail::read_varint;
using detail::varint_result;

namespace {

// Bits of the header indicator, the fifth byte of the delta. A bit outside these three is an
// error.
constexpr std::uint8_t hdr_secondary = 0x01;
constexpr std::uint8_t hdr_codetable = 0x02;
constexpr std::uint8_t hdr_appheader = 0x04;

// Bits of the window indicator. The target bit is known only so that it can be refused with an
// error of its own.
constexpr std::uint8_t win_source = 0x01;
constexpr std::uint8_t win_target = 0x02;
constexpr std::uint8_t win_adler32 = 0x04;

// Bits telling which sections of a window are compressed. They are accepted only when the file
// header named a secondary compressor.
constexpr std::uint8_t delta_datacomp = 0x01;
constexpr std::uint8_t delta_instcomp = 0x02;
constexpr std::uint8_t delta_addrcomp = 0x04;

constexpr std::uint8_t secondary_lzma = 2;

// A section as stored may be slightly larger than the window: LZMA grows incompressible data a
// little. Stored sections are buffered as they arrive; what a section claims to decode to is
// allocated at once, so that is held to the window's limit (the data section to its window).
constexpr std::uint64_t max_section =
    decoder::max_target_window + (decoder::max_target_window / 16);

// Longest file or window header up to its variable parts: a few bytes and six 10-byte integers.
constexpr std::size_t max_header = 96;

enum inst_type : std::uint8_t { noop = 0, add = 1, run = 2, copy = 3 };

// One instruction of a code table entry. A size of 0 means that the real size follows as an
// integer in the instruction section; `mode` matters for COPY only.
struct half {
  std::uint8_t type;
  std::uint8_t size;
  std::uint8_t mode;
};

// One opcode byte stands for up to two instructions, run in this order; a noop half is skipped.
struct code_entry {
  half first;
  half second;
};

// The default code table of RFC 3284 (near cache 4, same cache 3, so 9 COPY modes).
std::array<code_entry, 256> make_default_code_table() {
  // The order of the loops fixes the opcode numbers, so they must not be rearranged. Opcode 0 is
  // RUN and 1 to 18 are the single ADDs.
  std::array<code_entry, 256> t{};
  std::size_t i = 0;
  t[i++] = {{run, 0, 0}, {noop, 0, 0}};
  for (std::uint8_t size = 0; size <= 17; ++size) {
    t[i++] = {{add, size, 0}, {noop, 0, 0}};
  }
  // Opcodes 19 to 162, 16 for each mode. COPY of 4 bytes in mode 2, for example, is 19 + 2 * 16 +
  // 1 = 52.
  for (std::uint8_t mode = 0; mode <= 8; ++mode) {
    t[i++] = {{copy, 0, mode}, {noop, 0, 0}};
    for (std::uint8_t size = 4; size <= 18; ++size) {
      t[i++] = {{copy, size, mode}, {noop, 0, 0}};
    }
  }
  // Opcodes 163 to 234: an ADD of 1 to 4 bytes followed by a COPY of 4 to 6 bytes, 12 for each of
  // six modes.
  for (std::uint8_t mode = 0; mode <= 5; ++mode) {
    for (std::uint8_t add_size = 1; add_size <= 4; ++add_size) {
      for (std::uint8_t copy_size = 4; copy_size <= 6; ++copy_size) {
        t[i++] = {{add, add_size, 0}, {copy, copy_size, mode}};
      }
    }
  }
  // Opcodes 235 to 246: the modes of the same cache pair an ADD with a COPY of 4 bytes only.
  for (std::uint8_t mode = 6; mode <= 8; ++mode) {
    for (std::uint8_t add_size = 1; add_size <= 4; ++add_size) {
      t[i++] = {{add, add_size, 0}, {copy, 4, mode}};
    }
  }
  // Opcodes 247 to 255, which bring the table to exactly 256 entries, so every byte value is a
  // valid index.
  for (std::uint8_t mode = 0; mode <= 8; ++mode) {
    t[i++] = {{copy, 4, mode}, {add, 1, 0}};
  }
  return t;
}

const std::array<code_entry, 256> code_table = make_default_code_table();

// The near cache serves COPY modes 2 to 5, one slot each; the same cache serves modes 6 to 8, 256
// slots each.
constexpr std::size_t near_slots = 4;
constexpr std::size_t same_slots = 3 * 256;

std::string num(std::uint64_t v) { return std::to_string(v); }

// Reads sections of one window, failing with section_exhausted when one runs out.
struct section_reader {
  // A view only: the window body or the decompressed buffer behind it must outlive the reader.
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  const char* name;

  bool empty() const { return pos == bytes.size(); }
  std::uint8_t byte() {
    if (pos == bytes.size()) {
      fail(error_code::section_exhausted, std::string(name) + " section ends early");
    }
    return bytes[pos++];
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    if (read_varint(bytes, pos, v) != varint_result::ok) {
      fail(error_code::section_exhausted, std::string(name) + " section ends early");
    }
    return v;
  }
  const std::uint8_t* take(std::uint64_t n) {
    // Comparing with what is left, instead of adding `n` to `pos`, keeps a huge `n` from wrapping
    // around.
    if (n > bytes.size() - pos) {
      fail(error_code::section_exhausted, std::string(name) + " section ends early");
    }
    const std::uint8_t* p = bytes.data() + pos;
    pos += n;
    return p;
  }
};

}  // namespace

const char* to_string(error_code code) {
  switch (code) {
    case error_code::none:
      return "no error";
    case error_code::bad_magic:
      return "not a VCDIFF delta";
    case error_code::bad_header_indicator:
      return "bad header indicator";
    case error_code::code_table_unsupported:
      return "application code table not supported";
    case error_code::secondary_unsupported:
      return "secondary compressor not supported";
    case error_code::bad_window_indicator:
      return "bad window indicator";
    case error_code::target_window_unsupported:
      return "target-copy windows not supported";
    case error_code::window_too_large:
      return "target window too large";
    case error_code::section_length_mismatch:
      return "section lengths disagree";
    case error_code::section_too_large:
      return "section too large";
    case error_code::bad_delta_indicator:
      return "bad delta indicator";
    case error_code::varint_overflow:
      return "integer over 64 bits";
    case error_code::unexpected_end:
      return "unexpected end of delta";
    case error_code::secondary_failed:
      return "LZMA section does not decode";
    case error_code::secondary_size_mismatch:
      return "LZMA section size mismatch";
    case error_code::section_exhausted:
      return "section ends early";
    case error_code::instruction_past_window:
      return "instruction past the target window";
    case error_code::copy_out_of_range:
      return "copy out of range";
    case error_code::source_past_end:
      return "source segment past the source's end";
    case error_code::no_source:
      return "no source";
    case error_code::window_incomplete:
      return "target window incomplete";
    case error_code::source_read_failed:
      return "source read failed";
  }
  return "unknown error";
}

// The whole decoding state. It survives between calls of decode, so a delta may be cut at any
// byte.
struct decoder::impl {
  // The states follow one another in this order, except that `output` goes back to
  // `window_header`. `failed` is entered from decode and never left.
  enum class state {
    file_header,
    app_header,
    window_header,
    window_body,
    output,
    finished,
    failed
  };

  // The header values of one window. They are collected in a local copy and stored in `win` only
  // once the header is complete and checked.
  struct window {
    std::uint8_t indicator = 0;
    std::uint64_t source_length = 0;
    std::uint64_t source_position = 0;
    std::uint64_t target_length = 0;
    std::uint8_t delta_indicator = 0;
    std::uint64_t data_length = 0;
    std::uint64_t inst_length = 0;
    std::uint64_t addr_length = 0;
  };

  // A block size of 0 becomes 1, since offsets are divided by it.
  explicit impl(std::size_t block_size) : block_size(block_size == 0 ? 1 : block_size) {}

  // Source access.
  const std::size_t block_size;
  source* src = nullptr;
  // The single cached source block; `block_length` is how much of it was really read, and nothing
  // in it counts unless `block_valid` is set.
  std::vector<std::uint8_t> block;
  std::uint64_t block_number = 0;
  std::size_t block_length = 0;
  bool block_valid = false;
  std::uint64_t source_known = 0;  // bytes known to exist
  bool source_size_known = false;
  std::uint64_t reads = 0;

  // Input.
  const std::uint8_t* in = nullptr;
  std::size_t in_size = 0;
  std::size_t in_pos = 0;
  bool last = false;
  // Counts the bytes ever given, which lets an empty delta be told from one that stops partway.
  std::uint64_t total_in = 0;
  std::vector<std::uint8_t> scratch;  // a header split across input chunks

  state st = state::file_header;
  bool lzma = false;
  // Bytes of the application header still to be passed over.
  std::uint64_t skip = 0;
  std::uint64_t window_number = 0;
  window win;
  std::vector<std::uint8_t> body;
  // The three section lengths added up; the window runs once `body` has grown to this size.
  std::uint64_t body_needed = 0;
  detail::byte_buffer target;
  // Filled only for sections that are compressed; the others are read straight from `body`.
  detail::byte_buffer data_buf, inst_buf, addr_buf;
  detail::lzma_section_decoder data_lzma, inst_lzma, addr_lzma;

  error_code err = error_code::none;
  std::string message;

  std::size_t available() const { return in_size - in_pos; }

  std::string where() const { return " (window " + num(window_number) + ")"; }

  // Parses a header with `parse` over the bytes kept from earlier chunks plus the current input.
  // True when the header is complete (its bytes consumed); false when more input is needed.
  template <typename Parse>
  bool parse_header(Parse&& parse) {
    // The usual case parses straight from the input. Only when the header is cut off are its bytes
    // kept in `scratch`, and then the next call parses it again from its first byte. `parse` must
    // therefore change no state before it has a complete header.
    if (scratch.empty()) {
      std::span<const std::uint8_t> bytes(in + in_pos, available());
      if (auto used = parse(bytes)) {
        in_pos += *used;
        return true;
      }
      scratch.assign(bytes.begin(), bytes.end());
      in_pos = in_size;
      return false;
    }
    const std::size_t kept = scratch.size();
    // No header is longer than max_header, so this much new input is enough to complete one
    // without copying a large chunk.
    const std::size_t extra = std::min(available(), max_header);
    scratch.insert(scratch.end(), in + in_pos, in + in_pos + extra);
    if (auto used = parse(std::span<const std::uint8_t>(scratch))) {
      // Only bytes that were not already taken from earlier chunks are consumed. With 3 bytes kept
      // and a header of 10, the input advances by 7 and the rest stays for the next state.
      in_pos += *used - kept;
      scratch.clear();
      return true;
    }
    in_pos += extra;
    return false;
  }

  // Returns the header's length, or nothing when `b` ends too early. A wrong magic byte is
  // reported at once, even if fewer than four bytes have arrived.
  std::optional<std::size_t> parse_file_header(std::span<const std::uint8_t> b) {
    static constexpr std::uint8_t magic[4] = {0xd6, 0xc3, 0xc4, 0x00};
    for (std::size_t i = 0; i < 4 && i < b.size(); ++i) {
      if (b[i] != magic[i]) {
        fail(error_code::bad_magic, "not a VCDIFF delta (bad magic or version)");
      }
    }
    if (b.size() < 5) {
      return std::nullopt;
    }
    const std::uint8_t indicator = b[4];
    if (indicator & ~(hdr_secondary | hdr_codetable | hdr_appheader)) {
      fail(error_code::bad_header_indicator, "header indicator " + num(indicator));
    }
    if (indicator & hdr_codetable) {
      fail(error_code::code_table_unsupported, "delta carries its own code table");
    }
    std::size_t pos = 5;
    if (indicator & hdr_secondary) {
      if (b.size() < 6) {
        return std::nullopt;
      }
      if (b[5] != secondary_lzma) {
        fail(error_code::secondary_unsupported, "secondary compressor id " + num(b[5]));
      }
      pos = 6;
    }
    std::uint64_t app_length = 0;
    if ((indicator & hdr_appheader) && read_varint(b, pos, app_length) != varint_result::ok) {
      return std::nullopt;
    }
    // Set only now, as an incomplete header is parsed again from the start.
    lzma = (indicator & hdr_secondary) != 0;
    skip = app_length;
    return pos;
  }

  // Returns the header's length, or nothing when `b` ends too early. Limits are checked as soon as
  // a value is read, so an oversized window fails before its body is gathered.
  std::optional<std::size_t> parse_window_header(std::span<const std::uint8_t> b) {
    if (b.empty()) {
      return std::nullopt;
    }
    window w;
    w.indicator = b[0];
    if (w.indicator & ~(win_source | win_target | win_adler32)) {
      fail(error_code::bad_window_indicator, "window indicator " + num(w.indicator) + where());
    }
    if (w.indicator & win_target) {
      fail(error_code::target_window_unsupported, "window copies from the target" + where());
    }
    std::size_t pos = 1;
    if (w.indicator & win_source) {
      if (read_varint(b, pos, w.source_length) != varint_result::ok ||
          read_varint(b, pos, w.source_position) != varint_result::ok) {
        return std::nullopt;
      }
    }
    std::uint64_t delta_length = 0;
    if (read_varint(b, pos, delta_length) != varint_result::ok) {
      return std::nullopt;
    }
    // The delta length counts from here: the rest of the header plus the sections.
    const std::size_t delta_start = pos;
    if (read_varint(b, pos, w.target_length) != varint_result::ok) {
      return std::nullopt;
    }
    if (w.target_length > max_target_window) {
      fail(error_code::window_too_large, "target window of " + num(w.target_length) +
                                             " bytes over the limit of " + num(max_target_window) +
                                             where());
    }
    if (pos >= b.size()) {
      return std::nullopt;
    }
    w.delta_indicator = b[pos++];
    // Without a secondary compressor no bit is allowed, so any compressed section is an error.
    const std::uint8_t known = lzma ? (delta_datacomp | delta_instcomp | delta_addrcomp) : 0;
    if (w.delta_indicator & ~known) {
      fail(error_code::bad_delta_indicator, "delta indicator " + num(w.delta_indicator) + where());
    }
    for (std::uint64_t* length : {&w.data_length, &w.inst_length, &w.addr_length}) {
      if (read_varint(b, pos, *length) != varint_result::ok) {
        return std::nullopt;
      }
      if (*length > max_section) {
        fail(error_code::section_too_large, "section of " + num(*length) +
                                                " bytes over the limit of " + num(max_section) +
                                                where());
      }
    }
    if (w.indicator & win_adler32) {
      // The checksum is read over, not verified: the caller checks the whole target's digest.
      if (b.size() - pos < 4) {
        return std::nullopt;
      }
      pos += 4;
    }
    // Each length is at most max_section by now, so the sum cannot overflow.
    const std::uint64_t sections = w.data_length + w.inst_length + w.addr_length;
    // For a target of 200 bytes, whose length takes two bytes, with sections of 10, 3 and 2 bytes
    // and no checksum, the header part is 2 + 1 + 3 = 6 and the delta length must be 21.
    if (delta_length != (pos - delta_start) + sections) {
      fail(error_code::section_length_mismatch, "sections of " + num(sections) +
                                                    " bytes in a delta encoding of " +
                                                    num(delta_length) + " bytes" + where());
    }
    // This may read from the source, so it waits until the header is complete and consistent.
    check_source_segment(w);
    win = w;
    body_needed = sections;
    body.clear();
    return pos;
  }

  // Checks before any instruction runs that the segment lies within the source. A window with an
  // empty segment needs no source at all.
  void check_source_segment(const window& w) {
    if (w.source_length == 0) {
      return;
    }
    if (src == nullptr) {
      fail(error_code::no_source, "window copies from a source but none was given" + where());
    }
    const std::uint64_t end = w.source_position + w.source_length;
    // The sum has wrapped around if it is smaller than one of its parts.
    if (end < w.source_position) {
      fail(error_code::source_past_end, "source segment past 64 bits" + where());
    }
    // Reading the block of the segment's last byte settles the question. With blocks of 1024 bytes
    // and a segment from 1000 to 1100, block 1 is read; 76 bytes or more of it are enough.
    if (end > source_known && !source_size_known) {
      load_block((end - 1) / block_size);
    }
    if (end > source_known) {
      fail(error_code::source_past_end, "source segment up to " + num(end) +
                                            " past the source's end at " + num(source_known) +
                                            where());
    }
  }

  void load_block(std::uint64_t number) {
    if (block_valid && block_number == number) {
      return;
    }
    block.resize(block_size);
    // Cleared before the read, which may overwrite part of the buffer and then throw; the old
    // block must not be taken for valid after that.
    block_valid = false;
    std::size_t got = 0;
    try {
      got = src->read_block(number, std::span<std::uint8_t>(block));
    } catch (const std::exception& e) {
      fail(error_code::source_read_failed, std::string("source read failed: ") + e.what());
    }
    ++reads;
    // A source that claims more than a block is held to the buffer's size.
    got = std::min(got, block_size);
    block_number = number;
    block_length = got;
    block_valid = true;
    const std::uint64_t start = number * block_size;
    // A short block ends the source; an empty one only when it starts where the source is known
    // to end.
    if (got < block_size && (got > 0 || start == source_known)) {
      source_size_known = true;
    }
    source_known = std::max(source_known, start + got);
  }

  // Copies `n` source bytes from absolute source offset `offset` to `out`.
  void copy_from_source(std::uint64_t offset, std::uint64_t n, std::uint8_t* out) {
    // Works through the range block by block. With blocks of 1024 bytes, 100 bytes from offset
    // 1000 are 24 from block 0 and 76 from block 1.
    while (n > 0) {
      const std::uint64_t number = offset / block_size;
      const std::size_t within = offset % block_size;
      load_block(number);
      // Checked for every block, since a source may yield less here than the check of the segment
      // found.
      if (within >= block_length) {
        fail(error_code::source_past_end, "source ends at " + num(source_known) + where());
      }
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, block_length - within));
      std::memcpy(out, block.data() + within, piece);
      out += piece;
      offset += piece;
      n -= piece;
    }
  }

  // Gives the plain bytes of one section: the stored ones as they are, or those decoded into
  // `buffer`, with `limit` as the size allowed for them. Either way the result is only a view.
  static std::span<const std::uint8_t> section(std::span<const std::uint8_t> raw, bool compressed,
                                               detail::lzma_section_decoder& lzma,
                                               std::uint64_t limit, const char* name,
                                               detail::byte_buffer& buffer) {
    if (!compressed) {
      return raw;
    }
    lzma.decode(raw, limit, name, buffer);
    return buffer.view();
  }

  // Decodes the gathered body into `target`. The sections lie in `body` in the order data,
  // instructions, addresses, and body_needed guarantees that all three are there in full.
  void run_window() {
    const window& w = win;
    const std::span<const std::uint8_t> raw(body);
    section_reader data{section(raw.subspan(0, w.data_length), w.delta_indicator & delta_datacomp,
                                data_lzma, w.target_length, "data", data_buf),
                        0, "data"};
    section_reader inst{
        section(raw.subspan(w.data_length, w.inst_length), w.delta_indicator & delta_instcomp,
                inst_lzma, max_target_window, "instruction", inst_buf),
        0, "instruction"};
    section_reader addr{section(raw.subspan(w.data_length + w.inst_length, w.addr_length),
                                w.delta_indicator & delta_addrcomp, addr_lzma, max_target_window,
                                "address", addr_buf),
                        0, "address"};

    target.reset(static_cast<std::size_t>(w.target_length));
    std::uint8_t* const out = target.data();
    const std::uint64_t length = w.target_length;
    std::uint64_t here = 0;  // bytes of the target window written so far
    // Both address caches start at zero for every window, so no address carries over from the
    // window before.
    std::array<std::uint64_t, near_slots> near{};
    std::array<std::uint64_t, same_slots> same{};
    std::size_t next_near = 0;

    auto check_room = [&](std::uint64_t size) {
      // `here` never exceeds `length`, so the subtraction cannot wrap, while adding a huge `size`
      // to `here` could.
      if (size > length - here) {
        fail(error_code::instruction_past_window, "instruction of " + num(size) + " bytes at " +
                                                      num(here) + " past the target window of " +
                                                      num(length) + where());
      }
    };

    auto execute = [&](const half& h) {
      std::uint64_t size = h.size;
      if (size == 0) {
        size = inst.varint();
      }
      check_room(size);
      switch (h.type) {
        case add: {
          const std::uint8_t* bytes = data.take(size);
          if (size > 0) {
            std::memcpy(out + here, bytes, size);
          }
          break;
        }
        case run: {
          const std::uint8_t byte = data.byte();
          if (size > 0) {
            std::memset(out + here, byte, size);
          }
          break;
        }
        case copy: {
          // Addresses below source_length mean the source segment, those from there on the target
          // window. With a segment of 500 bytes, address 510 is byte 10 of the target.
          const std::uint64_t position = w.source_length + here;  // in the combined address space
          std::uint64_t a = 0;
          if (h.mode == 0) {
            a = addr.varint();
          } else if (h.mode == 1) {
            const std::uint64_t back = addr.varint();
            if (back > position) {
              fail(error_code::copy_out_of_range, "copy before the segment's start" + where());
            }
            a = position - back;
          } else if (h.mode < 2 + near_slots) {
            const std::uint64_t offset = addr.varint();
            // Modes 2 to 5 pick the slot: mode 3 adds the offset to near[1].
            a = near[h.mode - 2] + offset;
            if (a < offset) {
              fail(error_code::copy_out_of_range, "copy address past 64 bits" + where());
            }
          } else {
            // Modes 6 to 8 need one address byte. Mode 7 with byte 44 reads slot 256 + 44 = 300,
            // the last address used with that remainder by 768.
            a = same[(h.mode - 2 - near_slots) * 256 + addr.byte()];
          }
          // A copy must start before the write position. This also guarantees that the loop for
          // target copies below has at least one byte to take.
          if (a >= position) {
            fail(error_code::copy_out_of_range,
                 "copy from " + num(a) + " at " + num(position) +
                     ", outside the source segment and the window so far" + where());
          }
          // Every COPY updates both caches, whatever its mode, because the encoder's addresses
          // count on the same history. The near slots are overwritten in turn.
          near[next_near] = a;
          next_near = (next_near + 1) % near_slots;
          same[a % same_slots] = a;

          if (a < w.source_length) {
            // Like xdelta3, a copy stays inside the source segment or inside the target.
            if (size > w.source_length - a) {
              fail(error_code::copy_out_of_range, "copy of " + num(size) + " bytes from " + num(a) +
                                                      " crosses the end of the source segment" +
                                                      where());
            }
            copy_from_source(w.source_position + a, size, out + here);
            // COPY advances `here` itself and returns, so the addition at the end of execute
            // serves ADD and RUN only.
            here += size;
            return;
          }
          // From the target window so far; where the copy overlaps what it writes, it repeats
          // the bytes between its start and the write position.
          std::uint64_t remaining = size;
          std::uint64_t from = a - w.source_length;
          while (remaining > 0) {
            // Taking no more than the gap between the two positions keeps memcpy from overlapping.
            // With `from` 10, `here` 12 and 5 bytes to go, the pieces are 2, 2 and 1, and bytes 10
            // and 11 repeat.
            const std::uint64_t n = std::min(remaining, here - from);
            std::memcpy(out + here, out + from, n);
            here += n;
            from += n;
            remaining -= n;
          }
          return;
        }
        default:
          return;
      }
      here += size;
    };

    while (!inst.empty()) {
      const code_entry& e = code_table[inst.byte()];
      if (e.first.type != noop) {
        execute(e.first);
      }
      if (e.second.type != noop) {
        execute(e.second);
      }
    }
    // check_room has ruled out writing too much, so only a shortfall is left to find here.
    if (here != length) {
      fail(error_code::window_incomplete,
           "instructions write " + num(here) + " of " + num(length) + " bytes" + where());
    }
  }

  // Advances through the states until a window is ready or the input is used up. Errors leave it
  // as exceptions, which decode handles.
  status step() {
    for (;;) {
      switch (st) {
        case state::failed:
          return status::error;
        case state::output:
          return status::output_ready;
        case state::finished:
          return status::need_input;
        case state::file_header: {
          if (available() == 0 && scratch.empty() && total_in == 0) {
            if (last) {
              st = state::finished;  // an empty delta is an empty target
            }
            return status::need_input;
          }
          if (!parse_header([this](auto b) { return parse_file_header(b); })) {
            return more_input();
          }
          st = state::app_header;
          break;
        }
        case state::app_header: {
          const std::uint64_t n = std::min<std::uint64_t>(skip, available());
          in_pos += n;
          skip -= n;
          if (skip > 0) {
            return more_input();
          }
          st = state::window_header;
          break;
        }
        case state::window_header: {
          // The end of the input is legal only here, between two windows, or before the first byte
          // of the delta.
          if (available() == 0 && scratch.empty()) {
            if (last) {
              st = state::finished;
            }
            return status::need_input;
          }
          if (!parse_header([this](auto b) { return parse_window_header(b); })) {
            return more_input();
          }
          st = state::window_body;
          break;
        }
        case state::window_body: {
          const std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>(body_needed - body.size(), available()));
          // Capacity at least doubles but stays within body_needed as a request: chunks of 4096
          // bytes lead to 4096, 8192, 16384 and so on. A header that claims much and delivers
          // little thus costs little memory.
          if (body.size() + n > body.capacity()) {
            // Grow with what arrives, not with what the header claims.
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                body_needed, std::max(body.size() + n, 2 * body.capacity()))));
          }
          body.insert(body.end(), in + in_pos, in + in_pos + n);
          in_pos += n;
          if (body.size() < body_needed) {
            return more_input();
          }
          run_window();
          ++window_number;
          st = state::output;
          return status::output_ready;
        }
      }
    }
  }

  // Called where something is still incomplete; if no more input is to come, the delta is cut off.
  status more_input() {
    if (last) {
      fail(error_code::unexpected_end, "unexpected end of delta" + where());
    }
    return status::need_input;
  }
};

decoder::decoder(std::size_t source_block_size)
    : impl_(std::make_unique<impl>(source_block_size)) {}

decoder::~decoder() = default;

// The source is borrowed, not owned, and must live as long as windows may copy from it. Null is
// refused and leaves the former source in place.
bool decoder::set_source(source* src) {
  if (src == nullptr) {
    return false;
  }
  impl_->src = src;
  // The cached block came from the former source and must not serve the new one.
  impl_->block_valid = false;
  return true;
}

// The bytes are not copied and must stay valid while decode works on them. Whatever remains of the
// former input is dropped, so new input belongs after need_input, not between two windows of the
// same chunk.
void decoder::set_input(const std::uint8_t* data, std::size_t size, bool last) {
  impl_->in = data;
  impl_->in_size = data == nullptr ? 0 : size;
  impl_->in_pos = 0;
  impl_->last = last;
  impl_->total_in += impl_->in_size;
}

status decoder::decode() {
  // Only decode_failure is handled here; other exceptions, such as a failed allocation, pass on to
  // the caller.
  try {
    return impl_->step();
  } catch (const decode_failure& f) {
    impl_->err = f.code;
    impl_->message = f.message;
    impl_->st = impl::state::failed;
    // The rest of the input is discarded; later calls return the error again without reading
    // anything.
    impl_->in_pos = impl_->in_size;
    return status::error;
  }
}

// Empty unless a window is waiting. The view shows the decoder's own buffer, which the next window
// reuses, so its bytes must be taken before decoding goes on.
std::span<const std::uint8_t> decoder::output() const {
  if (impl_->st != impl::state::output) {
    return {};
  }
  return impl_->target.view();
}

// Releases the waiting window so that decode can go on to the next header; in any other state it
// does nothing.
void decoder::consume_output() {
  if (impl_->st == impl::state::output) {
    impl_->st = impl::state::window_header;
  }
}

error_code decoder::error() const { return impl_->err; }

const std::string& decoder::error_message() const { return impl_->message; }

std::uint64_t decoder::source_reads() const { return impl_->reads; }

}  // namespace kelv::compat::vcdiff
