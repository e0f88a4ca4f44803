#pragma once
// Regional variants of a depot's files: see installer::_install_regional_files in engine.h.
// Variant and default paths are relative to the depot folder; one that is refused by
// depot_path (install_files.h) is logged and its variant skipped, nothing touched.

#include "installer/src/engine.h"
