/*
 * Applies a patch to a JSON value recursively: object members merge key by key and null removes a
 * member, as in JSON Merge Patch, but arrays are appended, so [1] patched with [2] becomes [1,2].
 */
#include "storage/json_utils.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

namespace kelv::pipeline::json_utils {

void json_merge_patch_arrays(nlohmann::json& target, nlohmann::json patch) {
  if (patch.is_array()) {
    if (!target.is_array() || target.empty()) {
      target = std::move(patch);
      return;
    }
    auto& into = target.get_ref<nlohmann::json::array_t&>();
    auto& from = patch.get_ref<nlohmann::json::array_t&>();
    into.insert(into.end(), std::make_move_iterator(from.begin()),
                std::make_move_iterator(from.end()));
    return;
  }
  if (!patch.is_object()) {
    target = std::move(patch);
    return;
  }
  if (!target.is_object()) {
    target = nlohmann::json::object();
  }
  for (auto member = patch.begin(); member != patch.end(); ++member) {
    if (member.value().is_null()) {
      target.erase(member.key());
    } else {
      // For a new key, operator[] inserts null, which the recursive call then replaces with the
      // patch's value.
      json_merge_patch_arrays(target[member.key()], std::move(member.value()));
    }
  }
}

}  // namespace kelv::pipeline::json_utils
