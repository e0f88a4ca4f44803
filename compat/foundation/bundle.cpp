/*
 * Locates the running program's bundle from its executable path and reads values from a bundle's
 * Info.plist. main_bundle_path() judges by folder names alone, and the resource path builds on its
 * answer. info_dictionary() parses the list on each call, and the single-key lookups go through
 * it, so reading several keys is cheaper with one call to it.
 */
#include "compat/foundation/bundle.h"

#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>
#include <filesystem>
#include <set>
#include <string_view>

#include "compat/core/process_path.h"

namespace kelv::compat::foundation {
namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

// Property tree children that are not elements: attributes, comments and text between elements.
bool is_element(const std::string& name) { return !name.empty() && name.front() != '<'; }

}  // namespace

std::string main_bundle_path() {
  const std::string exe = current_executable_path();
  if (exe.empty()) return {};
  const fs::path folder = fs::path(exe).parent_path();
  const fs::path contents = folder.parent_path();
  const fs::path bundle = contents.parent_path();
  // For example, "/a/X.app/Contents/MacOS/tool" gives "/a/X.app", while "/usr/bin/tool" gives
  // "/usr/bin".
  if (folder.filename() == "MacOS" && contents.filename() == "Contents" &&
      bundle.extension() == ".app" && bundle.filename() != ".app") {
    return bundle.string();
  }
  return folder.string();
}

std::string main_bundle_resource_path() {
  const std::string bundle = main_bundle_path();
  if (bundle.empty() || fs::path(bundle).extension() != ".app") return bundle;
  return bundle + "/Contents/Resources";
}

std::optional<std::map<std::string, std::string>> info_dictionary(const std::string& bundle_path) {
  if (bundle_path.empty()) return std::nullopt;
  try {
    pt::ptree document;
    pt::read_xml((fs::path(bundle_path) / "Contents" / "Info.plist").string(), document);
    const auto plist = document.get_child_optional("plist");
    if (!plist) return std::nullopt;
    const auto dict = plist->get_child_optional("dict");
    if (!dict) return std::nullopt;
    std::map<std::string, std::string> values;
    std::set<std::string> seen;
    // A dictionary is a sequence of <key> elements, each followed by its value element; the first
    // occurrence of a key counts.
    for (auto it = dict->begin(); it != dict->end(); ++it) {
      if (it->first != "key") continue;
      auto value = std::next(it);
      while (value != dict->end() && !is_element(value->first)) ++value;
      // A last key with no element after it has no value and is ignored.
      if (value == dict->end()) break;
      // The key is marked as seen whatever the type of its value. If "A" comes first with an
      // <integer> and again with a <string>, the second is ignored and "A" stays absent.
      if (seen.insert(it->second.data()).second && value->first == "string") {
        values.emplace(it->second.data(), value->second.data());
      }
      // The loop's own increment then steps past the value, so the search for the next key starts
      // after it.
      it = value;
    }
    return values;
  } catch (const std::exception&) {
    // Missing, unreadable or malformed: no dictionary.
  }
  return std::nullopt;
}

std::string bundle_info_string(const std::string& bundle_path, const std::string& key) {
  const auto values = info_dictionary(bundle_path);
  if (!values) return {};
  const auto found = values->find(key);
  return found == values->end() ? std::string() : found->second;
}

std::string bundle_identifier(const std::string& bundle_path) {
  return bundle_info_string(bundle_path, "CFBundleIdentifier");
}

}  // namespace kelv::compat::foundation
