/*
 * Pins down how URI texts are split, judged and found inside longer text. One table of texts runs
 * through both the general and the pipeline type, which share the splitting but differ in what
 * they accept. The scanner tests reuse one scanner for several searches, so they also check that a
 * later scan replaces the earlier result. A match holds iterators into the scanned string, so that
 * string has to stay alive while the match is read.
 */
#include "uri/uri.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using kelv::util::pipeline_uri;
using kelv::util::pipeline_uri_scanner;
using kelv::util::uri;

TEST(Uri, ParsesTheTableOfTexts) {
  struct row {
    const char* text;
    bool valid;
    bool valid_pipeline;
    const char* scheme;
    const char* domain;
    const char* filepath;
    const char* full_uri;
  };
  const row rows[] = {
      {"pipeline://devices/a/b.json", true, true, "pipeline", "devices", "a/b.json",
       "pipeline://devices/a/b.json"},
      {"pipeline://devices/", true, true, "pipeline", "devices", "", "pipeline://devices/"},
      {"pipeline:///a/b", true, false, "pipeline", "", "a/b", "pipeline://a/b"},
      {"Pipeline://d/p", true, false, "Pipeline", "d", "p", "Pipeline://d/p"},
      {"file://my_host-1/x-y_z/..", true, false, "file", "my_host-1", "x-y_z/..",
       "file://my_host-1/x-y_z/.."},
      {"scheme://host.example/p", false, false, "", "", "", "://"},
      {"scheme://d/a b", false, false, "", "", "", "://"},
      {"scheme://d/a%20b", false, false, "", "", "", "://"},
      {"sch:eme://d/p", false, false, "", "", "", "://"},
      {"://d/p", false, false, "", "d", "p", "://d/p"},
      {"scheme://d", false, false, "", "", "", "://"},
      {"", false, false, "", "", "", "://"},
  };
  for (const row& r : rows) {
    const uri parsed(r.text);
    EXPECT_EQ(parsed.is_valid(), r.valid) << r.text;
    EXPECT_EQ(parsed.scheme(), r.scheme) << r.text;
    EXPECT_EQ(parsed.domain(), r.domain) << r.text;
    EXPECT_EQ(parsed.filepath(), r.filepath) << r.text;
    EXPECT_EQ(parsed.full_uri(), r.full_uri) << r.text;

    // The parts are compared even where the URI is invalid: a failed pipeline rule changes the
    // verdict, not the split.
    const pipeline_uri pipeline(r.text);
    EXPECT_EQ(pipeline.is_valid(), r.valid_pipeline) << r.text;
    EXPECT_EQ(pipeline.depot(), r.domain) << r.text;
    EXPECT_EQ(pipeline.filepath(), r.filepath) << r.text;
  }
}

TEST(Uri, BuildsFromParts) {
  const pipeline_uri made("devices", "a/b.json");
  EXPECT_TRUE(made.is_valid());
  EXPECT_EQ(made.full_uri(), "pipeline://devices/a/b.json");
  EXPECT_FALSE(pipeline_uri("", "a").is_valid());
  // The scheme may not be empty, while the general type accepts an empty domain, as the next line
  // shows.
  EXPECT_FALSE(uri("", "d", "p").is_valid());
  EXPECT_TRUE(uri("plugin", "", "x").is_valid());
  // Seen through its base, a pipeline URI still answers with its own rule.
  const pipeline_uri no_depot("pipeline:///a");
  // A plain uri accepts an empty domain, so false here has to come from the derived check being
  // reached through the base reference.
  const uri& base = no_depot;
  EXPECT_FALSE(base.is_valid());
}

