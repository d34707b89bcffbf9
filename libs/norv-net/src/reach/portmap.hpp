#pragma once

// Asking the home router to forward the server's UDP port (UPnP): an SSDP
// search from each private address of this machine, the router's device
// description, then SOAP requests to its WAN connection service. Plain
// blocking code, for the pool that runs blocking jobs.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "net/udp_transport.hpp"

namespace norv_net::portmap {

// The description our own mappings carry.
inline constexpr std::string_view kDescription = "tavo server";
// What the search looks for, in the order it asks.
inline constexpr std::string_view kSearchTargets[] = {
    "device:InternetGatewayDevice:1", "device:InternetGatewayDevice:2", "service:WANIPConnection:1"};
// The services a description is read for, the preferred first.
inline constexpr std::string_view kServiceTypes[] = {"WANIPConnection:2", "WANIPConnection:1", "WANPPPConnection:1"};
// The most a description or a SOAP reply is read of.
inline constexpr std::size_t kReplyLimit = 256 * 1024;

// The router that discovery settled on.
struct Gateway {
    std::string control_url;   // absolute, "http://"
    std::string service_type;  // one of kServiceTypes
    asio::ip::address_v4 local;  // this machine's address the router answered on
};

struct PortMapping {
    std::string control_url;
    std::string service_type;
    std::uint16_t external_port = 0;
    asio::ip::address_v4 internal_client;
    std::uint16_t internal_port = 0;
    std::optional<asio::ip::address_v4> external_address;
    // Made by someone else for this machine and port: used, never deleted.
    bool not_ours = false;
    // 0: the router keeps it until it is removed.
    std::uint32_t lease = 3600;
    bool operator==(const PortMapping&) const = default;
};

// No mapping: the router's refusal, or no text when no router answered.
struct MapFailure {
    std::optional<std::string> text;
    bool operator==(const MapFailure&) const = default;
};
using MapResult = std::variant<PortMapping, MapFailure>;

// The local sockets the search goes out from: one non-blocking socket on port
// 0 for each address, in order; an address this machine no longer owns is left out.
std::vector<udp_transport::Bound> player_ports(const asio::any_io_executor& executor,
                                               const std::vector<asio::ip::address_v4>& addresses);

// The whole search, description and mapping for the server's UDP port; blocks
// for about 3 s of search plus 4 s at most for each HTTP request.
MapResult map_port(std::uint16_t port);
// Releases a mapping unless it is not ours; the outcome is dropped.
void delete_mapping(const PortMapping& mapping);

enum class AddressClass { not_told, not_public, is_public };
AddressClass is_public_v4(const PortMapping& mapping);

// Where the search goes: 239.255.255.250:1900, or `TAVO_ROUTER` when it holds a socket address.
asio::ip::udp::endpoint search_destination();
// One M-SEARCH datagram for a search target.
std::string search_request(std::string_view target);
// The description address of a search reply from `sender`: its "location"
// header, when the sender is on a local network and the location is an
// "http://" address on the sender itself; none otherwise.
std::optional<std::string> reply_location(std::string_view reply, const asio::ip::address& sender);
// The gateway a description at `location` offers, for an answer that came to `local`.
std::optional<Gateway> gateway_from(std::string_view description, std::string_view location,
                                    const asio::ip::address_v4& local);

using Arguments = std::vector<std::pair<std::string, std::string>>;
// "<name>value</name>" for each pair, in order.
std::string soap_arguments(const Arguments& arguments);
// The whole SOAP envelope of one request.
std::string soap_body(std::string_view service_type, std::string_view action, const Arguments& arguments);
// One SOAP request: the reply's text, or the failure "{code} {description}".
Result<std::string> soap_call(const Gateway& gateway, std::string_view action, const Arguments& arguments);

struct MappingData {
    std::uint16_t external_port = 0;
    std::uint16_t internal_port = 0;
};
// AddPortMapping for this machine: nothing, or the refusal's text.
std::optional<std::string> add_mapping_args(const Gateway& gateway, const MappingData& mapping,
                                            std::uint32_t lease);

// The trimmed text of the first element with this local name (any namespace
// prefix); the five predefined entities are read, nothing else is expanded.
std::optional<std::string> element_text(std::string_view text, std::string_view name);
// The host of an "http://" address when it is an IP address, with or without a port.
std::optional<asio::ip::address> parse_url(std::string_view url);

}  // namespace norv_net::portmap
