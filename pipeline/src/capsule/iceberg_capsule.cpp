#include "capsule/iceberg_capsule.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string_view>

#include "capsule/decompression_transfo.h"
#include "capsule/decrypt_transfo.h"
#include "capsule/file_io.h"
#include "capsule/io_exception.h"
#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"
#include "filesystem/write_below.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "storage/pipeline_storage.h"

namespace kelv::pipeline {

namespace {

constexpr std::uint32_t magic_capsule = 0x20210506;
constexpr std::uint32_t magic_old_capsule = 0x20170110;
constexpr std::uint32_t magic_packed = 0x20210521;
constexpr std::size_t reader_buffer = 262144;
// A record is read, decrypted and decompressed through a window of this size, whatever the size
// of its file: the buffers of every stage stay at a quarter of a MiB, and the same sizes come
// back from the allocator for every record, so a build of many large files holds no more memory
// than a small one, even with several depots unpacking at once.
constexpr std::uint32_t data_chunk = 0x40000;
// The header record (the list of entries) is gathered in memory and parsed whole. A depot of
// ten thousand files has a header of about 2 MiB; 16 MiB leaves room eight times over and keeps
// a forged header that expands without end far below the memory of the machine.
constexpr std::uint64_t header_limit = std::uint64_t{16} << 20;
// xz-compressed records may expand beyond the capsule's declared size: their content may take up
// to this many times that size. Text and code compress four- to tenfold; a small capsule that
// expands past this is a bomb, not a depot.
constexpr std::uint64_t xz_expansion_limit = 64;
// Every packed file's content stops here, whether it is read into memory or unpacked to a file:
// packed files are a depot's documents and device pictures, the largest (the supported-devices
// list) a few MiB, so 16 MiB keeps a small forged file from filling memory or the disk.
constexpr std::uint64_t packed_content_limit = std::uint64_t{16} << 20;
// Entries deeper than this many components are refused: the deepest real depot tree is a dozen
// levels, and a deep chain of folders must never cost a descriptor or a stack frame per level.
constexpr std::size_t entry_depth_limit = 128;
// An entry name longer than a path the OS takes whole is refused too.
constexpr std::size_t entry_name_limit = PATH_MAX;

using piece_sink = std::function<void(const std::vector<std::uint8_t>&)>;

// "Can't ..." texts name the entry as the capsule gives it.
[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw capsule_exception("Refusing capsule entry '" + name + "': " + why);
}

// The components of an entry name; "" and "." components are dropped. Refuses what could leave
// the folder.
std::vector<std::string> entry_components(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) {
    refuse(name, "not a relative path");
  }
  if (name.size() >= entry_name_limit) {
    refuse(name.substr(0, 64) + "...",
           "its name is longer than " + std::to_string(entry_name_limit - 1) + " bytes");
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part == "..") {
      refuse(name, "it has a \"..\" component");
    }
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) {
    refuse(name, "it names the destination itself");
  }
  if (parts.size() > entry_depth_limit) {
    refuse(name, "it is deeper than " + std::to_string(entry_depth_limit) + " folders");
  }
  return parts;
}

// The mode bits the OS gets: permission bits only. The header's number is read as a signed
// 32-bit integer, a fraction cut off, a boolean as 0 or 1.
std::int32_t entry_mode(const nlohmann::json& value, const std::string& name) {
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || number <= low - 1 || number >= high + 1) {
      refuse(name, "its mode is out of range");
    }
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) {
      refuse(name, "its mode is out of range");
    }
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    if (number < static_cast<std::int64_t>(low) || number > static_cast<std::int64_t>(high)) {
      refuse(name, "its mode is out of range");
    }
    return static_cast<std::int32_t>(number);
  }
  return value.get<std::int32_t>();  // the JSON library's type error
}

// Logs and throws a failure to write content to `shown`.
[[noreturn]] void write_failed(const std::string& shown, const std::error_code& ec) {
  KELV_LOG_ERROR("Failed to write data to '%s'!", shown.c_str());
  throw capsule_exception("Failed to write data to '" + shown + "' (" + ec.message() + ")");
}

std::string_view bytes_of(const std::vector<std::uint8_t>& piece) {
  return {reinterpret_cast<const char*>(piece.data()), piece.size()};
}

}  // namespace

