/*
 * Finds a UPnP router on the local network and asks it to forward a UDP port to this machine.
 * map_port() runs two stages: discover() sends searches, polls for answers and fetches each new
 * description until one yields a Gateway, then map_on() tries external ports through SOAP calls.
 * The Gateway carries the control address, service type and local address between the stages, and
 * a PortMapping keeps the same three so that delete_mapping() needs no new search. One rule runs
 * through both: the description and the control address must be on the host that sent the answer.
 */
#include "reach/portmap.hpp"

#include <asio/io_context.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "net/local_address.hpp"
#include "update/http.hpp"

namespace norv_net::portmap {

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr std::string_view kHttp = "http://";
constexpr auto kWindow = 3s;
// Datagrams can be lost, so the search is sent a second time once this much of the window has
// passed.
constexpr auto kSecondBurst = 800ms;
constexpr auto kPass = 10ms;
constexpr std::size_t kDatagram = 2048;
// How many external ports map_on() tries, counting the wanted one.
constexpr unsigned kCandidates = 10;
constexpr std::string_view kAllTaken = "every port near it is taken";

// A datagram from the LAN names the address fetched: plain http only, never
// redirected, never through a proxy.
update::HttpSettings router_http() {
    update::HttpSettings settings;
    settings.timeout = 4s;
    settings.max_redirects = 0;
    // soap_call() looks for an errorCode in the body of replies outside 200 to 299, so those
    // bodies are wanted as well.
    settings.every_body = true;
    settings.protocols = "http";
    settings.environment_proxy = false;
    return settings;
}

std::string urn(std::string_view service_type) { return "urn:schemas-upnp-org:service:" + std::string(service_type); }

// Takes an optional so that the result of element_text() can go straight in; a missing element and
// a malformed address both come out as nothing.
std::optional<asio::ip::address_v4> read_v4(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::error_code ec;
    auto address = asio::ip::make_address_v4(*text, ec);
    if (ec) return std::nullopt;
    return address;
}

// An optional "+", then digits only, at most 65535.
std::optional<std::uint16_t> read_port(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Five digits keep the value at 99999 or less, so the sum can't overflow before the range
    // check. "00080" reads as 80, while "000080" is refused for its length.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<udp::endpoint> socket_address(std::string_view text) {
    // The last colon splits host from port: "[::1]:80" gives "::1" and 80. A bare "::1" leaves ":"
    // as its host, which still holds a colon and is refused below.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return std::nullopt;  // an IPv6 address with a port is written in brackets
    auto port = read_port(std::string(text.substr(colon + 1)));
    // read_port() lets a leading plus through for router replies; in an address it is refused.
    if (!port || text.substr(colon + 1).starts_with('+')) return std::nullopt;
    std::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return udp::endpoint(address, *port);
}

// The url must already be known to start with kHttp, since the prefix is cut off without a look.
// The result keeps a port if there is one, and runs to the end when no slash follows.
std::string_view host_part(std::string_view url) {
    url.remove_prefix(kHttp.size());
    return url.substr(0, url.find('/'));
}

// The XML predefined entities; any other "&" stays as it is.
std::string unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // One pass, and replaced text is not read again: "&amp;lt;" becomes "&lt;" and not "<".
    for (std::size_t i = 0; i < text.size();) {
        bool matched = false;
        if (text[i] == '&') {
            for (auto [entity, c] : kEntities) {
                if (text.substr(i).starts_with(entity)) {
                    out += c;
                    i += entity.size();
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) out += text[i++];
    }
    return out;
}

std::optional<Gateway> describe(const std::string& location, const asio::ip::address_v4& local) {
    update::HttpClient http(router_http());
    auto got = http.get(location, {}, kReplyLimit);
    if (!got) return std::nullopt;
    // The body alone decides, whatever the status: an error page that offers no fitting service
    // yields no gateway.
    return gateway_from(got->body, location, local);
}

void send_burst(std::vector<udp_transport::Bound>& sockets, const udp::endpoint& destination) {
    for (auto& bound : sockets) {
        for (std::string_view target : kSearchTargets) {
            std::error_code ec;
            // The error is dropped on purpose of the loop: one address that can't send must not
            // keep the others from searching.
            bound.socket.send_to(asio::buffer(search_request(target)), destination, 0, ec);
        }
    }
}

std::optional<Gateway> discover() {
    asio::io_context io;
    std::vector<asio::ip::address_v4> addresses;
    for (const auto& local : net::local_ipv4())
        addresses.push_back(local.address);
    auto sockets = player_ports(io.get_executor(), addresses);
    const udp::endpoint destination = search_destination();
    // A router may answer several targets and both bursts. Each location is fetched once, even
    // when that fetch led to nothing, so repeats don't use up the window on more blocking
    // requests.
    std::set<std::string> tried;
    const auto start = std::chrono::steady_clock::now();
    send_burst(sockets, destination);
    bool second_sent = false;
    std::array<char, kDatagram> buffer;
    // The time is looked at only between passes. A describe() call blocks inside a pass, so the
    // search can end later than kWindow, and the second burst goes out on the first pass at or
    // after 800 ms.
    for (auto passed = 0ns; passed < kWindow; passed = std::chrono::steady_clock::now() - start) {
        if (!second_sent && passed >= kSecondBurst) {
            send_burst(sockets, destination);
            second_sent = true;
        }
        for (auto& bound : sockets) {
            udp::endpoint sender;
            std::error_code ec;
            // The sockets are non-blocking, so an empty one reports an error at once and the loop
            // moves on. A pass takes at most one datagram from each socket; the rest wait for the
            // next pass.
            std::size_t n = bound.socket.receive_from(asio::buffer(buffer), sender, 0, ec);
            if (ec) continue;
            auto location = reply_location(std::string_view(buffer.data(), n), sender.address());
            if (!location || !tried.insert(*location).second) continue;
            // The address of the socket that got the answer goes along, as it later becomes the
            // client the router forwards to.
            if (auto gateway = describe(*location, bound.address)) return gateway;
        }
        std::this_thread::sleep_for(kPass);
    }
    return std::nullopt;
}

PortMapping mapping_of(const Gateway& gateway, std::uint16_t external, std::uint16_t port,
                       const std::optional<asio::ip::address_v4>& external_address) {
    // The initializer follows the field order of PortMapping and leaves not_ours and lease at
    // their defaults; map_on() sets them afterwards where they differ.
    return PortMapping{gateway.control_url, gateway.service_type, external, gateway.local, port, external_address};
}

MapResult map_on(const Gateway& gateway, std::uint16_t port) {
    std::optional<asio::ip::address_v4> external_address;
    // Only for information: when the router doesn't tell its address, the mapping goes ahead
    // without one and is_public_v4() answers not_told.
    if (auto reply = soap_call(gateway, "GetExternalIPAddress", {}))
        external_address = read_v4(element_text(*reply, "NewExternalIPAddress"));
    std::string failure(kAllTaken);
    // For port 30000 this tries 30000 to 30009; for 65530 it stops after 65535. The counter is
    // wider than 16 bits, so it passes 65535 instead of wrapping to 0.
    for (unsigned e = port; e < port + kCandidates && e <= 65535; ++e) {
        const auto external = static_cast<std::uint16_t>(e);
        // Asked before adding, so that an entry of another machine is seen and left alone. A
        // failed call counts as no entry, and the add below then decides.
        auto entry = soap_call(gateway, "GetSpecificPortMappingEntry",
                               {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(e)}, {"NewProtocol", "UDP"}});
        if (entry) {
            auto client = read_v4(element_text(*entry, "NewInternalClient"));
            auto internal = read_port(element_text(*entry, "NewInternalPort"));
            // The comparisons are with optionals, so an entry whose client or port is missing or
            // unreadable also counts as someone else's.
            if (client != gateway.local || internal != port) continue;  // someone else's
            // Already forwarded to this machine and port under another description: it does the
            // job, so it is used as it stands. With our own description the code falls through and
            // adds it again with a new lease.
            if (element_text(*entry, "NewPortMappingDescription") != kDescription) {
                PortMapping theirs = mapping_of(gateway, external, port, external_address);
                theirs.not_ours = true;
                return theirs;
            }
        }
        std::uint32_t lease = 3600;
        auto refused = add_mapping_args(gateway, {external, port}, lease);
        // The refusal text starts with its code, which is what this test relies on. The retry
        // assigns 0 to lease within the call, so the mapping returned below records the lease that
        // was accepted.
        if (refused && refused->starts_with("725")) refused = add_mapping_args(gateway, {external, port}, lease = 0);
        if (!refused) {
            PortMapping made = mapping_of(gateway, external, port, external_address);
            made.lease = lease;
            return made;
        }
        // The last refusal is the one reported; kAllTaken remains only when every candidate was
        // skipped as someone else's.
        failure = std::move(*refused);
    }
    return MapFailure{std::move(failure)};
}

}  // namespace

