/*
 * Turns an XML property list into JSON in three stages: the descriptor's bytes are read under a
 * size limit, Boost parses them into a tree, and convert and convert_dict call each other to walk
 * that tree by element name. A false from any depth travels straight up and rejects the whole
 * document. The output may be partly filled by then, so use it only after true.
 */
#include "compat/foundation/property_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>

#include "compat/core/unique_fd.h"

namespace kelv::compat::foundation {
namespace {

namespace pt = boost::property_tree;

// Boost's XML reader keeps attributes and comments as children whose names start with "<xml". An
// element's own name cannot contain "<", so this test cannot hide a real value.
bool is_markup(const std::string& name) { return name.rfind("<xml", 0) == 0; }

bool convert(const std::string& type, const pt::ptree& node, nlohmann::json& out);

bool convert_dict(const pt::ptree& node, nlohmann::json& out) {
  out = nlohmann::json::object();
  // Null means that a key must come next; otherwise this is the key still waiting for its value. A
  // key left over at the end therefore fails the dictionary, and a repeated key overwrites the
  // earlier value.
  const std::string* key = nullptr;
  for (const auto& [name, child] : node) {
    if (is_markup(name)) continue;
    if (!key) {
      if (name != "key") return false;
      key = &child.data();
      continue;
    }
    nlohmann::json value;
    if (!convert(name, child, value)) return false;
    out[*key] = std::move(value);
    key = nullptr;
  }
  return key == nullptr;
}

bool convert(const std::string& type, const pt::ptree& node, nlohmann::json& out) {
  const std::string& text = node.data();
  if (type == "string" || type == "data" || type == "date") {
    out = text;
  } else if (type == "integer") {
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars skips no leading space, and the end check refuses leftovers: "7" passes, while "
    // 7", "7x" and an empty text fail.
    if (error != std::errc() || end != text.data() + text.size()) return false;
    out = number;
  } else if (type == "real") {
    try {
      std::size_t used = 0;
      out = std::stod(text, &used);
      if (used != text.size()) return false;
    } catch (const std::exception&) {
      return false;
    }
  } else if (type == "true" || type == "false") {
    out = type == "true";
  } else if (type == "array") {
    out = nlohmann::json::array();
    for (const auto& [name, child] : node) {
      if (is_markup(name)) continue;
      nlohmann::json value;
      if (!convert(name, child, value)) return false;
      out.push_back(std::move(value));
    }
  } else if (type == "dict") {
    return convert_dict(node, out);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool parse_property_list(int descriptor, nlohmann::json& value) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > kPropertyListLimit) {
    return false;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kPropertyListLimit)) return false;  // grew
  }
  // Entities are never expanded: a document that defines any is refused whole.
  if (text.find("<!ENTITY") != std::string::npos) return false;
  try {
    std::istringstream in(text);
    pt::ptree document;
    pt::read_xml(in, document);
    const auto plist = document.get_child_optional("plist");
    if (!plist) return false;
    for (const auto& [name, child] : *plist) {
      // The first real element decides the result and later siblings are not looked at; an empty
      // plist falls through to false.
      if (is_markup(name)) continue;
      return convert(name, child, value);
    }
  } catch (const pt::ptree_error&) {
  }
  return false;
}

bool read_property_list(const std::string& path, nlohmann::json& value) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular-file check in
  // parse_property_list then refuses it.
  unique_fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return false;
  return parse_property_list(file.get(), value);
}

}  // namespace kelv::compat::foundation
