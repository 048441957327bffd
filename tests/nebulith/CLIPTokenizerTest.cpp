/*
 * Writes a small vocabulary and merge list to a temporary folder, loads a tokenizer from them, and
 * checks the path from prompt text to padded id rows. The prompt is lowercased and split into
 * words, merge rules join each word's characters into units, and the vocabulary turns units into
 * ids between a start and an end token. Rule tests skip the files and build tokenizers straight
 * from merge lists. The last tests pad rows to one length and compare the shapes of two encoders.
 * Expected ids come from the tables below, so a change there changes the expectations too.
 */
#include "diffusion/nebulith/CLIPTokenizer.h"
#include "diffusion/nebulith/TokenRows.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

using namespace vm;
using namespace vm::nebulith;
using Ids = std::vector<std::int32_t>;
using Units = std::vector<std::string>;

namespace {

// These two ids must equal the special token entries in the vocabulary below.
constexpr std::int32_t bosId = 900;
constexpr std::int32_t eosId = 901;

// The suffix </w> marks a unit that ends a word, so "a" (3) and "a</w>" (1) are different entries.
// Digits are listed only in their word-ending form, because each digit becomes a word of its own.
const char *vocabularyJson = R"({
    "<|startoftext|>": 900, "<|endoftext|>": 901,
    "a</w>": 1, "c": 2, "a": 3, "t</w>": 4, "ca": 5, "cat</w>": 6, "i": 7, "it</w>": 8,
    "'": 9, "s</w>": 10, "'s</w>": 11, "2</w>": 12, "0</w>": 13, "4</w>": 14,
    "d": 15, "o": 16, "g</w>": 17, "do": 18, "dog</w>": 19
})";

// A version header, then the merges ranked by position; the blank line is skipped.
const char *mergesText = "#version: 0.2\nc a\nca t</w>\n\ni t</w>\n' s</w>\nd o\ndo g</w>\n";

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper but not its
// caller. The file closes on return, so the bytes are on disk before the tokenizer is loaded.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class CLIPTokenizerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        writeFile(m_folder.filePath("vocab.json"), vocabularyJson);
        writeFile(m_folder.filePath("merges.txt"), mergesText);
        auto loaded = loadTokenizer(path("vocab.json"), path("merges.txt"));
        ASSERT_TRUE(loaded) << loaded.error().message().toStdString();
        tokenizer = loaded.value();
    }

    std::filesystem::path path(const char *name) const { return m_folder.filePath(name).toStdString(); }

    // Google Test builds a new fixture for each test, so the word cache of this tokenizer starts
    // fresh and the cache counts don't depend on test order.
    std::shared_ptr<CLIPTokenizer> tokenizer;

private:
    QTemporaryDir m_folder;
};

// The default vocabulary holds just the two special tokens that create() insists on. That is
// enough for bpe(), which works from the merges and returns text units, listed or not.
std::shared_ptr<CLIPTokenizer> makeTokenizer(const std::vector<std::string> &merges,
                                             Vocabulary vocabulary = {{"<|startoftext|>", 0},
                                                                      {"<|endoftext|>", 1}})
{
    auto created = CLIPTokenizer::create(merges, std::move(vocabulary));
    EXPECT_TRUE(created);
    return created ? created.value() : nullptr;
}

} // namespace

TEST_F(CLIPTokenizerTest, ReadsTheSpecialTokensFromTheVocabulary)
{
    EXPECT_EQ(tokenizer->bosToken(), bosId);
    EXPECT_EQ(tokenizer->eosToken(), eosId);
    EXPECT_EQ(tokenizer->bpeRanks().size(), 6u);
    // The rank counts kept rules, not lines: "i t</w>" comes after the blank line yet has rank 2,
    // directly after "ca t</w>" with rank 1.
    EXPECT_EQ(tokenizer->bpeRanks().at(Bigram{"i", "t</w>"}), 2);
}

