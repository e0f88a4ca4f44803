/*
 * Creates random UUIDs through Boost and converts them to and from text, turning an entropy
 * failure into a fallback generator and a parse failure into the nil UUID.
 */
#include "digest/uuid.h"

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "log/log.h"

namespace kelv::util::uuid {

boost::uuids::uuid generate_random_uuid() {
  try {
    boost::uuids::random_generator generator;
    return generator();
  } catch (const boost::uuids::entropy_error& error) {
    KELV_LOG_WARN("Boost entropy error: %s. Falling back to mt19937 generator.", error.what());
    boost::uuids::random_generator_mt19937 fallback;
    return fallback();
  }
}

std::string generate_random_uuid_string() { return uuid_to_string(generate_random_uuid()); }

std::string uuid_to_string(boost::uuids::uuid value) { return boost::uuids::to_string(value); }

boost::uuids::uuid string_to_uuid(const std::string& text) {
  try {
    return boost::uuids::string_generator()(text);
  } catch (...) {
    // The text of the nil UUID parses to this same value, so a caller cannot tell it from
    // unreadable text by the result alone.
    return boost::uuids::nil_uuid();
  }
}

}  // namespace kelv::util::uuid
