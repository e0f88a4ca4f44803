/*
 * Walks from a message to one nested in it along a path such as "a.b[k].c", using reflection so
 * that no generated type is needed. The iterator overload does the walk; the text overload splits
 * the path first and turns exceptions into log records and false. An unknown field or absent key
 * gives false, while a field of the wrong kind throws. The result is a borrowed pointer, written
 * only on success, and must not outlive the message.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <optional>
#include <stdexcept>
#include <string_view>

#include "log/log.h"
#include "protobuf/protobuf.h"
#include "utils/string.h"

namespace kelv::util::protobuf {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

struct path_piece {
  std::string field;
  // Set only for the "name[key]" form; its presence makes the walk treat the field as a map.
  std::optional<std::string> key;
};

bool is_name_char(char c) {
  // Explicit ranges keep the test independent of the locale and well defined for negative char
  // values, unlike isalnum.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// "name[key]" with a name and a key of letters, digits and "_"; any other piece is a plain field
// name.
path_piece split_piece(const std::string& piece) {
  const auto open = piece.find('[');
  if (open != std::string::npos && piece.back() == ']') {
    const std::string_view text(piece);
    const auto name = text.substr(0, open);
    // The 2 stands for both brackets: "items[ab]" has size 9 and open 5, so the key starts at 6
    // and has 9 - 5 - 2 = 2 characters. For "items[]" the length is 0, is_name refuses it, and the
    // whole piece is then looked up as a field name.
    const auto key = text.substr(open + 1, text.size() - open - 2);
    if (is_name(name) && is_name(key)) return {std::string(name), std::string(key)};
  }
  return {piece, std::nullopt};
}

// Reflection reports a field used against its type by writing a fatal record to the standard
// error stream before it throws; the types are checked here first so that nothing reaches it.
[[noreturn]] void throw_type_error(const Message& message, const FieldDescriptor& field,
                                   const char* problem) {
  throw std::runtime_error(
      utils::string::Format("Field '%s' of message '%s' %s", field.name().c_str(),
                            message.GetDescriptor()->full_name().c_str(), problem));
}

bool is_message(const FieldDescriptor* field) {
  // Null is accepted so that a failed descriptor lookup can be passed in directly.
  return field && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
}

}  // namespace

bool extract_message(const Message& message, std::vector<std::string>::const_iterator begin,
                     std::vector<std::string>::const_iterator end, const Message*& result) {
  // An empty range skips the loop and gives the starting message itself.
  const Message* current = &message;
  for (auto it = begin; it != end; ++it) {
    const path_piece piece = split_piece(*it);
    const FieldDescriptor* field = current->GetDescriptor()->FindFieldByName(piece.field);
    if (!field) return false;
    const auto* reflection = current->GetReflection();

    if (!piece.key) {
      if (!is_message(field) || field->is_repeated()) {
        throw_type_error(*current, *field, "is not a singular message field");
      }
      // For an unset field reflection returns the type's default instance, not null, so the walk
      // goes on through it and may end there.
      current = &reflection->GetMessage(*current, field);
      continue;
    }

    if (!is_message(field) || !field->is_repeated()) {
      throw_type_error(*current, *field, "is not a map of messages");
    }
    const Message* value = nullptr;
    // Reflection shows a map as a repeated field of entry messages, with the key as field 1 and
    // the value as field 2. The search is linear and stops at the first match. Entry types are
    // checked inside the loop, so an empty map gives false without a type error.
    const int size = reflection->FieldSize(*current, field);
    for (int i = 0; i < size && !value; ++i) {
      const Message& entry = reflection->GetRepeatedMessage(*current, field, i);
      const FieldDescriptor* key_field = entry.GetDescriptor()->FindFieldByNumber(1);
      if (!key_field || key_field->is_repeated() ||
          key_field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        throw_type_error(*current, *field, "has no text keys");
      }
      if (entry.GetReflection()->GetString(entry, key_field) != *piece.key) continue;
      const FieldDescriptor* value_field = entry.GetDescriptor()->FindFieldByNumber(2);
      // Reached only for the entry whose key matched, so a map with unsuitable values still gives
      // a plain false when the key is absent.
      if (!is_message(value_field) || value_field->is_repeated()) {
        throw_type_error(*current, *field, "has no message values");
      }
      value = &entry.GetReflection()->GetMessage(entry, value_field);
    }
    if (!value) return false;
    current = value;
  }
  result = current;
  return true;
}

bool extract_message(const Message& message, const std::string& path, const Message*& result) {
  const std::vector<std::string> pieces = utils::string::SplitAnyOf(path, ".", false);
  try {
    return extract_message(message, pieces.cbegin(), pieces.cend(), result);
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Error extracting message from path: %s\n", path.c_str());
    KELV_LOG_ERROR("%s\n", e.what());
    return false;
  }
}

}  // namespace kelv::util::protobuf