TEST_F(CLIPTokenizerTest, TokenizesPromptsIntoFramedRows)
{
    struct Case {
        const char *prompt;
        Ids ids;
    };
    // Units missing from the vocabulary are dropped without an unknown token, but they still
    // separate words: "cat🐱dog" gives 6 and 19. Special tokens are recognised inside text and in
    // any case, and typing one does not replace the framing tokens.
    const std::vector<Case> cases{
        {"", {bosId, eosId}},
        {"   ", {bosId, eosId}},
        {"a cat", {bosId, 1, 6, eosId}},
        {"A  Cat", {bosId, 1, 6, eosId}},
        {"\tA\n\nCAT ", {bosId, 1, 6, eosId}},
        {"it's", {bosId, 8, 11, eosId}},
        {"2024", {bosId, 12, 13, 12, 14, eosId}},
        {"cat 🐱", {bosId, 6, eosId}},
        {"cat🐱dog", {bosId, 6, 19, eosId}},
        {"a <|endoftext|> cat", {bosId, 1, eosId, 6, eosId}},
        {"a<|ENDOFTEXT|>cat", {bosId, 1, eosId, 6, eosId}},
        {"<|startoftext|>", {bosId, bosId, eosId}},
        // None of the units of "xyz" is listed: nothing of it remains.
        {"xyz dog", {bosId, 19, eosId}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tokenizer->tokenize(c.prompt), c.ids) << c.prompt;
}

TEST_F(CLIPTokenizerTest, SplitsWordsIntoRankedUnits)
{
    EXPECT_EQ(tokenizer->bpe("cat"), (Units{"cat</w>"}));
    EXPECT_EQ(tokenizer->bpe("dog"), (Units{"dog</w>"}));
    EXPECT_EQ(tokenizer->bpe("x"), (Units{"x</w>"}));
    // "cats" starts as c, a, t, s</w>. "c a" applies, but "ca t</w>" does not, because this t does
    // not end the word.
    EXPECT_EQ(tokenizer->bpe("cats"), (Units{"ca", "t", "s</w>"}));
    // Units are user-perceived characters: a letter with a combining accent stays one unit.
    EXPECT_EQ(tokenizer->bpe("e\xCC\x81"), (Units{"e\xCC\x81</w>"}));
    EXPECT_EQ(tokenizer->bpe("<|endoftext|>"), (Units{"<|endoftext|>"}));
}

// The last character carries </w>, so "aaa" is a, a, a</w> and the rule "a a" can join only the
// first two. With "aa aa" added, "aaaaa" goes from a, a, a, a, a</w> to aa, aa, a</w> and then to
// aaaa, a</w>.
TEST(BytePairMerging, LowerRanksMergeFirstAndRepeatedPairsMergeLeftToRight)
{
    // "b c</w>" has rank 0 and takes the b first, which leaves no "a b" pair for the second rule.
    EXPECT_EQ(makeTokenizer({"b c</w>", "a b"})->bpe("abc"), (Units{"a", "bc</w>"}));
    EXPECT_EQ(makeTokenizer({"a b", "b c</w>"})->bpe("abc"), (Units{"ab", "c</w>"}));
    EXPECT_EQ(makeTokenizer({"a b", "ab c</w>"})->bpe("abc"), (Units{"abc</w>"}));
    const auto repeated = makeTokenizer({"a a"});
    EXPECT_EQ(repeated->bpe("aaa"), (Units{"aa", "a</w>"}));
    EXPECT_EQ(repeated->bpe("aaaa"), (Units{"aa", "a", "a</w>"}));
    EXPECT_EQ(makeTokenizer({"a a", "aa aa"})->bpe("aaaaa"), (Units{"aaaa", "a</w>"}));
    // Extra spaces between the two parts of a rule are ignored.
    EXPECT_EQ(makeTokenizer({"x  y</w>"})->bpe("xy"), (Units{"xy</w>"}));
}

TEST_F(CLIPTokenizerTest, CachesEachDistinctWordOnce)
{
    EXPECT_EQ(tokenizer->cachedWordCount(), 2u); // the two special tokens
    const Ids first = tokenizer->tokenize("cat cat dog");
    // Two new entries, cat and dog. The repeated cat adds nothing, and neither does the second
    // run.
    EXPECT_EQ(tokenizer->cachedWordCount(), 4u);
    EXPECT_EQ(tokenizer->tokenize("cat cat dog"), first);
    EXPECT_EQ(tokenizer->cachedWordCount(), 4u);
    EXPECT_EQ(tokenizer->tokenize("<|endoftext|>"), (Ids{bosId, eosId, eosId}));
    EXPECT_EQ(tokenizer->cachedWordCount(), 4u);
}

TEST_F(CLIPTokenizerTest, LongPromptsAreCutWithTheEndTokenKeptLast)
{
    std::string prompt;
    for (int i = 0; i < 150; ++i)
        prompt += "cat dog ";
    const Ids full = tokenizer->tokenize(prompt);
    // 150 repetitions of two words give 300 ids, plus the start and end tokens.
    ASSERT_EQ(full.size(), 302u);

    const Ids cut = tokenizer->tokenize(prompt, 77);
    ASSERT_EQ(cut.size(), 77u);
    EXPECT_EQ(cut.front(), bosId);
    EXPECT_EQ(cut.back(), eosId);
    // The cut row is the first 76 ids of the full row followed by the end token, so truncation
    // overwrites the last place instead of just chopping.
    EXPECT_TRUE(std::equal(cut.begin(), cut.end() - 1, full.begin()));

    EXPECT_EQ(tokenizer->tokenize("a cat", 77), (Ids{bosId, 1, 6, eosId}));
    // A limit equal to the row length changes nothing. At 3, the id of "cat" gives way to the end
    // token.
    EXPECT_EQ(tokenizer->tokenize("a cat", 4), (Ids{bosId, 1, 6, eosId}));
    EXPECT_EQ(tokenizer->tokenize("a cat", 3), (Ids{bosId, 1, eosId}));
}

// A sequential tokenizer supplies the expected rows, and a second, fresh one is shared by eight
// threads, so its word cache is filled while they compete for it.
TEST_F(CLIPTokenizerTest, ConcurrentCallsGiveTheSameRowsAsSequentialOnes)
{
    std::vector<std::string> prompts;
    for (int i = 0; i < 64; ++i)
        prompts.push_back("cat " + std::to_string(i) + " dog it's a" + std::string(i % 7, 'a') + " " +
                          std::string(i % 5 + 1, 'c'));
    Vocabulary vocabulary = parseVocabulary(vocabularyJson).value();
    vocabulary.emplace("aa", 30);
    vocabulary.emplace("c</w>", 31);
    const std::vector<std::string> merges{"c a", "ca t</w>", "d o", "do g</w>", "a a"};
    auto sequential = makeTokenizer(merges, vocabulary);
    std::vector<Ids> expected;
    for (const auto &prompt : prompts)
        expected.push_back(sequential->tokenize(prompt));

    // Guards against a hollow comparison: rows holding little more than the framing tokens would
    // match whatever the threads did.
    ASSERT_GT(expected[10].size(), 5u);
    auto shared = makeTokenizer(merges, vocabulary);
    std::vector<std::vector<Ids>> results(8, std::vector<Ids>(prompts.size()));
    std::vector<std::thread> threads;
    // The index t is captured by value because the loop changes it while threads run. Each thread
    // writes only to results[t], so the results need no lock.
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < prompts.size(); ++i) {
                // Every thread visits all 64 prompts, but starts 7 further on than the one before,
                // so different words are looked up at the same moment.
                const std::size_t k = (i + t * 7) % prompts.size();
                results[t][k] = shared->tokenize(prompts[k]);
            }
        });
    for (auto &thread : threads)
        thread.join();
    for (const auto &result : results)
        EXPECT_EQ(result, expected);
}

