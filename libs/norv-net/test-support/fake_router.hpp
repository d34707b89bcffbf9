#pragma once

// A home router of the tests' own: an SSDP responder on port 1900 and an HTTP
// server for its device description and the WAN connection's SOAP requests,
// keeping a table of port mappings. It serves on one address, which must be
// this machine's (a veth end in a namespace the test made).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norv_net::test_support {

struct FakeMappingEntry {
    std::string client;
    std::uint16_t internal_port = 0;
    std::string description;
    std::uint32_t lease = 0;
    bool operator==(const FakeMappingEntry&) const = default;
};

struct FakeRouterSettings {
    std::string address = "192.168.77.2";
    // Answers only searches from this address; empty: every search.
    std::string answer_only;
    // The device description; "{base}" stands for "http://address:port".
    // Empty: one WANIPConnection:1 service at "/ctl/ip".
    std::string description;
    // The host written into the search reply's location; empty: the router's own address with its port.
    std::string location_host;
    std::string external_address = "203.0.113.7";
    // Refuses every lease but 0 with error 725.
    bool permanent_only = false;
    // The SOAP action it reads and never answers; empty: it answers every one.
    std::string silent_action;
};

struct FakeRequest {
    std::string method;
    std::string path;
    std::string headers;  // the header lines as sent
    std::string body;
    std::string action;   // the SOAPAction's action name
};

// In a network namespace of the test's own: a veth pair, 192.168.77.1/24 on
// v0 (the server's side) and 192.168.77.2/24 on v1 (the router's), both up.
bool router_link();

std::string default_description();

class FakeRouter {
public:
    explicit FakeRouter(FakeRouterSettings settings);
    ~FakeRouter();
    FakeRouter(const FakeRouter&) = delete;
    FakeRouter& operator=(const FakeRouter&) = delete;

    bool serving() const { return ssdp_ >= 0 && http_ >= 0; }
    std::uint16_t http_port() const { return http_port_; }
    // "address:1900", for TAVO_ROUTER.
    std::string search_address() const;

    void add(std::uint16_t external, FakeMappingEntry entry);
    std::map<std::uint16_t, FakeMappingEntry> mappings() const;
    std::vector<std::string> searches() const;
    std::vector<FakeRequest> requests() const;
    // The SOAP actions asked for, in order.
    std::vector<std::string> actions() const;

private:
    void serve_ssdp();
    void serve_http();
    std::string answer(FakeRequest& request);
    bool action_silenced(const FakeRequest& request) const;

    FakeRouterSettings settings_;
    int ssdp_ = -1;
    int http_ = -1;
    std::uint16_t http_port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::uint16_t, FakeMappingEntry> mappings_;
    std::vector<std::string> searches_;
    std::vector<FakeRequest> requests_;
    std::thread ssdp_thread_;
    std::thread http_thread_;
};

}  // namespace norv_net::test_support
