#pragma once
// XML property lists read into JSON values, as Foundation's dictionaryWithContentsOfFile: and
// launchd read them.
//
// Only a regular file of at most 1 MiB is read (a FIFO or a device is never opened for reading
// in a way that blocks); a binary property list, a document that does not parse, one with entity
// definitions, and one whose structure is not a property list's give nothing. Types map to JSON:
// <string>, <data> and <date> to texts, <integer> to integers, <real> to numbers, <true/> and
// <false/> to booleans, <array> to arrays, <dict> to objects. Nothing throws but allocation; any
// thread.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kelv::compat::foundation {

inline constexpr long kPropertyListLimit = 1 << 20;

// Reads the list from an open descriptor (the caller checked whatever else matters about the
// file); false when the descriptor is no regular file within the limit or the text is no list.
bool parse_property_list(int descriptor, nlohmann::json& value);

// Opens `path` (links followed) and reads it as above.
bool read_property_list(const std::string& path, nlohmann::json& value);

}  // namespace kelv::compat::foundation
