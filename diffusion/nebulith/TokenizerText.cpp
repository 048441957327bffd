/*
 * Cuts UTF-8 text into user-perceived characters with ICU and lower-cases, collapses or splits it
 * for the tokenizer. segment() decodes the text, walks the thread's break iterator and tags each
 * character with a class; characters(), collapseWhiteSpace() and splitWords() build on that list,
 * while lowercased() works on code points directly. The break iterator is state shared between
 * calls, and it gets new text at the start of each segmentation.
 */
#include "diffusion/nebulith/TokenizerText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace vm::nebulith {

namespace {

enum class CharacterClass { whiteSpace, letter, number, other };

struct Character {
    std::string text;
    CharacterClass kind;
};

// White space is asked first and by property, because tab and line feed have a control category
// and would otherwise end up as other.
CharacterClass classify(UChar32 c)
{
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
        return CharacterClass::whiteSpace;
    // The mask has a single bit set, so one test against L or N covers that group's subcategories.
    const auto category = U_GET_GC_MASK(c);
    if (category & U_GC_L_MASK)
        return CharacterClass::letter;
    if (category & U_GC_N_MASK)
        return CharacterClass::number;
    return CharacterClass::other;
}

std::string toUtf8(const icu::UnicodeString &text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// One break iterator per thread: creating one loads the segmentation rules.
icu::BreakIterator &characterBreaks()
{
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A throw leaves the variable uninitialised, so the thread's next call tries again.
        if (U_FAILURE(status) || !created)
            throw std::runtime_error("ICU character segmentation is unavailable");
        return created;
    }();
    return *iterator;
}

std::vector<Character> segment(std::string_view text)
{
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::BreakIterator &breaks = characterBreaks();
    breaks.setText(unicode);
    std::vector<Character> result;
    int32_t start = breaks.first();
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; start = end, end = breaks.next()) {
        const icu::UnicodeString piece(unicode, start, end - start);
        // Offsets count UTF-16 units. The first code point decides the class, so e followed by a
        // combining acute is one letter.
        result.push_back({toUtf8(piece), classify(unicode.char32At(start))});
    }
    // The iterator keeps a reference to its text; leave it on one that outlives this call.
    static const icu::UnicodeString empty;
    breaks.setText(empty);
    return result;
}

// Whether the characters from `at` on spell `literal`, one ASCII character each.
bool spells(const std::vector<Character> &characters, std::size_t at, std::string_view literal)
{
    // The subtraction is unsigned, so at must not exceed the size; matchEnd() is called with at
    // below it.
    if (characters.size() - at < literal.size())
        return false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        // A letter carrying a combining mark is longer than one byte and does not match.
        const std::string &text = characters[at + i].text;
        if (text.size() != 1 || text[0] != literal[i])
            return false;
    }
    return true;
}

constexpr std::array<std::string_view, 9> literals{
    "<|startoftext|>", "<|endoftext|>", "'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};

// End of the match that starts at `at`, or `at` when nothing matches there.
std::size_t matchEnd(const std::vector<Character> &characters, std::size_t at)
{
    for (const std::string_view literal : literals)
        if (spells(characters, at, literal))
            return at + literal.size();
    // Literals are tried only where a match begins: in a.'s the run of others takes .' together
    // and leaves s as a word of its own.
    const CharacterClass kind = characters[at].kind;
    switch (kind) {
    case CharacterClass::whiteSpace:
        return at;
    // Digits are not grouped: 42 becomes two words.
    case CharacterClass::number:
        return at + 1;
    case CharacterClass::letter:
    case CharacterClass::other: {
        std::size_t end = at + 1;
        while (end < characters.size() && characters[end].kind == kind)
            ++end;
        return end;
    }
    }
    return at;
}

} // namespace

std::string lowercased(std::string_view text)
{
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString lower;
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        const int32_t width = U16_LENGTH(c);
        if (c < 0x80) {
            lower.append(static_cast<UChar>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        } else {
            // Each code point on its own, so context rules such as the final sigma never apply.
            std::array<UChar, 8> mapped{};
            // One code point may grow: U+0130 becomes i plus a combining dot. A failed mapping
            // keeps the code point as it was.
            UErrorCode status = U_ZERO_ERROR;
            const int32_t length = u_strToLower(mapped.data(), static_cast<int32_t>(mapped.size()),
                                                unicode.getBuffer() + i, width, "", &status);
            if (U_SUCCESS(status))
                lower.append(mapped.data(), length);
            else
                lower.append(c);
        }
        i += width;
    }
    return toUtf8(lower);
}

std::vector<std::string> characters(std::string_view text)
{
    std::vector<std::string> result;
    for (Character &character : segment(text))
        result.push_back(std::move(character.text));
    return result;
}

std::string collapseWhiteSpace(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    bool inRun = false;
    for (const Character &character : segment(text)) {
        if (character.kind == CharacterClass::whiteSpace) {
            // Nothing is trimmed: two spaces, a, line feed, b gives space, a, space, b.
            if (!inRun)
                result += ' ';
            inRun = true;
        } else {
            result += character.text;
            inRun = false;
        }
    }
    return result;
}

std::vector<std::string> splitWords(std::string_view text)
{
    const std::vector<Character> all = segment(text);
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = matchEnd(all, at);
        // An unmatched character, which is white space, belongs to no word; stepping past it keeps
        // the loop moving. It's 42 gives It, 's, 4 and 2.
        if (end == at) {
            ++at;
            continue;
        }
        std::string word;
        for (std::size_t i = at; i < end; ++i)
            word += all[i].text;
        words.push_back(std::move(word));
        at = end;
    }
    return words;
}

} // namespace vm::nebulith
