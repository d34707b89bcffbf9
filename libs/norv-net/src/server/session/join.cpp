// The session of one game connection: from its message stream to a joined player, and the end of a joined
// session.

#include <gnutls/crypto.h>

#include <asio/this_coro.hpp>
#include <sstream>

#include "base/hex.hpp"
#include "base/little_endian.hpp"
#include "base/text.hpp"
#include "proto/limits.hpp"
#include "proto/read_client_msg.hpp"
#include "proto/reader.hpp"
#include "security/join_proof.hpp"
#include "security/tls.hpp"
#include "server/access.hpp"
#include "server/departure.hpp"
#include "server/hook.hpp"
#include "server/server.hpp"
#include "server/session/end_reason.hpp"
#include "server/session/join_wait.hpp"
#include "server/session/loop.hpp"
#include "server/session/pump.hpp"

namespace norv_net::server {

namespace {

using norv_net::Clock;

constexpr std::uint32_t kProtocol = 11;
constexpr std::size_t kNameChars = 32;
constexpr std::string_view kNotInTime = "did not join in time";
// How long the record of a player who went away is kept for a return; kAwayLook is the pause
// between looks, so a return is noticed after about 100 ms.
constexpr auto kAwayHold = std::chrono::seconds(15);
constexpr auto kAwayLook = std::chrono::milliseconds(100);

const proto::BodyReader<proto::ClientMsg> kReadClientMsg = proto::read_client_msg;

std::string address_text(const UdpAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

// Reads 8 bytes from `at`, the lowest first: 01 02 and six zeros give 0x0201. `at` may be 24 at
// most, as the array ends at 32.
std::uint64_t le64(const std::array<std::byte, 32>& bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= std::uint64_t(std::to_integer<std::uint8_t>(bytes[at + i])) << (8 * i);
    return v;
}

// The refusals of steps 6 to 9, before any challenge: the game's protocol, its name, the room and its build.
std::optional<std::string> early_refusal(const proto::ClientMsg::Hello& hello, const std::string& name,
                                         bool has_character_names, bool fluxer_required, std::uint64_t others,
                                         const JoinLimits& limits, const std::optional<std::string>& notice) {
    // Only an equal protocol passes. With 11 here, a game with 10 is told to update, and one with
    // 12 that the server is behind.
    if (hello.version < kProtocol) {
        return "your tavo is older than this server's (protocol " + std::to_string(hello.version) + ", the server " +
               std::to_string(kProtocol) + "): update tavo";
    }
    if (hello.version > kProtocol) {
        return "this server runs an older tavo (protocol " + std::to_string(kProtocol) + ", yours " +
               std::to_string(hello.version) + "): it needs updating";
    }
    // With Fluxer sign-in the name comes from the account.
    if (!fluxer_required) {
        // An empty name is let through when the server has character names.
        if (name.empty() && !has_character_names) return "no name";
        if (names::check(name)) return std::string(names::kNameNotAllowed);
    }
    // `others` leaves out the player's own key, so somebody coming back to a full server is not
    // refused for a place they hold: with a limit of 32 and 32 inside, they count 31 others.
    if (others >= limits.max_players) return std::string(kServerFull);
    if (limits.old_builds == OldBuilds::Refuse && notice) return notice;
    return std::nullopt;
}

NetResult<void> not_in_time() { return Err{NetError::protocol(std::string(kNotInTime))}; }

// The session's refusal: written and the connection closed with code 1, then the session's result.
asio::awaitable<NetResult<void>> refuse(std::string text, std::string result, const ConnectionHandle& connection,
                                        std::unique_ptr<StreamWriter>& stream, const Clock& clock, const LogSink& log) {
    // The writer is moved away here, so the caller's stream is empty afterwards and all that is
    // left to it is to return.
    co_await session::refuse(text, connection, std::move(stream), clock, log);
    co_return Err{NetError::refused(std::move(result))};
}

asio::awaitable<NetResult<void>> refuse(std::string text, const ConnectionHandle& connection,
                                        std::unique_ptr<StreamWriter>& stream, const Clock& clock, const LogSink& log) {
    // Copied before the text is moved into the call below; the game and the session's result get
    // the same words.
    std::string result = text;
    co_return co_await refuse(std::move(text), std::move(result), connection, stream, clock, log);
}

}  // namespace

// Takes one connection from its first stream to its end. Before admission a plain return is
// enough, as there is no player record to undo. After it, each way out calls remove_player, except
// where a newer connection has already taken the record over. An error is returned for a join that
// failed, and an empty result for one that was replaced or ran to its end.
asio::awaitable<NetResult<void>> Server::run_session(ConnectionHandle connection, OutboxMaker outbox,
                                                     JoinPermit permit) const {
    const Clock& clock = handle_.clock();
    const LogSink& log = handle_.log();
    const std::string peer = address_text(connection->remote());

    // 1. The message stream.
    auto opened = co_await session::open_stream(*connection, permit, clock);
    // The outer value is empty when the time to join ran out; the inner one carries the stream's
    // own error.
    if (!opened) co_return not_in_time();
    if (!*opened) co_return Err{NetError::io(opened->error().text)};
    std::unique_ptr<proto::RecvStream> recv = std::move((*opened)->recv);
    std::unique_ptr<StreamWriter> send = std::move((*opened)->send);

    // 2. The hello.
    auto first = co_await session::next_message(*recv, proto::FrameLimit::hello, permit, clock);
    if (!first) co_return not_in_time();
    if (!*first) co_return Err{first->error()};
    // A stream that ended and a message of another type both leave this null and are answered
    // alike.
    const auto* said = **first ? std::get_if<proto::ClientMsg::Hello>(&(***first).value) : nullptr;
    if (!said) co_return Err{NetError::protocol("no hello")};
    const proto::ClientMsg::Hello hello = *said;
    const std::string name = text::sanitize_limited(hello.name, kNameChars);

    // 4. What the join rules need of the state.
    bool has_character_names = false;
    std::shared_ptr<const FluxerConfig> fluxer;
    {
        Locked held = lock(handle_);
        has_character_names = held->character_names.has_value();
    }
    {
        Locked held = lock(handle_);
        // The shared pointer keeps this one configuration for the whole join, even if the state
        // gets another meanwhile. Where sign-in is not required it stays null, which the steps
        // below take as no sign-in.
        if (held->fluxer && held->fluxer->required) fluxer = held->fluxer;
    }

    // 5. to 9. The checks that need no proof.
    std::optional<std::string> notice = build_age_notice(limits_.min_build, hello.build);
    std::uint64_t others = 0;
    {
        // The key is not proven yet; here it only serves to leave the player's own record out of
        // the count.
        const std::string key = text::lower_ascii(hello.key);
        Locked held = lock(handle_);
        others = held->players_apart_from(key);
    }
    if (auto refusal = early_refusal(hello, name, has_character_names, fluxer != nullptr, others, limits_, notice)) {
        co_return co_await refuse(*refusal, connection, send, clock, log);
    }

    // 10. The challenge, and what is taken from it.
    std::array<std::byte, 32> challenge{};
    // Connection id and street session are cut from these bytes too, so without randomness the
    // join cannot go on.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, challenge.data(), challenge.size()) != 0) {
        co_return Err{NetError::key("no randomness")};
    }
    // Bytes 8 to 15 become the connection id and bytes 0 to 7 the street session, so the two never
    // share a byte.
    const std::uint64_t connection_id = le64(challenge, 8);
    std::optional<std::uint64_t> street_session;
    // A street session of 0 is raised to 1, so 0 does not occur as a value.
    if (hello.street.value_or(false)) street_session = std::max<std::uint64_t>(le64(challenge, 0), 1);
    {
        proto::ServerMsg::Challenge asked{hex(challenge), std::nullopt};
        if (fluxer) asked.fluxer_required = true;
        proto::ServerMsg msg{std::move(asked)};
        auto written = co_await session::write_before_deadline(msg, *send, permit, clock, log);
        if (!written) co_return not_in_time();
        if (!*written) co_return Err{written->error()};
    }

