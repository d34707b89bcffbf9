/*
 * Holds the LAN replies and picks those a probe gets, with writers and reader meeting under one
 * mutex.
 */
#include "server/nearby_names.hpp"

#include <algorithm>
#include <utility>

#include "reach/join_code.hpp"
#include "base/text.hpp"

namespace norv_net::server {

void NearbyNames::set(std::vector<NearbyReply> entries) {
    // Declared outside the block so that the replaced entries are freed after the mutex is
    // released and a probe does not wait for that.
    std::vector<NearbyReply> old;
    {
        std::lock_guard hold(lock_);
        old = std::exchange(entries_, std::move(entries));
    }
}

void NearbyNames::add(std::string name) {
    std::lock_guard hold(lock_);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(std::move(name));
}

std::vector<std::shared_ptr<const Bytes>> NearbyNames::matches(std::string_view request) const {
    std::string lowered = text::lower_ascii(request);
    std::lock_guard hold(lock_);
    // Sizes are compared first, so a stored name is lowered only when its length already matches.
    bool all = request == "*" || std::any_of(names_.begin(), names_.end(), [&](const std::string& name) {
                   return name.size() == lowered.size() && text::lower_ascii(name) == lowered;
               });
    std::vector<std::shared_ptr<const Bytes>> out;
    for (const NearbyReply& entry : entries_)
        if (all || meet::code_matches(request, entry.key)) out.push_back(entry.reply);
    return out;
}

}  // namespace norv_net::server
