#pragma once

#include "platform/Expected.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vm::nebulith {

// Why a tokenizer could not be built, or why its rows cannot be used together.
struct TokenizerError {
    enum class Kind {
        unreadableFile,         // text: the path
        vocabularyNotJson,      //
        invalidVocabularyEntry, // text: the token
        mergesNotText,          //
        malformedMerge,         // text: the rule, number: its 1-based position
        duplicateMerge,         // text: the rule
        missingSpecialToken,    // text: the token
        tokenCountMismatch,     // number, otherNumber: the two token counts
        rowCountMismatch,       // number, otherNumber: the two row counts
    };

    Kind kind = Kind::vocabularyNotJson;
    std::string text;
    std::int64_t number = 0;
    std::int64_t otherNumber = 0;

    QString message() const;
    bool operator==(const TokenizerError &) const = default;
};

// A merge pair of the BPE merge list.
struct Bigram {
    std::string a;
    std::string b;

    bool operator==(const Bigram &) const = default;
};

struct BigramHash {
    std::size_t operator()(const Bigram &bigram) const;
};

using Vocabulary = std::unordered_map<std::string, std::int32_t>;
using BpeRanks = std::unordered_map<Bigram, std::int64_t, BigramHash>;

// Turns a prompt into the token ids of a CLIP text encoder. Safe to use from several threads: the
// only state that changes is the per-word cache, which sits behind a mutex.
class CLIPTokenizer {
public:
    static constexpr std::string_view bos = "<|startoftext|>";
    static constexpr std::string_view eos = "<|endoftext|>";

    // From the merge rules (one "a b" pair per entry, ranked by position) and the vocabulary.
    // Malformed or repeated rules, or a vocabulary without the two special tokens, are refused.
    static Expected<std::shared_ptr<CLIPTokenizer>, TokenizerError>
    create(const std::vector<std::string> &merges, Vocabulary vocabulary);
    virtual ~CLIPTokenizer() = default;

    CLIPTokenizer(const CLIPTokenizer &) = delete;
    CLIPTokenizer &operator=(const CLIPTokenizer &) = delete;

    // One non-empty word to its units; results are cached by word.
    virtual std::vector<std::string> bpe(const std::string &word) const;
    // [bosToken] + the ids of the prompt's units + [eosToken]; no cutting, no padding.
    virtual std::vector<std::int32_t> tokenize(std::string_view text) const;
    // The same row cut to `maxLength` ids with the end token kept last, since the text encoder's
    // position table has no row for a longer one. `maxLength` should leave room for both tokens.
    std::vector<std::int32_t> tokenize(std::string_view text, std::size_t maxLength) const;

    std::int32_t bosToken() const { return m_bosToken; }
    std::int32_t eosToken() const { return m_eosToken; }
    const Vocabulary &vocabulary() const { return m_vocabulary; }
    const BpeRanks &bpeRanks() const { return m_bpeRanks; }
    std::size_t cachedWordCount() const;

protected:
    CLIPTokenizer(BpeRanks ranks, Vocabulary vocabulary, std::int32_t bosToken, std::int32_t eosToken);

private:
    BpeRanks m_bpeRanks;
    Vocabulary m_vocabulary;
    std::int32_t m_bosToken;
    std::int32_t m_eosToken;
    mutable std::mutex m_cacheMutex;
    mutable std::unordered_map<std::string, std::vector<std::string>> m_cache;
};

// The merge rules of a merges.txt text: every line after the first (a version header), without
// the empty ones. Lines end at any Unicode newline, so "\r\n" leaves an empty line between.
Expected<std::vector<std::string>, TokenizerError> parseMerges(std::string_view text);
// A vocab.json text: an object mapping each unit to an id from 0 to 2^31 - 1.
Expected<Vocabulary, TokenizerError> parseVocabulary(std::string_view text);
// Reads both files and builds the tokenizer.
Expected<std::shared_ptr<CLIPTokenizer>, TokenizerError>
loadTokenizer(const std::filesystem::path &vocabulary, const std::filesystem::path &merges);

} // namespace vm::nebulith
