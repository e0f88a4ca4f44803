/*
 * Checks that the owning pointers for libcurl objects free what they hold, and shows how a string
 * list grows while one pointer owns it.
 */
#include "compat/core/curl_handles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace curl = kelv::compat::curl;

// Run by the address tree with leak detection on: a handle its owner did not free fails there.
TEST(CurlHandles, OwnersFreeWhatTheyHoldAndAGrownListStaysOne) {
  curl::slist_ptr headers;
  for (const char* line : {"A: 1", "B: 2", "C: 3"}) {
    if (curl_slist* grown = curl_slist_append(headers.get(), line)) {
      // Append gives back the head of the same list, so the old pointer lets go first; reset alone
      // would free the list that `grown` points into. On null the old list stays owned.
      headers.release();
      headers.reset(grown);
    }
  }
  std::string lines;
  for (const curl_slist* item = headers.get(); item != nullptr; item = item->next) {
    lines += item->data;
    lines += ';';
  }
  EXPECT_EQ(lines, "A: 1;B: 2;C: 3;");

  const curl::easy_ptr easy(curl_easy_init());
  ASSERT_TRUE(easy);
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get()), CURLE_OK);

  const curl::url_ptr url(curl_url());
  ASSERT_TRUE(url);
  ASSERT_EQ(curl_url_set(url.get(), CURLUPART_URL, "https://Example.test:8443/x", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(url.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
  const curl::text_ptr owned(host);
  EXPECT_STREQ(owned.get(), "Example.test");
}

}  // namespace
