/*
 * Turns a data source string into its parts and upload address, and packs payloads into
 * newline-framed envelope text. make_envelope writes the data source's text into the first line
 * and envelope_dsn recovers it from there, which is how sender::pass picks the envelopes it may
 * post. Ids and timestamps are produced here too; a failed random source shows up as the empty id,
 * not as an exception.
 */
#include "compat/crashclient/detail/envelope.h"

#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "compat/core/random_hex.h"

namespace kelv::compat::crashclient::detail {
namespace {

// Empty text fails, so a missing key, host, port or project is refused by the same test as a bad
// character.
bool all_of(const std::string& text, bool (*allowed)(char)) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

// The cast matters: std::isalnum is undefined for a negative char, which bytes above 0x7f can be.
bool key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool project_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

}  // namespace

std::string data_source::envelope_url() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/api/" + project +
         "/envelope/";
}

std::optional<data_source> parse_data_source(const std::string& text) {
  data_source source;
  source.text = text;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  source.scheme = text.substr(0, scheme_end);
  if (source.scheme != "http" && source.scheme != "https") return std::nullopt;
  const std::string rest = text.substr(scheme_end + 3);
  const auto at = rest.find('@');
  const auto slash = rest.find('/');
  // The '@' must come before the first slash. For a rest of "k@h:80/7", at is 1 and slash is 6,
  // which gives key "k", authority "h:80" and project "7".
  if (at == std::string::npos || slash == std::string::npos || at > slash) return std::nullopt;
  source.key = rest.substr(0, at);
  std::string authority = rest.substr(at + 1, slash - at - 1);
  source.project = rest.substr(slash + 1);
  if (const auto colon = authority.find(':'); colon != std::string::npos) {
    source.port = authority.substr(colon + 1);
    authority.resize(colon);
    // The tests run in this order so that std::stoi sees one to five digits and cannot throw or
    // overflow; 99999 gets that far and fails the range test.
    if (!all_of(source.port, digit) || source.port.size() > 5 || std::stoi(source.port) > 65535) {
      return std::nullopt;
    }
  }
  source.host = authority;
  if (!all_of(source.key, key_char) || !all_of(source.host, host_char) ||
      !all_of(source.project, project_char)) {
    return std::nullopt;
  }
  return source;
}

std::string make_envelope(const std::string& event_id, const std::string& dsn,
                          const std::vector<envelope_item>& items) {
  const auto dump = [](const nlohmann::json& value) {
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string text =
      dump({{"event_id", event_id}, {"dsn", dsn}, {"sent_at", timestamp_now()}}) + "\n";
  for (const auto& item : items) {
    // The length leaves out the line feed added after the payload. A payload may hold line feeds
    // itself, so a reader has to go by this number.
    nlohmann::json header = {{"type", item.type}, {"length", item.payload.size()}};
    if (!item.filename.empty()) header["filename"] = item.filename;
    text += dump(header) + "\n";
    text += item.payload + "\n";
  }
  return text;
}

std::optional<std::string> envelope_dsn(const std::string& envelope) {
  const auto end = envelope.find('\n');
  // Without a line feed, end is npos and the whole text is parsed. Malformed JSON gives a
  // discarded value, which fails the object test below.
  const auto header = nlohmann::json::parse(envelope.substr(0, end), nullptr, false);
  if (!header.is_object()) return std::nullopt;
  const auto dsn = header.find("dsn");
  if (dsn == header.end() || !dsn->is_string()) return std::nullopt;
  return dsn->get<std::string>();
}

std::string new_event_id() {
  unsigned char bytes[16] = {};
  try {
    kelv::compat::random_bytes(bytes, sizeof bytes);
  } catch (const std::system_error&) {
    // spool::write refuses to write when it gets this id.
    return empty_event_id();
  }
  // Only the upper four bits change: 0xab becomes 0x4b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Only the upper two bits change: 0xff becomes 0xbf.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 1
  return kelv::compat::hex_text(bytes, sizeof bytes);
}

const std::string& empty_event_id() {
  // Never destroyed: a delivery thread may still compare with it while the process exits.
  static const std::string* const id = new std::string(32, '0');
  return *id;
}

std::string timestamp_now() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long>(now.tv_usec));
  return text;
}

const char* level_name(int native_level) {
  switch (native_level) {
    case -1:
      return "debug";
    case 1:
      return "warning";
    case 2:
      return "error";
    case 3:
      return "fatal";
    default:
      return "info";
  }
}

}  // namespace kelv::compat::crashclient::detail
