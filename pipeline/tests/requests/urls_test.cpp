/*
 * Pins the exact addresses built from a channel, an application name and a depot, by comparing
 * strings without any network. Update and depot addresses tolerate a slash at the end of the host,
 * while access group addresses are plain concatenations that keep it. The expected strings record
 * that difference, so changing how parts are joined shows up here.
 */
#include "requests/urls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelv/common_protocol/updates.pb.h"

namespace kelv::pipeline::urls {
namespace {

kelv::protocol::updates::Channel channel(const std::string& host, const std::string& name) {
  kelv::protocol::updates::Channel made;
  made.set_pipeline_host(host);
  made.set_name(name);
  return made;
}

// In the first case "a/" and "/b" meet with one slash, "c" gets one added, the empty part adds
// nothing, and the slash ending "d/" stays because no part follows it. A leading slash on the
// first non-empty part is kept too.
TEST(Urls, JoinKeepsOneSlashWhereTwoPartsMeet) {
  const struct {
    std::vector<std::string> parts;
    std::string joined;
  } cases[] = {
      {{"a/", "/b", "c", "", "d/"}, "a/b/c/d/"},
      {{"", ""}, ""},
      {{}, ""},
      {{"a"}, "a"},
      {{"", "/a", "b"}, "/a/b"},
      // Only the meeting characters count: a part ending in "//" keeps one of them.
      {{"a//", "/b"}, "a//b"},
      {{"a/", "b"}, "a/b"},
      {{"a", "/b"}, "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.joined, url_join(c.parts)) << ::testing::PrintToString(c.parts);
  }
}

TEST(Urls, DocumentAddressesBelowTheChannelBase) {
  const std::string base = "https://h.example.invalid/pipeline/v2/update/pilvex3/osx/public";
  for (const std::string host : {"https://h.example.invalid", "https://h.example.invalid/"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(base, channel_base_url(channel(host, "public"), "pilvex3"));
    EXPECT_EQ(base + "/update.json", check_url(channel(host, "public"), "pilvex3"));
    EXPECT_EQ(base + "/details.json", details_url(channel(host, "public"), "pilvex3"));
  }
  // The base ends in "public/" here and the document's own slash is added after it, so this joint
  // is not reduced to one slash.
  EXPECT_EQ(base + "//update.json",
            check_url(channel("https://h.example.invalid", "public/"), "pilvex3"));
}

TEST(Urls, AccessGroupAddressesAreConcatenated) {
  EXPECT_EQ("https://h.invalid/pipeline/v2/access/g1/content.json",
            access_group_url(channel("https://h.invalid", "public"), "g1"));
  EXPECT_EQ("https://h.invalid//pipeline/v2/access/g1/iat.json",
            last_modified_url(channel("https://h.invalid/", "public"), "g1"));
}

// The cut comes at the first slash after "://", or at the first slash when there is no scheme; the
// port stays.
TEST(Urls, ServerPartOfAHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.invalid:8443/x/y", "https://h.invalid:8443"},
      {"https://h.invalid", "https://h.invalid"},
      {"h/x", "h"},
      {"h", "h"},
      {"", ""},
  };
  for (const auto& [host, server] : cases) EXPECT_EQ(server, server_url(host)) << host;
}

TEST(Urls, DepotAddresses) {
  const auto ch = channel("https://h.invalid/base", "public");
  const std::string base = "https://h.invalid/base/pipeline/v2/update/pilvex3/osx/public";
  // A leading slash replaces the host's whole path, "/base" included; a relative address goes
  // below the channel base; a complete one is used unchanged. An empty one stays empty instead of
  // turning into the base address.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "https://h.invalid/a/b"},
      {"a/b", base + "/a/b"},
      {"https://cdn.invalid/x/y", "https://cdn.invalid/x/y"},
      {"", ""},
  };
  for (const auto& [url, address] : cases) {
    kelv::protocol::updates::Depot depot;
    depot.set_url(url);
    EXPECT_EQ(address, depot_url(ch, "pilvex3", depot)) << url;
  }
}

}  // namespace
}  // namespace kelv::pipeline::urls
