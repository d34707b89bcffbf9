/*
 * Registers Lua functions for one resource, group by group, in the order of the steps in
 * `register_server_api`. The closures take copies of the server handle and of shared pointers, so
 * they still work after registration has returned. Some functions act on the server within the
 * call and answer with its result. Others put an `Outgoing` into the shared queue, where it waits
 * for `take`. The queue's byte total stays right because `push` charges an item and `truncate`
 * refunds it by the same measure, `item_bytes`, which counts nested values through `queued_bytes`.
 */
#include "resources/api.hpp"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/text.hpp"
#include "config/world_text.hpp"
#include "script/native.hpp"
#include "server/players.hpp"
#include "server/world.hpp"
#include "server/zones.hpp"
#include "weather/hash.hpp"

namespace tavo::resources {

namespace {

namespace server = norv_net::server;
using norv_net::Err;
using script::Arg;
using script::Text;
using script::Values;
using script::Verdict;
using script::Whole;
using Id = Whole<std::uint32_t>;

// Charged for every value, whatever it holds, so that lists of small values count too: a list of
// three nulls costs four of these, one for the list and one for each null.
constexpr std::size_t kNodeBytes = sizeof(JsonValue);
// Longest weapon name, in bytes, that `give_weapon` passes on.
constexpr std::size_t kWeaponBytes = 40;

// Calls `queued_bytes` for each value, which comes back here for a nested array, so the sum covers
// the whole depth. An empty list costs 0.
std::size_t list_bytes(const std::vector<JsonValue>& values) {
    std::size_t total = 0;
    for (const JsonValue& v : values)
        total += queued_bytes(v);
    return total;
}

// `push` adds this cost and `truncate` subtracts it, so it must give the same figure for a queued
// item both times: it may depend on nothing but the item's content. An event "hi" with one number
// as its argument costs 2 bytes and one node.
std::size_t item_bytes(const Outgoing& item) {
    return std::visit(
        [](const auto& i) -> std::size_t {
            using T = std::decay_t<decltype(i)>;
            // The last branch takes `Emit` alone; a new kind of item needs a branch of its own
            // when it has other texts to count.
            if constexpr (std::is_same_v<T, Outgoing::Execute>)
                return i.resource.size() + i.line.size();
            else if constexpr (std::is_same_v<T, Outgoing::Others>)
                return i.sender.size() + i.name.size() + list_bytes(i.args);
            else
                return i.name.size() + list_bytes(i.args);
        },
        item.item);
}

JsonValue position(const norv_net::proto::Vec3& pos) {
    return JsonValue::Object{{"x", double{pos[0]}}, {"y", double{pos[1]}}, {"z", double{pos[2]}}};
}

// Reads a car model as hexadecimal digits in either case, with one optional plus sign before them:
// "+1F" gives 31. A "0x" prefix is refused because x is no digit, and so are an empty text and a
// lone "+".
std::optional<std::uint64_t> read_model(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t model = 0;
    for (char c : text) {
        std::uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        else
            return std::nullopt;
        // Tested before the shift, which would push the top four bits out. Sixteen significant
        // digits fit; a seventeenth finds a digit in the top place and the text is refused.
        // Leading zeros don't count towards this.
        if (model >> 60 != 0) return std::nullopt;
        model = model << 4 | digit;
    }
    return model;
}

// Option `at` and `heading` of spawn_car: a conversion error names argument 3 and the field.
Result<double> option_number(lua_State* L, const char* field) {
    int is_number = 0;
    // Takes the value on top of the stack and leaves it there for the caller to pop. Lua's own
    // conversion applies, so the text "12.5" passes as a number.
    double value = lua_tonumberx(L, -1, &is_number);
    if (!is_number)
        return Err{std::string("bad argument #3 (number expected for ") + field + ", got " + luaL_typename(L, -1) +
                   ")"};
    return value;
}

// Gives no placement when `at` is missing or isn't a table, and then `heading` isn't looked at.
// With a table, all three coordinates must be numbers, while a missing `heading` counts as 0.
Result<std::optional<server::Placement>> read_placement(lua_State* L, int options) {
    if (lua_getfield(L, options, "at") != LUA_TTABLE) {
        lua_pop(L, 1);
        return std::optional<server::Placement>();
    }
    // An absolute index, since the reads below push more values on top of the table.
    int at = lua_gettop(L);
    double xyz[3];
    static const char* const kFields[3] = {"at[1]", "at[2]", "at[3]"};
    for (int i = 0; i < 3; ++i) {
        // Lua lists count from 1, so `i` 0 reads at[1].
        lua_geti(L, at, i + 1);
        auto n = option_number(L, kFields[i]);
        lua_pop(L, 1);
        if (!n) return Err{std::move(n).error()};
        xyz[i] = *n;
    }
    double heading = 0;
    if (lua_getfield(L, options, "heading") != LUA_TNIL) {
        auto n = option_number(L, "heading");
        if (!n) return Err{std::move(n).error()};
        heading = *n;
    }
    // Drops the `at` table and the heading value above it in one go. The heading lookup pushed a
    // value even when the field was nil, so counting pops would be easier to get wrong.
    lua_settop(L, at - 1);
    return std::optional<server::Placement>(server::Placement{
        static_cast<float>(xyz[0]), static_cast<float>(xyz[1]), static_cast<float>(xyz[2]), static_cast<float>(heading)});
}

// One line: a control character (a line feed among them) could start another console line.
bool one_plain_line(std::string_view line) {
    // Stays true for an empty line. One control character turns it false, and the walk goes on to
    // the end regardless.
    bool plain = true;
    norv_net::text::for_each_char(line, [&](char32_t c, std::string_view) {
        plain = plain && !norv_net::text::is_control(c);
    });
    return plain;
}

JsonValue texts(const std::vector<std::string>& list) {
    JsonValue::Array out;
    out.reserve(list.size());
    for (const std::string& t : list)
        out.emplace_back(t);
    return out;
}

// Shapes one registry entry for the script's `commands` list. `complete` becomes a list of word
// lists, while `details` is a flat list of texts.
JsonValue command_entry(const RegisteredCommand& command) {
    const script::CommandInfo& info = command.info;
    JsonValue::Array complete;
    for (const auto& words : info.complete)
        complete.push_back(texts(words));
    return JsonValue::Object{{"name", info.name},        {"help", info.help},
                             {"restricted", info.restricted}, {"resource", command.resource},
                             {"usage", info.usage},      {"details", texts(info.details)},
                             {"complete", std::move(complete)}};
}

// Reads the world once, so the hour, the weather and the densities in one answer belong together.
JsonValue world_value(const server::ServerHandle& handle, const weather::Weather& weather) {
    norv_net::proto::World world = server::world::world_now(handle);
    std::string name;
    // A weather value without a known name is given as its number, so the script still gets a
    // text: 26 would read "0x0000001a". That form takes ten characters and the closing zero, which
    // fits the buffer.
    if (auto known = weather::name_of(world.weather)) {
        name = *known;
    } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(world.weather));
        name = hex;
    }
    return JsonValue::Object{{"hour", std::uint32_t{world.hour}},
                             {"minute", std::uint32_t{world.minute}},
                             {"minute_ms", world.ms_per_minute},
                             {"weather", std::move(name)},
                             {"cycle", weather.cycle_on()},
                             {"traffic", world.traffic.value_or(1.0)},
                             {"people", world.people.value_or(1.0)}};
}