TEST(Uri, LongTextsParseUpToTheLimitWithoutExhaustingTheStack) {
  const std::string prefix = "pipeline://depot/";
  // The prefix has 17 characters, and the filler brings the total to exactly k_max_text_length;
  // one more character must be refused.
  const std::string at_limit = prefix + std::string(uri::k_max_text_length - prefix.size(), 'a');
  const std::string over_limit = at_limit + "a";
  // Each slot starts as the opposite of what is expected, so a result the worker never wrote would
  // fail the test.
  bool results[2] = {false, true};
  // Threads are where stacks are smallest.
  std::thread worker([&] {
    results[0] = pipeline_uri(at_limit).is_valid();
    results[1] = pipeline_uri(over_limit).is_valid();
  });
  // The worker writes plain bools, so they may be read only after the join.
  worker.join();
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(pipeline_uri(over_limit).filepath(), "");
  EXPECT_FALSE(uri(prefix + std::string(1 << 20, '/')).is_valid());
}

TEST(PipelineUriScanner, FindsTheFirstUriWithItsPosition) {
  pipeline_uri_scanner scanner;
  const std::string text = "see pipeline://dep/x.txt. and pipeline://other/y";
  ASSERT_TRUE(scanner.scan(text));
  EXPECT_EQ(scanner.uri().depot(), "dep");
  // A dot is a path character, so the full stop that ends the phrase becomes part of the path; the
  // space ends the match.
  EXPECT_EQ(scanner.uri().filepath(), "x.txt.");
  EXPECT_TRUE(scanner.uri().is_valid());
  // A copy, because the next scan replaces the scanner's own match. Its iterators still point into
  // text.
  const std::smatch match = scanner.match();
  EXPECT_EQ(match.position(0), 4);
  EXPECT_EQ(match[1].str(), "dep");
  EXPECT_EQ(match[2].str(), "x.txt.");

  // The rest of the text after the match holds the next one.
  const std::string rest = match.suffix().str();
  ASSERT_TRUE(scanner.scan(rest));
  EXPECT_EQ(scanner.uri().full_uri(), "pipeline://other/y");

  // The first candidate lacks the second slash; the second has a dot in the domain and no slash
  // after it.
  const std::string none = "no uri here, only pipeline:/x and pipeline://a.b";
  EXPECT_FALSE(scanner.scan(none));
  // A failed scan must also clear what the previous successful scan left behind.
  EXPECT_FALSE(scanner.uri().is_valid());
  EXPECT_TRUE(scanner.match().empty());
}

TEST(PipelineUriScanner, SkipsCandidatesThatDoNotMatch) {
  pipeline_uri_scanner scanner;
  // A failing candidate directly followed by another "pipeline://".
  const std::string text = "pipeline://xpipeline://d/p pipeline:// pipeline://e/q";
  ASSERT_TRUE(scanner.scan(text));
  EXPECT_EQ(scanner.uri().full_uri(), "pipeline://d/p");
  EXPECT_EQ(scanner.match().position(0), 12);
}

TEST(PipelineUriScanner, HandlesMegabyteTexts) {
  pipeline_uri_scanner scanner;
  std::string text(1 << 20, 'x');
  text += " pipeline://dep/at/the/end.bin";
  ASSERT_TRUE(scanner.scan(text));
  EXPECT_EQ(scanner.uri().filepath(), "at/the/end.bin");
  EXPECT_EQ(static_cast<std::size_t>(scanner.match().position(0)), (1u << 20) + 1);

  // A run of URI characters longer than any URI is passed over; the search goes on behind it.
  const std::string long_path = "pipeline://dep/" + std::string(1 << 20, 'a');
  ASSERT_FALSE(scanner.scan(long_path));
  const std::string both = long_path + " then pipeline://dep/short";
  ASSERT_TRUE(scanner.scan(both));
  EXPECT_EQ(scanner.uri().filepath(), "short");
  // Six is the length of " then ". Comparing addresses also shows that the match refers to the
  // caller's string and not to a copy.
  EXPECT_EQ(&*scanner.match()[0].first, both.data() + long_path.size() + 6);
  const std::string long_domain = "pipeline://" + std::string(1 << 20, 'd');
  EXPECT_FALSE(scanner.scan(long_domain));
}

}  // namespace
