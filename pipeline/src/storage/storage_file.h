#pragma once
// The store's own way of writing a file beside its files, for other files the pipeline keeps in
// the updater storage folder.
//
// The text goes to a new file in `folder` (created exclusively with mode 0644, never through a
// link), is flushed to the disk and renamed over `name`; the folder is made (0755) when missing.
// A reader sees the old content or the new, never a part, also across a crash. A link planted
// under the name is replaced, never followed. On failure nothing of the new file is left, the old
// content stays, false is returned and errno tells why. Nothing is thrown for filesystem trouble;
// any thread may call.

#include <string>

namespace kelv::pipeline {

bool replace_storage_file(const std::string& folder, const std::string& name,
                          const std::string& text);

}  // namespace kelv::pipeline
