/*
 * Builds and reads the datagram that answers a LAN probe: a fixed prefix followed by one JSON
 * object. reply tries write_entry with the full listing and, while it does not fit in the fixed
 * size, gives up the description and then some player names. Room does the bounded writing and
 * reports whether everything fitted. read_reply checks the prefix and the encoding before it
 * parses.
 */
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
// Writes the members of one object into what is left of the buffer; the first
// write that does not fit spoils the rest.
class Room {
public:
    // The object starts at the given offset, which must not exceed the buffer's size, since fits
    // subtracts one from the other.
    explicit Room(std::span<std::byte> buffer, std::size_t used) : buffer_(buffer), used_(used) { put("{"); }

    void text(std::string_view key, std::string_view value) {
        name(key);
        string(value);
    }
    void number(std::string_view key, std::uint64_t value) {
        // The largest 64-bit value has 20 digits, so the conversion cannot run out of space.
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        name(key);
        put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    void texts(std::string_view key, std::span<const std::string> values) {
        name(key);
        put("[");
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) put(",");
            string(values[i]);
        }
        put("]");
    }
    // The length written, the closing brace included, or nothing when it did not fit.
    std::optional<std::size_t> close() {
        put("}");
        return full_ ? std::nullopt : std::optional(used_);
    }

private:
    // Once a write has failed, every later one is refused, even a shorter one that would fit;
    // otherwise the object could have a hole in it.
    bool fits(std::size_t n) {
        if (full_ || n > buffer_.size() - used_) full_ = true;
        return !full_;
    }
    void put(std::string_view bytes) {
        if (!fits(bytes.size())) return;
        std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }
    void string(std::string_view value) {
        // The length is measured first because the writer below is given no limit.
        if (!fits(proto::json_string_length(value))) return;
        used_ += proto::put_json_string(value, reinterpret_cast<char*>(buffer_.data() + used_));
    }
    void name(std::string_view key) {
        if (!first_) put(",");
        first_ = false;
        string(key);
        put(":");
    }

    std::span<std::byte> buffer_;
    std::size_t used_;
    bool full_ = false;
    bool first_ = true;
};

}  // namespace

// Writes behind the prefix without writing the prefix itself, which the caller must already have
// put in place. The returned length includes it.
Result<std::size_t> write_entry(const Entry& entry, std::span<std::byte, kReplySize> buffer) {
    Room room(buffer, kReplyPrefix.size());
    room.text("name", entry.name);
    if (!entry.description.empty()) room.text("description", entry.description);
    room.texts("tags", entry.tags);
    room.number("port", entry.port);
    room.texts("players", entry.players);
    // The count is sent when it is higher than the number of names, as happens after names have
    // been cut.
    if (entry.shown > entry.players.size()) room.number("player_count", entry.shown);
    room.number("max_players", entry.max_players);
    room.text("fingerprint", entry.fingerprint);
    room.number("version", entry.version);
    room.text("key", entry.key);
    room.text("join", "");
    room.number("seen", 0);
    auto used = room.close();
    if (!used) return Err{"the entry does not fit in " + std::to_string(kReplySize) + " bytes"};
    return *used;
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

    // Each attempt starts again right after the prefix, so what a failed one left behind is
    // overwritten or lies beyond the length that is copied out.
    auto written = write_entry(entry, buffer);
    if (!written && !entry.description.empty()) {
        entry.description = {};
        written = write_entry(entry, buffer);
    }
    if (!written) {
        entry.description = {};
        entry.players = {};
        // Writing with no names shows how much space is left for them. The brackets and the player
        // count are already included in this size.
        auto bare = write_entry(entry, buffer);
        if (!bare) return std::nullopt;
        std::size_t room = kReplySize - *bare, names = 0;
        for (const std::string& name : listing.players) {
            // Each name after the first also needs a comma. With 11 bytes left and names taking 5
            // and 6, the first leaves 6 and the second needs 7, so one name is kept.
            std::size_t takes = proto::json_string_length(name) + (names > 0 ? 1 : 0);
            // Stops at the first name too long instead of trying later ones, because the names
            // sent are a leading part of the list.
            if (takes > room) break;
            room -= takes;
            ++names;
        }
        entry.players = std::span(listing.players).first(names);
        written = write_entry(entry, buffer);
        if (!written) return std::nullopt;
    }
    // Copies just the bytes written into shared, unchangeable storage, since the buffer ends with
    // this call.
    auto bytes = std::make_shared<const Bytes>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));
    return server::NearbyReply{listing.fingerprint, std::move(bytes)};
}

// Returns nothing for a datagram with another prefix, text that is not UTF-8, or an entry that
// does not parse, so stray traffic on the port is simply skipped by probe.
std::optional<proto::Listed> read_reply(ByteView datagram) {
    std::string_view text = text_of(datagram);
    if (!text.starts_with(kReplyPrefix) || !text::is_utf8(text)) return std::nullopt;
    auto entry = proto::parse_listed(text.substr(kReplyPrefix.size()));
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

}  // namespace norv_net::nearby
