#include "server/state/player.hpp"

#include "proto/json_write.hpp"

namespace norv_net::server {

std::shared_ptr<const Listing> make_listing(const proto::PlayerInfo& info) {
    proto::JsonWriter w;
    proto::write_json(w, info);
    std::optional<std::size_t> size;
    if (!w.failed()) size = w.size();
    return std::make_shared<const Listing>(Listing{info, size});
}

const std::shared_ptr<const Listing>& no_listing() {
    static const std::shared_ptr<const Listing> none = make_listing({});
    return none;
}

bool Player::connected() const { return connection && !connection->close_info(); }

bool Player::is_invitable() const { return !proto::is_guest_key(info().key) && connected(); }

}  // namespace norv_net::server
