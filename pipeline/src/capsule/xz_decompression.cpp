#include "capsule/xz_decompression.h"

#include <lzma.h>

#include <fstream>
#include <memory>

#include "capsule/file_io.h"
#include "capsule/io_exception.h"

namespace kelv::pipeline {

namespace {

// A decoding step writes at most this much: the buffer of a stage, whatever the stream.
constexpr std::size_t piece_size = 262144;
// Capsules are decoded before their signature is known good only by their digest: a crafted
// header must not make the decoder take all the memory there is. xz -9e needs 65 MiB.
constexpr std::uint64_t memory_limit = std::uint64_t{256} << 20;

[[noreturn]] void throw_setup_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      throw xz_exception(
          "Failed to initialize LZMA decompressor: could not allocate memory required!");
    case LZMA_OPTIONS_ERROR:
      throw xz_exception("Failed to initialize LZMA decompressor: options error encountered!");
    default:
      throw xz_exception("Failed to initialize LZMA decompressor: internal bug/error encountered!");
  }
}

[[noreturn]] void throw_step_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      throw xz_exception("LZMA Decompressor: Memory allocation failed!");
    case LZMA_MEMLIMIT_ERROR:
      throw xz_exception("LZMA Decompressor: Memory usage limit reached!");
    case LZMA_FORMAT_ERROR:
      throw xz_exception(
          "LZMA Decompressor: File format not recognized, ensure this is a .xz file!");
    case LZMA_OPTIONS_ERROR:
      throw xz_exception("LZMA Decompressor: File contained unsupported compressor options!");
    case LZMA_DATA_ERROR:
      throw xz_exception("LZMA Decompressor: File data is corrupted!");
    case LZMA_BUF_ERROR:
      throw xz_exception("LZMA Decompressor: File data is truncated/incomplete!");
    default:
      throw xz_exception("LZMA Decompressor: Internal bug/error encountered!");
  }
}

}  // namespace

class xz_decompression::impl {
 public:
  explicit impl(std::vector<std::uint8_t>& out) : buffer(out) { start(); }
  ~impl() { lzma_end(&stream); }
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  // On a stream set up before, liblzma reuses the decoder's memory.
  void start() {
    stream.next_in = nullptr;
    stream.avail_in = 0;
    const lzma_ret ret =
        lzma_stream_decoder(&stream, memory_limit, LZMA_CONCATENATED | LZMA_IGNORE_CHECK);
    if (ret != LZMA_OK) {
      throw_setup_error(ret);
    }
    action = LZMA_RUN;
    ended = false;
  }

  std::vector<std::uint8_t>& buffer;
  // The decoder writes here and the piece is copied into `buffer`: a capsule makes a decoder for
  // each of its records, mostly small files, and resizing `buffer` to a whole piece would fill a
  // fresh MiB with zeros for each of them.
  std::unique_ptr<std::uint8_t[]> out = std::make_unique_for_overwrite<std::uint8_t[]>(piece_size);
  lzma_action action = LZMA_RUN;
  lzma_stream stream = LZMA_STREAM_INIT;
  bool ended = false;
};

xz_decompression::xz_decompression()
    : buffered_stream(0), m_impl(std::make_unique<impl>(m_buffer)) {}

xz_decompression::~xz_decompression() = default;

void xz_decompression::decompress(const std::vector<std::uint8_t>& input) {
  m_impl->stream.next_in = input.data();
  m_impl->stream.avail_in = input.size();
}

bool xz_decompression::has_pending_input() const { return m_impl->stream.avail_in != 0; }

bool xz_decompression::next() {
  impl& d = *m_impl;
  // Once finishing, steps run without input to drain the decoder and to learn whether the stream
  // was complete.
  if (d.ended || (d.stream.avail_in == 0 && d.action != LZMA_FINISH)) {
    return false;
  }
  d.stream.next_out = d.out.get();
  d.stream.avail_out = piece_size;
  const lzma_ret ret = lzma_code(&d.stream, d.action);
  d.buffer.assign(d.out.get(), d.out.get() + (piece_size - d.stream.avail_out));
  if (ret == LZMA_STREAM_END) {
    d.ended = true;
    return true;
  }
  if (ret != LZMA_OK) {
    throw_step_error(ret);
  }
  return true;
}

bool xz_decompression::finished() const { return m_impl->ended; }

void xz_decompression::finalize() {
  if (m_impl->action == LZMA_FINISH) {
    throw xz_exception("Invalid state " + std::to_string(static_cast<int>(m_impl->action)));
  }
  m_impl->action = LZMA_FINISH;
}

std::uint64_t xz_decompression::decompressed_size() const { return m_impl->stream.total_out; }

void xz_decompression::restart() {
  m_impl->start();
  m_buffer.clear();
}

std::uint64_t xz_decompression::decompress(const std::string& source, const std::string& target,
                                           std::function<void(unsigned long)> progress) {
  file_reader in(source, piece_size);
  file_writer out(target);
  xz_decompression decoder;
  const auto drain = [&] {
    while (decoder.next()) {
      if (decoder.buffer().empty()) {
        continue;
      }
      if (progress) {
        progress(static_cast<unsigned long>(decoder.decompressed_size()));
      }
      out.write(decoder.buffer());
    }
  };
  while (in.read(piece_size) && in.next()) {
    decoder.decompress(in.buffer());
    drain();
  }
  decoder.finalize();
  drain();
  return decoder.decompressed_size();
}

bool xz_decompression::ends_a_stream(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint8_t header[LZMA_STREAM_HEADER_SIZE];
  std::uint8_t footer[LZMA_STREAM_HEADER_SIZE];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  if (!in.seekg(-static_cast<std::streamoff>(sizeof footer), std::ios::end)) return false;
  if (in.tellg() < static_cast<std::streamoff>(sizeof header)) return false;
  if (!in.read(reinterpret_cast<char*>(footer), sizeof footer)) return false;
  lzma_stream_flags opened{};
  lzma_stream_flags closed{};
  return lzma_stream_header_decode(&opened, header) == LZMA_OK &&
         lzma_stream_footer_decode(&closed, footer) == LZMA_OK &&
         lzma_stream_flags_compare(&opened, &closed) == LZMA_OK;
}

}  // namespace kelv::pipeline
