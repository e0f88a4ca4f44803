/*
 * Pins down GetModelName as an exact lookup from a Mac's model identifier to its readable name.
 * The first test walks a table of identifiers and names and also guards the table itself against
 * lost or repeated rows. The second passes texts that resemble known identifiers and expects
 * "Unknown" for each. Both call the function directly, so no host fixture or report is needed, and
 * the tests can run in either order.
 */
#include "mac/mac_helpers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace {

using kelv::MacHelpers::GetModelName;

// The names are compared as whole texts, so a change of wording, comma or hyphen in GetModelName
// has to be made here as well. SysReport passes the same text on as System_Model_Name, which the
// machine facts tests check for MacBookPro15,1 and iMac6,1.
TEST(ModelNameTest, EveryKnownIdentifierHasItsName) {
  // The order of the rows carries no meaning: MacBookPro12,1 stands between MacBookPro11,3 and
  // MacBookPro11,4. Identifiers must be unique, but names need not be; Macmini5,1 and Macmini5,2,
  // for example, share one.
  const std::pair<const char*, const char*> models[] = {
      {"iMac4,1", "iMac (17-inch or 20-inch)"},
      {"iMac4,2", "iMac (17-inch, Integrated Graphics)"},
      {"iMac5,1", "iMac (17-inch or 20-inch)"},
      {"iMac5,2", "iMac (17-inch, Integrated Graphics)"},
      {"iMac6,1", "iMac (24-inch)"},
      {"iMac7,1", "iMac (20-inch or 24-inch, AI)"},
      {"iMac8,1", "iMac (20-inch or 24-inch, Early 2008)"},
      {"iMac9,1", "iMac (20-inch or 24-inch, Early 2009)"},
      {"iMac10,1", "iMac (21.5-inch or 27-inch, Late 2009)"},
      {"iMac11,1", "iMac (27-inch, Late 2009)"},
      {"iMac11,2", "iMac (21.5-inch, Mid-2010)"},
      {"iMac11,3", "iMac (27-inch, Mid-2010)"},
      {"iMac12,1", "iMac (21.5-inch, Mid-2011 or Late 2011)"},
      {"iMac12,2", "iMac (27-inch, Mid-2011)"},
      {"iMac13,1", "iMac (21.5-inch, Late 2012 or Early 2013)"},
      {"iMac13,2", "iMac (27-inch, Late 2012)"},
      {"iMac14,1", "iMac (21.5-inch, Late 2013)"},
      {"iMac14,2", "iMac (27-inch, Late 2015)"},
      {"iMac14,3", "iMac (21.5-inch, Late 2013)"},
      {"iMac14,4", "iMac (21.5-inch, Mid-2014)"},
      {"iMac15,1", "iMac (27-inch, 5K, Late 2014 or Mid-2015)"},
      {"iMac16,1", "iMac (21.5-inch, Late 2015)"},
      {"iMac16,2", "iMac (21.5-inch, 4K, Late 2015)"},
      {"iMac17,1", "iMac (27-inch, 5K, Late 2015)"},
      {"iMac18,1", "iMac (21.5-inch, Mid-2017)"},
      {"iMac18,2", "iMac (21.5-inch, 4K, Mid-2017)"},
      {"iMac18,3", "iMac (27-inch, 5K, Mid-2017)"},
      {"iMacPro1,1", "iMac Pro (27-inch, 5K, Late 2017)"},
      {"Macmini1,1", "Mac mini (v1)"},
      {"Macmini2,1", "Mac mini (v2)"},
      {"Macmini3,1", "Mac mini (Early 2009 or Late 2009 or Server)"},
      {"Macmini4,1", "Mac mini (Mid-2010 or Server)"},
      {"Macmini5,1", "Mac mini (Mid-2011)"},
      {"Macmini5,2", "Mac mini (Mid-2011)"},
      {"Macmini5,3", "Mac mini (Mid-2011 or Server)"},
      {"Macmini6,1", "Mac mini (Late 2012)"},
      {"Macmini6,2", "Mac mini (Late 2012 or Server)"},
      {"Macmini7,1", "Mac mini (Late 2014)"},
      {"Macmini8,1", "Mac mini (Late 2018)"},
      {"MacPro1,1", "Mac Pro (Original)"},
      {"MacPro2,1", "Mac Pro (v2)"},
      {"MacPro3,1", "Mac Pro (2008)"},
      {"MacPro4,1", "Mac Pro (2010)"},
      {"MacPro5,1", "Mac Pro (2010 or 2012)"},
      {"MacPro6,1", "Mac Pro (2013)"},
      {"MacBook1,1", "MacBook (13-inch, Original)"},
      {"MacBook2,1", "MacBook (13-inch, 2006 or 2007)"},
      {"MacBook3,1", "MacBook (13-inch, SR)"},
      {"MacBook4,1", "MacBook (13-inch, 2008)"},
      {"MacBook5,1", "MacBook (13-inch, Unibody)"},
      {"MacBook5,2", "MacBook (13-inch, White, 2009)"},
      {"MacBook6,1", "MacBook (13-inch, Unibody, Late 2009)"},
      {"MacBook7,1", "MacBook (13-inch, Mid-2010)"},
      {"MacBook8,1", "MacBook (12-inch, Early 2015)"},
      {"MacBook9,1", "MacBook (12-inch, Early 2016)"},
      {"MacBook10,1", "MacBook (12-inch, Mid-2017)"},
      {"MacBookAir1,1", "MacBook Air (13-inch, Original)"},
      {"MacBookAir2,1", "MacBook Air (13-inch, NVIDIA or Mid-2009)"},
      {"MacBookAir3,1", "MacBook Air (11-inch, Late 2010)"},
      {"MacBookAir3,2", "MacBook Air (13-inch, Late 2010)"},
      {"MacBookAir4,1", "MacBook Air (11-inch, Mid-2011)"},
      {"MacBookAir4,2", "MacBook Air (13-inch, Mid-2011)"},
      {"MacBookAir5,1", "MacBook Air (11-inch, Mid-2012)"},
      {"MacBookAir5,2", "MacBook Air (13-inch, Mid-2012)"},
      {"MacBookAir6,1", "MacBook Air (11-inch, Mid-2013 or Early 2014)"},
      {"MacBookAir6,2", "MacBook Air (13-inch, Mid-2013 or Early 2014)"},
      {"MacBookAir7,1", "MacBook Air (11-inch, Early 2015)"},
      {"MacBookAir7,2", "MacBook Air (13-inch, Early 2015 or 2017)"},
      {"MacBookAir8,1", "MacBook Air (13-inch, Late 2018)"},
      {"MacBookPro1,1", "MacBook Pro (15-inch)"},
      {"MacBookPro1,2", "MacBook Pro (17-inch)"},
      {"MacBookPro2,1", "MacBook Pro (17-inch)"},
      {"MacBookPro2,2", "MacBook Pro (15-inch)"},
      {"MacBookPro3,1", "MacBook Pro (15-inch or 17-inch, SR)"},
      {"MacBookPro4,1", "MacBook Pro (15-inch, 08)"},
      {"MacBookPro5,1", "MacBook Pro (15-inch, Unibody)"},
      {"MacBookPro5,2", "MacBook Pro (17-inch, Unibody or Mid-2009)"},
      {"MacBookPro5,3", "MacBook Pro (15-inch, SD)"},
      {"MacBookPro5,4", "MacBook Pro (15-inch, SD)"},
      {"MacBookPro5,5", "MacBook Pro (13-inch, SD/FW)"},
      {"MacBookPro6,1", "MacBook Pro (17-inch, Mid-2010)"},
      {"MacBookPro6,2", "MacBook Pro (15-inch, Mid-2010)"},
      {"MacBookPro7,1", "MacBook Pro (13-inch, Mid-2010)"},
      {"MacBookPro8,1", "MacBook Pro (13-inch, Early 2011 or Late 2011)"},
      {"MacBookPro8,2", "MacBook Pro (15-inch, Early 2011 or Late 2011)"},
      {"MacBookPro8,3", "MacBook Pro (17-inch, Early 2011 or Late 2011)"},
      {"MacBookPro9,1", "MacBook Pro (15-inch, Mid-2012)"},
      {"MacBookPro9,2", "MacBook Pro (13-inch, Mid-2012)"},
      {"MacBookPro10,1", "MacBook Pro (15-inch, Retina 2012 or Early 2013)"},
      {"MacBookPro10,2", "MacBook Pro (13-inch, Retina 2012 or Early 2013)"},
      {"MacBookPro11,1", "MacBook Pro (13-inch, Late 2013 or Mid-2014)"},
      {"MacBookPro11,2", "MacBook Pro (15-inch, Integrated Graphics, Late 2013 or Mid-2014)"},
      {"MacBookPro11,3", "MacBook Pro (15-inch, Dual Graphics, Late 2013 or Mid-2014)"},
      {"MacBookPro12,1", "MacBook Pro (13-inch, Early 2015)"},
      {"MacBookPro11,4", "MacBook Pro (15-inch, Integrated Graphics, Mid-2015)"},
      {"MacBookPro11,5", "MacBook Pro (15-inch, Dual Graphics, Mid-2015)"},
      {"MacBookPro13,1", "MacBook Pro (13-inch, Late 2016)"},
      {"MacBookPro13,2", "MacBook Pro (13-inch, Touchbar, Late 2016)"},
      {"MacBookPro13,3", "MacBook Pro (15-inch, Touchbar, Late 2016)"},
      {"MacBookPro14,1", "MacBook Pro (13-inch, Mid-2017)"},
      {"MacBookPro14,2", "MacBook Pro (13-inch, Touchbar, Mid-2017)"},
      {"MacBookPro14,3", "MacBook Pro (15-inch, Touchbar, Mid-2017)"},
      {"MacBookPro15,1", "MacBook Pro (15-inch, Touchbar, Mid-2018)"},
      {"MacBookPro15,2", "MacBook Pro (13-inch, Touchbar, Mid-2018)"},
  };
  // Catches a row that was dropped by accident. It counts the rows above, not what GetModelName
  // holds, so whoever adds a model raises this number and the one after the loop together.
  ASSERT_EQ(std::size(models), 104u);
  // Collects the identifiers without repeats; std::set ignores a text it already holds, which is
  // what makes the size comparison below work.
  std::set<std::string> identifiers;
  for (const auto& [identifier, name] : models) {
    // An expectation rather than an assertion, so that one wrong name does not hide the rows after
    // it; the identifier in the message tells which row failed.
    EXPECT_EQ(GetModelName(identifier), name) << identifier;
    identifiers.insert(identifier);
  }
  // A row copied without changing its identifier would pass the name check twice and keep the row
  // count at 104, but the set would then hold only 103.
  EXPECT_EQ(identifiers.size(), 104u);  // no identifier twice
  // Two different identifiers may give the same name, so a name cannot be turned back into an
  // identifier.
  EXPECT_EQ(GetModelName("iMac4,1"), GetModelName("iMac5,1"));
}

// An unrecognised model yields the plain text "Unknown", not an empty text or an exception.
// GetSystemInfo reports that text beside the identifier, as the Mac99,9 case of the machine facts
// tests shows.
TEST(ModelNameTest, AnythingElseIsUnknown) {
  // Each text misses a known identifier in its own way: a well-formed one that is not in the
  // table, an empty text, a lower-case letter, a trailing space, a trailing NUL, and two that are
  // only the beginning of known ones. The length 8 keeps the NUL after the 7 characters of
  // "iMac4,1". Since that NUL counts as a difference, a caller holding a NUL-terminated byte block
  // has to cut it off before asking.
  for (const std::string& identifier :
       {std::string("MacBookPro16,1"), std::string(), std::string("imac4,1"),
        std::string("iMac4,1 "), std::string("iMac4,1\0", 8), std::string("iMac4"),
        std::string("MacBookPro1")}) {
    EXPECT_EQ(GetModelName(identifier), "Unknown") << identifier;
  }
}

}  // namespace
