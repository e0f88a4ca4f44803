#pragma once
// The update pipeline's configuration as the suite's own programs build it: every value from the
// suite's configuration tables (folders, service table, signing keys) and the feature-flag
// registry, with the caller's reporting handler and downloader.
//
// Builds a fresh record at each call (the service table is read once per process, the flags at
// the call). Any thread; nothing throws but allocation failures.

#include <memory>

namespace kelv::downloader {
class Downloader;
}

namespace kelv::pipeline {

class ireporting_handler;
class pipeline_configuration;

// The record keeps only a weak reference to `reporting`; an empty `downloader` lets the pipeline
// build its own. Without a feature-flag registry the three switches are false.
std::shared_ptr<pipeline_configuration> default_configuration(
    std::weak_ptr<ireporting_handler> reporting,
    std::shared_ptr<kelv::downloader::Downloader> downloader);

}  // namespace kelv::pipeline
