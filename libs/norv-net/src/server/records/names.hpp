#pragma once

#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/server_msg.hpp"
#include "base/result.hpp"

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

// The character-name registry: one name per player key, unique without
// regard to ASCII case. Changed only under the game server's state lock.
// Writes a registry's file, one write at a time, and never an older copy after a newer one.
class RegistryWriter {
public:
    // Writes `entries` when no copy as new or newer (by `changes`) has been written yet.
    NetResult<void> write(const std::filesystem::path& path, const std::map<std::string, std::string>& entries,
                          std::uint64_t changes);
    std::uint64_t written() const { return written_.load(); }

private:
    std::mutex lock_;
    std::atomic<std::uint64_t> written_{0};
};

struct CharacterNames {
    std::filesystem::path path;
    std::map<std::string, std::string> entries;  // key (64 lower-case hex digits) to name
    std::uint64_t changes = 0;                   // claims that changed the entries
    std::shared_ptr<RegistryWriter> writer = std::make_shared<RegistryWriter>();
};

// A copy of the registry to write once the state lock is released.
struct RegistryCopy {
    std::filesystem::path path;
    std::map<std::string, std::string> entries;
    std::uint64_t changes = 0;
    std::shared_ptr<RegistryWriter> writer;

    NetResult<void> write() const { return writer->write(path, entries, changes); }
};

// The key file's path with its extension replaced by "character-names.json".
std::filesystem::path registry_path(const std::filesystem::path& key_path);
// The trimmed text when it is a valid character name.
std::optional<std::string> valid_character_name(std::string_view text);
// Reads the registry and writes it back at once in its own form.
NetResult<CharacterNames> registry_load(const std::filesystem::path& path);
// Replaces the registry file whole, through a temporary file beside it.
NetResult<void> registry_write(const std::filesystem::path& path, const std::map<std::string, std::string>& entries);
// The refusal of a name the filters catch, wherever a name is checked.
inline constexpr std::string_view kNameNotAllowed = "Character name required: that name is not allowed. Choose another.";

// The claimed name, or the refusal to send the player. Runs under the state lock, so the claim is made in
// memory only; unsaved() then gives the copy to write after the lock.
Result<std::string> claim(CharacterNames& registry, std::string_view key, std::string_view requested);
// The registry to write, when it holds claims its file does not have yet (also after a failed write).
std::optional<RegistryCopy> unsaved(const CharacterNames& registry);
// The chat line that greets a joining player: the welcome setting with
// "{name}" filled in, as a "chat:add" event; nothing when there is no welcome.
std::optional<proto::ServerMsg> fill_welcome(const NameRules& rules, std::string_view player_name);

}  // namespace norv_net::names
