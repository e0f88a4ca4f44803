#pragma once
// The engine's own installation record file, read the way root may trust it.
//
// The record tells root what to run and what to delete at the next upgrade or uninstall, while
// the updater storage folder may predate the suite and belong to a user. So, as root, the file
// is read only when, opened without following a link, it is a regular file owned by root that
// neither group nor others may write, in a folder owned by root that neither group nor others
// may write. Anything else gives the empty record and an error line that says why. Other users
// read it as installer::load_installation does.
//
// Nothing is thrown; any thread (the engine calls it under its writer lock).

#include "filesystem/path.h"

namespace kelv::protocol::installer {
class Installation;
}

namespace kelv::installer {

kelv::protocol::installer::Installation load_own_installation(const kelv::filesystem::path& file);

}  // namespace kelv::installer