class iceberg_unpacker_impl {
 public:
  iceberg_unpacker_impl(const kelv::filesystem::path& path,
                        std::shared_ptr<pipeline_read_only_storage> key_storage)
      : reader(std::make_shared<file_reader>(path.string(), reader_buffer)),
        storage(std::move(key_storage)),
        shown(path.string()) {
    struct stat status {};
    if (::stat(path.string().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      file_size = static_cast<std::uint64_t>(status.st_size);
    }
  }

  iceberg_unpacker_impl(const kelv::filesystem::path& path,
                        std::shared_ptr<pipeline_read_only_storage> key_storage,
                        std::shared_ptr<growing_file> growth, std::uint64_t size)
      : reader(std::make_shared<file_reader>(path.string(), reader_buffer, std::move(growth))),
        storage(std::move(key_storage)),
        shown(path.string()),
        file_size(size) {}

  std::uint32_t read_magic() {
    if (!magic) {
      magic = reader->read_size();
      consumed += 4;
    }
    return *magic;
  }

  // The filter header's initialisation-vector text; `member` names it ("header-sha" or
  // "file-sha").
  std::string read_filter_header(const char* member) {
    if (iv_text) {
      return *iv_text;
    }
    const nlohmann::json filter = read_json_record("");
    if (!filter.is_object()) {
      throw capsule_exception("Failed to parse header!");
    }
    std::string text;
    if (filter.contains("key-id")) {
      const std::string key_id = filter.at("key-id").get<std::string>();
      if (!storage) {
        throw capsule_exception("Null key storage");
      }
      if (!filter.contains(member)) {
        throw capsule_exception(std::string("Filter header names a key but has no \"") + member +
                                "\"");
      }
      key = storage->get_key(key_id);
      text = filter.at(member).get<std::string>();
    }
    if (filter.contains("compression")) {
      compression = filter.at("compression").get<std::string>();
    }
    iv_text = text;
    return text;
  }

  nlohmann::json read_json_record(const std::string& text) {
    std::vector<std::uint8_t> content;
    read_record(
        text, header_limit,
        [&] {
          return "Refusing capsule '" + shown + "': its header record expands past " +
                 std::to_string(header_limit) + " bytes";
        },
        [&](const std::vector<std::uint8_t>& piece) {
          content.insert(content.end(), piece.begin(), piece.end());
        });
    try {
      return nlohmann::json::parse(content.begin(), content.end(), nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
      throw capsule_exception("Failed to parse header!");
    }
  }

  // Reads one record in chunks and hands every filtered piece to `sink`. The filtered content may
  // not exceed `limit` bytes: the piece that would pass it is refused with capsule_exception
  // `over()` before the sink sees it. Returns the content's size.
  std::uint64_t read_record(const std::string& text, std::uint64_t limit,
                            const std::function<std::string()>& over, const piece_sink& sink) {
    const std::uint32_t length = reader->read_size();
    consumed += 4;
    // A length beyond the end of the file is a cut or forged record: refuse it before anything is
    // allocated for it.
    if (file_size && length > *file_size - std::min(consumed, *file_size)) {
      throw capsule_exception("Record of " + std::to_string(length) +
                              " bytes runs past the end of the file");
    }
    if (length == 0) {
      return 0;
    }
    std::uint64_t produced = 0;
    const piece_sink bounded = [&](const std::vector<std::uint8_t>& piece) {
      if (piece.size() > limit - produced) {
        throw capsule_exception(over());
      }
      produced += piece.size();
      sink(piece);
    };
    std::shared_ptr<buffered_stream> last = reader;
    if (!key.name().empty()) {
      last = std::make_shared<decrypt_transfo>(key, text, last);
    }
    std::shared_ptr<decompression_transfo> decoder;
    if (!compression.empty()) {
      // One decoder serves every record: a fresh one would take a fresh dictionary, several MiB
      // for each file, from the allocator.
      if (record_decoder) {
        record_decoder->restart(last);
      } else {
        record_decoder = std::make_shared<decompression_transfo>(compression, last);
      }
      decoder = record_decoder;
      last = decoder;
    }
    std::uint64_t remaining = length;
    while (remaining > 0) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, data_chunk));
      if (!reader->read(n)) {
        break;
      }
      const std::size_t got = reader->buffer().size();
      while (last->next()) {
        bounded(last->buffer());
      }
      remaining -= got;
      consumed += got;
    }
    if (remaining > 0) {
      throw io_exception("Record of " + std::to_string(length) + " bytes ends after " +
                         std::to_string(length - remaining) + " bytes");
    }
    if (decoder) {
      // Ends the xz data: a stream cut short throws here instead of ending quietly.
      decoder->finalize();
      while (decoder->next()) {
        bounded(decoder->buffer());
      }
    }
    return produced;
  }

  std::shared_ptr<file_reader> reader;
  std::shared_ptr<decompression_transfo> record_decoder;
  kelv::protocol::updates::Key key;
  std::string compression;
  std::shared_ptr<pipeline_read_only_storage> storage;
  std::string shown;  // the file's path, for messages
  // What the data records of the capsule may still produce together.
  std::uint64_t content_limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t content_budget = content_limit;
  std::optional<std::uint32_t> magic;
  std::optional<std::string> iv_text;
  std::optional<std::uint64_t> file_size;
  std::uint64_t consumed = 0;
};

