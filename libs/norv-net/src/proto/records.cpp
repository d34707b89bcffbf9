/*
 * Gives the protocol's records their behaviour beyond plain data: hashing a bundle, checking looks
 * and props, naming enums and writing JSON. The checks return a verdict or a tidied copy and leave
 * their input untouched. The JSON writers hand over to shared templates, with one overload for
 * each record type.
 */
#include "proto/records.hpp"

#include <nettle/sha2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "proto/read_records.hpp"
#include "proto/write_record.hpp"

namespace norv_net::proto {

namespace {

// Feeds the length before the bytes, so an empty piece still changes the digest by its eight zero
// bytes.
void hash_piece(sha256_ctx& ctx, std::string_view piece) {
    std::uint8_t length[8];
    std::uint64_t n = piece.size();
    // Shifting makes the byte order the same on every host: a length of 258 gives 2, 1 and then
    // six zeros.
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(n >> (8 * i));
    sha256_update(&ctx, sizeof length, length);
    sha256_update(&ctx, piece.size(), reinterpret_cast<const std::uint8_t*>(piece.data()));
}

}  // namespace

// The enum value is the index into the name table and isn't range-checked, so the enumerators and
// the table must keep the same order. The same holds for the two overloads below.
std::string_view name_of(PedOrVehicle v) { return Names<PedOrVehicle>::wire[static_cast<std::size_t>(v)]; }

std::string_view name_of(HandSlot v) { return Names<HandSlot>::wire[static_cast<std::size_t>(v)]; }

std::string_view name_of(ImpactKind v) { return Names<ImpactKind>::wire[static_cast<std::size_t>(v)]; }

Bundle Bundle::make(std::string name, std::vector<std::string> scripts, std::map<std::string, std::string> files) {
    // Must run before the moves below, which would leave emptied strings to hash.
    std::string hash = compute_hash(name, scripts, files);
    return {std::move(name), std::move(hash), std::move(scripts), std::move(files)};
}

std::string Bundle::compute_hash(std::string_view name, const std::vector<std::string>& scripts,
                                 const std::map<std::string, std::string>& files) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    hash_piece(ctx, name);
    // Scripts are hashed in the order given, so reordering them changes the hash, while the map
    // fixes the order of the files.
    for (const auto& script : scripts)
        hash_piece(ctx, script);
    for (const auto& [path, content] : files) {
        hash_piece(ctx, path);
        hash_piece(ctx, content);
    }
    std::byte digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, u8_out(digest));
    return hex(digest);
}

std::uint64_t Bundle::total_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [path, content] : files)
        total += path.size() + content.size();
    return total;
}

JsonValue Impact::to_value() const { return record_value(*this); }

// Works on a copy and drops the optional parts that don't hold, but a bad model or pair refuses
// the whole look.
std::optional<LookVariants> check_look_variants(const LookVariants& looks, std::span<const std::uint32_t> items) {
    auto worn = [&](std::uint32_t item) { return std::find(items.begin(), items.end(), item) != items.end(); };
    LookVariants out = looks;
    // Judged on the input before anything is cleared, since the result also decides below whether
    // a look without pairs or preset is worth returning.
    bool knocked_off_stays = looks.knocked_off.size() == 1 && looks.knocked_off[0] != 0 && !worn(looks.knocked_off[0]);
    if (!knocked_off_stays) out.knocked_off.clear();
    if (out.preset == 0u) out.preset.reset();
    if (looks.model == 0) return std::nullopt;
    // With nothing else to show, a valid knocked-off item is enough by itself; without one the
    // look is empty and refused.
    if (out.pairs.empty() && !out.preset) {
        if (knocked_off_stays) return out;
        return std::nullopt;
    }
    // Tested before the loop, which searches the items once per pair, and before the sort.
    if (out.pairs.size() > 32) return std::nullopt;
    for (const auto& [item, variant] : out.pairs)
        if (item == 0 || variant == 0 || !worn(item)) return std::nullopt;
    // Sorting puts equal items side by side, so comparing neighbours finds every repeat: (7,2),
    // (3,1), (7,5) becomes (3,1), (7,2), (7,5) and is refused. A pair repeated exactly is refused
    // as well.
    std::sort(out.pairs.begin(), out.pairs.end());
    for (std::size_t i = 1; i < out.pairs.size(); ++i)
        if (out.pairs[i].first == out.pairs[i - 1].first) return std::nullopt;
    return out;
}

bool Prop::is_valid() const {
    if (model == 0 || bone > 4095) return false;
    if (offset) {
        // Widened to double so that squaring even the largest float can't overflow.
        double x = (*offset)[0], y = (*offset)[1], z = (*offset)[2];
        // Compares the squared length with 0.5 squared, which saves the root: (0.5, 0, 0) gives
        // 0.25 and passes, (0.5, 0.5, 0) gives 0.5 and fails. The negated form also refuses NaN.
        if (!(x * x + y * y + z * z <= 0.25)) return false;
    }
    if (rotation)
        for (float angle : *rotation)
            if (!(std::fabs(angle) <= 180.0f)) return false;
    return true;
}

// In this group the vector and the records that hold a variant go through write_value, the plain
// structs through write_record.
void write_json(JsonWriter& w, const Vec3& v) { write_value(w, v); }

void write_json(JsonWriter& w, const ImpactTarget& v) { write_value(w, v); }

void write_json(JsonWriter& w, const ResourceRef& v) { write_record(w, v); }

void write_json(JsonWriter& w, const Bundle& v) { write_record(w, v); }

void write_json(JsonWriter& w, const PlayerInfo& v) { write_record(w, v); }

void write_json(JsonWriter& w, const WeatherSegment& v) { write_record(w, v); }

void write_json(JsonWriter& w, const World& v) { write_record(w, v); }

void write_json(JsonWriter& w, const ThingMotion& v) { write_record(w, v); }

void write_json(JsonWriter& w, const Impact& v) { write_record(w, v); }

void write_json(JsonWriter& w, const VehiclePaint& v) { write_record(w, v); }

void write_json(JsonWriter& w, const VehicleLooks& v) { write_record(w, v); }

void write_json(JsonWriter& w, const LookVariants& v) { write_record(w, v); }

void write_json(JsonWriter& w, const Prop& v) { write_record(w, v); }

void write_json(JsonWriter& w, const ThingPlace& v) { write_value(w, v); }

void write_json(JsonWriter& w, const SmallThing& v) { write_record(w, v); }

void write_json(JsonWriter& w, const ThingAction& v) { write_value(w, v); }

void write_json(JsonWriter& w, const NetObject& v) { write_record(w, v); }

void write_json(JsonWriter& w, const Pass& v) { write_record(w, v); }

void write_json(JsonWriter& w, const Place& v) { write_record(w, v); }

void write_json(JsonWriter& w, const Page& v) { write_record(w, v); }

bool is_guest_key(std::string_view key) { return key.starts_with("guest:"); }

std::string short_key(std::string_view key) {
    // Count characters, not bytes, so a key that is not ASCII is never cut
    // inside a character.
    std::size_t chars = 0, i = 0;
    for (; i < key.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so they move the cut along
        // without being counted.
        if ((static_cast<unsigned char>(key[i]) & 0xC0) == 0x80) continue;
        // Stops at the first byte of the ninth character, so the eighth is kept whole:
        // "guest:abcd" gives "guest:ab", and nine two-byte characters give 16 bytes. A shorter key
        // runs to its end.
        if (chars == 8) break;
        ++chars;
    }
    return std::string(key.substr(0, i));
}

}  // namespace norv_net::proto
