/*
 * Pins down the string helpers with literal inputs and results: formatting, case, replacing,
 * splitting, number checks, Unicode and hex. The tests share no state and can run in any order.
 * Much of the table content is about the edges, such as empty search texts, trailing delimiters
 * and embedded zero bytes. Failures are reported in two styles: malformed Unicode turns into an
 * empty string, while bad hex throws a std::runtime_error with a fixed message.
 */
#include "utils/string.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;
namespace s = utils::string;

TEST(Format, FormatsArguments) {
  EXPECT_EQ(s::Format("%s-%d", "a", 7), "a-7");
  // "%05.1f" rounds 3.14159 to 3.1 and fills it with zeros to a width of five, giving "003.1".
  EXPECT_EQ(s::Format("%05.1f|%x|%c", 3.14159, 255, 'z'), "003.1|ff|z");
}

TEST(Format, EmptyFormatGivesEmptyString) {
  const char* empty = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-security"
  EXPECT_EQ(s::Format(empty), "");
#pragma GCC diagnostic pop
}

TEST(Format, NeverTruncatesLongArguments) {
  std::string big(100 * 1024, 'x');
  // A different letter at every 97th position makes a lost, repeated or shifted chunk visible,
  // which a run of equal characters would hide.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(s::Format("%s", big.c_str()), big);
  // Around the size of the internal first-pass buffer.
  for (std::size_t n : {510u, 511u, 512u, 513u}) {
    const std::string text(n, 'q');
    EXPECT_EQ(s::Format("<%s>", text.c_str()), "<" + text + ">") << n;
  }
}

TEST(CaseConversion, OnlyAsciiLettersChange) {
  // The bytes c3 84 are a non-ASCII letter in UTF-8, and ff is not valid UTF-8 at all; both must
  // pass through unchanged.
  const std::string mixed = "AbC-z\xc3\x84\xff 9";
  EXPECT_EQ(s::ToLowerCopy(mixed), "abc-z\xc3\x84\xff 9");
  EXPECT_EQ(s::ToUpperCopy(mixed), "ABC-Z\xc3\x84\xff 9");
  std::string in_place = "MiXeD";
  s::ToLower(in_place);
  EXPECT_EQ(in_place, "mixed");
  s::ToUpper(in_place);
  EXPECT_EQ(in_place, "MIXED");
}

