#pragma once

// The LAN answers: one ready-made reply per listing the server answers for,
// and the further names (its public addresses) a probe may ask by. The run
// loop writes it, the LAN responder reads it; its own mutex is taken alone.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace norv_net::server {

// A listing's key and the reply datagram made for it, shared so that answering copies no bytes.
struct NearbyReply {
    std::string key;
    std::shared_ptr<const Bytes> reply;
};

class NearbyNames {
public:
    // Replaces every entry; the names stay.
    void set(std::vector<NearbyReply> entries);
    // Adds a name unless it is there already; names are never removed.
    void add(std::string name);
    // The replies a probe's request gets, in entry order: all of them for "*"
    // or one of the names (ASCII case ignored), else those whose key it names
    // by key or join code.
    std::vector<std::shared_ptr<const Bytes>> matches(std::string_view request) const;

private:
    mutable std::mutex lock_;
    std::vector<NearbyReply> entries_;
    std::vector<std::string> names_;
};

}  // namespace norv_net::server
