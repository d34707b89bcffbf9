#include "proto/records.hpp"

#include <nettle/sha2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "bytes.hpp"
#include "hex.hpp"

namespace norv_net::proto {

namespace {

void write_u32_pairs(JsonWriter& w, const std::vector<U32Pair>& pairs) {
    w.begin_array();
    for (const auto& [a, b] : pairs) {
        w.begin_array();
        w.u64(a);
        w.u64(b);
        w.end_array();
    }
    w.end_array();
}

void write_u32_list(JsonWriter& w, std::span<const std::uint32_t> list) {
    w.begin_array();
    for (auto n : list)
        w.u64(n);
    w.end_array();
}

void write_id_rev(JsonWriter& w, std::uint64_t id, std::uint64_t rev) {
    w.key("id");
    w.u64(id);
    w.key("rev");
    w.u64(rev);
}

// The number a float's JSON text stands for, so that a value tree holds
// 0.1 where the text says 0.1 (and null where the text says null).
JsonValue float_value(float x) {
    if (!std::isfinite(x)) return nullptr;
    std::string text;
    append_f32(text, x);
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
}

JsonValue vec3_value(const Vec3& v) {
    return JsonValue::Array{float_value(v[0]), float_value(v[1]), float_value(v[2])};
}

void hash_piece(sha256_ctx& ctx, std::string_view piece) {
    std::uint8_t length[8];
    std::uint64_t n = piece.size();
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(n >> (8 * i));
    sha256_update(&ctx, sizeof length, length);
    sha256_update(&ctx, piece.size(), reinterpret_cast<const std::uint8_t*>(piece.data()));
}

}  // namespace

std::string_view name_of(PedOrVehicle v) { return v == PedOrVehicle::Vehicle ? "vehicle" : "ped"; }

std::string_view name_of(HandSlot v) { return v == HandSlot::Left ? "Left" : "Right"; }

std::string_view name_of(ImpactKind v) {
    switch (v) {
    case ImpactKind::Melee:
        return "melee";
    case ImpactKind::Bullet:
        return "bullet";
    case ImpactKind::Vehicle:
        return "vehicle";
    case ImpactKind::Push:
        return "push";
    case ImpactKind::Explosion:
        return "explosion";
    case ImpactKind::Other:
        return "other";
    }
    return "other";
}

Bundle Bundle::make(std::string name, std::vector<std::string> scripts, std::map<std::string, std::string> files) {
    std::string hash = compute_hash(name, scripts, files);
    return {std::move(name), std::move(hash), std::move(scripts), std::move(files)};
}

std::string Bundle::compute_hash(std::string_view name, const std::vector<std::string>& scripts,
                                 const std::map<std::string, std::string>& files) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    hash_piece(ctx, name);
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

JsonValue Impact::to_value() const {
    JsonValue::Object target_obj;
    if (auto* p = std::get_if<ImpactTarget::Player>(&target.value))
        target_obj.emplace_back("player", p->id);
    else
        target_obj.emplace_back("object", std::get<ImpactTarget::Object>(target.value).id);
    return JsonValue::Object{
        {"target", std::move(target_obj)},
        {"kind", std::string(name_of(kind))},
        {"damage", damage},
        {"weapon", weapon},
        {"bone", bone},
        {"at", vec3_value(at)},
        {"impulse", vec3_value(impulse)},
        {"ragdoll", ragdoll},
    };
}

std::optional<LookVariants> LookVariants::validate(std::span<const std::uint32_t> items) const {
    auto worn = [&](std::uint32_t item) { return std::find(items.begin(), items.end(), item) != items.end(); };
    LookVariants out = *this;
    bool knocked_off_stays = knocked_off.size() == 1 && knocked_off[0] != 0 && !worn(knocked_off[0]);
    if (!knocked_off_stays) out.knocked_off.clear();
    if (out.preset == 0u) out.preset.reset();
    if (model == 0) return std::nullopt;
    if (out.pairs.empty() && !out.preset) {
        if (knocked_off_stays) return out;
        return std::nullopt;
    }
    if (out.pairs.size() > 32) return std::nullopt;
    for (const auto& [item, variant] : out.pairs)
        if (item == 0 || variant == 0 || !worn(item)) return std::nullopt;
    std::sort(out.pairs.begin(), out.pairs.end());
    for (std::size_t i = 1; i < out.pairs.size(); ++i)
        if (out.pairs[i].first == out.pairs[i - 1].first) return std::nullopt;
    return out;
}

bool Prop::is_valid() const {
    if (model == 0 || bone > 4095) return false;
    if (offset) {
        double x = (*offset)[0], y = (*offset)[1], z = (*offset)[2];
        if (!(x * x + y * y + z * z <= 0.25)) return false;
    }
    if (rotation)
        for (float angle : *rotation)
            if (!(std::fabs(angle) <= 180.0f)) return false;
    return true;
}

void write_json(JsonWriter& w, const Vec3& v) {
    w.begin_array();
    w.f32(v[0]);
    w.f32(v[1]);
    w.f32(v[2]);
    w.end_array();
}

void write_json(JsonWriter& w, const ImpactTarget& v) {
    w.begin_object();
    if (auto* p = std::get_if<ImpactTarget::Player>(&v.value)) {
        w.key("player");
        w.u64(p->id);
    } else {
        w.key("object");
        w.u64(std::get<ImpactTarget::Object>(v.value).id);
    }
    w.end_object();
}

void write_json(JsonWriter& w, const ResourceRef& v) {
    w.begin_object();
    w.key("name");
    w.string(v.name);
    w.key("hash");
    w.string(v.hash);
    w.end_object();
}

void write_json(JsonWriter& w, const Bundle& v) {
    w.begin_object();
    w.key("name");
    w.string(v.name);
    w.key("hash");
    w.string(v.hash);
    w.key("scripts");
    w.begin_array();
    for (const auto& s : v.scripts)
        w.string(s);
    w.end_array();
    w.key("files");
    w.begin_object();
    for (const auto& [path, content] : v.files) {
        w.key(path);
        w.string(content);
    }
    w.end_object();
    w.end_object();
}

void write_json(JsonWriter& w, const PlayerInfo& v) {
    w.begin_object();
    w.key("id");
    w.u64(v.id);
    w.key("name");
    w.string(v.name);
    w.key("key");
    w.string(v.key);
    if (v.fluxer) {
        w.key("fluxer");
        w.string(*v.fluxer);
    }
    w.end_object();
}

void write_json(JsonWriter& w, const WeatherSegment& v) {
    w.begin_object();
    w.key("epoch");
    w.u64(v.epoch);
    w.key("revision");
    w.u64(v.revision);
    w.key("from");
    w.u64(v.from);
    w.key("to");
    w.u64(v.to);
    w.key("start_ms");
    w.u64(v.start_ms);
    w.key("duration_ms");
    w.u64(v.duration_ms);
    w.key("sample_ms");
    w.u64(v.sample_ms);
    w.end_object();
}

void write_json(JsonWriter& w, const World& v) {
    w.begin_object();
    w.key("hour");
    w.u64(v.hour);
    w.key("minute");
    w.u64(v.minute);
    w.key("second");
    w.u64(v.second);
    w.key("ms_per_minute");
    w.u64(v.ms_per_minute);
    w.key("weather");
    w.u64(v.weather);
    w.key("ambient");
    w.boolean(v.ambient);
    if (v.weather_segment) {
        w.key("weather_segment");
        write_json(w, *v.weather_segment);
    }
    if (v.traffic) {
        w.key("traffic");
        w.f64(*v.traffic);
    }
    if (v.people) {
        w.key("people");
        w.f64(*v.people);
    }
    w.end_object();
}

void write_json(JsonWriter& w, const ThingMotion& v) {
    w.begin_object();
    write_id_rev(w, v.id, v.rev);
    w.key("seq");
    w.u64(v.seq);
    w.key("pos");
    write_json(w, v.pos);
    w.end_object();
}

void write_json(JsonWriter& w, const Impact& v) {
    w.begin_object();
    w.key("target");
    write_json(w, v.target);
    w.key("kind");
    w.string(name_of(v.kind));
    w.key("damage");
    w.i64(v.damage);
    w.key("weapon");
    w.u64(v.weapon);
    w.key("bone");
    w.i64(v.bone);
    w.key("at");
    write_json(w, v.at);
    w.key("impulse");
    write_json(w, v.impulse);
    w.key("ragdoll");
    w.boolean(v.ragdoll);
    w.end_object();
}

void write_json(JsonWriter& w, const VehiclePaint& v) {
    w.begin_object();
    w.key("kit");
    w.u64(v.kit);
    w.key("slots");
    write_u32_list(w, v.slots);
    w.end_object();
}

void write_json(JsonWriter& w, const VehicleLooks& v) {
    w.begin_object();
    w.key("version");
    w.u64(v.version);
    w.key("model");
    w.u64(v.model);
    w.key("kit");
    w.u64(v.kit);
    w.key("preset");
    w.u64(v.preset);
    w.key("parts");
    write_u32_pairs(w, v.parts);
    w.key("parts_complete");
    w.boolean(v.parts_complete);
    if (v.extras_mask) {
        w.key("extras_mask");
        w.u64(*v.extras_mask);
    }
    if (v.dirt_level) {
        w.key("dirt_level");
        w.u64(*v.dirt_level);
    }
    w.end_object();
}

void write_json(JsonWriter& w, const LookVariants& v) {
    w.begin_object();
    w.key("model");
    w.u64(v.model);
    w.key("pairs");
    write_u32_pairs(w, v.pairs);
    if (v.preset) {
        w.key("preset");
        w.u64(*v.preset);
    }
    if (!v.knocked_off.empty()) {
        w.key("knocked_off");
        write_u32_list(w, v.knocked_off);
    }
    w.end_object();
}

void write_json(JsonWriter& w, const Prop& v) {
    w.begin_object();
    w.key("model");
    w.u64(v.model);
    w.key("bone");
    w.u64(v.bone);
    w.key("offset");
    if (v.offset)
        write_json(w, *v.offset);
    else
        w.null();
    w.key("rotation");
    if (v.rotation)
        write_json(w, *v.rotation);
    else
        w.null();
    w.end_object();
}

void write_json(JsonWriter& w, const ThingPlace& v) {
    w.begin_object();
    if (auto* a = std::get_if<ThingPlace::Attached>(&v.value)) {
        w.key("Attached");
        w.begin_object();
        w.key("holder");
        w.u64(a->holder);
        w.key("slot");
        w.string(name_of(a->slot));
        w.end_object();
    } else {
        const auto& l = std::get<ThingPlace::Loose>(v.value);
        w.key("Loose");
        w.begin_object();
        w.key("pos");
        write_json(w, l.pos);
        w.key("moving");
        w.boolean(l.moving);
        w.key("seq");
        w.u64(l.seq);
        w.end_object();
    }
    w.end_object();
}

void write_json(JsonWriter& w, const SmallThing& v) {
    w.begin_object();
    write_id_rev(w, v.id, v.rev);
    w.key("prop");
    write_json(w, v.prop);
    w.key("place");
    write_json(w, v.place);
    w.end_object();
}

void write_json(JsonWriter& w, const ThingAction& v) {
    struct Visit {
        JsonWriter& w;
        void operator()(const ThingAction::Make& a) {
            w.key("Make");
            w.begin_object();
            w.key("prop");
            write_json(w, a.prop);
            w.key("slot");
            w.string(name_of(a.slot));
            w.end_object();
        }
        void operator()(const ThingAction::Stow& a) {
            w.key("Stow");
            w.begin_object();
            write_id_rev(w, a.id, a.rev);
            w.end_object();
        }
        void operator()(const ThingAction::Take& a) {
            w.key("Take");
            w.begin_object();
            write_id_rev(w, a.id, a.rev);
            w.key("slot");
            w.string(name_of(a.slot));
            w.end_object();
        }
        void operator()(const ThingAction::Drop& a) { placed("Drop", a.id, a.rev, a.pos); }
        void operator()(const ThingAction::Rest& a) { placed("Rest", a.id, a.rev, a.pos); }
        void placed(std::string_view name, std::uint64_t id, std::uint64_t rev, const Vec3& pos) {
            w.key(name);
            w.begin_object();
            write_id_rev(w, id, rev);
            w.key("pos");
            write_json(w, pos);
            w.end_object();
        }
    };
    w.begin_object();
    std::visit(Visit{w}, v.value);
    w.end_object();
}

void write_json(JsonWriter& w, const NetObject& v) {
    w.begin_object();
    if (v.auto_place) {
        w.key("auto_place");
        w.boolean(true);
    }
    w.key("id");
    w.u64(v.id);
    w.key("owner");
    w.u64(v.owner);
    w.key("kind");
    w.string(name_of(v.kind));
    w.key("model");
    w.u64(v.model);
    w.key("pos");
    write_json(w, v.pos);
    w.key("heading");
    w.f32(v.heading);
    w.key("tag");
    w.u64(v.tag);
    if (v.parked_source) {
        w.key("parked_source");
        w.begin_array();
        w.u64(v.parked_source->first);
        w.u64(v.parked_source->second);
        w.end_array();
    }
    if (v.street) {
        w.key("street");
        w.begin_array();
        w.u64(std::get<0>(*v.street));
        w.u64(std::get<1>(*v.street));
        w.u64(std::get<2>(*v.street));
        w.end_array();
    }
    if (v.paint_epoch) {
        w.key("paint_epoch");
        w.u64(*v.paint_epoch);
    }
    if (v.paint) {
        w.key("paint");
        write_json(w, *v.paint);
    }
    w.key("owner_epoch");
    w.u64(v.owner_epoch);
    if (v.looks) {
        w.key("looks");
        write_json(w, *v.looks);
    }
    w.end_object();
}

void write_json(JsonWriter& w, const Pass& v) {
    w.begin_object();
    w.key("data");
    w.string(v.data);
    w.key("signature");
    w.string(v.signature);
    w.end_object();
}

void write_json(JsonWriter& w, const Place& v) {
    w.begin_object();
    w.key("handle");
    w.string(v.handle);
    w.key("generation");
    w.u64(v.generation);
    w.key("revision");
    w.u64(v.revision);
    w.key("pos");
    write_json(w, v.pos);
    w.key("radius");
    w.f32(v.radius);
    w.key("inside");
    w.boolean(v.inside);
    w.end_object();
}

void write_json(JsonWriter& w, const Page& v) {
    w.begin_object();
    w.key("epoch");
    w.u64(v.epoch);
    w.key("view");
    w.u64(v.view);
    w.key("seq");
    w.u64(v.seq);
    w.key("records");
    w.begin_array();
    for (const auto& place : v.records)
        write_json(w, place);
    w.end_array();
    w.end_object();
}

bool is_guest_key(std::string_view key) { return key.starts_with("guest:"); }

std::string short_key(std::string_view key) {
    // Count characters, not bytes, so a key that is not ASCII is never cut
    // inside a character.
    std::size_t chars = 0, i = 0;
    for (; i < key.size(); ++i) {
        if ((static_cast<unsigned char>(key[i]) & 0xC0) == 0x80) continue;
        if (chars == 8) break;
        ++chars;
    }
    return std::string(key.substr(0, i));
}

}  // namespace norv_net::proto
