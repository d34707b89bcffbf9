// Admission: the one step of a join that decides, under the state lock, whether a game becomes a player.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "proto/json_write.hpp"
#include "proto/limits.hpp"
#include "proto/object_update.hpp"
#include "security/tls.hpp"
#include "server/access.hpp"
#include "server/handoff.hpp"
#include "server/records/bans.hpp"
#include "server/records/names.hpp"
#include "server/records/whitelist.hpp"
#include "server/server.hpp"

namespace norv_net::server {

namespace {

constexpr std::string_view kFluxerRequired =
    "Fluxer sign-in required: this server lets in only players signed in with Fluxer. Sign in from the server "
    "browser (F8), then join again.";
// The area-page capability (1) stays with the two look bits: without it no page of areas would ever be taken
// from a game.
constexpr std::uint32_t kKeptModBits = 0x18 | 0x1;

// Counted over the whole process, so that no two connections share a serial.
std::uint64_t next_connection_serial() {
    static std::atomic<std::uint64_t> admitted{0};
    return ++admitted;
}
constexpr std::uint32_t kLastNumber = 0xFFFFFFFFu;

Err<std::string> refusal(std::string_view text) { return Err{std::string(text)}; }

// An uncertain state or a pending value of true counts as in force, just like invitations being
// on. admit_player turns guests away while this holds.
bool invitations_in_force(const Whitelist& w) {
    return w.state.invitations_on || w.state.uncertain || w.pending.value_or(false);
}

std::optional<std::string> account_id_shown(const std::optional<fluxer::Account>& account) {
    if (account && fluxer::is_account_id(account->id)) return account->id;
    return std::nullopt;
}

// The other connection's street objects: each goes to the nearest street player of the zone, or away.
void pass_street_objects(ServerState& state, std::uint32_t number, std::uint32_t zone) {
    // The ids are gathered first because the loop below takes objects out of the same table, which
    // must not happen while it is walked.
    std::vector<std::uint32_t> ids;
    for (const auto& [id, object] : state.objects)
        if (object.owner == number && object.street) ids.push_back(id);
    for (std::uint32_t id : ids) {
        proto::NetObject& object = state.objects.at(id);
        std::optional<std::uint32_t> heir;
        if (state.street_objects.contains(id)) heir = state.nearest_player(object.pos, number, zone, true);
        if (heir) {
            proto::set_owner(object, *heir);
            proto::ServerMsg handed{proto::ServerMsg::Object{object}};
            state.send_to_zone(zone, number, handed);
        } else {
            state.take_object(id);
            proto::ServerMsg removed{proto::ServerMsg::Removed{id}};
            state.send_to_zone(zone, number, removed);
        }
    }
}

using Listed = std::vector<std::shared_ptr<const Listing>>;

// The welcome's encoded length once the listed players are in, from their own lengths: each adds itself and a
// comma. None when the welcome would not fit or a listed player cannot be encoded.
std::optional<std::size_t> listed_size(const proto::ServerMsg::Welcome& without_players, const Listed& listed) {
    // The player list is still empty in this encoding, so the players' lengths and the commas
    // between them can be added on. With 500 bytes and three players of 80, 90 and 100 the result
    // is 500 + 2 + 270 = 772, without encoding any player again under the lock.
    auto encoded = proto::encode_server_msg(proto::ServerMsg{without_players}, proto::FrameLimit::message);
    if (!encoded) return std::nullopt;
    std::size_t size = encoded->size() + (listed.empty() ? 0 : listed.size() - 1);
    for (const auto& entry : listed) {
        if (!entry->encoded_size) return std::nullopt;
        size += *entry->encoded_size;
    }
    if (size > proto::FrameLimit::message) return std::nullopt;
    return size;
}

void list_players(proto::ServerMsg::Welcome& welcome, const Listed& listed) {
    welcome.players.reserve(listed.size());
    for (const auto& entry : listed)
        welcome.players.push_back(entry->info);
}

std::size_t json_size(const proto::NetObject& object) {
    proto::JsonWriter w;
    proto::write_json(w, object);
    return w.size();
}

// The objects of the joiner's zone go into the welcome as far as its 1 MiB allows, the nearest first when not
// all fit; the rest follow on the player's channel.
void welcome_objects(ServerState& state, proto::ServerMsg::Welcome& welcome, std::size_t size, std::uint32_t zone,
                     bool street, const std::optional<proto::Vec3>& joiner, const session::OutboundSender& outbound) {
    // The pointers lead into the object table, so they hold only while the state lock is kept and
    // no object is taken out.
    struct Kept {
        const proto::NetObject* object;
        std::size_t length;
        float distance;
    };
    std::vector<Kept> kept;
    std::size_t total = size;
    for (const auto& [id, object] : state.objects) {
        if (state.zone_of(object.owner) != zone) continue;
        if (object.street && !(street && state.street_objects.contains(id))) continue;
        std::size_t length = json_size(object);
        total += length + (kept.empty() ? 0 : 1);
        kept.push_back({&object, length, 0});
    }
    // Sorting needs a position, which comes only from the record of an earlier connection. Without
    // one the objects stay in table order even when they do not all fit.
    if (total > proto::FrameLimit::message && joiner && kept.size() >= 2) {
        for (Kept& k : kept) {
            float sum = 0;
            for (std::size_t i = 0; i < 3; ++i) {
                float d = k.object->pos[i] - (*joiner)[i];
                sum += d * d;
            }
            k.distance = std::sqrt(sum);
        }
        std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
            // A NaN distance goes behind each real one, and two NaNs count as equal. A plain
            // less-than would break the ordering that stable_sort requires.
            if (std::isnan(a.distance) || std::isnan(b.distance)) return !std::isnan(a.distance) && std::isnan(b.distance);
            return a.distance < b.distance;
        });
    }
    std::size_t running = size;
    for (const Kept& k : kept) {
        // The length of an object that did not fit stays in the sum, so every later one goes to
        // the channel too, and the welcome holds an unbroken run from the front of the list. With
        // 1,048,000 bytes used, a 1,000-byte object passes the limit of 1,048,576, and a 100-byte
        // one after it is sent separately as well.
        running += k.length + (welcome.objects.empty() ? 0 : 1);
        if (running <= proto::FrameLimit::message) {
            welcome.objects.push_back(*k.object);
        } else {
            proto::ServerMsg later{proto::ServerMsg::Object{*k.object}};
            outbound.send(later);
        }
    }
}

}  // namespace

