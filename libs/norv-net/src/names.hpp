#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace norv_net::names {

// What start-up settles about names: the welcome line and the owner's word list.
struct NameRules {
    std::string welcome;          // trimmed; empty sends no welcome line
    std::set<std::string> words;  // listed-word folds of the names.txt words
    bool filter = false;          // whether names.txt was read

    bool operator==(const NameRules&) const = default;
};

// The five built-in lists, in the order they are searched.
struct WordLists {
    std::vector<std::string> short_words, banned_roots, compounds, leading_exceptions, exceptions;
};
const WordLists& word_lists();

// The look-alike fold: digits and symbols read as the letters they stand for,
// upper case lowered, everything else dropped. The result is only a to z.
std::string fold_char(std::string_view text);
// Every run of one repeated character collapsed to one.
std::string squeeze(std::string_view text);
// The fold for names.txt words: letters lowered, look-alike digits mapped,
// nothing dropped, then squeezed.
std::string fold_listed_word(std::string_view text);
// The folded words of a name, with camel case split and single letters joined.
std::vector<std::string> split_words(std::string_view text);

// True when the text holds a word of the built-in lists.
bool check(std::string_view text);
// True when a word of the text is one of the owner's listed words.
bool has_listed_word(const NameRules& rules, std::string_view text);
// Reads names.txt (when filter is on) and checks the welcome line.
Result<NameRules> check_names_file(std::string_view welcome, std::string_view names_text, bool filter);
// The first candidate that, cleaned, passes both filters.
std::optional<std::string> collect(std::span<const std::optional<std::string>> candidates, const NameRules& rules);

}  // namespace norv_net::names
