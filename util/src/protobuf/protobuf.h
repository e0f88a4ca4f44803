#pragma once
// JSON text and JSON values from Protocol Buffers messages and back, and sub-message lookup by a
// dotted path. Message comparison is in "protobuf/compare.h".
//
//   std::string text = kelv::util::protobuf::to_string(message, false, true);
//   bool ok = kelv::util::protobuf::proto_from_json_file(path, &message, true, false, &status);
//
// The JSON form is the library's proto3 mapping: lowerCamelCase member names, enumerations by
// name, 64-bit integers as strings, bytes in Base64. Failures are reported by the result and a
// warning or error record through the default logger; nothing throws for bad input except
// to_json. No operation keeps state; a message being filled must not be used by another thread
// during the call.

#include <string>
#include <vector>

#include <google/protobuf/stubs/status.h>
#include <nlohmann/json_fwd.hpp>

namespace google::protobuf {
class Message;
}

namespace kelv::util::protobuf {

// The message as JSON text; "" on failure (a warning is logged when the library reports one).
std::string to_string(const google::protobuf::Message& message, bool always_print_primitive_fields,
                      bool add_whitespace);

// The message as a JSON value. Throws nlohmann::json::parse_error when it cannot be printed.
nlohmann::json to_json(const google::protobuf::Message& message,
                       bool always_print_primitive_fields);

// Parses JSON text into `message`. Success replaces the whole message; failure leaves it as it
// was and logs a warning. `status`, when given, receives the library's status in every case.
bool proto_from_json_string(const std::string& json, google::protobuf::Message* message,
                            bool ignore_unknown_fields, bool case_insensitive_enum_parsing,
                            google::protobuf::util::Status* status = nullptr);

// As proto_from_json_string with the whole content of the file. A missing, unreadable or empty
// file gives false without a record and the status INVALID_ARGUMENT
// "File does not exist or is empty".
bool proto_from_json_file(const std::string& path, google::protobuf::Message* message,
                          bool ignore_unknown_fields, bool case_insensitive_enum_parsing,
                          google::protobuf::util::Status* status = nullptr);

// Finds the sub-message named by a dotted path of field names, where a piece "name[key]" picks
// the entry of the map field `name` whose (text) key is `key`. An empty path names the message
// itself; a field that is not set gives its default instance. True and `result` set when the path
// leads to a message; false when a field or key does not exist. A path that uses a field against
// its type (a scalar in the middle, a map without text keys or message values) gives false with
// two error records. `result` points into `message` and lives as long as it does.
bool extract_message(const google::protobuf::Message& message, const std::string& path,
                     const google::protobuf::Message*& result);

// The same walk over a path already split at its dots. Throws std::runtime_error where the text
// form logs and answers false.
bool extract_message(const google::protobuf::Message& message,
                     std::vector<std::string>::const_iterator begin,
                     std::vector<std::string>::const_iterator end,
                     const google::protobuf::Message*& result);

}  // namespace kelv::util::protobuf