// Without a configuration this succeeds with an empty account, so success alone does not mean
// signed in. With one, a missing pass, a failed check and a malformed account id all give the same
// refusal.
FluxerCheck Server::check_fluxer_pass(const std::shared_ptr<const FluxerConfig>& fluxer, std::string_view key,
                                      const std::optional<proto::Pass>& pass, const Clock& clock) {
    if (!fluxer) return std::optional<fluxer::Account>();
    if (!pass) return refusal(kFluxerRequired);
    std::vector<std::string> trusted = fluxer::trusted_keys(fluxer->trust);
    auto checked = fluxer::check_pass(*pass, key, trusted, clock.unix_seconds());
    if (!checked || !fluxer::is_account_id(checked->account.id)) return refusal(kFluxerRequired);
    return std::optional<fluxer::Account>(checked->account);
}

Result<std::string> Server::fluxer_character_name(const fluxer::Account& account, const ServerState& state) {
    // The display name is offered first and the username second. If neither yields a name, the
    // join is refused rather than falling back to the name the game sent.
    const std::optional<std::string> candidates[] = {account.global_name, account.username};
    if (auto name = names::collect(candidates, state.rules)) return *name;
    return refusal(
        "Your Fluxer name is not allowed on this server: change your display name on Fluxer, then sign in again.");
}

// An unverified game gets a key made from the last 16 of the 32 challenge bytes: "guest:" and 32
// hex digits. The identity rule is tested first, so its refusal wins when both apply.
Result<std::string> Server::guest_key(const std::array<std::byte, 32>& challenge, bool identity_required,
                                      bool same_key_connected) {
    if (identity_required) return refusal(kUpdateForIdentity);
    if (same_key_connected) {
        return refusal("Your last connection is still open here. Wait 15 seconds and join again, or update tavo.");
    }
    return "guest:" + hex(ByteView(challenge.data() + 16, 16));
}

