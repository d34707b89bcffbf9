/*
 * Plays a router for tests with two threads: one answers UDP searches with the address of the
 * device description, the other serves that description and the SOAP calls that change the mapping
 * table. The constructor opens both sockets and learns the HTTP port before it starts the threads,
 * since the search reply contains that port. `serve_http` reads a request and `answer` records it
 * and builds the reply. The table and the records are shared with the test's thread under
 * `mutex_`. Both threads wait in short polls so that they notice `stopping_`.
 */
#include "fake_router.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace norv_net::test_support {

namespace {

// Gives the text after the first `open` up to the next `close`: "GET /ctl/ip HTTP/1.1" with two
// spaces as marks gives "/ctl/ip". Without `open` the result is empty; without `close` the count
// is larger than what is left, so the rest of the text is returned.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    std::size_t at = text.find(open);
    if (at == std::string::npos) return {};
    at += open.size();
    return text.substr(at, text.find(close, at) - at);
}

// Matches a bare tag without attributes or prefix and returns the text as sent, with no XML
// entities decoded. A missing argument is an empty string.
std::string argument(const std::string& body, const std::string& name) {
    return between(body, "<" + name + ">", "</" + name + ">");
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    // Steps past the inserted text, so a replacement that contains `what` is not replaced again
    // without end. `what` must not be empty.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

// Returns a descriptor the caller must close, or -1 with nothing left open. Port 0 lets the system
// pick a free one; a stream socket is also put into listening.
int bound_socket(int type, const std::string& address, std::uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// False on a timeout and on a poll error alike. A closed connection counts as readable, and the
// read that follows then returns 0.
bool readable(int fd, int ms) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, ms) == 1;
}

// The length and "Connection: close" tell the client where the reply ends, as `serve_http` handles
// one request per connection. Any status but 200 gets the text of a 500.
std::string response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
           "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// `inner` goes in as it is, so it must already be well-formed XML.
std::string soap_reply(const std::string& action, const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
           action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

std::string soap_fault(int code, const std::string& description) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + description +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

}  // namespace

// Changes the network of the namespace the process is in, so it needs the rights for that. The
// chain stops at the first command that fails, and a second call in the same namespace fails
// because v0 already exists.
bool router_link() {
    return std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                       "ip addr add 192.168.77.1/24 dev v0 && ip addr add 192.168.77.2/24 dev v1 && "
                       "ip link set v0 up && ip link set v1 up") == 0;
}

// The service sits in a device nested inside the root device, so a client has to search the inner
// device lists. The control URL is relative and must be resolved against the description's
// address.
std::string default_description() {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceList><device>"
           "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
           "<controlURL>/ctl/ip</controlURL></service></serviceList></device></deviceList></device></root>";
}

FakeRouter::FakeRouter(FakeRouterSettings settings) : settings_(std::move(settings)) {
    ssdp_ = bound_socket(SOCK_DGRAM, settings_.address, 1900);
    http_ = bound_socket(SOCK_STREAM, settings_.address, 0);
    // The socket was bound to port 0, so the port the system chose has to be asked for.
    if (http_ >= 0) {
        sockaddr_in at{};
        socklen_t size = sizeof at;
        ::getsockname(http_, reinterpret_cast<sockaddr*>(&at), &size);
        http_port_ = ntohs(at.sin_port);
    }
    // If either socket failed, no thread starts and `serving()` stays false; tests should check
    // it.
    if (!serving()) return;
    ssdp_thread_ = std::thread([this] { serve_ssdp(); });
    http_thread_ = std::thread([this] { serve_http(); });
}

FakeRouter::~FakeRouter() {
    // The threads end before the descriptors are closed; otherwise one could still poll a number
    // the system has given to another file. They are not joinable when the constructor gave up
    // early.
    stopping_ = true;
    if (ssdp_thread_.joinable()) ssdp_thread_.join();
    if (http_thread_.joinable()) http_thread_.join();
    if (ssdp_ >= 0) ::close(ssdp_);
    if (http_ >= 0) ::close(http_);
}

