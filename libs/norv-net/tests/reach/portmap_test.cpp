/*
 * Checks how a UDP port gets opened on a home router over UPnP, from the search datagram to the
 * release of the mapping. The first tests feed fixed text to the parsing and formatting steps and
 * need no router. The PortmapRouter tests run the whole of map_port against a FakeRouter inside a
 * network of their own, and are skipped where such a network can't be made. There the result and
 * what the router saw are folded into one string, which is compared in the parent test.
 * TAVO_ROUTER steers the searches to the fake router, so it has to be set before map_port runs.
 */
#include "reach/portmap.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <sstream>

#include "fake_router.hpp"
#include "own_network.hpp"

namespace norv_net::portmap {
namespace {

using test_support::FakeMappingEntry;
using test_support::FakeRouter;
using test_support::FakeRouterSettings;

// 192.0.2.1 is a documentation address no machine here owns: its bind fails
// and only the loopback socket is left, so nothing is ever sent from it.
TEST(PlayerPorts, OnlyAddressesThisMachineOwns) {
    asio::io_context io;
    auto loopback = asio::ip::make_address_v4("127.0.0.1");
    auto foreign = asio::ip::make_address_v4("192.0.2.1");
    // The foreign address stands on both sides of the loopback one, so a failed bind must neither
    // end the loop nor leave an empty entry behind.
    auto ports = player_ports(io.get_executor(), {foreign, loopback, foreign});
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].address, loopback);
    EXPECT_EQ(ports[0].socket.local_endpoint().address(), loopback);
    // The system picks the port; a 0 here would mean that the socket was never bound.
    EXPECT_NE(ports[0].socket.local_endpoint().port(), 0);
    EXPECT_TRUE(ports[0].socket.non_blocking());
    EXPECT_TRUE(player_ports(io.get_executor(), {}).empty());
}

