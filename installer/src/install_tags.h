#pragma once
// The tags a depot installation starts from and the group of files that may wait for a later
// install.
//
// A tag map goes from a placeholder written with its braces ("{plugin_path}") to its text.
// "{plugins_install_list}" lists the plug-ins the user chose (installer::install_options_to_tags):
// three Office and four Adobe identifiers of 16 lowercase hexadecimal digits, each after one
// blank, Office first. Nothing here keeps state but the two lists, built once on first use.

#include <map>
#include <set>
#include <string>

namespace kelv::installer {

using tag_map = std::map<std::string, std::string>;

// True exactly when `groups` holds "integration_install" and `tags` maps "{plugin_path}" to the
// empty text: no folder of the plug-in host has been found yet, so the integration files wait
// for a later install.
bool is_marked_to_be_installed_later(const std::set<std::string>& groups, const tag_map& tags);

}  // namespace kelv::installer
