/*
 * Updates the stored bundles and sends area pages to single players, each under one hold of the
 * state lock. Bundle changes are announced to everyone after the lock is released, while a page is
 * queued inside it so that its number and the player's record stay in step.
 */
#include "server/resources.hpp"

#include <limits>
#include <memory>

#include "proto/read_server_msg.hpp"
#include "server/access.hpp"

namespace norv_net::server {

void set_bundle(const ServerHandle& handle, proto::Bundle bundle) {
    auto stored = std::make_shared<const proto::Bundle>(std::move(bundle));
    // The bundle replaced goes after the lock.
    BundleRef old = with_lock(handle, [&](ServerState& s) { return std::exchange(s.bundles[stored->name], stored); });
    if (old && old->hash == stored->hash) return;
    handle.broadcast(proto::ServerMsg{proto::ServerMsg::Started{proto::ResourceRef{stored->name, stored->hash}}});
}

void broadcast_resource(const ServerHandle& handle, const std::string& name) {
    BundleRef old = with_lock(handle, [&](ServerState& s) -> BundleRef {
        // The bundle leaves the lock with its reference, so dropping it here does not free it
        // while others wait.
        auto node = s.bundles.extract(name);
        return node.empty() ? nullptr : std::move(node.mapped());
    });
    if (old) handle.broadcast(proto::ServerMsg{proto::ServerMsg::Stopped{name}});
}

bool set_places(const ServerHandle& handle, const PlayerPose& target, std::vector<proto::Place> places) {
    return with_lock(handle, [&](ServerState& s) {
        auto it = s.players.find(target.id);
        if (it == s.players.end()) return false;
        Player& p = it->second;
        if (!p.joined || p.connection_id != target.connection_id || p.zone_epoch != target.zone_epoch ||
            p.zone != target.zone)
            return false;
        // Stops before the increment below would wrap to 0.
        if (p.page_seq == std::numeric_limits<std::uint64_t>::max()) return false;
        proto::Page page{1, p.zone_epoch, p.page_seq + 1, std::move(places)};
        if (!proto::validate_places(page, (p.mod_v1 & kAreaPages) != 0)) return false;
        std::uint64_t seq = page.seq;
        if (!p.outbound.send(proto::ServerMsg{proto::ServerMsg::ModPage{std::move(page)}})) return false;
        // Recorded only once the page is queued: if page 5 fails, page_seq stays 4 and the next
        // attempt is 5 again.
        p.page_seq = seq;
        return true;
    });
}

}  // namespace norv_net::server