namespace {

// Refuses an entry whose way below the destination write_below or link_below did not pass.
void refuse_on_the_way(const std::string& name, const kelv::filesystem::below_stop& stop,
                       const std::error_code& ec) {
  using step = kelv::filesystem::below_stop::step;
  if (stop.at == step::make_folder) {
    refuse(name, "cannot create folder '" + stop.element + "' (" + ec.message() + ")");
  }
  if (stop.at == step::open_folder) {
    refuse(name, "'" + stop.element + "' is a link or not a folder (" + ec.message() + ")");
  }
}

// The content of a packed file whose filter header was read, bounded whatever it is written into.
std::uint64_t read_packed_content(iceberg_unpacker_impl& impl, const piece_sink& sink) {
  const std::string text = impl.read_filter_header("file-sha");
  return impl.read_record(
      text, packed_content_limit,
      [&] {
        return "Refusing packed file '" + impl.shown + "': its content expands past " +
               std::to_string(packed_content_limit) + " bytes";
      },
      sink);
}

file_entry read_entry(const nlohmann::json& item) {
  file_entry entry;
  entry.name = item.at("name").get<std::string>();
  entry.mode = entry_mode(item.at("mode"), entry.name);
  if (item.contains("link")) {
    entry.link = item.at("link").get<std::string>();
  }
  if (item.contains("sha")) {
    entry.sha = item.at("sha").get<std::string>();
  }
  return entry;
}

void extract_entry(iceberg_unpacker_impl& impl, const kelv::filesystem::path& root,
                   const std::string& root_text, const file_entry& entry) {
  std::string below;
  for (const std::string& part : entry_components(entry.name)) {
    below += (below.empty() ? "" : "/") + part;
  }
  const std::string shown = root_text + "/" + entry.name;
  kelv::filesystem::below_stop stop;
  std::error_code ec;
  if (entry.link.empty()) {
    const auto content = [&](const kelv::filesystem::chunk_sink& sink) {
      impl.content_budget -= impl.read_record(
          entry.sha, impl.content_budget,
          [&] {
            return "Refusing capsule '" + impl.shown + "': its content passes its bound of " +
                   std::to_string(impl.content_limit) + " bytes at entry '" + entry.name + "'";
          },
          [&](const std::vector<std::uint8_t>& piece) {
            if (!sink(bytes_of(piece))) write_failed(shown, ec);
          });
      return true;
    };
    if (!kelv::filesystem::write_below(root, below, content, ec, static_cast<unsigned>(entry.mode),
                                       kelv::filesystem::mode_rule::exact, &stop)) {
      refuse_on_the_way(entry.name, stop, ec);
      if (stop.at == kelv::filesystem::below_stop::step::in_place &&
          ec == std::errc::too_many_symbolic_link_levels) {
        refuse(entry.name, "a link is in its place");
      }
      write_failed(shown, ec);
    }
    return;
  }
  if (impl.reader->read_size() != 0) {
    throw capsule_exception("link with no null size !");
  }
  impl.consumed += 4;
  if (!kelv::filesystem::link_below(root, below, entry.link, ec, &stop)) {
    refuse_on_the_way(entry.name, stop, ec);
    KELV_LOG_ERROR("Failed to create link '%s'!", shown.c_str());
    throw capsule_exception("Failed to create link '" + shown + "' (" + ec.message() + ")");
  }
  // Linux links carry no permission bits of their own.
}

}  // namespace

iceberg_capsule::iceberg_capsule(const kelv::filesystem::path& capsule,
                                 std::shared_ptr<pipeline_read_only_storage> storage)
    : m_impl(std::make_unique<iceberg_unpacker_impl>(capsule, std::move(storage))) {}

iceberg_capsule::iceberg_capsule(const kelv::filesystem::path& capsule,
                                 std::shared_ptr<pipeline_read_only_storage> storage,
                                 std::shared_ptr<growing_file> growth, std::uint64_t size)
    : m_impl(std::make_unique<iceberg_unpacker_impl>(capsule, std::move(storage), std::move(growth),
                                                     size)) {}

iceberg_capsule::~iceberg_capsule() = default;

