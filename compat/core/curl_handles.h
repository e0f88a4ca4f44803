#pragma once
// Owning pointers for the libcurl objects the suite creates: each frees its object with the
// matching libcurl call when it goes out of scope.
//
//   kelv::compat::curl::easy_ptr curl(curl_easy_init());
//   if (!curl) return false;
//   kelv::compat::curl::slist_ptr headers(curl_slist_append(nullptr, "Expect:"));
//   curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
//
// A list grown with curl_slist_append is handed back to its owner with release() and reset(),
// since the call may return a new head (or null, leaving the old list alive). A list must outlive
// the transfers that use it. The pointers are as thread-safe as the objects they hold. Callers
// link libcurl themselves.

#include <curl/curl.h>

#include <memory>

#include "compat/core/free_with.h"

namespace kelv::compat::curl {

using compat::free_with;

using easy_ptr = std::unique_ptr<CURL, free_with<curl_easy_cleanup>>;
using slist_ptr = std::unique_ptr<curl_slist, free_with<curl_slist_free_all>>;
using url_ptr = std::unique_ptr<CURLU, free_with<curl_url_cleanup>>;

// Text libcurl allocated for the caller (curl_easy_escape, curl_url_get): freed with curl_free.
struct text_free {
  void operator()(char* text) const { curl_free(text); }
};
using text_ptr = std::unique_ptr<char, text_free>;

}  // namespace kelv::compat::curl
