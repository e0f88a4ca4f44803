/*
 * Turns a protobuf message into sorted, indented JSON text, trying a fast path first and a slower
 * one when that gives up. The fast path walks the message by reflection and appends straight to
 * one string. At the first field or text it cannot render identically it throws, the partial
 * output is dropped and the whole message is printed again through the library and a JSON value.
 * Both paths must therefore yield the same bytes, and a change to one has to be matched in the
 * other. The state that outlives a call is a per-thread cache of sorted field lists.
 */
#include "storage/message_form.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "protobuf/protobuf.h"
#include "utils/string.h"

namespace kelv::pipeline {

namespace {

namespace pb = google::protobuf;
using json = nlohmann::json;
using F = pb::FieldDescriptor;

// A field this direct writer does not render exactly as the library's printer would.
struct unsupported : std::exception {};

// Writes the canonical text directly: the same bytes as printing the message with the library,
// reading that into a JSON value and dumping it sorted with two spaces of indent.
class writer {
 public:
  explicit writer(std::string& out) : m_out(out) {}

  void message(const pb::Message& message, int depth) {
    const auto& reflection = *message.GetReflection();
    std::vector<const F*> fields;
    // An unset singular message is left out, while scalars, strings and repeated fields stay in
    // even when empty or at their default. The filtering comes before any output because the comma
    // rule below needs the final count.
    for (const auto* field : sorted_fields(*message.GetDescriptor())) {
      if (field->cpp_type() == F::CPPTYPE_MESSAGE && !field->is_repeated() &&
          !reflection.HasField(message, field)) {
        continue;
      }
      fields.push_back(field);
    }
    if (fields.empty()) {
      m_out += "{}";
      return;
    }
    m_out += "{\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      indent(depth + 1);
      text(fields[i]->json_name());
      m_out += ": ";
      field(message, *fields[i], depth + 1);
      m_out += i + 1 < fields.size() ? ",\n" : "\n";
    }
    indent(depth);
    m_out += '}';
  }

 private:
  // The message's fields in the order of their JSON names, worked out once per type and thread.
  static const std::vector<const F*>& sorted_fields(const pb::Descriptor& descriptor) {
    // Being thread_local spares the cache a lock. References into an unordered_map survive later
    // insertions, so a returned list stays valid while other types are added.
    thread_local std::unordered_map<const pb::Descriptor*, std::vector<const F*>> cache;
    auto [entry, added] = cache.try_emplace(&descriptor);
    if (!added) return entry->second;
    try {
      if (descriptor.file()->package() == "google.protobuf") throw unsupported();  // special forms
      for (int i = 0; i < descriptor.field_count(); ++i) {
        const auto* field = descriptor.field(i);
        // containing_oneof() is also set for a proto3 optional field, which protobuf wraps in a
        // synthetic oneof, so a type with such a field goes to the library too.
        if (field->is_map() || field->containing_oneof() != nullptr) throw unsupported();
        entry->second.push_back(field);
      }
    } catch (const unsupported&) {
      // The half-filled entry has to go: a later call for this type would otherwise find it, take
      // it as complete and print the message with fields missing.
      cache.erase(entry);
      throw;
    }
    // Byte order of the names, which is also how the JSON value of the slower path keeps its
    // object members.
    std::sort(entry->second.begin(), entry->second.end(),
              [](const F* a, const F* b) { return a->json_name() < b->json_name(); });
    return entry->second;
  }

  void field(const pb::Message& message, const F& field, int depth) {
    if (!field.is_repeated()) {
      value(message, field, -1, depth);
      return;
    }
    const int size = message.GetReflection()->FieldSize(message, &field);
    if (size == 0) {
      m_out += "[]";
      return;
    }
    // The bracket follows the name on the same line and the elements go one level deeper. For a
    // field of the outermost message depth is 1, so elements get 4 spaces and the closing bracket
    // 2.
    m_out += "[\n";
    for (int index = 0; index < size; ++index) {
      indent(depth + 1);
      value(message, field, index, depth + 1);
      m_out += index + 1 < size ? ",\n" : "\n";
    }
    indent(depth);
    m_out += ']';
  }

