#pragma once
// How the downloader shows URLs and request headers in its log lines, which leave the machine with
// crash reports: a URL without its user information and with its query shown as "?…"; a header
// line with its value only for "kelv-app-version", else "name:<redacted>".

#include <string>

namespace kelv::downloader {

std::string loggableUrl(const std::string& url);
std::string loggableHeader(const std::string& name, const std::string& value);

}  // namespace kelv::downloader