// Both ends are allowed. NaN fails the comparisons and so counts as outside.
bool in_unit_interval(double n) { return n >= 0 && n <= 1; }

// The steps that every resource gets, each a group of the order.

Result<void> players_functions(script::ScriptHost& host, const ServerParts& parts) {
    auto handle = parts.handle;
    auto emitted = host.register_fn("net", "emit", [handle](lua_State*, Whole<std::int64_t> target, Text name,
                                                           Values values) -> Result<void> {
        // Any negative target means every player. A number too large for a player id is dropped
        // without an error, since cutting it to 32 bits would name some other player.
        if (target.value < 0)
            server::emit(handle, std::nullopt, std::move(name.value), std::move(values.list));
        else if (target.value <= 0xFFFFFFFF)
            server::emit(handle, static_cast<std::uint32_t>(target.value), std::move(name.value),
                         std::move(values.list));
        return {};
    });
    if (!emitted) return emitted;
    return host.register_fn("", "players", [handle](lua_State*) -> Result<JsonValue> {
        JsonValue::Array list;
        // The list gives the ids and `script_player` looks each one up again; an id it finds no
        // player for is left out.
        for (const auto& info : handle.player_list())
            if (auto player = script_player(handle, info.id)) list.push_back(std::move(*player));
        return JsonValue(std::move(list));
    });
}