Admission Server::admit_player(JoinRequest request) const {
    // These two outlive the lambda below, whose return releases the locks, because copying the
    // names and writing the registry file come after that. Inside it, each refusal comes before
    // the earlier connection is touched, so a refused join leaves that player in place.
    std::optional<names::RegistryCopy> registry_copy;
    Listed listed;
    Admission result = [&]() -> Admission {
        // The admin lock is taken before the state lock, and code taking both the other way round
        // could deadlock with this. It is released once is_admin has answered, while the state
        // lock stays to the end.
        std::shared_lock admins(admins_->lock);
        Locked held = lock(handle_);
        ServerState& state = *held;
        const Instant now = handle_.clock().now();

        std::string name = request.name;
        if (request.account) {
            auto named = fluxer_character_name(*request.account, state);
            if (!named) return refusal(named.error());
            name = std::move(*named);
        }
        if (names::has_listed_word(state.rules, name)) return refusal(names::kNameNotAllowed);

        std::string key;
        // A verified game keeps its own key. An unverified one is checked against the bans by the
        // key it claims but then plays under a guest key, so it cannot take over the number stored
        // for the claimed key.
        if (request.verified) {
            bool admin = is_admin(*admins_, request.hello_key, request.account);
            if (auto refused =
                    whitelist::check(state.invitations, state.bans, request.hello_key, name, admin, handle_.clock())) {
                return refusal(*refused);
            }
            key = request.hello_key;
        } else {
            if (auto refused = bans::check(state.bans, request.hello_key)) return refusal(*refused);
            bool identity_required = state.character_names.has_value() || invitations_in_force(state.invitations);
            bool same_key_connected = false;
            for (const auto& [number, player] : state.players)
                same_key_connected |= player.hello_key == request.hello_key;
            auto guest = guest_key(request.challenge, identity_required, same_key_connected);
            if (!guest) return refusal(guest.error());
            key = std::move(*guest);
        }
        admins.unlock();

        // The count is taken apart from this key, so a player who reconnects to a full server is
        // not turned away by the seat of their own old connection.
        if (state.players_apart_from(key) >= request.max_players) return refusal(kServerFull);

        std::uint32_t zone = 0;
        std::optional<std::uint32_t> own;  // the number of the key's earlier record, still in the table
        auto known = state.numbers.find(key);
        if (known != state.numbers.end()) {
            auto record = state.players.find(known->second);
            // A number can outlive its record, since departure forgets only the numbers of guests.
            // Without a record of the same key, the joiner starts in zone 0.
            if (record != state.players.end() && record->second.info().key == key) {
                zone = record->second.zone;
                own = known->second;
            }
        }

        // A key's record lives only under its number, so the others are told apart by number, not by key.
        listed.reserve(state.players.size());
        for (const auto& [number, player] : state.players) {
            if (!player.joined || number == own || player.zone != zone) continue;
            listed.push_back(player.listing);
        }
        proto::ServerMsg::Welcome welcome;
        bool chat = false;
        for (const auto& [resource, bundle] : state.bundles) {
            welcome.resources.push_back({resource, bundle->hash});
            chat |= resource == "chat";
        }
        // The id is written before the number is handed out below. The two agree because the state
        // lock is held throughout, so next_number cannot change in between.
        welcome.id = known != state.numbers.end() ? known->second : state.next_number;
        welcome.world = state.world_now(now);
        welcome.street_session = request.street_session;
        welcome.vehicle_looks = true;
        // A request of 0x1F keeps 0x19. A request of 0x06 keeps nothing, and the welcome then
        // leaves mod_v1 unset.
        std::uint32_t mod_v1 = request.mod_v1.value_or(0) & kKeptModBits;
        if (mod_v1 != 0) welcome.mod_v1 = mod_v1;
        welcome.things = request.held_items;
        std::optional<std::size_t> welcome_size = listed_size(welcome, listed);
        if (!welcome_size) {
            // The encoder's own refusal, from the whole welcome: only a welcome that cannot be sent costs this.
            proto::ServerMsg::Welcome whole = welcome;
            list_players(whole, listed);
            auto encoded = proto::encode_server_msg(proto::ServerMsg{std::move(whole)}, proto::FrameLimit::message);
            if (!encoded) return refusal(encoded.error().to_string());
            welcome_size = encoded->size();
        }

        // The claim comes after the size check, so a welcome that cannot be sent claims no name.
        // The copy is taken before the result is looked at, so unsaved names are written even when
        // this claim is refused.
        if (!request.account && state.character_names) {
            auto claimed = names::claim(*state.character_names, key, request.raw_name);
            registry_copy = names::unsaved(*state.character_names);
            if (!claimed) return refusal(claimed.error());
            name = *claimed;
        }

        std::uint32_t number = 0;
        if (known != state.numbers.end()) {
            number = known->second;
        } else {
            // The highest number given out is 0xFFFFFFFE, so the counter never wraps to 0. A key
            // that already has a number is not affected.
            if (state.next_number == kLastNumber) return refusal("out of player numbers");
            number = state.next_number++;
            state.numbers[key] = number;
        }

        bool joined = false;
        std::optional<proto::Vec3> replaced_pos;
        if (auto earlier = state.players.find(number); earlier != state.players.end()) {
            // The earlier record must still be in the table for these calls. Its joined flag and
            // position are copied out now because the new record inherits the first and
            // welcome_objects sorts by the second.
            handoff::reassign(state, number, earlier->second.connection_id, earlier->second.zone, now);
            pass_street_objects(state, number, earlier->second.zone);
            joined = earlier->second.joined;
            replaced_pos = earlier->second.pos;
        }

        state.release_things(number, now);

        Player player;
        player.set_info({number, name, key, account_id_shown(request.account)});
        player.hello_key = request.hello_key;
        player.account = request.account;
        player.street = request.street_session.has_value();
        player.street_session = request.street_session.value_or(0);
        if (request.held_items) player.things_view.emplace();
        player.build = request.build;
        player.mod_v1 = mod_v1;
        player.outfits = request.outfits;
        player.zone = zone;
        player.joined = joined;
        player.joined_at = now;
        player.voice_mode = 1;
        player.connection = request.connection;
        player.connection_id = request.connection_id;
        player.connection_serial = next_connection_serial();
        player.outbound = request.outbound;
        // The outbox is made after the last possible refusal, so a refused join never creates one.
        if (request.outbox) player.outbox = request.outbox();
        std::optional<Player> replaced;
        if (auto earlier = state.players.find(number); earlier != state.players.end()) {
            // The earlier record is moved out for the caller, so it is not destroyed under the
            // lock. Overwriting in place is not an insert, so the table is refreshed by hand.
            replaced = std::move(earlier->second);
            earlier->second = std::move(player);
            state.players.refresh(number);
        } else {
            state.players.emplace(number, std::move(player));
        }
        const Player& admitted = state.players.at(number);

        welcome_objects(state, welcome, *welcome_size, zone, request.street_session.has_value(), replaced_pos,
                        admitted.outbound);

        if (request.outfits) {
            for (const auto& [other, record] : state.players) {
                if (other == number || record.zone != zone || !record.look || record.info().key == key) continue;
                proto::ServerMsg look{proto::ServerMsg::Look{other, record.look->items, record.look->variants}};
                admitted.outbound.send(look);
            }
        }
        state.sync_things(now);

        Admitted out;
        out.replaced = std::move(replaced);
        // The count covers the joined players of the joiner's zone and the joiner, not the whole
        // server.
        out.players = listed.size() + 1;
        out.welcome = proto::ServerMsg(std::move(welcome));
        out.name = name;
        out.key = key;
        out.id = number;
        out.chat = chat;
        if (chat) out.welcome_chat = names::fill_welcome(state.rules, name);
        return out;
    }();
    // The players' names and keys are copied into the welcome with no lock held.
    if (result) list_players(std::get<proto::ServerMsg::Welcome>(result->welcome.value), listed);
    // The registry file is written with no lock held; a failed write is tried again with the next claim.
    if (registry_copy) {
        if (auto written = registry_copy->write(); !written) {
            handle_.log()("character names not saved, kept until the next claim: " + written.error().to_string());
        }
    }
    return result;
}

}  // namespace norv_net::server
