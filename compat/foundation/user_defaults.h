#pragma once
// User defaults: one JSON object per user and domain, "<home>/Library/Preferences/<domain>.json".
//
// Every get reads the files afresh, so a value written by another process (or a test) is seen
// at once. A missing or malformed file is an empty domain; a value of another type than asked is
// absent. The search list of UserDefaults is: the "-key value" pairs of the command line (a value
// that parses as JSON is taken as that JSON, otherwise as text), the application domain, then
// the global domain ".GlobalPreferences". Reads are safe from any thread.
//
// Writing: set_string_array_for_key stores a value in the application domain's file at once (the
// platform's set followed by its synchronise). The domain's other keys are kept; the file is
// written beside its final name and renamed over it, so a reader sees the old or the new file,
// never a part; missing "Library" and "Preferences" folders below the home are made 0700. Two
// writers of one domain at the same time may lose one of their changes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelv::compat::foundation {

inline constexpr const char* kGlobalDomain = ".GlobalPreferences";

// "<home>/Library/Preferences/<domain>.json".
std::string preferences_file(const std::string& home, const std::string& domain);

// The application domain of the process: set_application_domain's value, else the main bundle's
// "CFBundleIdentifier" when the program runs inside a bundle that has one, else the name of the
// running executable.
std::string application_domain();
void set_application_domain(const std::string& domain);

class UserDefaults {
 public:
  // The calling user's defaults with the process's command line and application domain.
  static UserDefaults standard();

  // The defaults of the user whose home is `home`, with an application domain ("" for none) and
  // the command-line words to take "-key value" pairs from (without the program name).
  UserDefaults(std::string home, std::string application_domain,
               std::vector<std::string> arguments = {});

  // The value as compact JSON text.
  std::optional<std::string> json_for_key(const std::string& key) const;
  std::optional<std::string> string_for_key(const std::string& key) const;
  // Present only when the value is an array whose every element is a text.
  std::optional<std::vector<std::string>> string_array_for_key(const std::string& key) const;
  std::optional<bool> bool_for_key(const std::string& key) const;
  std::optional<std::int64_t> integer_for_key(const std::string& key) const;

  // Sets `key` in the application domain to the list of texts; false when there is no application
  // domain, the home does not exist, or a folder or the file cannot be written (nothing changed).
  bool set_string_array_for_key(const std::string& key,
                                const std::vector<std::string>& values) const;

  // Whether the key is present anywhere in the search list, with any type.
  bool contains(const std::string& key) const { return json_for_key(key).has_value(); }

 private:
  std::string home_;
  std::string application_domain_;
  std::vector<std::string> arguments_;
};

// A preference read with a file as the application: the key of the JSON twin of
// `preferences_path` (a name ending in ".plist" is read with ".json" in its place). Nothing when
// the file, the key or a text value is missing.
std::optional<std::string> copy_string_value(const std::string& key,
                                             const std::string& preferences_path);
// The same for a value of any type, as compact JSON text.
std::optional<std::string> copy_json_value(const std::string& key,
                                           const std::string& preferences_path);

}  // namespace kelv::compat::foundation