    // 11. The proof: the join leaves the gate as soon as it is here.
    auto second = co_await session::next_message(*recv, proto::FrameLimit::proof, permit, clock);
    if (!second) co_return not_in_time();
    if (!*second) co_return Err{second->error()};
    // As with the hello, a stream that ended and a message of another type both give null.
    const auto* proved = **second ? std::get_if<proto::ClientMsg::Proof>(&(***second).value) : nullptr;
    if (!proved) co_return Err{NetError::protocol("no proof")};
    const proto::ClientMsg::Proof proof = *proved;
    permit.release();

    // 12. The proof check.
    auto message = identity::connection_message(
        connection->export_keying_material(identity::kExporterLabel, {}, identity::kExportedBytes), challenge);
    if (!message) co_return Err{message.error()};
    // Only a view into `proof`, which therefore has to outlive the check.
    std::optional<std::string_view> bound_signature;
    if (proof.connection_signature) bound_signature = *proof.connection_signature;
    bool bound = false;
    // Bound means that the second signature also fits the message made from this connection's
    // keying material and the challenge. KeyOnly means that the key was proven without that tie:
    // such a player comes in as a guest, and not at all where sign-in is required.
    switch (identity::check_proof(hello.key, challenge, proof.signature, bound_signature, *message)) {
    case identity::ProofCheck::Bad: {
        const std::string refusal = "the signature does not match the key";
        const std::string result = "bad signature";
        co_return co_await refuse(refusal, result, connection, send, clock, log);
    }
    case identity::ProofCheck::Bound:
        bound = true;
        break;
    case identity::ProofCheck::KeyOnly:
        if (fluxer) {
            const std::string refusal(kUpdateForIdentity);
            co_return co_await refuse(refusal, connection, send, clock, log);
        }
        // Takes the place of a notice about the build's age, if there was one; the pump gets a
        // single notice.
        notice = "Playing as a guest. " + std::string(kUpdateForIdentity);
        break;
    }
    // The key is proven: from here on it has its one form, so it can never pass as another player's.
    const std::string hello_key = text::lower_ascii(hello.key);

