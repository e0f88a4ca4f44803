/*
 * Finds translated texts and resource files in a bundle's Contents/Resources folder. A text lookup
 * picks one .lproj folder from the preferred languages, reads the table file there, decodes its
 * bytes to UTF-8 and parses them into a table. A table that cannot be read or parsed counts like a
 * missing key, so the caller still gets a text. Nothing is cached: each lookup chooses the folder
 * and parses the file again.
 */
#include "compat/foundation/localization.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "compat/foundation/bundle.h"
#include "compat/foundation/locale.h"
#include "utils/string.h"

namespace kelv::compat::foundation {
namespace {

namespace fs = std::filesystem;

// The first byte marks the length and each further byte carries six bits: 0xE9 becomes C3 A9.
// Callers must pass no surrogates; utf8_of_units joins or rejects them first.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 code units to UTF-8; nothing for a broken surrogate pair.
std::optional<std::string> utf8_of_units(const std::vector<std::uint32_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code = units[i];
    if (is_high_surrogate(code)) {
      if (i + 1 == units.size() || !is_low_surrogate(units[i + 1])) return std::nullopt;
      // Each half carries ten bits, and ++i consumes the low one: D83D DE00 gives 0x10000 + 0xF400
      // + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (is_low_surrogate(code)) {
      return std::nullopt;
    }
    append_utf8(out, code);
  }
  return out;
}

// The file's text as UTF-8: UTF-16 of either byte order after its mark, else UTF-8 (a UTF-8 mark
// is dropped).
std::optional<std::string> decoded(const std::string& bytes) {
  // Plain char may be signed, in which case 0xFF would compare as -1 and no mark would match.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 &&
      ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    const bool little = byte(0) == 0xFF;
    // An odd size means half a code unit; refusing it also keeps byte(i + 1) in range below.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint32_t> units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      units.push_back(little ? (byte(i) | (byte(i + 1) << 8)) : ((byte(i) << 8) | byte(i + 1)));
    }
    return utf8_of_units(units);
  }
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    return bytes.substr(3);
  }
  // Without a mark the bytes pass through unchecked, so invalid UTF-8 reaches the table as it
  // stands.
  return bytes;
}

// Reads `key = value;` entries with one cursor, m_pos, that moves only forward. A failing step
// returns nothing and leaves the cursor where it stopped, so an instance serves for a single
// parse().
class strings_parser {
 public:
  explicit strings_parser(const std::string& text) : m_text(text) {}

  // The text may end only where a key could start. An error anywhere discards the entries already
  // read, while an empty text gives an empty table.
  std::optional<strings_table> parse() {
    strings_table table;
    for (;;) {
      if (!skip_blanks()) return std::nullopt;
      if (m_pos == m_text.size()) return table;
      auto key = token();
      if (!key || !skip_blanks() || !take('=') || !skip_blanks()) return std::nullopt;
      auto value = token();
      if (!value || !skip_blanks() || !take(';')) return std::nullopt;
      // A repeated key keeps its last value.
      table[*key] = std::move(*value);
    }
  }

 private:
  // A slash is allowed here, so "//" inside a bare word such as a//b belongs to the word; only at
  // its start does skip_blanks see a comment.
  static bool is_bare(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$' || c == ':' || c == '/' || c == '-';
  }

  bool take(char c) {
    if (m_pos == m_text.size() || m_text[m_pos] != c) return false;
    ++m_pos;
    return true;
  }

