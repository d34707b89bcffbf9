#include "server/state/player.hpp"

namespace norv_net::server {

bool Player::connected() const { return connection && !connection->close_info(); }

bool Player::is_invitable() const { return !proto::is_guest_key(info.key) && connected(); }

}  // namespace norv_net::server
