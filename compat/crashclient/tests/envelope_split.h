/*
 * Cuts envelope text into items by their declared lengths, so payloads containing newlines or NUL
 * bytes come back intact. spooled_envelopes passes the files found by spool_files through
 * split_envelope. Malformed text is reported by complete staying false, with the items read so far
 * kept, so check it before indexing.
 */
#pragma once
// Reading the client's spool in tests: the envelope files of a database folder and their items.

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.h"

namespace kelv::testing {

struct envelope_parts {
  nlohmann::json header;
  std::vector<nlohmann::json> item_headers;
  std::vector<std::string> payloads;
  bool complete = false;  // every length fitted and the header lines parsed
};

// For {} newline {"length":3} newline abc newline, the first newline is at 2 and the item header's
// at 15. The payload is 16 to 18, at becomes 19, and skipping the final newline gives 20, the
// text's size.
inline envelope_parts split_envelope(const std::string& text) {
  envelope_parts parts;
  std::size_t end = text.find('\n');
  if (end == std::string::npos) return parts;
  parts.header = nlohmann::json::parse(text.substr(0, end), nullptr, false);
  if (!parts.header.is_object()) return parts;
  std::size_t at = end + 1;
  while (at < text.size()) {
    end = text.find('\n', at);
    if (end == std::string::npos) return parts;
    auto header = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
    // A missing length is inserted as null by the lookup and so fails this test too.
    if (!header.is_object() || !header["length"].is_number_unsigned()) return parts;
    const std::size_t length = header["length"].get<std::size_t>();
    if (end + 1 + length > text.size()) return parts;
    parts.item_headers.push_back(header);
    parts.payloads.push_back(text.substr(end + 1, length));
    at = end + 1 + length;
    if (at < text.size() && text[at] == '\n') ++at;
  }
  parts.complete = true;
  return parts;
}

// The envelope files of a database folder, oldest first.
inline std::vector<std::string> spool_files(const std::string& database) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(database + "/envelopes", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.') names.push_back(entry.path().string());
  }
  // Oldest first holds only as long as the file names sort by age as text.
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<envelope_parts> spooled_envelopes(const std::string& database) {
  std::vector<envelope_parts> result;
  for (const auto& file : spool_files(database)) result.push_back(split_envelope(read_file(file)));
  return result;
}

}  // namespace kelv::testing
