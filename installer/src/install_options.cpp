/*
 * Holds the single definition behind the header's extern blank options record.
 */
#include "installer/src/install_options.h"

namespace kelv::installer {

const install_options s_null_install_options{};

}  // namespace kelv::installer
