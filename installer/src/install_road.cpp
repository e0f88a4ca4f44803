// The install road: the same-build test, the upgrade over a previous installation, the promotion
// of the next build and the installation of its depots, then agents, companions, the front end
// and the marked files.
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app_permissions/src/app_permissions.h"
#include "compat/utilkit/time_span.h"
#include "dalvo/paths.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "installer/src/companions.h"
#include "installer/src/engine.h"
#include "installer/src/launch_and_wait.h"
#include "installer/src/removal.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "pipeline.h"
#include "utils/string.h"

namespace kelv::installer {
namespace {

namespace fs = kelv::filesystem;
using kelv::configuration::paths;

// The previous installation's uninstaller, in wait steps.
constexpr std::int64_t kUninstallerSteps = 300;
// The pause before the companions are told, in wait steps.
constexpr int kSettleSteps = 5;

}  // namespace

void installer::install() {
  KELV_LOG_INFO("%s\n", "install");
  kelv::util::writer_lock_guard guard(*this);
  try {
    // An automatic or a manual run decides which launchables run; without the choice nothing may
    // change, so it is read before anything is.
    const bool automatic = m_install_options.automatic.value();

    _load_installation();
    if (!_assert_clean_install_or_update()) {
      KELV_LOG_DEBUG("Current and next depositories point to the same build ID: %s, exiting...\n",
                     m_pipeline->current_depository().build_id().c_str());
      _try_launch_frontend();
      return;
    }

    const bool upgrade = m_installation->has_uninstaller();
    if (upgrade) {
      if (!fix_folder_permissions(fs::path(paths::updater_storage_directory()), false)) {
        KELV_LOG_ERROR("Cannot fix updater's folder. Skipping further installation.\n");
        throw fs::filesystem_error("updater folder is corrupted!",
                                   std::error_code(9, std::generic_category()));
      }
      KELV_LOG_INFO("Launching uninstaller of previous installation...\n");
      // The permissions on disk must be in memory before the previous uninstaller removes them.
      kelv::app_permissions::get_app_permissions_readwrite().load_from_disk(false);
      std::vector<std::string> arguments{"--upgrade"};
      if (m_install_options.admin.value_or(false)) arguments.emplace_back("--admin");
      if (m_install_options.log_path) {
        arguments.emplace_back("--log");
        arguments.push_back(*m_install_options.log_path);
      }
      launch_and_wait(m_installation->uninstaller(), false, arguments,
                      kelv::compat::utilkit::TimeSpan(kUninstallerSteps));
      _migrate_voice_settings_if_needed();
    }

    create_quellan_storage_directory(!upgrade);

    m_installation->Clear();
    m_installation_index.reset();
    m_pipeline->promote_build();
    const auto depository = m_pipeline->current_depository();
    const bool update = upgrade && !m_install_options.refresh.value_or(false);
    _install_depository(depository, update, automatic);
    m_pipeline->cleanup_expired_cache();

    assert_autolaunch(true, false);

    KELV_LOG_INFO("Going to sleep for sometime.\n");
    std::this_thread::sleep_for(wait_step() * kSettleSteps);
    KELV_LOG_INFO("Wokeup from sleep.\n");

    _notify_options(false);
    _notify_pellam();

    if (!automatic) _try_launch_frontend();
    for (const auto& file : m_marked_files) {
      const std::string text = file.string();
      KELV_LOG_INFO("Dalvo Mac installer - Removing marked file %s\n", text.c_str());
      if (const std::error_code error = removal::remove_tree(file)) {
        KELV_LOG_WARN("Dalvo Mac installer - Failed to remove marked file %s. Err code: %d\n",
                      text.c_str(), error.value());
      }
    }
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("Failed to install software: %s\n", error.what());
  }
  KELV_LOG_INFO("install completed.\n");
}

bool installer::_assert_clean_install_or_update() {
  const auto next = m_pipeline->next_depository();
  const auto current = m_pipeline->current_depository();
  if (!utils::string::IEquals(next.build_id(), current.build_id())) return true;
  if (m_install_options.refresh.value_or(false)) _write_app_permissions_and_restart_services();
  m_pipeline->purge_next_depository();
  return false;
}

void installer::_try_launch_frontend() {
  if (m_install_options.quiet.value_or(false)) return;
  // The program inside the bundle: what is started must pass the check of one regular file.
  CommandLine command;
  command.set_executable(paths::frontend_executable_path());
  run_command_detached(command, true, false);
}

}  // namespace kelv::installer
