#pragma once
// The JSON form of the store's message files: the protobuf JSON mapping (lowerCamelCase names,
// enumerations by name, 64-bit integers as strings, every field printed even at its default, an
// unset message field left out), written with members sorted by name, two spaces of indent and
// non-ASCII text unescaped.
//
// Stateless; any thread. Nothing is thrown: a message that cannot be printed gives nothing.

#include <optional>
#include <string>

namespace google::protobuf {
class Message;
}

namespace kelv::pipeline {

std::optional<std::string> message_form(const google::protobuf::Message& message);

}  // namespace kelv::pipeline