  // Blanks and comments; false for a comment without its end.
  bool skip_blanks() {
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++m_pos;
      } else if (m_text.compare(m_pos, 2, "//") == 0) {
        const std::size_t end = m_text.find('\n', m_pos);
        // A line comment may end with the text instead of a newline.
        m_pos = end == std::string::npos ? m_text.size() : end + 1;
      } else if (m_text.compare(m_pos, 2, "/*") == 0) {
        const std::size_t end = m_text.find("*/", m_pos + 2);
        if (end == std::string::npos) return false;
        m_pos = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // An empty bare word is an error, but a quoted "" is a valid empty text.
  std::optional<std::string> token() {
    if (m_pos == m_text.size()) return std::nullopt;
    if (m_text[m_pos] == '"') return quoted();
    const std::size_t start = m_pos;
    while (m_pos < m_text.size() && is_bare(m_text[m_pos])) ++m_pos;
    if (m_pos == start) return std::nullopt;
    return m_text.substr(start, m_pos - start);
  }

  // A quoted text with its escapes resolved; the opening quote is at m_pos.
  std::optional<std::string> quoted() {
    ++m_pos;
    std::string out;
    std::vector<std::uint32_t> units;  // pending \U escapes, joined into pairs
    // Units wait here because one character may take two escapes, as in \UD83D\UDE00. Every other
    // character and the closing quote flush first, which keeps the output in order and rejects a
    // lone surrogate.
    const auto flush_units = [&]() {
      if (units.empty()) return true;
      auto text = utf8_of_units(units);
      units.clear();
      if (!text) return false;
      out += *text;
      return true;
    };
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos++];
      if (c == '"') {
        if (!flush_units()) return std::nullopt;
        return out;
      }
      if (c != '\\') {
        if (!flush_units()) return std::nullopt;
        out += c;
        continue;
      }
      if (m_pos == m_text.size()) return std::nullopt;
      const char e = m_text[m_pos++];
      if (e == 'U' || e == 'u') {
        // Guards the four digits, since substr would silently return fewer at the end of the text.
        if (m_pos + 4 > m_text.size()) return std::nullopt;
        std::string unit_bytes;
        try {
          unit_bytes = utils::string::DecodeHex(m_text.substr(m_pos, 4));
        } catch (const std::runtime_error&) {
          return std::nullopt;
        }
        m_pos += 4;
        // The high byte comes first: 00E9 gives 0x00E9. The unsigned casts stop bytes from 0x80 up
        // from being sign-extended.
        units.push_back(static_cast<std::uint32_t>(static_cast<unsigned char>(unit_bytes[0]) << 8 |
                                                   static_cast<unsigned char>(unit_bytes[1])));
        continue;
      }
      if (!flush_units()) return std::nullopt;
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:  // \" \\ and any other character stand for themselves
          out += e;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  const std::string& m_text;
  std::size_t m_pos = 0;
};

fs::path resources_of(const std::string& bundle_path) {
  return fs::path(bundle_path) / "Contents" / "Resources";
}

// The error_code form does not throw on a file system error; such a folder counts as absent.
bool has_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

}  // namespace

std::optional<strings_table> parse_strings_table(const std::string& bytes) {
  const auto text = decoded(bytes);
  if (!text) return std::nullopt;
  // The parser only refers to the text, so `text` must outlive this call.
  return strings_parser(*text).parse();
}

std::optional<strings_table> load_strings_table(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // An empty file sets the fail bit on content only, and so parses to an empty table.
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_strings_table(content.str());
}

// Each tag is tried whole and then by its language before the next tag: with fr and de folders,
// {"fr_CA", "de"} gives "fr". An unusable language list goes straight to the fallbacks.
std::string preferred_localization(const std::string& bundle_path) {
  const fs::path resources = resources_of(bundle_path);
  if (const auto languages = preferred_languages()) {
    for (const std::string& tag : *languages) {
      if (tag.empty()) continue;
      if (has_folder(resources / (tag + ".lproj"))) return tag;
      // Cuts at the first separator, so "zh-Hans-TW" is tried as itself and then as "zh".
      const std::string language = tag.substr(0, tag.find_first_of("-_"));
      if (language != tag && !language.empty() && has_folder(resources / (language + ".lproj"))) {
        return language;
      }
    }
  }
  if (std::string region = bundle_info_string(bundle_path, "CFBundleDevelopmentRegion");
      !region.empty()) {
    // Neither fallback is checked for a folder; callers must cope with a missing one.
    return region;
  }
  return "en";
}

// Only the one chosen localization is searched: a key missing there yields `value`, or the key
// itself when that is empty, not another language's text.
std::string localized_string(const std::string& bundle_path, const std::string& key,
                             const std::string& value, const std::string& table) {
  const fs::path file = resources_of(bundle_path) /
                        (preferred_localization(bundle_path) + ".lproj") / (table + ".strings");
  if (const auto entries = load_strings_table(file.string())) {
    if (const auto found = entries->find(key); found != entries->end()) return found->second;
  }
  return value.empty() ? key : value;
}

std::string path_for_resource(const std::string& bundle_path, const std::string& name,
                              const std::string& type) {
  if (bundle_path.empty() || name.empty()) return {};
  const std::string file = type.empty() ? name : name + "." + type;
  const fs::path resources = resources_of(bundle_path);
  // A file directly in Resources wins over a localized one, and then the languages are not
  // consulted at all.
  if (const fs::path plain = resources / file; present(plain)) return plain.string();
  const fs::path localized = resources / (preferred_localization(bundle_path) + ".lproj") / file;
  if (present(localized)) return localized.string();
  return {};
}

}  // namespace kelv::compat::foundation