std::vector<file_entry> iceberg_capsule::unpack_archive(const kelv::filesystem::path& destination,
                                                        std::uint64_t declared_size) {
  const std::string root_text = destination.string();
  std::error_code ec;
  std::filesystem::create_directories(root_text, ec);
  kelv::compat::unique_fd root;
  if (!ec) {
    root.reset(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      ec.assign(errno, std::generic_category());
    }
  }
  if (ec) {
    throw capsule_exception("Failed to create depot directory '" + root_text + "' (" +
                            ec.message() + ")");
  }
  std::string text;
  switch (m_impl->read_magic()) {
    case magic_capsule:
      text = m_impl->read_filter_header("header-sha");
      break;
    case magic_old_capsule:
      break;
    default:
      throw capsule_exception("Capsule magic header mismatch!");
  }
  m_impl->content_limit =
      m_impl->compression.empty()
          ? declared_size
          : (declared_size > std::numeric_limits<std::uint64_t>::max() / xz_expansion_limit
                 ? std::numeric_limits<std::uint64_t>::max()
                 : declared_size * xz_expansion_limit);
  m_impl->content_budget = m_impl->content_limit;
  std::vector<file_entry> entries;
  {
    // The parsed header takes several times the entries' memory: it goes before the content is
    // read.
    const nlohmann::json header = m_impl->read_json_record(text);
    if (!header.is_object() || !header.contains("files") || !header.at("files").is_array()) {
      throw capsule_exception("Capsule header has no \"files\" list");
    }
    entries.reserve(header.at("files").size());
    for (const nlohmann::json& item : header.at("files")) {
      entries.push_back(read_entry(item));
    }
  }
  for (const file_entry& entry : entries) {
    extract_entry(*m_impl, destination, root_text, entry);
  }
  return entries;
}

iceberg_file::iceberg_file(const kelv::filesystem::path& file,
                           std::shared_ptr<pipeline_read_only_storage> storage)
    : m_impl(std::make_unique<iceberg_unpacker_impl>(file, std::move(storage))) {}

iceberg_file::~iceberg_file() = default;

bool iceberg_file::is_file_packed() {
  const std::uint32_t magic = m_impl->read_magic();
  if (magic == magic_capsule || magic == magic_old_capsule) {
    throw capsule_exception("Is a capsule, not an individual file");
  }
  return magic == magic_packed;
}

bool iceberg_file::is_readable() {
  if (!is_file_packed()) {
    throw capsule_exception("File magic header mismatch!");
  }
  m_impl->read_filter_header("file-sha");
  return true;
}

std::uint64_t iceberg_file::unpack_file(const kelv::filesystem::path& target) {
  is_readable();
  const std::filesystem::path path(target.string());
  const std::filesystem::path parent =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string shown = path.string();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  kelv::compat::unique_fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    write_failed(shown, {errno, std::generic_category()});
  }
  // A file replaced keeps its permission bits; a new one gets the usual ones.
  unsigned mode = 0666;
  struct stat status {};
  const std::string leaf = path.filename().string();
  if (::fstatat(folder.get(), leaf.c_str(), &status, 0) == 0) {
    mode = status.st_mode & 0777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  kelv::compat::file_replacement file(folder.get());
  if (!file.create("." + leaf.substr(0, 200) + ".", mode, ec)) {
    write_failed(shown, ec);
  }
  // The bits as found, which the umask would cut.
  (void)::fchmod(file.descriptor(), mode);
  // A refused or failed unpacking throws here: `file`, dropped, removes the temporary file and
  // the target keeps what it had.
  const std::uint64_t written = unpack_file(file, shown);
  // Not synced, as the files the capsule reader unpacks into a depot are not.
  if (!file.commit(leaf, kelv::compat::sync_rule::not_synced, ec)) {
    write_failed(shown, ec);
  }
  return written;
}

std::uint64_t iceberg_file::unpack_file(kelv::compat::file_replacement& file,
                                        const std::string& shown) {
  is_readable();
  std::error_code ec;
  return read_packed_content(*m_impl, [&](const std::vector<std::uint8_t>& piece) {
    if (!file.write(bytes_of(piece), ec)) write_failed(shown, ec);
  });
}

void iceberg_file::unpack_file(std::ostream& out) {
  is_readable();
  read_packed_content(*m_impl, [&](const std::vector<std::uint8_t>& piece) {
    out.write(reinterpret_cast<const char*>(piece.data()),
              static_cast<std::streamsize>(piece.size()));
    if (!out) {
      throw io_exception("Failed to write to the output stream");
    }
  });
}

}  // namespace kelv::pipeline