    // 13. The Fluxer pass.
    std::optional<proto::Pass> pass = proof.fluxer ? proof.fluxer : hello.fluxer;
    // A pass in the proof goes before one in the hello. An error text is sent to the game as the
    // refusal.
    auto checked = check_fluxer_pass(fluxer, hello_key, pass, clock);
    if (!checked) co_return co_await refuse(checked.error(), connection, send, clock, log);
    std::optional<fluxer::Account> account = std::move(*checked);

    // 14. to 16. Admission.
    std::optional<bool> held_items;
    {
        Locked held = lock(handle_);
        // Needs both sides, a server with held items and a game that asked for them. Otherwise it
        // stays empty, which the session later reads as false.
        if (held->held_items && hello.things.value_or(false)) held_items = true;
    }
    // The sender goes into the request, while the receiver stays here until the pump starts at
    // step 22. What is queued for the player in between waits there, so the welcome of step 19 is
    // on the stream before it.
    session::Outbound outbound = session::make_outbound(connection, log);
    JoinRequest request;
    request.name = name;
    request.raw_name = hello.name;
    request.hello_key = hello_key;
    request.account = account;
    request.verified = bound;
    request.challenge = challenge;
    request.connection_id = connection_id;
    request.street_session = street_session;
    request.held_items = held_items;
    request.build = hello.build;
    request.mod_v1 = hello.mod_v1;
    request.outfits = hello.outfits.value_or(false);
    request.connection = connection;
    request.outbox = std::move(outbox);
    request.outbound = std::move(outbound.sender);
    // Passed along because others may have joined since the count of step 8, whose lock was let go
    // long before.
    request.max_players = limits_.max_players;
    Admission admission = admit_player(std::move(request));
    if (!admission) co_return co_await refuse(admission.error(), connection, send, clock, log);
    Admitted admitted = std::move(*admission);

    // 17. The same player again: the old connection goes.
    if (admitted.replaced) {
        log(peer + ": " + admitted.name + " came back as #" + std::to_string(admitted.id) +
            "; the old connection closed");
        // Closed here, outside any lock this method holds.
        admitted.replaced->connection->close(2, "the same player connected again");
        admitted.replaced.reset();
    }

