/*
 * Turns prompt text into vocabulary ids by joining neighbouring units according to ranked merge
 * rules. Loading reads and parses the vocabulary, then the merge list, and hands both to create,
 * which checks the rules and looks up the two special tokens; a failure on the way is returned as
 * a TokenizerError. After that, tokenize normalises the text, splits it into words, has bpe break
 * each word into units and maps the units to ids between the start and end ids. These calls only
 * read the rules and the vocabulary; what they share and change is the word cache, which a mutex
 * guards.
 */
#include "diffusion/nebulith/CLIPTokenizer.h"
#include <QCoreApplication>

#include "diffusion/nebulith/TokenizerText.h"
#include "platform/Json.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace vm::nebulith {

QString TokenizerError::message() const
{
    // Depending on kind, text is a file path, a vocabulary key, a merge rule or a special token.
    const QString subject = QString::fromStdString(text);
    switch (kind) {
    case Kind::unreadableFile:
        return QCoreApplication::translate("vm::CLIPTokenizer",
                                           "The tokenizer file \"%1\" could not be read.")
            .arg(subject);
    case Kind::vocabularyNotJson:
        return QCoreApplication::translate("vm::CLIPTokenizer",
                                           "The tokenizer vocabulary is not a JSON object.");
    case Kind::invalidVocabularyEntry:
        return QCoreApplication::translate(
                   "vm::CLIPTokenizer",
                   "The tokenizer vocabulary gives \"%1\" an id that is not a whole number from 0 to "
                   "2147483647.")
            .arg(subject);
    case Kind::mergesNotText:
        return QCoreApplication::translate("vm::CLIPTokenizer",
                                           "The tokenizer merge list is not UTF-8 text.");
    case Kind::malformedMerge:
        // Both values go into one arg call, which fills the markers in a single pass, so a rule
        // that itself contains "%2" is shown as it stands.
        return QCoreApplication::translate(
                   "vm::CLIPTokenizer",
                   "The tokenizer merge rule %1 (\"%2\") does not name exactly two units.")
            .arg(QString::number(number), subject);
    case Kind::duplicateMerge:
        return QCoreApplication::translate("vm::CLIPTokenizer",
                                           "The tokenizer merge rule \"%1\" is listed more than once.")
            .arg(subject);
    case Kind::missingSpecialToken:
        return QCoreApplication::translate("vm::CLIPTokenizer",
                                           "The tokenizer vocabulary has no entry for \"%1\".")
            .arg(subject);
    case Kind::tokenCountMismatch:
        return QCoreApplication::translate(
                   "vm::CLIPTokenizer",
                   "The two text encoders read the prompt as %1 and %2 tokens, so their outputs "
                   "cannot be joined.")
            .arg(QString::number(number), QString::number(otherNumber));
    case Kind::rowCountMismatch:
        return QCoreApplication::translate(
                   "vm::CLIPTokenizer",
                   "The two text encoders were given %1 and %2 prompt rows, so their outputs "
                   "cannot be joined.")
            .arg(QString::number(number), QString::number(otherNumber));
    }
    return QCoreApplication::translate("vm::CLIPTokenizer", "The tokenizer could not be built.");
}

