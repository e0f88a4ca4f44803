/*
 * Turns the plug-in choices into the placeholder text for a depot installation, and tells from
 * such a map whether integration files must wait.
 */
#include "installer/src/install_tags.h"

#include "installer/src/engine.h"
#include "utils/string.h"

namespace kelv::installer {
namespace {

constexpr char kIntegrationGroup[] = "integration_install";
constexpr char kPluginPathTag[] = "{plugin_path}";
constexpr char kPluginsListTag[] = "{plugins_install_list}";

const std::string& msoffice_plugins_list() {
  static const std::string s_install_msoffice_plugins_list = utils::string::Format(
      " %s %s %s", "3f9a1c07b2d4e861", "8c20e5d9a7b1f346", "d41b7e92c06a35f8");
  return s_install_msoffice_plugins_list;
}

const std::string& adobe_plugins_list() {
  static const std::string s_install_adobe_plugins_list =
      utils::string::Format(" %s %s %s %s", "a7e3c19d50b2f684", "0b96d2e4f8a1c573",
                            "e5c8047a1d93b26f", "6d1fa9b3e27c0845");
  return s_install_adobe_plugins_list;
}

}  // namespace

// An unset choice counts as false, and the tag is present even with neither choice, mapped to
// empty text. Both choices give seven identifiers of 17 characters with their blank, 119 in all.
tag_map installer::install_options_to_tags(const install_options& options) {
  std::string list;
  if (options.install_msoffice_plugins.value_or(false)) list += msoffice_plugins_list();
  if (options.install_adobe_plugins.value_or(false)) list += adobe_plugins_list();
  return {{kPluginsListTag, list}};
}

bool is_marked_to_be_installed_later(const std::set<std::string>& groups, const tag_map& tags) {
  if (groups.count(kIntegrationGroup) == 0) return false;
  const auto tag = tags.find(kPluginPathTag);
  // A missing tag gives false: only a path that is present but empty defers the files.
  return tag != tags.end() && tag->second.empty();
}

}  // namespace kelv::installer
