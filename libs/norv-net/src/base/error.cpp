/*
 * Renders errors as text, with a prefix chosen by the kind; an Io error's text stands alone.
 */
#include "base/error.hpp"

#include <cstring>

namespace norv_net {

std::string NetError::to_string() const {
    switch (kind) {
    case Kind::Io: return text;
    case Kind::Socket: return "This system's network refused Tavo's socket: " + text;
    case Kind::Tls: return "tls: " + text;
    case Kind::Key: return "key: " + text;
    case Kind::Protocol: return "protocol: " + text;
    case Kind::Refused: return "refused: " + text;
    case Kind::Message: return "message: " + text;
    }
    // Reached only if `kind` holds a value without a case above.
    return text;
}

std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace norv_net
