/*
 * Converts protobuf messages to JSON text or JSON values and reads them back from a string or a
 * file. Printing goes through to_string, whose empty result stands for failure, and to_json parses
 * that same text into a value. Reading from a file ends in proto_from_json_string, so both inputs
 * share one set of parse options and one place where a parse failure is logged. The functions
 * share no data, and results travel back by return value, through the message and through the
 * optional status.
 */
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "platform/file_io.h"
#include "protobuf/protobuf.h"

namespace kelv::util::protobuf {

std::string to_string(const google::protobuf::Message& message, bool always_print_primitive_fields,
                      bool add_whitespace) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = add_whitespace;
  options.always_print_primitive_fields = always_print_primitive_fields;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  try {
    std::string json;
    const auto status = google::protobuf::util::MessageToJsonString(message, &json, options);
    if (!status.ok()) {
      // The status text may be a view without a terminating null, so a std::string copy supplies
      // one for %s.
      KELV_LOG_WARN("Couldn't parse proto to json string: Error code: %d Error message: %s\n",
                    static_cast<int>(status.code()), std::string(status.message()).c_str());
      return {};
    }
    return json;
  } catch (const std::exception&) {
    return {};
  }
}

nlohmann::json to_json(const google::protobuf::Message& message,
                       bool always_print_primitive_fields) {
  // When printing failed, the text is empty, which is not valid JSON. The parser is called with
  // exceptions on, so it throws instead of returning a discarded value. Comments in the text are
  // not accepted.
  return nlohmann::json::parse(to_string(message, always_print_primitive_fields, false), nullptr,
                               true, false);
}

bool proto_from_json_string(const std::string& json, google::protobuf::Message* message,
                            bool ignore_unknown_fields, bool case_insensitive_enum_parsing,
                            google::protobuf::util::Status* status) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = ignore_unknown_fields;
  options.case_insensitive_enum_parsing = case_insensitive_enum_parsing;
  // The library parses into a wire-format buffer first and replaces the message only when that
  // succeeded, so a failed parse leaves the message as it was.
  const auto result = google::protobuf::util::JsonStringToMessage(json, message, options);
  // Written before the result is checked, so a caller that passes a status also gets the OK of a
  // successful parse.
  if (status) *status = result;
  if (!result.ok()) {
    KELV_LOG_WARN("Couldn't parse json string to proto: Error code: %d Error message: %s\n",
                  static_cast<int>(result.code()), std::string(result.message()).c_str());
  }
  return result.ok();
}

bool proto_from_json_file(const std::string& path, google::protobuf::Message* message,
                          bool ignore_unknown_fields, bool case_insensitive_enum_parsing,
                          google::protobuf::util::Status* status) {
  const std::string json = kelv::util::platform::bin_read(path);
  // The read gives only its content, so a missing file and an empty one cannot be told apart here
  // and share one status text.
  if (json.empty()) {
    if (status) {
      *status = google::protobuf::util::Status(google::protobuf::util::StatusCode::kInvalidArgument,
                                               "File does not exist or is empty");
    }
    return false;
  }
  return proto_from_json_string(json, message, ignore_unknown_fields, case_insensitive_enum_parsing,
                                status);
}

}  // namespace kelv::util::protobuf
