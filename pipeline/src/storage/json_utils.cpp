#include "storage/json_utils.h"

#include <nlohmann/json.hpp>

namespace kelv::pipeline::json_utils {

void json_merge_patch_arrays(nlohmann::json& target, const nlohmann::json& patch) {
  if (patch.is_array()) {
    if (!target.is_array()) {
      target = nlohmann::json::array();
    }
    for (const auto& element : patch) {
      target.push_back(element);
    }
    return;
  }
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) {
    target = nlohmann::json::object();
  }
  for (auto member = patch.begin(); member != patch.end(); ++member) {
    if (member.value().is_null()) {
      target.erase(member.key());
    } else {
      json_merge_patch_arrays(target[member.key()], member.value());
    }
  }
}

}  // namespace kelv::pipeline::json_utils
