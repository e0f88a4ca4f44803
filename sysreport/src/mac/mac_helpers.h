#pragma once
// Names of the platform's computer models.

#include <string>

namespace kelv::MacHelpers {

// The descriptive name of a model identifier such as "MacBookPro15,1" (exact, case-sensitive
// match of the whole text), or "Unknown". Pure: safe from any thread; throws only std::bad_alloc.
std::string GetModelName(const std::string& identifier);

}  // namespace kelv::MacHelpers