Result<void> player_functions(script::ScriptHost& host, const ServerParts& parts, const ResourceBuild& build) {
    auto handle = parts.handle;
    auto token = build.car_token;
    auto admins = parts.admins;
    Result<void> done;
    // Once a registration has failed, the later calls do nothing and `done` keeps the first error,
    // so the calls below need no check of their own.
    auto add = [&](std::string_view name, auto fn) {
        if (done) done = host.register_fn("", name, std::move(fn));
    };
    add("player", [handle](lua_State*, Id id) -> Result<std::optional<JsonValue>> {
        return script_player(handle, id.value);
    });
    add("notice", [handle](lua_State*, Id id, Text text) -> Result<void> {
        handle.notice(id.value, std::move(text.value));
        return {};
    });
    add("kick", [handle](lua_State*, Id id, std::optional<Text> reason) -> Result<bool> {
        return server::kick(handle, id.value, reason ? std::string_view(reason->value) : std::string_view("kicked"));
    });
    add("spawn_car", [handle, token](lua_State* L, Id id, Text model_text,
                                     Arg options) -> Result<std::optional<std::uint32_t>> {
        // A text that isn't a model gives the script nil, not an error; a wrong option further
        // down does raise one.
        auto model = read_model(model_text.value);
        if (!model) return std::optional<std::uint32_t>();
        bool handoff = false;
        std::optional<server::Placement> placement;
        if (lua_type(L, options.index) == LUA_TTABLE) {
            lua_getfield(L, options.index, "handoff");
            // Must be the boolean true: 1 or "yes" leaves the handoff off, although Lua itself
            // would treat them as true.
            handoff = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
            lua_pop(L, 1);
            // Read with or without a handoff, so a bad coordinate is an error in both cases. The
            // placement has an effect only together with `handoff`.
            auto read = read_placement(L, options.index);
            if (!read) return Err{std::move(read).error()};
            placement = *read;
        }
        // The token goes along here alone; the other call gets neither the token nor the
        // placement.
        if (handoff) return server::spawn_car_at(handle, token, id.value, *model, placement);
        return server::spawn_car_near(handle, id.value, *model, 5.0f);
    });
    add("remove_held_car", [handle, token](lua_State*, Id id) -> Result<bool> {
        return server::remove_held_car(handle, token, id.value);
    });
    add("remove_object",
        [handle](lua_State*, Id object) -> Result<bool> { return server::remove_object(handle, object.value); });
    add("set_zone", [handle](lua_State*, Id id, Id zone) -> Result<bool> {
        return server::set_zone(handle, id.value, zone.value);
    });
    add("set_zone_ambient", [handle](lua_State*, Id zone, bool on) -> Result<void> {
        server::set_zone_ambient(handle, zone.value, on);
        return {};
    });
    add("is_admin", [handle, admins](lua_State*, Id id) -> Result<bool> {
        // Number 0 passes without a lookup and counts as an admin.
        if (id.value == 0) return true;
        auto identity = server::player_identity(handle, id.value);
        if (!identity) return false;
        // Taken after the identity lookup, so the admin list is locked for the comparison alone.
        // It is a shared lock: other readers may go on, while a writer has to wait.
        std::shared_lock guard(admins->lock);
        return server::is_admin(*admins, identity->key, identity->account);
    });
    return done;
}