std::size_t BigramHash::operator()(const Bigram &bigram) const
{
    const std::hash<std::string> hash;
    const std::size_t first = hash(bigram.a);
    // The shifts make the result depend on order, so (a, b) and (b, a) generally hash differently.
    // A plain XOR of the two hashes would make them collide and give 0 for every pair of equal
    // units.
    return first ^ (hash(bigram.b) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

CLIPTokenizer::CLIPTokenizer(BpeRanks ranks, Vocabulary vocabulary, std::int32_t bosToken,
                             std::int32_t eosToken)
    : m_bpeRanks(std::move(ranks)), m_vocabulary(std::move(vocabulary)), m_bosToken(bosToken),
      m_eosToken(eosToken)
{
    // The special tokens are never split.
    m_cache.emplace(std::string(bos), std::vector<std::string>{std::string(bos)});
    // bpe consults the cache before it splits anything, so a special token comes back as one unit
    // without "</w>", which is the form its vocabulary key has.
    m_cache.emplace(std::string(eos), std::vector<std::string>{std::string(eos)});
}

Expected<std::shared_ptr<CLIPTokenizer>, TokenizerError>
CLIPTokenizer::create(const std::vector<std::string> &merges, Vocabulary vocabulary)
{
    // A rule's index in merges becomes its rank, and bpe applies lower ranks first, so the order
    // of the list must be kept.
    BpeRanks ranks;
    ranks.reserve(merges.size());
    for (std::size_t position = 0; position < merges.size(); ++position) {
        const std::string &rule = merges[position];
        std::vector<std::string> pieces;
        std::size_t at = 0;
        // Runs of spaces give no empty pieces: "th  e</w>" still yields "th" and "e</w>". When no
        // space is left, end is the rule's size and at moves one past it, which ends the loop.
        while (at < rule.size()) {
            const std::size_t space = rule.find(' ', at);
            const std::size_t end = space == std::string::npos ? rule.size() : space;
            if (end > at)
                pieces.push_back(rule.substr(at, end - at));
            at = end + 1;
        }
        if (pieces.size() != 2)
            return vm::unexpected(TokenizerError{TokenizerError::Kind::malformedMerge, rule,
                                                 static_cast<std::int64_t>(position) + 1, 0});
        const bool inserted =
            ranks.emplace(Bigram{pieces[0], pieces[1]}, static_cast<std::int64_t>(position)).second;
        // emplace leaves an existing entry alone, so a repeated pair shows up as a failed
        // insertion.
        if (!inserted)
            return vm::unexpected(TokenizerError{TokenizerError::Kind::duplicateMerge, rule, 0, 0});
    }
    const auto start = vocabulary.find(std::string(bos));
    if (start == vocabulary.end())
        return vm::unexpected(
            TokenizerError{TokenizerError::Kind::missingSpecialToken, std::string(bos), 0, 0});
    const auto end = vocabulary.find(std::string(eos));
    if (end == vocabulary.end())
        return vm::unexpected(
            TokenizerError{TokenizerError::Kind::missingSpecialToken, std::string(eos), 0, 0});
    // The ids are copied out before the vocabulary is moved from, because start and end point into
    // it.
    const std::int32_t bosToken = start->second;
    const std::int32_t eosToken = end->second;
    return std::shared_ptr<CLIPTokenizer>(
        new CLIPTokenizer(std::move(ranks), std::move(vocabulary), bosToken, eosToken));
}

// Starts from one unit per character and joins the lowest-ranked neighbouring pair until no rule
// applies. With the rules "l o" (rank 0) and "lo w</w>" (rank 1), "low" goes from l, o, w</w> to
// lo, w</w> and then to low</w>.
std::vector<std::string> CLIPTokenizer::bpe(const std::string &word) const
{
    {
        // Held for the lookup and the copy of its result, but not during merging, so a long word
        // does not hold up other callers.
        const std::lock_guard lock(m_cacheMutex);
        if (const auto cached = m_cache.find(word); cached != m_cache.end())
            return cached->second;
    }

    std::vector<std::string> units = characters(word);
    if (units.empty())
        return units;
    // The marker is added before merging so that it takes part in matching: a rule for "w" does
    // not apply to a word's last "w", which is now "w</w>".
    units.back() += "</w>";

    while (units.size() >= 2) {
        const Bigram *best = nullptr;
        std::int64_t bestRank = std::numeric_limits<std::int64_t>::max();
        Bigram pair;
        for (std::size_t i = 0; i + 1 < units.size(); ++i) {
            pair.a = units[i];
            pair.b = units[i + 1];
            const auto found = m_bpeRanks.find(pair);
            if (found != m_bpeRanks.end() && found->second < bestRank) {
                // Points at the key inside m_bpeRanks, which stays put, and not at pair, which the
                // next turn of the loop overwrites.
                best = &found->first;
                bestRank = found->second;
            }
        }
        if (!best)
            break;

        // Joins all occurrences of the chosen pair in one pass from left to right, without
        // overlap. For the pair (a, a), the units a, a, a, b</w> become aa, a, b</w>: skip passes
        // over the second a, which the first join has used.
        std::vector<std::string> merged;
        merged.reserve(units.size());
        bool skip = false;
        for (std::size_t i = 0; i + 1 < units.size(); ++i) {
            if (skip) {
                skip = false;
                continue;
            }
            if (units[i] == best->a && units[i + 1] == best->b) {
                merged.push_back(units[i] + units[i + 1]);
                skip = true;
            } else {
                merged.push_back(units[i]);
            }
        }
        // If skip is still set, the last two units were joined and the final one is already in
        // merged. Otherwise the loop, which stops one short of the end, has not copied it yet.
        if (!skip)
            merged.push_back(units.back());
        units = std::move(merged);
    }

    const std::lock_guard lock(m_cacheMutex);
    // Another thread may have stored the same word in the meantime. emplace then keeps that entry,
    // which is equal because both came from the same rules.
    m_cache.emplace(word, units);
    return units;
}

std::vector<std::int32_t> CLIPTokenizer::tokenize(std::string_view text) const
{
    const std::string cleaned = collapseWhiteSpace(lowercased(text));
    // Text that yields no words still gives the start and end ids.
    std::vector<std::int32_t> ids{m_bosToken};
    for (const std::string &word : splitWords(cleaned)) {
        for (const std::string &unit : bpe(word)) {
            // Units the vocabulary does not list have no id and are left out.
            if (const auto found = m_vocabulary.find(unit); found != m_vocabulary.end())
                ids.push_back(found->second);
        }
    }
    ids.push_back(m_eosToken);
    return ids;
}

std::vector<std::int32_t> CLIPTokenizer::tokenize(std::string_view text, std::size_t maxLength) const
{
    std::vector<std::int32_t> ids = tokenize(text);
    // A cut row must still finish with the end id, so the last id kept is overwritten: five ids
    // cut to 3 become start, first unit, end. A limit of 1 leaves the end id alone, and a limit of
    // 0 gives an empty row. Shorter rows are not padded.
    if (ids.size() > maxLength) {
        ids.resize(maxLength);
        if (!ids.empty())
            ids.back() = m_eosToken;
    }
    return ids;
}

std::size_t CLIPTokenizer::cachedWordCount() const
{
    const std::lock_guard lock(m_cacheMutex);
    return m_cache.size();
}

namespace {

// Decodes each sequence to check it: the lead byte gives the length and the highest bits, and each
// following byte adds six more.
bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
        } else {
            return false;
        }
        // i is below text.size() here, so the unsigned subtraction cannot wrap; a sequence cut off
        // by the end of the text is refused before its bytes are read.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses code points written with more bytes than they need, such as C0 80, which decodes
        // to 0 although two bytes start at 0x80. Surrogates and values above 0x10FFFF are refused
        // too.
        const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Length of the line break at `at` (the UTF-8 bytes of one of U+000A to U+000D, U+0085, U+2028
// and U+2029), or 0.
std::size_t lineBreakLength(std::string_view text, std::size_t at)
{
    // at must be below text.size(); the longer forms check for themselves that their further bytes
    // exist.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x0A && byte <= 0x0D)
        return 1;
    if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85)
        return 2;
    if (byte == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[at + 2]) == 0xA9))
        return 3;
    return 0;
}

