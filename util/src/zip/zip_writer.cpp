/*
 * Collects named contents in memory and turns them into a ZIP archive, returned as one string.
 * Adding checks the format's limits and rejects repeated names; building then writes the
 * compressed entries, the central directory and the end record, in that order. Compression fills
 * in each header's offset, sizes and checksum, which the directory repeats, so it has to come
 * first. A writer builds once: after that, both operations return an error.
 */
#include <ctime>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zip/detail/error.h"
#include "zip/detail/format.h"
#include "zip/zip.h"

namespace kelv::zip {
namespace {

using detail::error;

const char kSpent[] = "Zip writer already created output stream!";

// General-purpose flag: the entry's name is UTF-8.
constexpr uint16_t kUtf8Name = 1 << 11;

bool is_ascii(std::string_view name) {
  for (const char c : name) {
    // Without the cast, a signed char would make a byte such as 0xC3 negative and let it pass as
    // ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// `when` in the MS-DOS fields: local time, two-second steps, years 1980 to 2107.
void set_dos_time(ZipFileHeader& entry, std::time_t when) {
  std::tm local{};
  // A time that cannot be converted leaves the entry's date and time as they were.
  if (localtime_r(&when, &local) == nullptr) return;
  int year = local.tm_year + 1900;
  if (year < 1980) {
    entry.last_modification_date = (1 << 5) | 1;  // 1980-01-01 00:00:00
    entry.last_modification_time = 0;
    return;
  }
  // The year has seven bits, and 2107 - 1980 = 127 fills them. Month, day and time are kept as
  // they are.
  if (year > 2107) year = 2107;
  // For 2024-03-15 this is 44 * 512 + 3 * 32 + 15 = 22639. A time of 13:45:30 becomes 13 * 2048 +
  // 45 * 32 + 15 = 28079.
  entry.last_modification_date =
      static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  entry.last_modification_time =
      static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

}  // namespace

class ZipWriter::ZipWriterImpl {
 public:
  // The checks come before any change, so a refused file leaves the writer usable and m_names in
  // step with m_entries.
  Expected<bool, Error> AddFile(std::string name, std::string content) {
    if (m_spent) return error(kSpent);
    if (m_names.count(name) != 0) return error("ZipWriter: cannot add the same file twice!");
    if (m_entries.size() >= detail::kMaxEntries) {
      return error("ZipWriter: an archive holds at most 65535 entries!");
    }
    if (name.size() > detail::kMaxNameSize) {
      return error("ZipWriter: entry names must be shorter than 65536 bytes!");
    }
    if (content.size() > detail::kMax32) {
      return error("ZipWriter: entries must be smaller than 4 GiB: " + name);
    }
    m_names.insert(name);
    m_entries.emplace_back(std::move(name), std::move(content));
    return true;
  }

  Expected<std::string, Error> Zipped() {
    if (m_spent) return error(kSpent);
    // Set before the work starts, so a failed build uses up the writer too: its entries have
    // already been moved out.
    m_spent = true;
    std::vector<ZipFileHeader> entries = std::move(m_entries);
    m_entries = {};
    m_names = {};

    const std::time_t now = std::time(nullptr);
    std::ostringstream stream;
    for (auto& entry : entries) {
      // The flag and time must be set before CompressData, which writes the local header; the
      // central header later repeats the same fields.
      if (!is_ascii(entry.file_name)) entry.flags |= kUtf8Name;
      set_dos_time(entry, now);
      auto written = entry.CompressData(stream);
      if (written.HasError()) return written.GetError();
      // The content is in the stream now; keep only the header.
      entry.data = std::string();
    }
    const auto directory_offset = stream.tellp();
    for (const auto& entry : entries) entry.WriteTo(stream, true);
    const auto directory_end = stream.tellp();
    // A failed stream reports position -1, which turns into a huge unsigned value and is caught
    // here as well.
    if (directory_offset < 0 || static_cast<uint64_t>(directory_end) > detail::kMax32) {
      return error("ZipWriter: the archive would reach 4 GiB, which the format cannot hold!");
    }
    detail::put32(stream, detail::kEndRecordSignature);
    detail::put16(stream, 0);  // number of this disk
    detail::put16(stream, 0);  // disk where the central directory starts
    // Entries on this disk, then entries in total; the reader refuses an archive where the two
    // differ.
    detail::put16(stream, static_cast<uint16_t>(entries.size()));
    detail::put16(stream, static_cast<uint16_t>(entries.size()));
    detail::put32(stream, static_cast<uint32_t>(directory_end - directory_offset));
    detail::put32(stream, static_cast<uint32_t>(directory_offset));
    detail::put16(stream, 0);  // comment length
    if (!stream) return error("ZipWriter: Failed to write the archive!");
    return std::move(stream).str();
  }

 private:
  bool m_spent = false;
  std::vector<ZipFileHeader> m_entries;
  std::unordered_set<std::string> m_names;
};

ZipWriter::ZipWriter() : m_impl(std::make_unique<ZipWriterImpl>()) {}
// Defined after ZipWriterImpl, because destroying the unique_ptr needs the complete type.
ZipWriter::~ZipWriter() = default;

Expected<bool, Error> ZipWriter::AddFile(std::string name, std::string content) {
  return m_impl->AddFile(std::move(name), std::move(content));
}

Expected<std::string, Error> ZipWriter::Zipped() { return m_impl->Zipped(); }

}  // namespace kelv::zip