TEST(TokenizerConstruction, RefusesMalformedMergesAndVocabulariesWithoutSpecialTokens)
{
    const Vocabulary vocabulary{{"<|startoftext|>", 0}, {"<|endoftext|>", 1}};
    struct Case {
        std::vector<std::string> merges;
        Vocabulary vocabulary;
        TokenizerError error;
    };
    // The number after the text is the rule's position counted from one, and stays 0 for errors
    // without one. "a  b" duplicates "a b" because rules are compared after splitting, while the
    // error quotes the original spelling.
    const std::vector<Case> cases{
        {{"a b", "a b c"}, vocabulary, {TokenizerError::Kind::malformedMerge, "a b c", 2, 0}},
        {{"single"}, vocabulary, {TokenizerError::Kind::malformedMerge, "single", 1, 0}},
        {{"a b", "x y", "a  b"}, vocabulary, {TokenizerError::Kind::duplicateMerge, "a  b", 0, 0}},
        {{"a b"},
         {{"<|startoftext|>", 0}},
         {TokenizerError::Kind::missingSpecialToken, "<|endoftext|>", 0, 0}},
        {{"a b"},
         {{"<|endoftext|>", 0}},
         {TokenizerError::Kind::missingSpecialToken, "<|startoftext|>", 0, 0}},
    };
    for (const Case &c : cases) {
        const auto created = CLIPTokenizer::create(c.merges, c.vocabulary);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), c.error) << created.error().message().toStdString();
    }
    EXPECT_EQ(CLIPTokenizer::create({"a b", "a b c"}, vocabulary).error().message(),
              "The tokenizer merge rule 2 (\"a b c\") does not name exactly two units.");
}

