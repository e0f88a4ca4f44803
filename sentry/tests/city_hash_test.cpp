/*
 * Runs city_hash64 over a table of texts and compares each result with a known 64-bit value.
 */
#include "sentry/src/city_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Values published for CityHash64 1.0.x (the empty input gives the constant k2), one or more per
// branch of the function: 0-16, 17-32, 33-64 and longer inputs.
TEST(CityHash64, MatchesPublishedVersion10ValuesInEveryLengthBranch) {
  struct known {
    std::string input;
    std::uint64_t hash;
  };
  // Inputs of 16 and 17 characters, and of 64 and 65, stand on both sides of a branch limit, so a
  // length test that is off by one picks the wrong branch and gives a wrong hash.
  const std::vector<known> table = {
      {"", 0x9ae16a3b2f90404fULL},
      {"1", 11413460447292444913ULL},
      {"abc", 4220206313085259313ULL},
      {"1234", 11914632649014994877ULL},
      {"Moscow", 12507901496292878638ULL},
      {"12345678", 7177601938557627951ULL},
      {"123456789", 12390271160407166709ULL},
      {"1234567890abcdef", 10283158570132023530ULL},
      {"4RNfAbDSysH78xK5s", 16686325262955297357ULL},
      {"1234567890abcdefghijklmnopqrstuvwxyz", 6062807976406716385ULL},
      {"How can you write a big system without C++?  -Paul Glick", 6237945311650045625ULL},
      {"7zxsqkZNsEoNfRz83hct4HH5ytE3SFvx0MX9ACbDDBZhtUcR30pGvmJIPAoXwJCq", 12341453991847893643ULL},
      {"DSDXf2J5gvPZWtzo4qdrdbXw6qGKkVuzrV7zEZA3x6xNnGdQdSTr7YocaJWpgDgzq",
       12363235829494951337ULL},
      {"DMqhuXQxgAmJ9EOkT1n2lpzu7YD6zKc6ESSDWfJfohaQDwu0ba61bfGMiuS5GXpr0bIVcCtLwRtIVGmK",
       12512298373611890505ULL},
  };
  for (const auto& [input, hash] : table) {
    // All rows fail on the same source line, so the trace names the input that did.
    SCOPED_TRACE("length " + std::to_string(input.size()) + ": " + input);
    // EXPECT rather than ASSERT keeps the loop going, which shows whether one length branch is
    // wrong or all of them.
    EXPECT_EQ(kelv::crash_reporting::city_hash64(input), hash);
  }
}

}  // namespace