Expected<std::string, TokenizerError> readWholeFile(const std::filesystem::path &path)
{
    std::error_code error;
    std::ifstream file;
    // A directory or a missing path leaves the stream closed and ends in the error below. The
    // error_code overload keeps the test from throwing.
    if (std::filesystem::is_regular_file(path, error))
        file.open(path, std::ios::binary);
    if (!file.is_open())
        return vm::unexpected(TokenizerError{TokenizerError::Kind::unreadableFile, path.string(), 0, 0});
    std::ostringstream contents;
    // An empty file sets the fail bit on contents, not on file, so it is returned as an empty
    // string.
    contents << file.rdbuf();
    if (file.bad())
        return vm::unexpected(TokenizerError{TokenizerError::Kind::unreadableFile, path.string(), 0, 0});
    return contents.str();
}

} // namespace

Expected<std::vector<std::string>, TokenizerError> parseMerges(std::string_view text)
{
    if (!isValidUtf8(text))
        return vm::unexpected(TokenizerError{TokenizerError::Kind::mergesNotText, {}, 0, 0});
    std::vector<std::string> rules;
    bool firstLine = true;
    std::size_t lineStart = 0;
    for (std::size_t at = 0; at <= text.size();) {
        // The end of the text counts as a break of length 1. That closes a last line without a
        // line break and moves at past the end, which stops the loop.
        const std::size_t breakLength = at < text.size() ? lineBreakLength(text, at) : 1;
        if (breakLength == 0) {
            ++at;
            continue;
        }
        const std::string_view line = text.substr(lineStart, at - lineStart);
        // The first line is dropped whatever it holds, so a list without a header line would lose
        // its first rule. CR LF counts as two breaks, and the empty line between them is skipped
        // here.
        if (!firstLine && !line.empty())
            rules.emplace_back(line);
        firstLine = false;
        at += breakLength;
        lineStart = at;
    }
    return rules;
}

