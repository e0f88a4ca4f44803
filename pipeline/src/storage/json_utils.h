#pragma once
// JSON merge patch (RFC 7396) in which an array in the patch is appended to the target's array
// instead of replacing it; used to merge documents that arrive split into several files.
// Never throws but allocation failures; no state.

#include <nlohmann/json_fwd.hpp>

namespace kelv::pipeline::json_utils {

// `patch` is taken by value: a caller done with it moves it in and its members are moved, not
// copied.
void json_merge_patch_arrays(nlohmann::json& target, nlohmann::json patch);

}  // namespace kelv::pipeline::json_utils