Result<void> world_functions(script::ScriptHost& host, const ServerParts& parts) {
    auto handle = parts.handle;
    auto weather = parts.weather;
    Result<void> done;
    auto add = [&](std::string_view name, auto fn) {
        if (done) done = host.register_fn("world", name, std::move(fn));
    };
    add("get", [handle, weather](lua_State*) -> Result<JsonValue> { return world_value(handle, *weather); });
    // Builds the closure for one density. The setter is a plain function pointer, so the lambdas
    // handed in must not capture anything. A number out of range comes back as a failed `Verdict`
    // with a text, not as a script error.
    auto density = [handle](void (*set)(norv_net::proto::World&, double)) {
        return [handle, set](lua_State*, double n) -> Result<Verdict> {
            if (!in_unit_interval(n)) return Verdict{false, "give a number from 0 to 1"};
            server::world::set_density(handle, set, n);
            return Verdict{};
        };
    };
    add("set_traffic", density([](norv_net::proto::World& w, double n) { w.traffic = n; }));
    add("set_people", density([](norv_net::proto::World& w, double n) { w.people = n; }));
    add("set_time", [handle](lua_State*, Text text) -> Result<Verdict> {
        auto set = server::world::change(
            handle, [&](norv_net::proto::World& w) { return main::parse_hh_mm(text.value, w); });
        if (!set) return Verdict{false, std::move(set).error()};
        return Verdict{};
    });
    add("set_minute_ms", [handle](lua_State*, double n) -> Result<Verdict> {
        // NaN is refused too, as it equals neither 0 nor its own floor. So 0, 100 and 2000 pass,
        // while 99 and 100.5 don't.
        if (n != 0 && !(n == std::floor(n) && n >= 100 && n <= 3600000))
            return Verdict{false, "give 0 to stop the clock, or a whole number from 100 to 3600000"};
        server::world::set_minute_ms(handle, n);
        return Verdict{};
    });
    add("set_weather", [handle, weather](lua_State*, Text name, bool instant) -> Result<Verdict> {
        auto queued = weather->parse_argument(handle, name.value, instant);
        if (!queued) return Verdict{false, std::move(queued).error()};
        // Success with a note: the script can tell a change that waits from one made at once,
        // which answers without a text.
        if (*queued) return Verdict{true, "queued"};
        return Verdict{};
    });
    return done;
}

Result<void> message_functions(script::ScriptHost& host, const ServerParts& parts, const ResourceBuild& build) {
    auto outgoing = parts.outgoing;
    auto registry = parts.commands;
    std::string resource = build.name;
    Result<void> done;
    auto add = [&](std::string_view name, auto fn) {
        if (done) done = host.register_fn("", name, std::move(fn));
    };
    // The registry is read at the time of the call, so the list reflects the commands it holds
    // then, not those at registration.
    add("commands", [registry](lua_State*) -> Result<JsonValue> {
        JsonValue::Array list;
        list.reserve(registry->size());
        for (const RegisteredCommand& command : *registry)
            list.push_back(command_entry(command));
        return JsonValue(std::move(list));
    });
    add("execute", [outgoing, resource](lua_State*, Text line) -> Result<void> {
        // Refused before anything is queued, so the console gets either the whole line or nothing.
        if (!one_plain_line(line.value)) return Err{std::string("execute: one line without control characters")};
        return outgoing->push({Outgoing::Execute{resource, std::move(line.value)}});
    });
    add("emit", [outgoing](lua_State*, Text name, Values values) -> Result<void> {
        return outgoing->push({Outgoing::Emit{std::move(name.value), std::move(values.list)}});
    });
    add("give_weapon", [outgoing](lua_State*, Id id, Text weapon) -> Result<void> {
        // These calls end quietly: the script sees neither an error nor a sign that no event was
        // queued. A name of exactly 40 bytes still goes through.
        if (id.value == 0 || weapon.value.empty() || weapon.value.size() > kWeaponBytes) return {};
        // Giving a weapon is an ordinary event to the resources, so it waits in the queue and a
        // full queue makes it an error.
        return outgoing->push({Outgoing::Emit{"weapons:script", {JsonValue(id.value), JsonValue(weapon.value)}}});
    });
    return done;
}

// The sender's name is stored with the event because whoever delivers it has to leave that
// resource out.
Result<void> others_function(script::ScriptHost& host, const ServerParts& parts, const ResourceBuild& build) {
    auto outgoing = parts.outgoing;
    std::string sender = build.name;
    return host.register_fn("__fivem", "others", [outgoing, sender](lua_State*, Text name,
                                                                     Values values) -> Result<void> {
        return outgoing->push({Outgoing::Others{sender, std::move(name.value), std::move(values.list)}});
    });
}

Result<void> run_if(bool condition, const Installer& installer, script::ScriptHost& host) {
    // An empty installer counts as success. Calling it would throw, so it has to be caught here.
    if (!condition || !installer) return {};
    return installer(host);
}

}  // namespace

