/*
 * Sets up and tears down the engine's state, and moves the installation record between memory and
 * disk. Loading and saving use the same file path, so a load picks up what the last save wrote.
 * The constructor and destructor are defined here because the header only forward-declares the
 * types behind its unique_ptr members, and creating or deleting them needs the full definitions.
 */
#include "installer/src/engine.h"

#include "dalvo/paths.h"
#include "filesystem/operations.h"
#include "installer/src/installation_record.h"
#include "installer/src/pipeline_defaults.h"
#include "kelv/common_protocol/installer.pb.h"
#include "pipeline.h"
#include "reporting_handler.h"
#include "sentry/src/sentry.h"

namespace kelv::installer {

namespace fs = kelv::filesystem;

// Members are initialised in declaration order, so the reporting handler must stay declared before
// the pipeline, whose configuration is built from it.
installer::installer()
    : m_installation(std::make_unique<Installation>()),
      m_reporting_handler(
          std::make_shared<kelv::pipeline::reporting_handler<kelv::crash_reporting::sentry,
                                                             kelv::crash_reporting::level_t>>()),
      m_pipeline(std::make_unique<kelv::pipeline::pipeline>(
          kelv::pipeline::default_configuration(m_reporting_handler, nullptr))),
      m_install_options(s_null_install_options),
      m_next_driver_store(std::make_unique<kelv::protocol::installer::DriverStore>()) {
  fs::path::setup_current_locale();
}

// Members go in reverse order: the pipeline first, then the reporting handler, then the record.
installer::~installer() = default;

void installer::set_install_options(const install_options& options) {
  kelv::util::writer_lock_guard guard(*this);
  m_install_options = options;
}

bool installer::desktop_shortcuts_present(const Installation&) { return false; }

void installer::_load_installation() {
  const fs::path file(kelv::configuration::paths::pipeline_installation_file());
  // On a first install this returns early, keeping the in-memory record and its index, which still
  // match each other.
  if (!fs::exists(file)) return;
  *m_installation = load_own_installation(file);
  // The index describes the record just replaced; kept, it could report files or folders as
  // tracked that the loaded record lacks.
  m_installation_index.reset();
}

void installer::_save_installation() {
  save_installation(*m_installation, kelv::configuration::paths::pipeline_installation_file());
}

}  // namespace kelv::installer
