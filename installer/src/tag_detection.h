#pragma once
// Tag detection: see installer::_detect_tags in engine.h. A rule's `file_path` or bundle path
// that begins with "/" names a macOS location and is mapped under the host root
// (kelv::compat::host_path); tag values are used as they are.

#include "installer/src/engine.h"
