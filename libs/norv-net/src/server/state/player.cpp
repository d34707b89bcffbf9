#include "server/state/player.hpp"

namespace norv_net::server {

bool Player::is_invitable() const {
    return !proto::is_guest_key(info.key) && connection && !connection->close_info();
}

}  // namespace norv_net::server
