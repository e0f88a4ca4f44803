#pragma once
// The service's envelope format, data source names, event ids and level names.
//
// An envelope is a header line {"event_id","dsn","sent_at"}, then per item a header line
// ({"type", "length" in bytes, "filename" for attachments}) and the payload, each followed by a
// line feed. Nothing here throws but std::bad_alloc.

#include <optional>
#include <string>
#include <vector>

namespace kelv::compat::crashclient::detail {

// "<scheme>://<key>@<host>[:<port>]/<project>" with scheme http or https.
struct data_source {
  std::string text;
  std::string scheme;
  std::string key;
  std::string host;
  std::string port;  // "" when absent
  std::string project;

  // "<scheme>://<host>[:<port>]/api/<project>/envelope/"
  std::string envelope_url() const;
};

// Nothing for an empty or malformed name.
std::optional<data_source> parse_data_source(const std::string& text);

struct envelope_item {
  std::string type;      // "event", "attachment", "user_report"
  std::string filename;  // attachments only
  std::string payload;
};

std::string make_envelope(const std::string& event_id, const std::string& dsn,
                          const std::vector<envelope_item>& items);

// The "dsn" member of an envelope's header line; nothing when the header does not parse.
std::optional<std::string> envelope_dsn(const std::string& envelope);

// 32 lower-case hexadecimal digits from the OS's random source (a version 4 UUID); the empty
// event id when the source fails, so that the event is not kept.
std::string new_event_id();
// 32 zeros: the id of an event that was not kept.
const std::string& empty_event_id();

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string timestamp_now();

// "debug", "info", "warning", "error", "fatal" for -1 to 3; "info" for anything else.
const char* level_name(int native_level);

}  // namespace kelv::compat::crashclient::detail