// Walks the value recursively. An object pays for its keys as well: {"a": "hi"} costs two nodes
// and 3 bytes, one for the key and two for the text.
std::size_t queued_bytes(const JsonValue& value) {
    return std::visit(
        [](const auto& v) -> std::size_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return kNodeBytes + v.size();
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                return kNodeBytes + list_bytes(v);
            } else if constexpr (std::is_same_v<T, JsonValue::Object>) {
                std::size_t total = kNodeBytes;
                for (const auto& [key, member] : v)
                    total += key.size() + queued_bytes(member);
                return total;
            } else {
                return kNodeBytes;
            }
        },
        value.value);
}

Result<void> OutgoingQueue::push(Outgoing item) {
    // Measured before the move below, which empties the item's texts and lists.
    std::size_t cost = item_bytes(item);
    // Written as a subtraction because `bytes_` never exceeds the bound, so the right side can't
    // wrap. An item that fills the queue exactly is taken; a refused one leaves the queue and its
    // total as they were.
    if (cost > kQueuedBytes - bytes_) return Err{std::string("too much queued for other resources")};
    bytes_ += cost;
    items_.push_back(std::move(item));
    return {};
}

// Works from the back, refunding each item while its content is still there to be measured. A
// `count` at or above the size changes nothing.
void OutgoingQueue::truncate(std::size_t count) {
    while (items_.size() > count) {
        bytes_ -= item_bytes(items_.back());
        items_.pop_back();
    }
}

std::vector<Outgoing> OutgoingQueue::take() {
    // The total has to go back to 0 together with the items, or later pushes would be charged for
    // items already handed out.
    bytes_ = 0;
    return std::exchange(items_, {});
}

// Fields the server has no value for are left out, so scripts find nil there: `fluxer` without an
// account, `pos` without a position. `zone` is the exception and falls back to 0.
std::optional<JsonValue> script_player(const server::ServerHandle& handle, std::uint32_t id) {
    auto details = server::player_details(handle, id);
    if (!details) return std::nullopt;
    JsonValue::Object player{{"id", details->info.id},
                             {"name", details->info.name},
                             {"key", details->info.key},
                             {"zone", server::player_zone(handle, id).value_or(0)}};
    if (auto account = handle.fluxer_account(id))
        player.emplace_back("fluxer", JsonValue::Object{{"id", account->id},
                                                        {"username", account->username},
                                                        {"name", server::display_name_or_default(*account)}});
    if (details->pos) player.emplace_back("pos", position(*details->pos));
    server::PlayerState state = server::player_state(handle, id);
    // `car` has three outcomes: false without a vehicle, a table in one, and no field at all for
    // any other state, so a script can tell "on foot" from "not known".
    if (std::holds_alternative<server::NoVehicle>(state)) {
        player.emplace_back("car", false);
    } else if (const auto* car = std::get_if<server::InVehicle>(&state)) {
        player.emplace_back("car", JsonValue::Object{{"object", car->object}, {"driver", car->driver}});
    }
    return JsonValue(std::move(player));
}

Result<void> register_server_api(script::ScriptHost& host, const ServerParts& parts, const ResourceBuild& build,
                                 const OtherFamilies& others) {
    const std::string& name = build.name;
    bool converted = build.kind == ManifestKind::fivem;
    // The order is the one scripts may rely on; the first failure ends the build.
    const std::function<Result<void>()> steps[] = {
        [&] { return run_if(name == "voice", others.voice, host); },
        [&] { return players_functions(host, parts); },
        [&] { return run_if(name == "moderation", others.moderation, host); },
        [&] { return player_functions(host, parts, build); },
        [&] { return run_if(name == "chat", others.chat, host); },
        [&] { return world_functions(host, parts); },
        [&] { return message_functions(host, parts, build); },
        [&] { return host.set_global_bool("SERVER", true); },
        [&] { return run_if(!converted, others.areas, host); },
        [&] { return run_if(true, others.db, host); },
        [&] { return run_if(true, others.store, host); },
        [&] { return run_if(name == "weapons", others.weapons, host); },
        [&] { return converted ? others_function(host, parts, build) : Result<void>{}; },
        [&] { return run_if(converted, others.fivem, host); },
    };
    // Each step runs only after the one before it succeeded. What earlier steps registered is not
    // taken back here when a later one fails.
    for (const auto& step : steps)
        if (auto done = step(); !done) return done;
    return {};
}

}  // namespace tavo::resources
