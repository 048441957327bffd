#include "diffusion/nebulith/TokenizerText.h"

#include <gtest/gtest.h>

using namespace vm::nebulith;
using Words = std::vector<std::string>;

TEST(TokenizerText, LowerCasesEveryCodePointWithFullMappingsAndNoContext)
{
    EXPECT_EQ(lowercased("A Cat"), "a cat");
    EXPECT_EQ(lowercased("ÀÉÎ ÕÜ"), "àéî õü");
    // U+0130 maps to two code points: i and a combining dot above.
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");
    // A final capital sigma becomes σ, not the final form ς.
    EXPECT_EQ(lowercased("ΟΔΟΣ"), "οδοσ");
    EXPECT_EQ(lowercased("ǅ"), "ǆ");
    EXPECT_EQ(lowercased("𐐀"), "𐐨");
    // Malformed input reads as replacement characters rather than failing.
    EXPECT_EQ(lowercased("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(TokenizerText, CollapsesEveryRunOfWhiteSpaceToOneSpace)
{
    EXPECT_EQ(collapseWhiteSpace("a  \t\n b"), "a b");
    EXPECT_EQ(collapseWhiteSpace("\r\na\xC2\xA0\xE2\x80\x83"
                                 "b\xC2\x85"),
              " a b ");
    EXPECT_EQ(collapseWhiteSpace("\x0B"
                                 "a"),
              " a");
    EXPECT_EQ(collapseWhiteSpace("ab"), "ab");
}

TEST(TokenizerText, CharactersAreUserPerceived)
{
    EXPECT_EQ(characters("e\xCC\x81t"), (Words{"e\xCC\x81", "t"}));
    EXPECT_EQ(characters("👩‍💻x"), (Words{"👩‍💻", "x"}));
    EXPECT_EQ(characters("🇫🇷🇩🇪"), (Words{"🇫🇷", "🇩🇪"}));
    EXPECT_EQ(characters(""), Words{});
}

TEST(TokenizerText, SplitsWordsAsThePatternDoes)
{
    struct Case {
        const char *text;
        Words words;
    };
    const std::vector<Case> cases{
        {"it's", {"it", "'s"}},
        {"don't we're i'm you'll i'd they've",
         {"don", "'t", "we", "'re", "i", "'m", "you", "'ll", "i", "'d", "they", "'ve"}},
        // Contractions match wherever they start, even at the front of a word.
        {"'sam", {"'s", "am"}},
        {"2024", {"2", "0", "2", "4"}},
        {"abc123def", {"abc", "1", "2", "3", "def"}},
        {"hello, world!!", {"hello", ",", "world", "!!"}},
        {"½ ٣", {"½", "٣"}},
        {"<|startoftext|>hi<|endoftext|>", {"<|startoftext|>", "hi", "<|endoftext|>"}},
        {"<|foo|>", {"<|", "foo", "|>"}},
        {"!!'s", {"!!'", "s"}},
        {"a🐱b 🐱🐱", {"a", "🐱", "b", "🐱🐱"}},
        {"naïve café", {"naïve", "café"}},
        {"  ", {}},
        {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(splitWords(c.text), c.words) << c.text;
}

TEST(TokenizerText, MatchesWholeCharactersOnly)
{
    // A combining accent joins the letter before it, so the run of letters continues.
    EXPECT_EQ(splitWords("cafe\xCC\x81s"), (Words{"cafe\xCC\x81s"}));
    // "s" with an accent is another character than "s", so no contraction matches.
    EXPECT_EQ(splitWords("'s\xCC\x81"), (Words{"'", "s\xCC\x81"}));
    // An accent on punctuation stays with the punctuation.
    EXPECT_EQ(splitWords("!\xCC\x81"
                         "a"),
              (Words{"!\xCC\x81", "a"}));
    // An accent on the final ">" breaks the special token.
    EXPECT_EQ(splitWords("<|endoftext|>\xCC\x81"), (Words{"<|", "endoftext", "|>\xCC\x81"}));
}