TEST(MergesFile, DropsTheHeaderAndEmptyLinesAtAnyLineBreak)
{
    struct Case {
        std::string text;
        std::vector<std::string> rules;
    };
    // The first line is dropped whatever it holds, so "a b\nc d" keeps only "c d". The literals
    // with U+2028, U+0085 and U+2029 are split because a following a or c would be read as part of
    // the hex escape.
    const std::vector<Case> cases{
        {"#v\na b\n\nc d", {"a b", "c d"}},
        {"#v\r\na b\r\nc d\r\n", {"a b", "c d"}},
        {"#v\xE2\x80\xA8"
         "a b\xC2\x85"
         "c d\xE2\x80\xA9",
         {"a b", "c d"}},
        {"a b\nc d", {"c d"}},
        {"#version: 0.2", {}},
        {"", {}},
    };
    for (const Case &c : cases) {
        const auto rules = parseMerges(c.text);
        ASSERT_TRUE(rules);
        EXPECT_EQ(rules.value(), c.rules) << c.text;
    }
    // 0xFF cannot occur in UTF-8, and C0 AF is an overlong encoding, which UTF-8 forbids.
    EXPECT_EQ(parseMerges("#v\na \xFF").error().kind, TokenizerError::Kind::mergesNotText);
    EXPECT_EQ(parseMerges("#v\n\xC0\xAF b").error().kind, TokenizerError::Kind::mergesNotText);
}

TEST(VocabularyFile, NeedsAnObjectOfNonNegativeWholeIds)
{
    const auto good = parseVocabulary(R"({"a</w>": 3, "<|endoftext|>": 49407})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->at("<|endoftext|>"), 49407);
    EXPECT_EQ(parseVocabulary("[1]").error().kind, TokenizerError::Kind::vocabularyNotJson);
    EXPECT_EQ(parseVocabulary("{").error().kind, TokenizerError::Kind::vocabularyNotJson);
    // 2147483648 is one more than a signed 32-bit id can hold.
    for (const char *bad :
         {R"({"a": -1})", R"({"a": "1"})", R"({"a": 2147483648})", R"({"a": 1.5})", R"({"a": null})"}) {
        const auto parsed = parseVocabulary(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error(), (TokenizerError{TokenizerError::Kind::invalidVocabularyEntry, "a", 0, 0}));
    }
}

TEST_F(CLIPTokenizerTest, MissingFilesAreLoadingErrors)
{
    const auto missing = loadTokenizer(path("nothing.json"), path("merges.txt"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, TokenizerError::Kind::unreadableFile);
    EXPECT_EQ(missing.error().text, path("nothing.json").string());
    // The path "." names the folder itself: it exists but cannot be read as a file.
    const auto folder = loadTokenizer(path("vocab.json"), path("."));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, TokenizerError::Kind::unreadableFile);
}

TEST(TokenRowsTest, PadsRowsWithZerosToTheLongest)
{
    const TokenRows rows = padTokenRows({{5, 1, 6}, {5, 6}});
    EXPECT_EQ(rows.rows, 2);
    EXPECT_EQ(rows.length, 3);
    EXPECT_EQ(rows.ids, (Ids{5, 1, 6, 5, 6, 0}));
    // Rows lie one after another, so at(1, 2) reads ids[1 * 3 + 2], the padding of the shorter
    // row.
    EXPECT_EQ(rows.at(1, 2), 0);
    EXPECT_EQ(padTokenRows({}).ids.size(), 0u);
}

TEST_F(CLIPTokenizerTest, SdxlRowsAreJoinedOnlyWhenBothTokenizersGiveTheSameShape)
{
    std::string longPrompt;
    for (int i = 0; i < 200; ++i)
        longPrompt += "dog ";
    auto second = loadTokenizer(path("vocab.json"), path("merges.txt")).value();
    const TokenRows first =
        padTokenRows({tokenizer->tokenize(longPrompt, 77), tokenizer->tokenize("cat", 77)});
    const TokenRows same = padTokenRows({second->tokenize(longPrompt, 77), second->tokenize("cat", 77)});
    // Both sides are 2 rows of 77: the long prompt fills the limit and "cat" is padded up to it.
    EXPECT_TRUE(checkJoinable(first, same));

    // A second vocabulary that lacks a unit makes that encoder's row shorter.
    auto sparse =
        CLIPTokenizer::create({"d o", "do g</w>"}, {{"<|startoftext|>", 900}, {"<|endoftext|>", 901}});
    ASSERT_TRUE(sparse);
    const TokenRows a = padTokenRows({tokenizer->tokenize("a dog", 77)});
    // The sparse vocabulary lists neither "a</w>" nor "dog</w>", so only the two framing tokens
    // remain, against four ids from the full one.
    const TokenRows b = padTokenRows({sparse.value()->tokenize("a dog", 77)});
    const auto refused = checkJoinable(a, b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (TokenizerError{TokenizerError::Kind::tokenCountMismatch, {}, 4, 2}));
    EXPECT_EQ(refused.error().message(),
              "The two text encoders read the prompt as 4 and 2 tokens, so their outputs cannot be joined.");
    // The row lengths agree here, so only the number of rows can cause the refusal.
    EXPECT_EQ(checkJoinable(padTokenRows({{1, 2}}), padTokenRows({{1, 2}, {1, 2}})).error().kind,
              TokenizerError::Kind::rowCountMismatch);
}