  // One value: the element `index` of a repeated field, or the field itself (-1).
  void value(const pb::Message& message, const F& field, int index, int depth) {
    const auto& reflection = *message.GetReflection();
    const bool repeated = index >= 0;
    switch (field.cpp_type()) {
      case F::CPPTYPE_INT32:
        m_out += std::to_string(repeated ? reflection.GetRepeatedInt32(message, &field, index)
                                         : reflection.GetInt32(message, &field));
        return;
      case F::CPPTYPE_UINT32:
        m_out += std::to_string(repeated ? reflection.GetRepeatedUInt32(message, &field, index)
                                         : reflection.GetUInt32(message, &field));
        return;
      case F::CPPTYPE_INT64:
        // 64-bit numbers pass through text() to get their quotes: 42 comes out as "42", while a
        // 32-bit 42 stays bare.
        text(std::to_string(repeated ? reflection.GetRepeatedInt64(message, &field, index)
                                     : reflection.GetInt64(message, &field)));
        return;
      case F::CPPTYPE_UINT64:
        text(std::to_string(repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                                     : reflection.GetUInt64(message, &field)));
        return;
      case F::CPPTYPE_BOOL:
        m_out += (repeated ? reflection.GetRepeatedBool(message, &field, index)
                           : reflection.GetBool(message, &field))
                     ? "true"
                     : "false";
        return;
      case F::CPPTYPE_ENUM: {
        const int number = repeated ? reflection.GetRepeatedEnumValue(message, &field, index)
                                    : reflection.GetEnumValue(message, &field);
        if (const auto* named = field.enum_type()->FindValueByNumber(number)) {
          text(named->name());
        } else {
          m_out += std::to_string(number);
        }
        return;
      }
      case F::CPPTYPE_STRING: {
        if (field.type() == F::TYPE_BYTES) throw unsupported();
        // Holds the string when reflection has no stored one to refer to, so it must live until
        // text() returns.
        std::string scratch;
        text(repeated ? reflection.GetRepeatedStringReference(message, &field, index, &scratch)
                      : reflection.GetStringReference(message, &field, &scratch));
        return;
      }
      case F::CPPTYPE_MESSAGE:
        this->message(repeated ? reflection.GetRepeatedMessage(message, &field, index)
                               : reflection.GetMessage(message, &field),
                      depth);
        return;
      default:
        // Floating-point numbers: the library's shortest form is not reproduced here.
        throw unsupported();
    }
  }

  void indent(int depth) { m_out.append(static_cast<std::size_t>(depth) * 2, ' '); }

  // A JSON string: quotes, backslashes and control characters escaped, everything else as is.
  // Text with broken UTF-8 is left to the library's own treatment.
  void text(const std::string& value) {
    const char* data = value.data();
    const std::size_t size = value.size();
    m_out += '"';
    // `start` marks the first byte not yet copied, so plain runs are appended in one go. For a"b
    // the quote at 1 flushes a, writes \" and sets start to 2; the last append adds b.
    std::size_t start = 0;
    std::size_t i = 0;
    bool non_ascii = false;
    while (i < size) {
      if (i + 8 <= size && plain_word(data + i)) {
        i += 8;
        continue;
      }
      const auto c = static_cast<unsigned char>(data[i]);
      if (c >= 0x80) {
        non_ascii = true;
        ++i;
      } else if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
      } else {
        m_out.append(data + start, i - start);
        escape(c);
        start = ++i;
      }
    }
    // Malformed UTF-8 converts to nothing.
    if (non_ascii && utils::string::ToU16String(value).empty()) throw unsupported();
    m_out.append(data + start, size - start);
    m_out += '"';
  }

  // Whether eight bytes are all printable ASCII other than a quote or a backslash.
  static bool plain_word(const char* bytes) {
    // Subtracting sets a byte's high bit when the byte was below the amount taken off. A borrow
    // can flag a neighbour too, but only beside a real hit, so a zero result is exact. XOR turns
    // the sought character into a zero byte: 0x22 ^ 0x22 is 0. Byte order plays no part.
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    return (word & highs) == 0 && ((word - 0x20 * ones) & ~word & highs) == 0 &&
           has_zero(word ^ (0x22 * ones)) == 0 && has_zero(word ^ (0x5c * ones)) == 0;
  }

  void escape(unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
      case '"':
        m_out += "\\\"";
        break;
      case '\\':
        m_out += "\\\\";
        break;
      case '\b':
        m_out += "\\b";
        break;
      case '\f':
        m_out += "\\f";
        break;
      case '\n':
        m_out += "\\n";
        break;
      case '\r':
        m_out += "\\r";
        break;
      case '\t':
        m_out += "\\t";
        break;
      default:
        m_out += "\\u00";
        m_out += hex[c >> 4];
        m_out += hex[c & 15];
    }
  }

  std::string& m_out;
};

}  // namespace

std::optional<std::string> message_form(const google::protobuf::Message& message) {
  try {
    std::string out;
    // Room for twice the wire size plus 256, to save regrowth: 1000 bytes reserve 2256.
    out.reserve(static_cast<std::size_t>(message.ByteSizeLong()) * 2 + 256);
    try {
      writer(out).message(message, 0);
      return out;
    } catch (const unsupported&) {
    }
    return kelv::util::protobuf::to_json(message, true)
        .dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("Failed to print %s: %s", message.GetTypeName().c_str(), error.what());
    return std::nullopt;
  }
}

}  // namespace kelv::pipeline
