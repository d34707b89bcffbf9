/*
 * Answers console lines that show or change the running server: world, weather, players, objects,
 * rules and admins. add_server_commands registers a lambda under each word; the helpers read or
 * change state through the ServerHandle and return their reply as text, failures included. The
 * lambdas hold references to the handle and the context, so both must outlive the table. The admin
 * commands work on two copies, the set in memory and the admins file, under one write lock.
 */
#include "console/commands.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "args.hpp"
#include "base/text.hpp"
#include "cli.hpp"
#include "config/prepare.hpp"
#include "config/record.hpp"
#include "config/side_files.hpp"
#include "config/world_text.hpp"
#include "proto/json_write.hpp"
#include "server/objects.hpp"
#include "server/world.hpp"

namespace tavo::console {

namespace server = norv_net::server;
using norv_net::proto::PlayerInfo;
using norv_net::proto::World;
using norv_net::text::lower_ascii;
using norv_net::text::trim_white_space;

namespace {

// Written by hand, not built from the table: a command added below shows up here only when it is
// put in. It also names words that add_server_commands doesn't register, such as `check` and
// `start`.
constexpr std::string_view kHelp =
    "check | rules [reload] | who [home|private|everyone] | invite | world | time HH:MM | weather [instant] "
    "<name|hex|none> | weather cycle | ambient on|off | traffic <0..1> | people <0..1> | players | objects | "
    "remove <id> | admin [add|remove <player>] | resources | start <name> | stop <name> | restart <name> | "
    "refresh | <a resource's command>";
// Lower case, because the input is lower-cased before it is compared with this.
constexpr std::string_view kFluxerPrefix = "fluxer:";

// An unsigned 32-bit decimal, an optional "+" before it.
std::optional<std::uint32_t> read_u32(std::string_view text) {
    auto value = cli::parse_u64(text);
    // Refused, not cut down: 4294967296 would otherwise turn into 0 and name the wrong player or
    // object.
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::string one_decimal(float x) {
    // printf may write a NaN as "nan" or "-nan", depending on the library and the sign; this gives
    // one spelling.
    if (std::isnan(x)) return "NaN";
    // The largest float has 39 digits before the point, so with a sign, ".0" and the final zero it
    // needs 43 bytes.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(x));
    return buffer;
}

std::string hex8(std::uint32_t value) {
    char buffer[16];
    // Padded to eight digits: 0x1a2b prints as 00001a2b.
    std::snprintf(buffer, sizeof buffer, "%08" PRIx32, value);
    return buffer;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
    std::string out;
    for (const std::string& part : parts) {
        // Goes by the text so far, not by position, so an empty first part gets no separator after
        // it.
        if (!out.empty()) out += between;
        out += part;
    }
    return out;
}

std::string player_listing(const server::ServerHandle& handle) {
    std::vector<std::string> entries;
    for (const PlayerInfo& p : handle.player_list())
        entries.push_back("#" + std::to_string(p.id) + " " + p.name + " (" + norv_net::proto::short_key(p.key) + ")");
    // The count comes from the entries just built, so it agrees with the list even when someone
    // joins meanwhile.
    return std::to_string(entries.size()) + " players: " + joined(entries, ", ");
}

// Members in byte order of their names.
std::string player_json(const server::ServerHandle& handle) {
    norv_net::proto::JsonWriter w;
    w.begin_object();
    w.key("players");
    w.begin_array();
    for (const PlayerInfo& p : handle.player_list()) {
        w.begin_object();
        w.key("id");
        w.u64(p.id);
        w.key("key");
        w.string(norv_net::proto::short_key(p.key));
        w.key("name");
        w.string(p.name);
        w.end_object();
    }
    w.end_array();
    w.key("tavo_status");
    w.u64(1);
    w.end_object();
    return std::move(w).take();
}

std::string object_listing(const server::ServerHandle& handle) {
    std::vector<std::string> entries;
    for (const auto& o : server::objects(handle)) {
        // A 64-bit model takes at most 16 hex digits and the final zero, so it fits.
        char model[24];
        std::snprintf(model, sizeof model, "%" PRIx64, o.model);
        entries.push_back(std::to_string(o.id) + " " +
                          (o.kind == norv_net::proto::PedOrVehicle::Vehicle ? "Vehicle" : "Ped") + " " + model +
                          " owner #" + std::to_string(o.owner) + " at (" + one_decimal(o.pos[0]) + ", " +
                          one_decimal(o.pos[1]) + ", " + one_decimal(o.pos[2]) + ")");
    }
    return std::to_string(entries.size()) + " objects\n" + joined(entries, "\n");
}

std::string weather_command(const server::ServerHandle& handle, ConsoleContext& context, std::string_view argument) {
    if (argument.empty()) return context.weather.describe_cycle(handle.clock());
    // `cycle` is an order and not a weather, so it is caught before parse_weather sees the text.
    if (argument == "cycle") {
        weather::Change change = context.weather.restart_cycle(handle);
        return world_status(change.world) + "; " + context.weather.describe_cycle(handle.clock());
    }
    // The space is part of the prefix. `instant rain` leaves "rain", while `instant` alone goes to
    // parse_weather as a value. The argument arrives trimmed, so something always follows the
    // space.
    constexpr std::string_view kInstant = "instant ";
    bool instant = argument.size() >= kInstant.size() && argument.starts_with(kInstant);
    std::string_view value_text = instant ? argument.substr(kInstant.size()) : argument;
    auto value = main::parse_weather(value_text);
    if (!value) return value.error();
    weather::Change change = context.weather.set(handle, *value, instant);
    std::string status = world_status(change.world);
    // A queued weather waits for the running blend, so the reply names its value beside the
    // status.
    if (change.queued) return status + "; " + hex8(*value) + " queued after current blend";
    return status;
}

std::string remove_command(const server::ServerHandle& handle, std::string_view argument) {
    auto id = read_u32(argument);
    if (id && server::console::remove_object(handle, *id)) return "object " + std::to_string(*id) + " removed";
    // A text that is no number and a number that no object has get the same answer.
    return "no object `" + std::string(argument) + "`";
}

std::string rules_reload(const server::ServerHandle& handle, const ConsoleContext& context) {
    // The files are read and checked in full before set_rules is called, so a mistake in them
    // leaves the running rules in force.
    auto rules = main::rules_after_reload(config::load(context.settings_path, true), context.settings_path);
    if (!rules) return "Check server.toml and names.txt. Rules unchanged.";
    return handle.set_rules(std::move(*rules));
}

std::string introducing(const ConsoleContext& context) {
    // An empty hosts_signed_in means the server doesn't introduce, so it is tested before it is
    // called.
    if (!context.hosts_signed_in) return "this server doesn't introduce (--introduce)";
    return std::to_string(context.hosts_signed_in()) + " servers are signed in to be led to";
}

// --- admins, under the admin set's write lock, taken before the state lock ---

struct Connected {
    PlayerInfo info;
    // Empty when the server has no Fluxer account for this player.
    std::optional<norv_net::fluxer::Account> account;
};

std::vector<Connected> connected(const server::ServerHandle& handle) {
    std::vector<Connected> out;
    for (PlayerInfo& info : handle.player_list()) {
        // Fetched first, because the next line moves info away.
        auto account = handle.fluxer_account(info.id);
        out.push_back({std::move(info), std::move(account)});
    }
    return out;
}

std::optional<std::string> fluxer_entry_of(const Connected& player) {
    if (!player.account) return std::nullopt;
    return server::admin_key_of_fluxer(player.account->id);
}

// "fluxer:" and the rest after those 7 characters, trimmed and lower-cased.
std::string fluxer_entry_in(std::string_view argument) {
    // substr throws when the argument is shorter than the prefix, so callers test starts_fluxer
    // first.
    return std::string(kFluxerPrefix) + lower_ascii(trim_white_space(argument.substr(kFluxerPrefix.size())));
}

bool starts_fluxer(std::string_view argument) {
    // Cutting to seven characters is harmless on a shorter text, which simply doesn't match.
    // `Fluxer:42` does.
    return lower_ascii(argument.substr(0, kFluxerPrefix.size())) == kFluxerPrefix;
}

std::string shared_name_reply(std::string_view argument, const SharedName& shared) {
    std::vector<std::string> numbers;
    for (std::uint32_t n : shared.numbers)
        numbers.push_back("#" + std::to_string(n));
    // For `ann` with players 3 and 8 this reads: `ann` is the name of #3 and #8.
    return "`" + std::string(argument) + "` is the name of " + joined(numbers, " and ") +
           "; give the number of the one you mean";
}

std::string admin_list(const server::ServerHandle& handle, const ConsoleContext& context) {
    const auto& entries = context.admins.entries;
    std::vector<std::string> in_now;
    // Tests the key and the account together, so a player who is an admin by either one is listed.
    for (const Connected& p : connected(handle))
        if (server::is_admin(context.admins, p.info.key, p.account))
            in_now.push_back("#" + std::to_string(p.info.id) + " " + p.info.name);
    std::size_t fluxer = 0;
    for (const std::string& entry : entries)
        fluxer += entry.starts_with(kFluxerPrefix);
    return std::to_string(entries.size()) + " admins, " + std::to_string(fluxer) + " of them Fluxer accounts (" +
           context.admins_path.string() + "); in now: " + (in_now.empty() ? "none" : joined(in_now, ", "));
}

std::string add_fluxer_admin(ConsoleContext& context, std::string_view argument) {
    // Brought to one form before it is compared or saved: `Fluxer: 42` becomes fluxer:42. The
    // account's owner need not be connected.
    std::string entry = fluxer_entry_in(argument);
    std::string_view id = std::string_view(entry).substr(kFluxerPrefix.size());
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos)
        return "a Fluxer account is fluxer:<id>, the id in digits";
    if (context.admins.entries.contains(entry)) return entry + " is an admin already";
    // The file comes first: if saving fails, the set in memory is unchanged and "not saved" is the
    // whole truth.
    if (auto saved = config::add_admin(context.admins_path, entry, "Fluxer account"); !saved)
        return "not saved: " + saved.error();
    context.admins.entries.insert(entry);
    return entry + " is an admin wherever they sign in, on this server while it requires Fluxer (saved in " +
           context.admins_path.string() + ")";
}

std::string add_admin(const server::ServerHandle& handle, ConsoleContext& context, std::string_view argument) {
    // Tested before the player search, so this form is never taken for a player's name.
    if (starts_fluxer(argument)) return add_fluxer_admin(context, argument);
    FoundPlayer found = find_player(handle.player_list(), argument);
    if (auto* shared = std::get_if<SharedName>(&found)) return shared_name_reply(argument, *shared);
    auto* player = std::get_if<PlayerInfo>(&found);
    if (!player) return "no player `" + std::string(argument) + "` in (`players` lists them)";
    if (norv_net::proto::is_guest_key(player->key)) return "Ask this player to update tavo before granting admin.";
    auto account = handle.fluxer_account(player->id);
    if (server::is_admin(context.admins, player->key, account)) return player->name + " is an admin already";
    // A signed-in player is entered by account, anyone else by their own key. remove_admin
    // therefore has to look for both.
    std::string entry = account ? server::admin_key_of_fluxer(account->id) : server::admin_entry(player->key);
    std::string label = account ? player->name + " (Fluxer " + account->username + ")" : player->name;
    std::string_view middle = account ? " by their Fluxer account" : "";
    // Saved before the set changes, as in add_fluxer_admin, so a failure grants nothing.
    if (auto saved = config::add_admin(context.admins_path, entry, label); !saved)
        return "not saved: " + saved.error();
    context.admins.entries.insert(entry);
    // A move checked against the player's old rights must be typed again.
    handle.reset_alive_since(player->key);
    handle.notice(player->id, "you are an admin of this server now");
    return player->name + " is an admin" + std::string(middle) + " (saved in " + context.admins_path.string() + ")";
}

std::string remove_admin(const server::ServerHandle& handle, ConsoleContext& context, std::string_view argument) {
    std::vector<Connected> players = connected(handle);
    std::vector<PlayerInfo> infos;
    for (const Connected& p : players)
        infos.push_back(p.info);
    FoundPlayer found = find_player(infos, argument);
    if (auto* shared = std::get_if<SharedName>(&found)) return shared_name_reply(argument, *shared);
    // The entries to take out. A connected player can be an admin by key, by account or by both,
    // and one left behind would keep them an admin.
    std::set<std::string> wanted;
    std::string key;
    if (auto* player = std::get_if<PlayerInfo>(&found)) {
        key = player->key;
        wanted.insert(server::admin_entry(player->key));
        for (const Connected& p : players)
            if (p.info.id == player->id)
                if (auto fluxer = fluxer_entry_of(p)) wanted.insert(*fluxer);
    } else if (starts_fluxer(argument)) {
        // key stays empty here, so the reset further down is skipped.
        wanted.insert(fluxer_entry_in(argument));
    } else {
        // Nobody connected matches, so the text is taken as an entry itself. This is how an admin
        // who is away is removed.
        key = lower_ascii(argument);
        wanted.insert(key);
    }
    std::vector<std::string> removed;
    // Only entries that were really in the set are kept for the file step and the reply.
    for (const std::string& entry : wanted)
        if (context.admins.entries.erase(entry) != 0) removed.push_back(entry);
    if (removed.empty()) return "`" + std::string(argument) + "` is no admin";
    if (!key.empty()) handle.reset_alive_since(key);
    // Here memory goes first, the reverse of adding: the rights end at once even if the file can't
    // be written, and the reply then says they return from the file at the next start.
    for (const std::string& entry : removed)
        if (auto saved = config::remove_admin(context.admins_path, entry); !saved)
            return "removed until the server stops, but not from the file: " + saved.error();
    return "`" + std::string(argument) + "` is no admin now";
}

// Holds the lock through the whole command, reading and saving included. The helpers above count
// on that and don't take it themselves.
std::string admin_command(const server::ServerHandle& handle, ConsoleContext& context, std::string_view argument) {
    // Joins and the scripts' admin test wait meanwhile; the state lock is only taken inside.
    std::unique_lock write(context.admins.lock);
    const Line sub = split(argument);
    // After `add` and a tab the word becomes the whole text, which matches nothing below and
    // brings the usage line.
    const std::string_view word = sub.spaced ? sub.word : sub.text;
    if (word.empty() || word == "list") return admin_list(handle, context);
    if (word == "add") return add_admin(handle, context, sub.rest);
    if (word == "remove") return remove_admin(handle, context, sub.rest);
    return "admin | admin add <#id|name|fluxer:id> | admin remove <#id|name|key|fluxer:id>";
}

}  // namespace

// Numbers win over names: `12` and `#12` both look for id 12 first, and only if nobody has it for
// a player named that way. The result holds a copy, so it stays valid when the list passed in is a
// temporary, as in add_admin.
FoundPlayer find_player(const std::vector<PlayerInfo>& players, std::string_view argument) {
    std::string_view digits = argument;
    while (digits.starts_with('#'))
        digits.remove_prefix(1);
    if (auto number = read_u32(digits))
        for (const PlayerInfo& p : players)
            if (p.id == *number) return p;
    std::string wanted = lower_ascii(argument);
    // Every match is gathered, with ASCII case ignored, so that two players of one name lead to a
    // question and not to a guess.
    std::vector<const PlayerInfo*> named;
    for (const PlayerInfo& p : players)
        if (lower_ascii(p.name) == wanted) named.push_back(&p);
    if (named.empty()) return NoPlayer{};
    if (named.size() == 1) return *named.front();
    SharedName shared;
    for (const PlayerInfo* p : named)
        shared.numbers.push_back(p->id);
    return shared;
}

void add_server_commands(CommandTable& table, const server::ServerHandle& handle, ConsoleContext& context) {
    // Wraps a function that returns text into a table command that always answers and needs a
    // plain space or the line's end after its word. The outcome of table.add is dropped: a word
    // already taken keeps its earlier command.
    auto add = [&table](std::string word, std::function<std::string(const Line&)> run) {
        table.add(std::move(word), [run = std::move(run)](const Line& line) { return Reply{run(line)}; },
                  WordEnd::space);
    };
    add("help", [](const Line&) { return std::string(kHelp); });
    add("world", [&handle](const Line&) { return world_status(server::world::world_now(handle)); });
    add("time", [&handle](const Line& line) {
        // A time that doesn't parse comes back as the error and is printed in place of the status.
        auto world = server::world::change(handle, [&](World& w) { return main::parse_hh_mm(line.rest, w); });
        if (!world) return world.error();
        return world_status(*world);
    });
    add("weather", [&](const Line& line) { return weather_command(handle, context, line.rest); });
    add("ambient", [&handle](const Line& line) {
        if (line.rest != "on" && line.rest != "off") return std::string("ambient on|off");
        return world_status(server::world::set_ambient(handle, line.rest));
    });
    for (std::string_view word : {"traffic", "people"}) {
        // word is copied into the lambda, since the loop variable is gone when the command runs;
        // the view points at a string literal, which lasts.
        add(std::string(word), [&handle, word](const Line& line) {
            auto value = parse_unit_fraction(line.rest);
            if (!value) return std::string(word) + ": " + value.error();
            return world_status(server::world::set_traffic_console(handle, word, *value));
        });
    }
    add("players", [&handle](const Line& line) {
        return line.rest == "--json" ? player_json(handle) : player_listing(handle);
    });
    add("objects", [&handle](const Line&) { return object_listing(handle); });
    add("remove", [&handle](const Line& line) { return remove_command(handle, line.rest); });
    add("rules", [&](const Line& line) {
        // Compares the whole trimmed line, so exactly one space must stand between the words; with
        // two, the usage line follows.
        if (line.text == "rules reload") return rules_reload(handle, context);
        if (!line.rest.empty()) return std::string("rules | rules reload");
        return handle.welcome_status();
    });
    add("introducing", [&context](const Line&) { return introducing(context); });
    // The lambda refers to handle and context only. Using the loop's word inside it would leave a
    // dangling reference.
    for (std::string word : {"admin", "admins"})
        add(word, [&](const Line& line) { return admin_command(handle, context, line.rest); });
}

}  // namespace tavo::console