std::vector<udp_transport::Bound> player_ports(const asio::any_io_executor& executor,
                                               const std::vector<asio::ip::address_v4>& addresses) {
    std::vector<udp_transport::Bound> out;
    for (const auto& address : addresses)
        if (auto bound = udp_transport::bind_nonblocking(executor, address)) out.push_back(std::move(*bound));
    return out;
}

MapResult map_port(std::uint16_t port) {
    auto gateway = discover();
    if (!gateway) return MapFailure{};
    return map_on(*gateway, port);
}

void delete_mapping(const PortMapping& mapping) {
    if (mapping.not_ours) return;
    Gateway gateway{mapping.control_url, mapping.service_type, mapping.internal_client};
    (void)soap_call(gateway, "DeletePortMapping",
                    {{"NewRemoteHost", ""},
                     {"NewExternalPort", std::to_string(mapping.external_port)},
                     {"NewProtocol", "UDP"}});
}

AddressClass is_public_v4(const PortMapping& mapping) {
    if (!mapping.external_address) return AddressClass::not_told;
    const auto bits = mapping.external_address->to_uint();
    struct Net {
        std::uint32_t base;
        int prefix;
    };
    static constexpr Net kNotPublic[] = {{0x00000000, 32}, {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
                                         {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0A80000, 16}};
    for (auto [base, prefix] : kNotPublic) {
        const std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
        if ((bits & mask) == base) return AddressClass::not_public;
    }
    return AddressClass::is_public;
}

udp::endpoint search_destination() {
    if (const char* given = std::getenv("TAVO_ROUTER"))
        if (auto address = socket_address(given)) return *address;
    return udp::endpoint(asio::ip::make_address_v4("239.255.255.250"), 1900);
}

std::string search_request(std::string_view target) {
    // The HOST line stays the multicast address even when TAVO_ROUTER sends the datagram
    // elsewhere. MX asks devices to answer within one second, well inside the window, and the
    // empty line at the end closes the request.
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 1\r\n"
           "ST: urn:schemas-upnp-org:" +
           std::string(target) + "\r\n\r\n";
}

std::optional<std::string> reply_location(std::string_view reply, const asio::ip::address& sender) {
    std::optional<std::string_view> location;
    // Stops at the first location header. The status line needs no special case: without a colon
    // it is skipped like any other line that is not a header.
    while (!reply.empty() && !location) {
        std::size_t end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        reply = end == std::string_view::npos ? std::string_view{} : reply.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (text::lower_ascii(text::trim_white_space(line.substr(0, colon))) == "location")
            location = text::trim_white_space(line.substr(colon + 1));
    }
    if (!location || !net::is_local_addr(sender) || !location->starts_with(kHttp)) return std::nullopt;
    // A host name parses to nothing and so never equals the sender. Ports are not compared: the
    // description may be served on any port of that host.
    if (parse_url(*location) != sender) return std::nullopt;
    return std::string(*location);
}

std::optional<Gateway> gateway_from(std::string_view description, std::string_view location,
                                    const asio::ip::address_v4& local) {
    if (!location.starts_with(kHttp)) return std::nullopt;
    const std::string base = std::string(kHttp) + std::string(host_part(location));
    const auto location_host = parse_url(location);
    // The order of kServiceTypes decides, not the order in the document: a later type is tried
    // only when the earlier one is absent or has no usable control address.
    for (std::string_view type : kServiceTypes) {
        std::size_t at = description.find("service:" + std::string(type));
        if (at == std::string_view::npos) continue;
        std::string_view service = description.substr(at);
        // Cut at the end of this service, or a missing controlURL would be filled from the next
        // service in the document.
        service = service.substr(0, service.find("</service>"));
        auto control = element_text(service, "controlURL");
        if (!control) continue;
        std::string url = *control;
        if (!url.starts_with(kHttp)) {
            std::string_view path = url;
            while (path.starts_with('/'))
                path.remove_prefix(1);
            url = base + "/" + std::string(path);
        }
        // A control address on another host is passed over, so requests stay with the router that
        // answered.
        if (parse_url(url) != location_host) continue;
        return Gateway{std::move(url), std::string(type), local};
    }
    return std::nullopt;
}

// Values go in without XML escaping, so they must hold no markup; the calls here pass numbers,
// addresses and fixed words.
std::string soap_arguments(const Arguments& arguments) {
    std::string out;
    for (const auto& [name, value] : arguments)
        out += "<" + name + ">" + value + "</" + name + ">";
    return out;
}

std::string soap_body(std::string_view service_type, std::string_view action, const Arguments& arguments) {
    // The action names the element here and ends the SOAPAction header in soap_call(); both take
    // the service from urn(), so body and header agree.
    const std::string name(action);
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
           "<s:Body><u:" +
           name + " xmlns:u=\"" + urn(service_type) + "\">" + soap_arguments(arguments) + "</u:" + name +
           "></s:Body></s:Envelope>\r\n";
}

Result<std::string> soap_call(const Gateway& gateway, std::string_view action, const Arguments& arguments) {
    update::HttpClient http(router_http());
    // "Expect:" keeps libcurl from waiting on a 100 Continue a router may never send.
    const std::vector<std::string> headers = {
        "Content-Type: text/xml; charset=\"utf-8\"",
        "SOAPAction: \"" + urn(gateway.service_type) + "#" + std::string(action) + "\"", "Expect:"};
    auto got = http.post(gateway.control_url, headers, soap_body(gateway.service_type, action, arguments),
                         kReplyLimit);
    // Code 0 stands for a request that brought no reply at all, which keeps the "{code}
    // {description}" form for map_on().
    if (!got) return Err{"0 " + text::outside(got.error(), 200)};
    if (got->status >= 200 && got->status <= 299) return std::move(got->body);
    std::string code;
    if (auto given = element_text(got->body, "errorCode")) {
        code = text::outside(*given, 40);
    } else {
        char digits[8];
        // Without an errorCode the HTTP status serves as the code, so a plain 500 page gives "500
        // " with an empty description. The remainder keeps the number to a few digits, within the
        // buffer.
        std::snprintf(digits, sizeof digits, "%03ld", got->status % 1000);
        code = digits;
    }
    return Err{code + " " + text::outside(element_text(got->body, "errorDescription").value_or(""), 200)};
}

std::optional<std::string> add_mapping_args(const Gateway& gateway, const MappingData& mapping,
                                            std::uint32_t lease) {
    // The client is the address the search answer arrived on, which matters on a machine with
    // several networks.
    auto added = soap_call(gateway, "AddPortMapping",
                           {{"NewRemoteHost", ""},
                            {"NewExternalPort", std::to_string(mapping.external_port)},
                            {"NewProtocol", "UDP"},
                            {"NewInternalPort", std::to_string(mapping.internal_port)},
                            {"NewInternalClient", gateway.local.to_string()},
                            {"NewEnabled", "1"},
                            {"NewPortMappingDescription", std::string(kDescription)},
                            {"NewLeaseDuration", std::to_string(lease)}});
    if (added) return std::nullopt;
    return std::move(added.error());
}

std::optional<std::string> element_text(std::string_view text, std::string_view name) {
    // A scan from one "<" to the next, not a parser: nesting is ignored and the first match in the
    // text wins. An element that is present but empty gives an empty string, while a missing or
    // cut-off one gives nothing.
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        if (text.substr(at + 1).starts_with('/')) continue;  // a closing tag
        std::size_t name_end = text.find_first_of(" \t\r\n/>", at + 1);
        if (name_end == std::string_view::npos) return std::nullopt;
        std::string_view tag = text.substr(at + 1, name_end - at - 1);
        // Drops the namespace prefix, so "u:errorCode" matches "errorCode".
        if (std::size_t colon = tag.rfind(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
        if (tag != name || tag.empty()) continue;
        std::size_t close = text.find('>', name_end);
        if (close == std::string_view::npos) return std::nullopt;
        if (text[close - 1] == '/') return std::string{};  // <name/>
        std::string_view body = text.substr(close + 1);
        // The text ends at the next tag of any kind, so what child elements hold is not included.
        body = body.substr(0, body.find('<'));
        return unescape(text::trim_white_space(body));
    }
    return std::nullopt;
}

std::optional<asio::ip::address> parse_url(std::string_view url) {
    if (!url.starts_with(kHttp)) return std::nullopt;
    std::string_view host = host_part(url);
    if (auto with_port = socket_address(host)) return with_port->address();
    std::error_code ec;
    auto bare = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return bare;
}

}  // namespace norv_net::portmap
