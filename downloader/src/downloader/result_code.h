#pragma once
// The result of one download.

namespace kelv::downloader {

enum class ResultCode : int {
  Success = 200,          // the transfer completed
  Failed = 1,             // any transfer failure not listed below
  InitFailed = 2,         // no transfer could be set up, or the job was aborted before it began
  CouldNotConnect = 3,    // no connection was made
  PartialFile = 4,        // the transfer ended shorter than announced
  WriteError = 5,         // the destination took fewer bytes than were delivered; never retried
  TimedOut = 6,           // the connect timeout or the low-speed limit ended the transfer
  MaxRetriesReached = 7,  // a retryable failure came after the retry budget was spent
  NotFound = 8,           // the last response had HTTP status 404
  Forbidden = 9,          // the last response had HTTP status 403
  Aborted = 10,           // abortTransfer stopped a running transfer; never retried
  RedirectRefused = 11,   // a redirect to a location the client may not go (not https, or a host
                          // off the allowed list), or past kMaxRedirects hops; never retried
};

}  // namespace kelv::downloader