TEST(Portmap, ElementText) {
    // A tag matches on the part after its last colon, with case and full length counting, so
    // controlURLs is not controlURL. The text runs to the next '<' or to the end of the input and
    // loses its outer spaces. The five named XML entities are decoded, while &#65; and unknown
    // ones stay as written. An empty element gives an empty string, which is not the same as
    // nullopt for a missing one.
    struct Case {
        std::string text, name;
        std::optional<std::string> expected;
    } cases[] = {
        {"<a><controlURL> /ctl </controlURL></a>", "controlURL", "/ctl"},
        {"<s:Body><u:NewExternalIPAddress>1.2.3.4</u:NewExternalIPAddress>", "NewExternalIPAddress", "1.2.3.4"},
        {"<x:y:errorCode attr=\"1\">718</x:y:errorCode>", "errorCode", "718"},
        {"</controlURL><controlURL>second</controlURL>", "controlURL", "second"},
        {"<controlurl>case</controlurl>", "controlURL", std::nullopt},
        {"<controlURLs>no</controlURLs>", "controlURL", std::nullopt},
        {"<d>&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos; &#65; &foo;</d>", "d", "<a> & \"b\" 'c' &#65; &foo;"},
        {"<NewRemoteHost/><next>x</next>", "NewRemoteHost", ""},
        {"<a>text<b>inner</b></a>", "a", "text"},
        {"<a", "a", std::nullopt},
        {"<a>unclosed", "a", "unclosed"},
        {"", "a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(element_text(c.text, c.name), c.expected) << c.text;
}

TEST(Portmap, ParseUrl) {
    auto ip = [](const char* text) { return std::optional(asio::ip::make_address(text)); };
    // The host must be a literal address, since a name gives nullopt, and the scheme must be http
    // in lower case. In the unbracketed fe80::1 the last colon belongs to the address and does not
    // start a port. A port above 65535 spoils the whole URL even though only the address is
    // returned.
    struct Case {
        std::string url;
        std::optional<asio::ip::address> expected;
    } cases[] = {
        {"http://192.168.1.1:5000/desc.xml", ip("192.168.1.1")},
        {"http://192.168.1.1", ip("192.168.1.1")},
        {"http://[fe80::1]:80/x", ip("fe80::1")},
        {"http://fe80::1/x", ip("fe80::1")},
        {"http://router.home:5000/x", std::nullopt},
        {"https://192.168.1.1/x", std::nullopt},
        {"HTTP://192.168.1.1/x", std::nullopt},
        {"http://192.168.1.1:99999/x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_url(c.url), c.expected) << c.url;
}

TEST(Portmap, ReplyLocation) {
    const auto router = asio::ip::make_address("192.168.1.1");
    struct Case {
        std::string reply;
        asio::ip::address sender;
        std::optional<std::string> expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/d.xml\r\n\r\n", router,
         "http://192.168.1.1:5000/d.xml"},
        {"HTTP/1.1 200 OK\nLocation   :   http://192.168.1.1/d.xml  \n", router, "http://192.168.1.1/d.xml"},
        {"HTTP/1.1 200 OK\r\nlocation: http://192.168.1.1/a\r\nLocation: http://192.168.1.1/b\r\n", router,
         "http://192.168.1.1/a"},
        {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", router, std::nullopt},
        {"HTTP/1.1 200 OK\r\nLocation: http://192.168.1.2:5000/d.xml\r\n", router, std::nullopt},
        {"HTTP/1.1 200 OK\r\nLocation: http://router.home/d.xml\r\n", router, std::nullopt},
        {"HTTP/1.1 200 OK\r\nLocation: https://192.168.1.1/d.xml\r\n", router, std::nullopt},
        {"HTTP/1.1 200 OK\r\nLocation: http://8.8.8.8/d.xml\r\n", asio::ip::make_address("8.8.8.8"), std::nullopt},
        {"Location: http://127.0.0.1:1/d\r\n", asio::ip::make_address("::ffff:127.0.0.1"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reply_location(c.reply, c.sender), c.expected) << c.reply;
}

// Builds one service entry of a router description. The type is given without its common URN
// prefix, and both values go in unescaped, so they must hold no XML special characters. Entries
// can be joined by plain concatenation, which is how the tests below set up a choice between
// services.
std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" + control +
           "</controlURL></service>";
}

TEST(Portmap, GatewayFromDescription) {
    const auto local = asio::ip::make_address_v4("192.168.1.20");
    const std::string at = "http://192.168.1.1:5000/rootDesc.xml";
    // A control of nullopt means that no gateway is expected. Version 2 wins over version 1 even
    // when listed later, but a control URL on another host than the location drops that service
    // and the next one gets its turn. Hosts are compared as written, so router.home is fine when
    // the location names it too. Relative URLs join the location's base with exactly one slash:
    // both "//ppp" and "ctl" show this. Type and control URL must come from the same service
    // element.
    struct Case {
        std::string description, location;
        std::optional<std::string> control, type;
    } cases[] = {
        {service("WANIPConnection:1", "/ctl/1") + service("WANIPConnection:2", "/ctl/2"), at,
         "http://192.168.1.1:5000/ctl/2", "WANIPConnection:2"},
        {service("WANPPPConnection:1", "//ppp"), at, "http://192.168.1.1:5000/ppp", "WANPPPConnection:1"},
        {service("WANIPConnection:1", "ctl"), "http://192.168.1.1", "http://192.168.1.1/ctl", "WANIPConnection:1"},
        {service("WANIPConnection:2", "http://192.168.1.9:5000/ctl") + service("WANIPConnection:1", "/ctl/1"), at,
         "http://192.168.1.1:5000/ctl/1", "WANIPConnection:1"},
        {service("WANIPConnection:1", "http://192.168.1.1:6000/abs"), at, "http://192.168.1.1:6000/abs",
         "WANIPConnection:1"},
        {service("WANIPConnection:1", "http://router.home/ctl"), at, std::nullopt, std::nullopt},
        {service("WANIPConnection:1", "http://router.home/ctl"), "http://router.home/d.xml",
         "http://router.home/ctl", "WANIPConnection:1"},
        {"<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType></service>"
         "<service><controlURL>/other</controlURL></service>",
         at, std::nullopt, std::nullopt},
        {service("Layer3Forwarding:1", "/l3f"), at, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto gateway = gateway_from(c.description, c.location, local);
        EXPECT_EQ(gateway.has_value(), c.control.has_value()) << c.description;
        // A mismatch between the two was already reported above; leaving here keeps the lines
        // below from reading an empty optional.
        if (!gateway || !c.control) continue;
        EXPECT_EQ(gateway->control_url, *c.control);
        EXPECT_EQ(gateway->service_type, *c.type);
        EXPECT_EQ(gateway->local, local);
    }
}

TEST(Portmap, AddressClass) {
    struct Case {
        std::optional<std::string> external;
        AddressClass expected;
    } cases[] = {
        {std::nullopt, AddressClass::not_told},     {"0.0.0.0", AddressClass::not_public},
        {"10.1.2.3", AddressClass::not_public},     {"100.64.0.1", AddressClass::not_public},
        {"100.127.255.255", AddressClass::not_public}, {"100.128.0.0", AddressClass::is_public},
        {"127.0.0.1", AddressClass::not_public},    {"169.254.3.3", AddressClass::not_public},
        {"172.31.0.1", AddressClass::not_public},   {"172.32.0.1", AddressClass::is_public},
        {"192.168.0.1", AddressClass::not_public},  {"0.0.0.1", AddressClass::is_public},
        {"203.0.113.7", AddressClass::is_public},
    };
    for (const auto& c : cases) {
        PortMapping mapping;
        if (c.external) mapping.external_address = asio::ip::make_address_v4(*c.external);
        EXPECT_EQ(is_public_v4(mapping), c.expected) << c.external.value_or("none");
    }
}

TEST(Portmap, SearchAndSoapBytes) {
    // Compared byte for byte, because the header lines need CRLF and the empty line at the end
    // closes the request.
    EXPECT_EQ(search_request("device:InternetGatewayDevice:1"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
    // Arguments keep the order in which they are given, and an empty value is written as an
    // opening and a closing tag, not as a self-closed one.
    EXPECT_EQ(soap_body("WANIPConnection:1", "DeletePortMapping", {{"NewRemoteHost", ""}, {"NewExternalPort", "7"}}),
              "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
              "<NewExternalPort>7</NewExternalPort></u:DeletePortMapping></s:Body></s:Envelope>\r\n");
}

TEST(Portmap, SearchDestination) {
    struct Case {
        const char* given;
        std::string expected;
    } cases[] = {
        {nullptr, "239.255.255.250:1900"},       {"192.168.77.2:1900", "192.168.77.2:1900"},
        {"[::1]:1900", "[::1]:1900"},            {"192.168.77.2", "239.255.255.250:1900"},
        {"router:1900", "239.255.255.250:1900"}, {"192.168.77.2:+19", "239.255.255.250:1900"},
    };
    const char* before = std::getenv("TAVO_ROUTER");
    // The value is copied because the pointer from getenv may no longer hold once setenv or
    // unsetenv has run.
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    for (const auto& c : cases) {
        if (c.given)
            ::setenv("TAVO_ROUTER", c.given, 1);
        else
            ::unsetenv("TAVO_ROUTER");
        std::ostringstream shown;
        shown << search_destination();
        EXPECT_EQ(shown.str(), c.expected) << (c.given ? c.given : "unset");
    }
    // The environment belongs to the whole process, so the caller's value is put back, or the
    // variable removed if there was none.
    if (saved)
        ::setenv("TAVO_ROUTER", saved->c_str(), 1);
    else
        ::unsetenv("TAVO_ROUTER");
}

// The result and what the router saw, in one line.
std::string outcome(const MapResult& result, FakeRouter& router) {
    std::ostringstream out;
    // The HTTP port is the router's own, so a control URL under this base is shown as "{base}" and
    // the expected strings need not know the port.
    const std::string base = "http://192.168.77.2:" + std::to_string(router.http_port());
    if (const auto* mapping = std::get_if<PortMapping>(&result)) {
        std::string control = mapping->control_url;
        if (control.starts_with(base)) control = "{base}" + control.substr(base.size());
        out << "mapped " << mapping->external_port << " to " << mapping->internal_client << ":"
            << mapping->internal_port << " via " << control << " " << mapping->service_type << " lease "
            << mapping->lease << (mapping->not_ours ? " not ours" : "") << " external "
            << (mapping->external_address ? mapping->external_address->to_string() : "none");
    } else {
        out << "failed: " << std::get<MapFailure>(result).text.value_or("(no text)");
    }
    // Counted before the mapping is released, so that no request made by the release can enter
    // these figures.
    std::size_t asked = 0, added = 0;
    for (const auto& action : router.actions()) {
        asked += action == "GetSpecificPortMappingEntry";
        added += action == "AddPortMapping";
    }
    out << "; asked " << asked << ", added " << added;
    // Called for a mapping that is marked as not ours as well. The list printed next then shows
    // whether it was left in place.
    if (const auto* mapping = std::get_if<PortMapping>(&result)) delete_mapping(*mapping);
    out << "; after release:";
    for (const auto& [port, entry] : router.mappings())
        out << " " << port << ">" << entry.client << ":" << entry.internal_port;
    return out.str();
}

// The entries in existing are in the router's table before map_port asks for port; expected is the
// full line that outcome builds, so each change in its wording touches all scenarios.
struct Scenario {
    std::string name;
    FakeRouterSettings settings;
    std::vector<std::pair<std::uint16_t, FakeMappingEntry>> existing;
    std::uint16_t port;
    std::string expected;
};

// Runs each scenario in a network of its own with the router on
// 192.168.77.2 and this machine on 192.168.77.1 of a veth pair.
std::optional<std::string> run_scenario(const Scenario& scenario) {
    // Setup failures come back as ordinary text. They then fail the comparison with the expected
    // line and show their cause in its message.
    return in_own_network([&] {
        if (!test_support::router_link()) return std::string("no link");
        FakeRouter router(scenario.settings);
        if (!router.serving()) return std::string("router not serving");
        ::setenv("TAVO_ROUTER", router.search_address().c_str(), 1);
        // This has to come before map_port, which must find the ports already taken.
        for (const auto& [port, entry] : scenario.existing)
            router.add(port, entry);
        return outcome(map_port(scenario.port), router);
    });
}

FakeRouterSettings lan() {
    FakeRouterSettings settings;
    settings.answer_only = "192.168.77.1";
    return settings;
}

// Keeps the settings of lan and swaps only the description, so the choice of service is the one
// thing that differs.
FakeRouterSettings with(std::string description) {
    FakeRouterSettings settings = lan();
    settings.description = std::move(description);
    return settings;
}

TEST(PortmapRouter, Scenarios) {
    if (!own_network_possible()) GTEST_SKIP() << "no network namespace";
    // A mapping that sends to another machine, so a port that carries it counts as taken.
    const FakeMappingEntry other{"192.168.77.9", 30120, "game", 0};
    const std::string lan_side = "192.168.77.1:30120";
    auto permanent = lan();
    // The request with a lease of 3600 is turned down and sent again with lease 0, hence "added 2"
    // for a single mapping.
    permanent.permanent_only = true;
    auto elsewhere = lan();
    elsewhere.location_host = "192.168.77.9:5000";
    auto unknown_external = lan();
    // An unreadable external address leaves that field empty but does not undo the mapping.
    unknown_external.external_address = "not an address";
    // Each port is asked about before it is added. In the first scenario 30120 and 30121 belong to
    // another machine, so the third question finds 30122 free; the internal port stays 30120.
    // Starting at 65530, six questions reach 65535 and the search ends there without wrapping
    // round. An entry that already points to this machine is renewed when its description is "tavo
    // server". With another description it is used as it is, with nothing added, and it outlives
    // the release.
    const Scenario scenarios[] = {
        {"the port and the one above taken by others", lan(),
         {{30120, other}, {30121, other}}, 30120,
         "mapped 30122 to 192.168.77.1:30120 via {base}/ctl/ip WANIPConnection:1 lease 3600 external 203.0.113.7; "
         "asked 3, added 1; after release: 30120>192.168.77.9:30120 30121>192.168.77.9:30120"},
        {"a router that keeps only permanent mappings", permanent, {}, 30120,
         "mapped 30120 to " + lan_side + " via {base}/ctl/ip WANIPConnection:1 lease 0 external 203.0.113.7; "
         "asked 1, added 2; after release:"},
        {"a mapping made by hand is not ours and stays", lan(),
         {{30120, {"192.168.77.1", 30120, "my game", 0}}}, 30120,
         "mapped 30120 to " + lan_side + " via {base}/ctl/ip WANIPConnection:1 lease 3600 not ours external "
         "203.0.113.7; asked 1, added 0; after release: 30120>" + lan_side},
        {"our own mapping is renewed", lan(), {{30120, {"192.168.77.1", 30120, "tavo server", 3600}}}, 30120,
         "mapped 30120 to " + lan_side + " via {base}/ctl/ip WANIPConnection:1 lease 3600 external 203.0.113.7; "
         "asked 1, added 1; after release:"},
        {"version 2 preferred", with(service("WANIPConnection:1", "/v1") + service("WANIPConnection:2", "/v2")), {},
         30120,
         "mapped 30120 to " + lan_side + " via {base}/v2 WANIPConnection:2 lease 3600 external 203.0.113.7; "
         "asked 1, added 1; after release:"},
        {"a relative control URL joins the location's base", with(service("WANPPPConnection:1", "ppp/ctl")), {},
         30120,
         "mapped 30120 to " + lan_side + " via {base}/ppp/ctl WANPPPConnection:1 lease 3600 external "
         "203.0.113.7; asked 1, added 1; after release:"},
        {"a control URL on another host is refused",
         with(service("WANIPConnection:2", "http://192.168.77.9:5000/ctl") + service("WANIPConnection:1", "/v1")),
         {}, 30120,
         "mapped 30120 to " + lan_side + " via {base}/v1 WANIPConnection:1 lease 3600 external 203.0.113.7; "
         "asked 1, added 1; after release:"},
        {"no usable service", with(service("WANIPConnection:1", "http://192.168.77.9:5000/ctl")), {}, 30120,
         "failed: (no text); asked 0, added 0; after release:"},
        {"a location on another host than the sender", elsewhere, {}, 30120,
         "failed: (no text); asked 0, added 0; after release:"},
        {"port 65530 tries up to 65535", lan(),
         {{65530, other}, {65531, other}, {65532, other}, {65533, other}, {65534, other}, {65535, other}}, 65530,
         "failed: every port near it is taken; asked 6, added 0; after release: 65530>192.168.77.9:30120 "
         "65531>192.168.77.9:30120 65532>192.168.77.9:30120 65533>192.168.77.9:30120 65534>192.168.77.9:30120 "
         "65535>192.168.77.9:30120"},
        {"an external address that can't be read", unknown_external, {}, 30120,
         "mapped 30120 to " + lan_side + " via {base}/ctl/ip WANIPConnection:1 lease 3600 external none; "
         "asked 1, added 1; after release:"},
    };
    for (const auto& scenario : scenarios) {
        auto said = run_scenario(scenario);
        // No value means that the run in its own network gave no result at all, so there is
        // nothing to compare and the remaining scenarios are not tried.
        ASSERT_TRUE(said) << scenario.name;
        EXPECT_EQ(*said, scenario.expected) << scenario.name;
    }
}

// What goes over the wire: every search datagram from both local addresses
// (the window runs out when no reply fits), and the mapping's SOAP requests.
TEST(PortmapRouter, WireBytes) {
    if (!own_network_possible()) GTEST_SKIP() << "no network namespace";
    auto said = in_own_network([] {
        if (!test_support::router_link()) return std::string("no link");
        std::ostringstream out;
        {
            // This router lives in a block of its own, so it is gone before the second one starts.
            FakeRouterSettings silent;
            // No search can come from this address on the test link, so the router records each
            // search but answers none, and map_port has to run out its window and fail.
            silent.answer_only = "192.0.2.1";
            FakeRouter router(silent);
            ::setenv("TAVO_ROUTER", router.search_address().c_str(), 1);
            auto result = map_port(30120);
            out << (std::holds_alternative<MapFailure>(result) ? "failed" : "mapped") << " "
                << router.searches().size();
            // A bar goes before each search, matching the way the expected string is put together
            // below.
            for (const auto& search : router.searches())
                out << "|" << search;
            out << "\n";
        }
        FakeRouter router(lan());
        ::setenv("TAVO_ROUTER", router.search_address().c_str(), 1);
        (void)map_port(30120);
        // map_port also asks for existing mappings and the external address; only the request that
        // adds the mapping is compared here.
        for (const auto& request : router.requests()) {
            if (request.action != "AddPortMapping") continue;
            // Headers are searched for two fixed parts and not compared as a whole, so others may
            // be there in any order. Each part found prints 1 and each one missing prints 0, which
            // makes "1 1" the good case.
            std::string headers = request.headers;
            for (const char* line : {"Content-Type: text/xml; charset=\"utf-8\"\r\n",
                                     "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\""})
                out << (headers.find(line) != std::string::npos) << " ";
            out << request.path << " " << request.body;
        }
        return out.str();
    });
    ASSERT_TRUE(said);
    // Twelve searches are four passes over the three search targets, and the loop below spells
    // them out in the order in which the router must have received them.
    std::string expected = "failed 12";
    for (int i = 0; i < 4; ++i)
        for (std::string_view target : kSearchTargets)
            expected += "|" + search_request(target);
    // soap_body has its exact bytes checked in SearchAndSoapBytes, so it can build the expected
    // body here. What this adds is the choice of arguments and their order: an empty remote host,
    // the same port on both sides and a lease of 3600 seconds.
    expected += "\n1 1 /ctl/ip " +
                soap_body("WANIPConnection:1", "AddPortMapping",
                          {{"NewRemoteHost", ""},
                           {"NewExternalPort", "30120"},
                           {"NewProtocol", "UDP"},
                           {"NewInternalPort", "30120"},
                           {"NewInternalClient", "192.168.77.1"},
                           {"NewEnabled", "1"},
                           {"NewPortMappingDescription", "tavo server"},
                           {"NewLeaseDuration", "3600"}});
    EXPECT_EQ(*said, expected);
}

}  // namespace
}  // namespace norv_net::portmap
