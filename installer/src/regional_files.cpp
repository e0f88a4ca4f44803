/*
 * Swaps a depot's default files for the variants of the current region. Each variant's path must
 * first pass depot_path; then check_region_valid decides whether the variant is deleted or moved
 * onto the default path. A refused path or a failed move is logged and the loop goes on with the
 * next variant, so the caller learns of these only from the log.
 */
#include "installer/src/regional_files.h"

#include <string>

#include "filesystem/operations.h"
#include "installer/src/install_files.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "pipeline.h"

namespace kelv::installer {

namespace fs = kelv::filesystem;

void installer::_install_regional_files(const kelv::protocol::updates::Depot& depot,
                                        const kelv::protocol::installer::Installer& installer) {
  KELV_LOG_INFO("Starting processing regional files for %s...\n", depot.name().c_str());
  const fs::path folder(depot.local_folder());
  for (const auto& regional : installer.regional_files()) {
    for (const auto& variant : regional.region_variants()) {
      std::string why;
      const auto variant_path = depot_path(folder, variant.src(), why);
      if (!variant_path) {
        KELV_LOG_ERROR("The regional file '%s' of depot %s is refused: %s\n", variant.src().c_str(),
                       depot.name().c_str(), why.c_str());
        continue;
      }
      const std::string region = m_pipeline->current_depository().region();
      if (!kelv::pipeline::pipeline::check_region_valid(region, variant.region())) {
        // A variant that doesn't fit the region is deleted instead of being left beside the
        // default file.
        fs::remove(*variant_path);
        continue;
      }
      // Looked up only once a variant fits, so when none does, the default file stays as it was
      // delivered.
      const auto default_path = depot_path(folder, regional.src(), why);
      if (!default_path) {
        KELV_LOG_ERROR("The regional file '%s' of depot %s is refused: %s\n",
                       regional.src().c_str(), depot.name().c_str(), why.c_str());
        continue;
      }
      KELV_LOG_INFO(
          "One of region condition is met for current region (%s). Substituting '%s' with "
          "'%s'.\n",
          region.c_str(), regional.src().c_str(), variant.src().c_str());
      std::error_code error;
      // The variant gives up its own name here. If two variants of one file fit, both are moved to
      // the same default path, in list order.
      fs::rename(*variant_path, *default_path, error);
      if (error) {
        KELV_LOG_ERROR(
            "Error occurred during moving region files (see details above). Error code: %d. "
            "Error message: '%s'.\n",
            error.value(), error.message().c_str());
      }
    }
  }
  KELV_LOG_INFO("Finished processing regional files for %s...\n", depot.name().c_str());
}

}  // namespace kelv::installer