std::string FakeRouter::search_address() const { return settings_.address + ":1900"; }

void FakeRouter::add(std::uint16_t external, FakeMappingEntry entry) {
    std::lock_guard lock(mutex_);
    // Replaces an entry on the same port without the conflict check a client's AddPortMapping
    // meets, so a test can plant another machine's mapping.
    mappings_[external] = std::move(entry);
}

std::map<std::uint16_t, FakeMappingEntry> FakeRouter::mappings() const {
    std::lock_guard lock(mutex_);
    return mappings_;
}

std::vector<std::string> FakeRouter::searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
}

std::vector<FakeRequest> FakeRouter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeRouter::actions() const {
    std::vector<std::string> out;
    // Works on the copy `requests()` returns, so the lock is not held here. A GET has no action
    // and is left out.
    for (const auto& request : requests())
        if (!request.action.empty()) out.push_back(request.action);
    return out;
}

void FakeRouter::serve_ssdp() {
    const std::string host = settings_.location_host.empty()
                                 ? settings_.address + ":" + std::to_string(http_port_)
                                 : settings_.location_host;
    // Built once, as neither host nor port changes while the thread runs. The location header has
    // a space before its colon, so a client that looks for "Location:" exactly will not find it.
    const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                              "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLocation : http://" +
                              host + "/rootDesc.xml\r\nSERVER: fake/1 UPnP/1.1\r\n\r\n";
    while (!stopping_) {
        // The short wait bounds how long the destructor waits for this thread.
        if (!readable(ssdp_, 20)) continue;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t n = ::recvfrom(ssdp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n <= 0) continue;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the sender is checked, so `searches()` also holds those left
            // unanswered. The content is not examined: any datagram counts as a search.
            searches_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        char sender[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        if (!settings_.answer_only.empty() && settings_.answer_only != sender) continue;
        ::sendto(ssdp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
}

void FakeRouter::serve_http() {
    while (!stopping_) {
        if (!readable(http_, 20)) continue;
        int fd = ::accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string in;
        std::size_t header_end = std::string::npos;
        std::size_t length = 0;
        // Reads until the header and the announced body are in, the client closes, or two seconds
        // pass in silence. If the header is complete by then, the request is answered with
        // whatever part of the body came.
        while (!stopping_ && readable(fd, 2000)) {
            char buffer[4096];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            in.append(buffer, static_cast<std::size_t>(n));
            // Searches the whole text gathered so far, so an empty line split between two reads is
            // still found.
            if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = in.substr(0, header_end);
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (std::size_t at = lower.find("content-length:"); at != std::string::npos)
                    length = std::stoul(lower.substr(at + 15));
            }
            // With the header ending at 200 and a length of 350, the request is complete at 554
            // bytes, the 4 being the empty line's. Without a length header the body counts as
            // empty.
            if (header_end != std::string::npos && in.size() >= header_end + 4 + length) break;
        }
        if (header_end == std::string::npos) {
            ::close(fd);
            continue;
        }
        FakeRequest request;
        std::string first = in.substr(0, in.find("\r\n"));
        request.method = first.substr(0, first.find(' '));
        request.path = between(first, " ", " ");
        // For a first line of 21 characters and a header end at 200, this takes 177 characters
        // from 23 on, leaving out the line break after the first line.
        request.headers = in.substr(first.size() + 2, header_end - first.size() - 2);
        request.body = in.substr(header_end + 4);
        // Must come before the silence test below, since `answer` fills in the action that test
        // compares.
        std::string out = answer(request);
        if (!action_silenced(request)) {
            (void)::write(fd, out.data(), out.size());
        } else {
            // Holds the connection until the client gives up.
            while (!stopping_) {
                char c;
                // A read of 0 or less means the client has closed or failed; bytes it still sends
                // are thrown away. Until then no other connection is served.
                if (readable(fd, 20) && ::read(fd, &c, 1) <= 0) break;
            }
        }
        ::close(fd);
    }
}

bool FakeRouter::action_silenced(const FakeRequest& request) const {
    return !settings_.silent_action.empty() && request.action == settings_.silent_action;
}

std::string FakeRouter::answer(FakeRequest& request) {
    // Held for the whole answer, so a test sees a request and its effect on the table together.
    // `add`, `mappings` and `requests` take the same non-recursive mutex and must not be called
    // from here.
    std::lock_guard lock(mutex_);
    if (request.method == "GET") {
        // A GET for any path gets the description; the path is recorded for the test to check.
        requests_.push_back(request);
        std::string base = "http://" + settings_.address + ":" + std::to_string(http_port_);
        std::string description = settings_.description.empty() ? default_description() : settings_.description;
        return response(200, replace_all(description, "{base}", base));
    }
    // A header ending in `WANIPConnection:1#AddPortMapping"` gives "AddPortMapping".
    request.action = between(request.headers, "#", "\"");
    // Recorded before the silence test, so a request left without an answer still appears in
    // `requests()`.
    requests_.push_back(request);
    if (action_silenced(request)) return {};
    const std::string& body = request.body;
    const std::string& action = request.action;
    if (action == "GetExternalIPAddress")
        return response(200, soap_reply(action, "<NewExternalIPAddress>" + settings_.external_address +
                                                    "</NewExternalIPAddress>"));
    // The leading zero turns a missing argument into 0 and leaves a number unchanged: "08080" is
    // read as decimal 8080. The table is keyed by external port alone, so a TCP and a UDP mapping
    // of one port share an entry.
    std::uint16_t port = static_cast<std::uint16_t>(std::stoul("0" + argument(body, "NewExternalPort")));
    auto found = mappings_.find(port);
    if (action == "GetSpecificPortMappingEntry") {
        if (found == mappings_.end()) return response(500, soap_fault(714, "NoSuchEntryInArray"));
        const FakeMappingEntry& e = found->second;
        return response(200, soap_reply(action, "<NewInternalPort>" + std::to_string(e.internal_port) +
                                                    "</NewInternalPort><NewInternalClient>" + e.client +
                                                    "</NewInternalClient><NewEnabled>1</NewEnabled>"
                                                    "<NewPortMappingDescription>" +
                                                    e.description + "</NewPortMappingDescription><NewLeaseDuration>" +
                                                    std::to_string(e.lease) + "</NewLeaseDuration>"));
    }
    if (action == "AddPortMapping") {
        FakeMappingEntry entry{argument(body, "NewInternalClient"),
                               static_cast<std::uint16_t>(std::stoul("0" + argument(body, "NewInternalPort"))),
                               argument(body, "NewPortMappingDescription"),
                               static_cast<std::uint32_t>(std::stoul("0" + argument(body, "NewLeaseDuration")))};
        // Comes before the conflict test: with `permanent_only`, a lease of 3600 gets 725 even on
        // a port another client holds.
        if (settings_.permanent_only && entry.lease != 0)
            return response(500, soap_fault(725, "OnlyPermanentLeasesSupported"));
        // Only another client's entry is a conflict. The same client may map the port again, which
        // replaces its lease, description and internal port.
        if (found != mappings_.end() && found->second.client != entry.client)
            return response(500, soap_fault(718, "ConflictInMappingEntry"));
        mappings_[port] = entry;
        return response(200, soap_reply(action, ""));
    }
    if (action == "DeletePortMapping") {
        if (found == mappings_.end()) return response(500, soap_fault(714, "NoSuchEntryInArray"));
        // Removes the entry whichever client it names; the sender is not compared.
        mappings_.erase(found);
        return response(200, soap_reply(action, ""));
    }
    return response(500, soap_fault(401, "Invalid Action"));
}

}  // namespace norv_net::test_support