    // 18. The player as the others see it.
    proto::PlayerInfo info{admitted.id, admitted.name, admitted.key, std::nullopt};
    // An id that fails the check is left out of what the others see; the join itself goes on.
    if (account && fluxer::is_account_id(account->id)) info.fluxer = account->id;
    log(peer + ": #" + std::to_string(info.id) + " " + info.name + " (" + info.key.substr(0, 8) + ") in; " +
        std::to_string(admitted.players) + " players build=" +
        (hello.build ? std::to_string(*hello.build) : std::string("old")));
    if (info.fluxer) log("Fluxer account accepted: " + *info.fluxer);

    // 19. The welcome, straight on the stream.
    if (auto written = co_await proto::write_message(*send, admitted.welcome, log); !written) {
        // The player has been in the state since admission, so a welcome that could not be written
        // has to take the record out again.
        remove_player(handle_, info, connection, log);
        co_return Err{written.error()};
    }

    // 20. Confirm: a newer connection of the same player may have taken the record meanwhile.
    {
        // Declared before the lock and so destroyed after it: the wakes that send_to_zone collects
        // outlive the lock.
        session::PendingWakes wakes;
        Locked held = lock(handle_);
        auto record = held->players.find(info.id);
        // The record belongs to the newer connection now, so this session leaves it in place and
        // does not call remove_player. The lock is let go before the connection is closed.
        if (record == held->players.end() || record->second.connection != connection) {
            held.unlock();
            connection->close(0, "replaced");
            co_return NetResult<void>{};
        }
        // Set only after the welcome was written, and under the same lock as the announcement, so
        // nobody hears of a player whose welcome failed.
        record->second.joined = true;
        const session::Outgoing joined(proto::ServerMsg{proto::ServerMsg::Joined{info}});
        held->send_to_zone(record->second.zone, info.id, joined, wakes);
    }

    // 21. The resources hear of it.
    if (auto hook = handle_.hook()) hook->player_joined(info);

    // 22. The pump, the reader and the loop.
    auto executor = co_await asio::this_coro::executor;
    // From here on the pump owns the writer, and this method writes nothing more to the stream
    // itself.
    session::PumpInputs pumped{std::move(outbound.receiver), std::move(send), std::move(notice),
                               std::move(admitted.welcome_chat), admitted.chat};
    auto pump = session::spawn_pump(executor, std::move(pumped), clock, log);
    auto reader = proto::spawn_reader<proto::ClientMsg>(executor, std::move(recv), kReadClientMsg);
    session::MessageLoop loop(handle_, session::JoinedPlayer{info, connection, connection_id, held_items.value_or(false)});
    std::string reason = co_await loop.run(*reader);

    // The end of a joined session: what the player held goes as at a death.
    pump.stop();
    // Done before the hold below, so that what the player held is not kept through up to 15
    // seconds of absence. The connection id goes along because a newer connection may have the
    // record by now.
    with_lock(handle_, [&](ServerState& state) { state.set_life(info.id, connection_id, false, clock.now()); });
    // Only a bound proof earns the hold; a guest who goes away is removed at once.
    if (bound && reason == session::kAway) {
        for (auto until = clock.now() + kAwayHold; clock.now() < until;) {
            co_await session::sleep_until(clock, clock.now() + kAwayLook);
            // Taken after the sleep and let go at the end of each pass, so the lock is never held
            // across a wait. A record that is gone or has another connection ends the hold early.
            Locked held = lock(handle_);
            auto record = held->players.find(info.id);
            if (record == held->players.end() || record->second.connection != connection) break;
        }
    }
    // The connection goes along to tell this session's record from one a newer connection took
    // over; when nothing was removed, the log speaks of an old connection.
    bool removed = remove_player(handle_, info, connection, log);
    log("#" + std::to_string(info.id) + " " + info.name + " " + (removed ? "" : "old connection ") + "out: " + reason);
    connection->close(0, "bye");
    co_return NetResult<void>{};
}

}  // namespace norv_net::server
