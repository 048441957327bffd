#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vm::nebulith {

// The text steps of the CLIP tokenizer. They work on user-perceived characters (extended
// grapheme clusters), and a character counts as a letter, a number or white space when its first
// code point does. All texts are UTF-8; malformed sequences read as U+FFFD.

// Lower-cased code point by code point with the full Unicode mappings, without context rules.
std::string lowercased(std::string_view text);

// The user-perceived characters of a text, in order.
std::vector<std::string> characters(std::string_view text);

// Every run of white-space characters replaced by one space.
std::string collapseWhiteSpace(std::string_view text);

// The non-overlapping matches, left to right, of
//   <|startoftext|>|<|endoftext|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+
// with the alternatives tried in this order at each position.
std::vector<std::string> splitWords(std::string_view text);

} // namespace vm::nebulith
