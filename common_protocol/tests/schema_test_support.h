#pragma once

// Helpers of the schema tests: hex views of wire bytes, protoc's text-form encoder and decoder,
// and the protobuf JSON utilities with the options spelled out at each call.

#include <string>

#include <google/protobuf/message.h>

namespace kelv::protocol::testing {

// "0A 01 6B" for the bytes 0x0A 0x01 0x6B.
std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

// The content of a file of the fixtures folder beside the tests; empty when it cannot be read.
std::string fixture(const std::string& name);

// Whether `python3 -m json.tool` accepts the text.
bool json_tool_accepts(const std::string& text);

// protoc run from the source root with the schema roots on its include path.
// `schema` is the file that declares `type`, as registered ("kelv/protocol/util.proto").
std::string protoc_encode(const std::string& schema, const std::string& type,
                          const std::string& text);
std::string protoc_decode(const std::string& schema, const std::string& type,
                          const std::string& bytes);
std::string protoc_decode_raw(const std::string& bytes);

struct print_options {
  bool primitive_fields = false;
  bool whitespace = false;
  bool field_names = false;
};

// The protobuf JSON printer. `json` gives an empty text when the printer reports an error.
bool print_json(const google::protobuf::Message& message, const print_options& options,
                std::string* out);
std::string json(const google::protobuf::Message& message, const print_options& options = {});

// The protobuf JSON parser; false when it reports an error.
bool parse_json(const std::string& text, google::protobuf::Message* message,
                bool ignore_unknown = false);

// Runs `action` and returns what it wrote to standard error.
template <typename Action>
std::string stderr_of(Action&& action);

}  // namespace kelv::protocol::testing

#include <gtest/gtest.h>

template <typename Action>
std::string kelv::protocol::testing::stderr_of(Action&& action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}
