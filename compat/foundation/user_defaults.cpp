/*
 * Reads and writes user preferences kept as one JSON file per domain under the home's
 * Library/Preferences. The getters of UserDefaults share one lookup, which tries the command line,
 * then the application's domain, then the global one, and they check the type only on the value
 * found. Files are read again on every call, so changes by other programs show at once. Setting a
 * list reads the document, changes one key and replaces the whole file. The copy functions skip
 * the search and read just the file they are given.
 */
#include "compat/foundation/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "compat/core/replace_file.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/file_manager.h"

namespace kelv::compat::foundation {
namespace {

// Made on first use, so it also works when called from the initialisers of other static objects.
std::mutex& domain_mutex() {
  static std::mutex m;
  return m;
}

// Callers hold domain_mutex() while they use the reference. An empty string means that no override
// is set.
std::string& domain_override() {
  static auto* domain = new std::string();  // never destroyed
  return *domain;
}

// The kernel ends each word with a NUL, so empty arguments survive as empty words. If the file
// cannot be read, the list is empty.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> words;
  std::string word;
  while (std::getline(in, word, '\0')) words.push_back(word);
  return words;
}

// A file that is missing, is not valid JSON or does not hold an object reads as an empty object,
// so callers need no error path.
nlohmann::json read_domain(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::object();
  return doc;
}

// Tells an absent key from one stored as null: the first gives nullopt, the second a JSON null.
std::optional<nlohmann::json> find(const nlohmann::json& doc, const std::string& key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  return *it;
}

std::optional<nlohmann::json> lookup(const std::vector<std::string>& arguments,
                                     const std::string& home, const std::string& app_domain,
                                     const std::string& key) {
  // The last pair on the command line wins, as later words override earlier ones.
  std::optional<nlohmann::json> from_arguments;
  // Stops one short of the end, as a key in the last place has no value after it.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word.size() < 2 || word[0] != '-') continue;
    if (word.compare(1, std::string::npos, key) == 0) {
      const std::string& text = arguments[i + 1];
      nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
      // Text that parses as JSON keeps its type and the rest is taken as a string: `-n 5` gives
      // the integer 5, `-lang de` the string "de".
      from_arguments = value.is_discarded() ? nlohmann::json(text) : value;
    }
    // The word after a dashed one is its value even when the key is another, so it is skipped. In
    // `-a -b c`, "-b" is the value of a, and a lookup of b finds nothing.
    ++i;
  }
  if (from_arguments) return from_arguments;
  if (!app_domain.empty()) {
    // A value found here hides the global one even if its type is not what the getter wants.
    if (auto value = find(read_domain(preferences_file(home, app_domain)), key)) return value;
  }
  return find(read_domain(preferences_file(home, kGlobalDomain)), key);
}

// Makes one level only, so parents come first. A folder that already exists is accepted with the
// mode it has.
bool make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st {};
  // errno is tested before stat is called, which could overwrite it.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the whole document beside `file` and renames it over `file`.
bool replace_domain(const std::string& file, const nlohmann::json& doc) {
  std::error_code ec;
  return replace_file(file, doc.dump(2) + "\n", 0600, sync_rule::durable, ec);
}

}  // namespace

std::string preferences_file(const std::string& home, const std::string& domain) {
  return home + "/Library/Preferences/" + domain + ".json";
}

std::string application_domain() {
  {
    std::lock_guard lock(domain_mutex());
    // The lock ends with this block, so the file reads below run without it.
    if (!domain_override().empty()) return domain_override();
  }
  const std::string bundle = bundle_identifier(main_bundle_path());
  if (!bundle.empty()) return bundle;
  // The last resort is the process name, which the kernel cuts to 15 bytes.
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void set_application_domain(const std::string& domain) {
  std::lock_guard lock(domain_mutex());
  domain_override() = domain;
}

UserDefaults UserDefaults::standard() {
  std::vector<std::string> words = command_line();
  // The first word is the program itself and not an argument.
  if (!words.empty()) words.erase(words.begin());
  return UserDefaults(home_directory_for_current_user(), application_domain(), std::move(words));
}

UserDefaults::UserDefaults(std::string home, std::string application_domain,
                           std::vector<std::string> arguments)
    : home_(std::move(home)),
      application_domain_(std::move(application_domain)),
      arguments_(std::move(arguments)) {}

std::optional<std::string> UserDefaults::json_for_key(const std::string& key) const {
  auto value = lookup(arguments_, home_, application_domain_, key);
  if (!value) return std::nullopt;
  return value->dump();
}

bool UserDefaults::set_string_array_for_key(const std::string& key,
                                            const std::vector<std::string>& values) const {
  // Without a domain there is no file of the application's own to write to.
  if (application_domain_.empty()) return false;
  struct stat st {};
  // The home must already be there; only the two folders inside it are made.
  if (::stat(home_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!make_private_folder(home_ + "/Library") ||
      !make_private_folder(home_ + "/Library/Preferences")) {
    return false;
  }
  const std::string file = preferences_file(home_, application_domain_);
  nlohmann::json doc = read_domain(file);
  doc[key] = values;
  return replace_domain(file, doc);
}

std::optional<std::string> UserDefaults::string_for_key(const std::string& key) const {
  auto value = lookup(arguments_, home_, application_domain_, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::vector<std::string>> UserDefaults::string_array_for_key(
    const std::string& key) const {
  auto value = lookup(arguments_, home_, application_domain_, key);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : *value) {
    // One item that is not a string makes the whole list count as absent, so callers never get
    // part of it.
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

std::optional<bool> UserDefaults::bool_for_key(const std::string& key) const {
  auto value = lookup(arguments_, home_, application_domain_, key);
  // Only JSON true and false count; a 1 or a "true" in quotes gives nullopt.
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer_for_key(const std::string& key) const {
  auto value = lookup(arguments_, home_, application_domain_, key);
  // A number written with a fraction, such as 1.0, is not an integer here and gives nullopt.
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

namespace {

std::optional<nlohmann::json> preference(const std::string& key,
                                         const std::string& preferences_path) {
  std::string file = preferences_path;
  static constexpr std::string_view kPlist = ".plist";
  // The length is compared first, as the subtraction would wrap round for a shorter path.
  // "/p/com.x.plist" becomes "/p/com.x.json"; other paths are used as given.
  if (file.size() >= kPlist.size() &&
      file.compare(file.size() - kPlist.size(), kPlist.size(), kPlist) == 0) {
    file.replace(file.size() - kPlist.size(), kPlist.size(), ".json");
  }
  return find(read_domain(file), key);
}

}  // namespace

std::optional<std::string> copy_string_value(const std::string& key,
                                             const std::string& preferences_path) {
  auto value = preference(key, preferences_path);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Gives a value of any type as JSON text, so a string comes back with its quotes, unlike from
// copy_string_value.
std::optional<std::string> copy_json_value(const std::string& key,
                                           const std::string& preferences_path) {
  auto value = preference(key, preferences_path);
  if (!value) return std::nullopt;
  return value->dump();
}

}  // namespace kelv::compat::foundation
