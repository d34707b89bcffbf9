#include "nearby/reply.hpp"

#include <charconv>
#include <cstring>
#include <memory>

#include "base/text.hpp"
#include "proto/json_write.hpp"

namespace norv_net::nearby {

namespace {

// Writes into what is left of the buffer; the first write that does not fit
// spoils the rest.
class Room {
public:
    explicit Room(std::span<std::byte> buffer, std::size_t used) : buffer_(buffer), used_(used) {}

    void put(std::string_view text) {
        if (!fits(text.size())) return;
        std::memcpy(buffer_.data() + used_, text.data(), text.size());
        used_ += text.size();
    }
    void string(std::string_view text) {
        if (!fits(proto::json_string_length(text))) return;
        used_ += proto::put_json_string(text, reinterpret_cast<char*>(buffer_.data() + used_));
    }
    void number(std::uint64_t n) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    void key(std::string_view name, bool first = false) {
        if (!first) put(",");
        string(name);
        put(":");
    }
    void strings(std::span<const std::string> texts) {
        put("[");
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) put(",");
            string(texts[i]);
        }
        put("]");
    }

    bool full() const { return full_; }
    std::size_t used() const { return used_; }

private:
    bool fits(std::size_t n) {
        if (full_ || n > buffer_.size() - used_) full_ = true;
        return !full_;
    }

    std::span<std::byte> buffer_;
    std::size_t used_;
    bool full_ = false;
};

}  // namespace

Result<std::size_t> write_entry(const Entry& entry, std::span<std::byte, kReplySize> buffer) {
    Room room(buffer, kReplyPrefix.size());
    room.put("{");
    room.key("name", true);
    room.string(entry.name);
    if (!entry.description.empty()) {
        room.key("description");
        room.string(entry.description);
    }
    room.key("tags");
    room.strings(entry.tags);
    room.key("port");
    room.number(entry.port);
    room.key("players");
    room.strings(entry.players);
    if (entry.shown > entry.players.size()) {
        room.key("player_count");
        room.number(entry.shown);
    }
    room.key("max_players");
    room.number(entry.max_players);
    room.key("fingerprint");
    room.string(entry.fingerprint);
    room.key("version");
    room.number(entry.version);
    room.key("key");
    room.string(entry.key);
    room.key("join");
    room.put("\"\"");
    room.key("seen");
    room.put("0}");
    if (room.full()) return Err{std::string("the entry does not fit in ") + std::to_string(kReplySize) + " bytes"};
    return room.used();
}

std::optional<server::NearbyReply> reply(std::uint16_t port, const proto::ListingInfo& listing, std::string_view key) {
    std::array<std::byte, kReplySize> buffer;
    std::memcpy(buffer.data(), kReplyPrefix.data(), kReplyPrefix.size());
    Entry entry{
        listing.name,        listing.description,
        listing.tags,        port,
        listing.players,     proto::advertised_count(listing.players.size(), listing.player_count, listing.max_players),
        listing.max_players, listing.fingerprint,
        listing.version,     key};

    auto written = write_entry(entry, buffer);
    if (!written && !entry.description.empty()) {
        entry.description = {};
        written = write_entry(entry, buffer);
    }
    if (!written) {
        entry.description = {};
        entry.players = {};
        auto bare = write_entry(entry, buffer);
        if (!bare) return std::nullopt;
        std::size_t room = kReplySize - *bare, names = 0;
        for (const std::string& name : listing.players) {
            std::size_t takes = proto::json_string_length(name) + (names > 0 ? 1 : 0);
            if (takes > room) break;
            room -= takes;
            ++names;
        }
        entry.players = std::span(listing.players).first(names);
        written = write_entry(entry, buffer);
        if (!written) return std::nullopt;
    }
    auto bytes = std::make_shared<const Bytes>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));
    return server::NearbyReply{listing.fingerprint, std::move(bytes)};
}

std::optional<proto::Listed> read_reply(ByteView datagram) {
    std::string_view text = text_of(datagram);
    if (!text.starts_with(kReplyPrefix) || !text::is_utf8(text)) return std::nullopt;
    auto entry = proto::parse_listed(text.substr(kReplyPrefix.size()));
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

}  // namespace norv_net::nearby
