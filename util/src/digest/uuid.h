#pragma once
// Random (version 4) UUIDs and their 36-character text form, lowercase 8-4-4-4-12.

#include <boost/uuid/uuid.hpp>

#include <string>

namespace kelv::util::uuid {

// 16 bytes from the system's random source with the version 4 and RFC 4122 variant bits set.
// Should the random source fail, logs a warning and draws from a Mersenne Twister instead.
boost::uuids::uuid generate_random_uuid();

// uuid_to_string(generate_random_uuid()).
std::string generate_random_uuid_string();

// 36 lowercase characters with "-" after the 4th, 6th, 8th and 10th byte.
std::string uuid_to_string(boost::uuids::uuid value);

// The UUID a text names; the nil UUID (16 zero bytes) when it names none. Never throws.
boost::uuids::uuid string_to_uuid(const std::string& text);

}  // namespace kelv::util::uuid