Expected<Vocabulary, TokenizerError> parseVocabulary(std::string_view text)
{
    // With exceptions turned off, a syntax error yields a discarded value, which the next test
    // catches.
    const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return vm::unexpected(TokenizerError{TokenizerError::Kind::vocabularyNotJson, {}, 0, 0});
    Vocabulary vocabulary;
    vocabulary.reserve(document.size());
    for (const auto &[unit, id] : document.items()) {
        // Compared as a double, which holds every id of the accepted range exactly.
        const double value = id.is_number() ? id.get<double>() : -1.0;
        // A value that is not a number arrives as −1 and fails the range test; 3.0 passes and 3.5
        // does not. The range has to be checked before the cast below, since converting a double
        // outside int32 is undefined.
        if (!(value >= 0 && value <= std::numeric_limits<std::int32_t>::max()) || std::trunc(value) != value)
            return vm::unexpected(TokenizerError{TokenizerError::Kind::invalidVocabularyEntry, unit, 0, 0});
        vocabulary.emplace(unit, static_cast<std::int32_t>(value));
    }
    return vocabulary;
}

Expected<std::shared_ptr<CLIPTokenizer>, TokenizerError>
loadTokenizer(const std::filesystem::path &vocabularyPath, const std::filesystem::path &mergesPath)
{
    // The vocabulary is read and parsed before the merge file is opened, so when both are broken
    // the vocabulary's error is the one returned.
    auto vocabularyText = readWholeFile(vocabularyPath);
    if (!vocabularyText)
        return vm::unexpected(vocabularyText.error());
    auto vocabulary = parseVocabulary(vocabularyText.value());
    if (!vocabulary)
        return vm::unexpected(vocabulary.error());
    auto mergesText = readWholeFile(mergesPath);
    if (!mergesText)
        return vm::unexpected(mergesText.error());
    auto merges = parseMerges(mergesText.value());
    if (!merges)
        return vm::unexpected(merges.error());
    return CLIPTokenizer::create(merges.value(), std::move(vocabulary).value());
}

} // namespace vm::nebulith