TEST(Replace, InsertedTextIsNotSearchedAgain) {
  // The search continues behind the inserted text: three matches give six letters. Looking at the
  // inserted text again would never finish.
  EXPECT_EQ(s::ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(s::ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(s::ReplaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(s::ReplaceAll("abab", "ab", ""), "");
  EXPECT_EQ(s::ReplaceAll("abc", "", "y"), "abc");  // no endless loop
  EXPECT_EQ(s::ReplaceFirst("a.b.c", ".", "::"), "a::b.c");
  EXPECT_EQ(s::ReplaceFirst("abc", "x", "y"), "abc");
  // An empty search text is found at position 0, so the replacement goes in front; ReplaceAll
  // leaves the text alone in that case.
  EXPECT_EQ(s::ReplaceFirst("x", "", "y"), "yx");
}

struct SplitCase {
  std::string text;
  bool skip_empty;
  Pieces pieces;
};

TEST(Split, CharacterAndTextDelimitersAgree) {
  // A delimiter at the end adds no empty piece, but one at the start does: "a,,b," gives three
  // pieces and ",a" gives two. By the same rule "," gives one empty piece and an empty text gives
  // none.
  const std::vector<SplitCase> cases = {
      {"a,,b,", false, {"a", "", "b"}},
      {"a,,b,", true, {"a", "b"}},
      {",a", false, {"", "a"}},
      {",a", true, {"a"}},
      {"", false, {}},
      {",", false, {""}},
      {"abc", false, {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s::Split(c.text, ',', c.skip_empty), c.pieces) << c.text << " " << c.skip_empty;
    EXPECT_EQ(s::Split(c.text, std::string(","), c.skip_empty), c.pieces) << c.text;
  }
}

TEST(Split, TextDelimiter) {
  EXPECT_EQ(s::Split("a::b::", std::string("::"), false), (Pieces{"a", "b"}));
  // The four colons are two delimiters with an empty piece between them.
  EXPECT_EQ(s::Split("::a::::b", std::string("::"), false), (Pieces{"", "a", "", "b"}));
  EXPECT_EQ(s::Split("::a::::b", std::string("::"), true), (Pieces{"a", "b"}));
  EXPECT_EQ(s::Split("abc", std::string(), false), (Pieces{"abc"}));  // no endless loop
}

TEST(Split, AnyOf) {
  // Each character of the second argument is a delimiter by itself, unlike the text delimiter of
  // Split, which has to match as a whole.
  EXPECT_EQ(s::SplitAnyOf("a;b,c", ";,", false), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(s::SplitAnyOf(";a,,b;", ";,", false), (Pieces{"", "a", "", "b"}));
  EXPECT_EQ(s::SplitAnyOf(";a,,b;", ";,", true), (Pieces{"a", "b"}));
  EXPECT_EQ(s::SplitAnyOf("a;b", "", false), (Pieces{"a;b"}));
  EXPECT_EQ(s::SplitAnyOf("", "", false), Pieces{});
}

TEST(PrefixSuffix, EdgeCases) {
  EXPECT_TRUE(s::StartsWith("abc", ""));
  EXPECT_TRUE(s::StartsWith("", ""));
  EXPECT_TRUE(s::StartsWith("abc", "ab"));
  EXPECT_FALSE(s::StartsWith("ab", "abc"));
  EXPECT_FALSE(s::StartsWith("abc", "b"));
  EXPECT_TRUE(s::EndsWith("abc", ""));
  EXPECT_TRUE(s::EndsWith("abc", "bc"));
  EXPECT_FALSE(s::EndsWith("bc", "abc"));
  EXPECT_FALSE(s::EndsWith("abc", "ab"));
}

TEST(IsNumeric, Table) {
  // Signs, exponents, hexadecimal and a missing leading digit are accepted, but the whole text has
  // to be the number.
  for (const char* yes : {"12.5e3", "-7", "0x1A", "+3", ".5", "0"}) {
    EXPECT_TRUE(s::IsNumeric(yes)) << yes;
  }
  // Plain strtod would skip the leading space and accept "nan" and "inf"; IsNumeric must refuse
  // them.
  for (const char* no : {"", " 1", "1 ", "nan", "inf", "-", "1a", "abc"}) {
    EXPECT_FALSE(s::IsNumeric(no)) << no;
  }
  // The explicit length 3 keeps the zero byte and the "2" behind it in the string. The literal is
  // split because "\02" would be read as one octal escape.
  EXPECT_FALSE(
      s::IsNumeric(std::string("1\0"
                               "2",
                               3)));
}

TEST(Conversions, Utf8Utf16AndWide) {
  // The four characters take one, two, three and four bytes, so each UTF-8 sequence length is
  // covered.
  const std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, e-acute, euro, emoji
  const std::u16string utf16 = u"a\u00e9\u20ac\U0001F600";
  EXPECT_EQ(s::ToU16String(utf8), utf16);
  EXPECT_EQ(s::ToString(utf16.c_str()), utf8);
  const std::wstring wide = s::ToWString(utf8);
  ASSERT_EQ(wide.size(), 5u);  // the emoji takes two code units
  // 0x1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give the first half
  // of the pair, 0xD83D.
  EXPECT_EQ(wide[3], static_cast<wchar_t>(0xD83D));
  EXPECT_EQ(s::ToString(wide), utf8);
  // Where wchar_t has 32 bits this literal holds the emoji as a single unit, so ToString has to
  // accept that form as well as surrogate pairs.
  EXPECT_EQ(s::ToString(std::wstring(L"x\U0001F600")), "x\xf0\x9f\x98\x80");
}

TEST(Conversions, MalformedTextGivesEmptyString) {
  // One bad byte discards the whole result, including the valid "ok" before it.
  EXPECT_EQ(s::ToU16String("ok\xff"), u"");
  EXPECT_EQ(s::ToWString("\xc3"), L"");
  EXPECT_EQ(s::ToWString("\xc0\x80"), L"");  // overlong
  // A high surrogate with no low one after it; the wide string below has a low one with none
  // before it.
  const char16_t lone[] = {u'a', 0xD800, 0};
  EXPECT_EQ(s::ToString(lone), "");
  EXPECT_EQ(s::ToString(std::wstring{L'a', static_cast<wchar_t>(0xDC00)}), "");
  EXPECT_EQ(s::ToString(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(s::ToString(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(s::ToString("plain"), "plain");
}

TEST(Hex, ShortToString) {
  EXPECT_EQ(s::ToString(static_cast<unsigned short>(0xBEEF)), "beef");
  // The result is lowercase and filled to four digits: 26 is 0x1a, hence "001a".
  EXPECT_EQ(s::ToString(static_cast<unsigned short>(26)), "001a");
  EXPECT_EQ(s::ToString(static_cast<unsigned short>(0)), "0000");
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(s::ToHexString("\x0a\xff"), "0aff");
  EXPECT_EQ(s::ToHexString("\x0a\xff", true), "0AFF");
  EXPECT_EQ(s::ToHexString(""), "");
  EXPECT_EQ(s::DecodeHex("0aFF"), "\x0a\xff");
  EXPECT_EQ(s::DecodeHex(""), "");
  std::string all;
  // Covers each byte value, including zero, so a conversion that stopped at a zero byte would
  // fail.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(s::DecodeHex(s::ToHexString(all)), all);
  EXPECT_EQ(s::DecodeHex(s::ToHexString(all, true)), all);
  EXPECT_EQ(s::DecodeHexNibble('c'), 12);
}

TEST(Hex, DecodeErrors) {
  auto message_of = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message_of([] { s::DecodeHex("abc"); }), "hex_string has an odd number of digits!");
  EXPECT_EQ(message_of([] { s::DecodeHex("zz"); }), "Not a hexadecimal digit!");
  EXPECT_EQ(message_of([] { s::DecodeHex("0g"); }), "Not a hexadecimal digit!");
  // "xyz" breaks both rules, and the message shows that the length is checked before the digits.
  EXPECT_EQ(message_of([] { s::DecodeHex("xyz"); }), "hex_string has an odd number of digits!");
  EXPECT_EQ(message_of([] { s::DecodeHexNibble('G'); }), "Not a hexadecimal digit!");
}

TEST(CaseInsensitive, EqualsAndContains) {
  EXPECT_TRUE(s::IEquals(std::string("HeLLo"), std::string("hello")));
  EXPECT_TRUE(s::IEquals(std::string(), std::string()));
  EXPECT_FALSE(s::IEquals(std::string("hello"), std::string("hell")));
  EXPECT_FALSE(s::IEquals(std::string("\xc3\x84"), std::string("\xc3\xa4")));  // ASCII only
  // The sharp s is the same on both sides; just the ASCII letters differ in case.
  EXPECT_TRUE(s::IEquals(std::wstring(L"Stra\u00dfe"), std::wstring(L"STRA\u00dfE")));
  const std::wstring bad1{L'a', static_cast<wchar_t>(0xD800)};
  const std::wstring bad2{L'b', static_cast<wchar_t>(0xD800)};
  // A lone surrogate makes the conversion to UTF-8 return an empty string, so comparing converted
  // texts would call these two equal. They must still count as different.
  EXPECT_FALSE(s::IEquals(bad1, bad2));
  EXPECT_FALSE(s::IEquals(bad1, std::wstring()));
  EXPECT_TRUE(s::IEquals(bad1, bad1));

  EXPECT_TRUE(s::IContains("Hello", "ELL"));
  EXPECT_TRUE(s::IContains("Hello", "hello"));
  EXPECT_FALSE(s::IContains("Hello", "Helloo"));
  EXPECT_FALSE(s::IContains("Hello", "elo"));
  EXPECT_TRUE(s::IContains("abc", ""));
  // An empty text contains nothing, not even the empty string, although "abc" does contain it.
  EXPECT_FALSE(s::IContains("", ""));
}

}  // namespace
