// Whatever the writers put on the wire, the readers must take back as the
// same value: checked over many generated values of every variant.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "proto/client_msg.hpp"
#include "proto/datagram.hpp"
#include "proto/read_client_msg.hpp"
#include "proto/read_say.hpp"
#include "proto/read_server_msg.hpp"
#include "proto/say.hpp"
#include "proto/server_msg.hpp"

namespace norv_net::proto {
namespace {

class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    bool coin() { return rng_() & 1; }
    std::uint64_t below(std::uint64_t n) { return rng_() % n; }

    template <class T>
    T integer() {
        // Mostly the edges, where widths are checked.
        switch (below(4)) {
        case 0:
            return std::numeric_limits<T>::max();
        case 1:
            return std::numeric_limits<T>::min();
        case 2:
            return static_cast<T>(below(10));
        default:
            return static_cast<T>(rng_());
        }
    }
    float f32() {
        static constexpr float edges[] = {0.0f, -0.0f, 1.0f, 0.1f, -2.5f, 1e-45f, 3.4028235e38f, -1.17549435e-38f};
        if (coin()) return edges[below(std::size(edges))];
        return std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng_);
    }
    double f64() {
        static constexpr double edges[] = {0.0, -0.0, 0.5, 1e300, -1e-300, 5e-324, 1.7976931348623157e308, 0.1};
        if (coin()) return edges[below(std::size(edges))];
        return std::uniform_real_distribution<double>(-1e9, 1e9)(rng_);
    }
    std::string text() {
        static constexpr const char* pieces[] = {"a",
                                                 "Ann",
                                                 "\"",
                                                 "\\",
                                                 "/",
                                                 "\n",
                                                 "\t",
                                                 "\x01",
                                                 "\x1f",
                                                 "\x7f",
                                                 "\xc3\xa9",
                                                 "\xe2\x82\xac",
                                                 "\xf0\x9f\x98\x80",
                                                 " ",
                                                 "t",
                                                 ""};
        std::string s;
        for (std::uint64_t n = below(6); n > 0; --n)
            s += pieces[below(std::size(pieces))];
        return s;
    }
    template <class T>
    std::optional<T> maybe(T v) {
        return coin() ? std::optional<T>(std::move(v)) : std::nullopt;
    }
    Vec3 vec3() { return {f32(), f32(), f32()}; }
    std::vector<std::uint32_t> u32s() {
        std::vector<std::uint32_t> v(below(4));
        for (auto& x : v)
            x = integer<std::uint32_t>();
        return v;
    }
    std::vector<U32Pair> pairs() {
        std::vector<U32Pair> v(below(4));
        for (auto& p : v)
            p = {integer<std::uint32_t>(), integer<std::uint32_t>()};
        return v;
    }
    JsonValue json(int depth) {
        switch (below(depth > 0 ? 8 : 6)) {
        case 0:
            return JsonValue{};
        case 1:
            return JsonValue{coin()};
        case 2:
            return JsonValue{integer<std::uint64_t>()};
        case 3:
            return JsonValue{-static_cast<std::int64_t>(below(1ull << 62)) - 1};
        case 4:
            return JsonValue{f64()};
        case 5:
            return JsonValue{text()};
        case 6: {
            JsonValue::Array a(below(4));
            for (auto& v : a)
                v = json(depth - 1);
            return JsonValue{std::move(a)};
        }
        default: {
            JsonValue::Object o(below(4));
            for (auto& [k, v] : o)
                k = text(), v = json(depth - 1);
            return JsonValue{std::move(o)};
        }
        }
    }
    HandSlot slot() { return coin() ? HandSlot::Left : HandSlot::Right; }
    PedOrVehicle kind() { return coin() ? PedOrVehicle::Ped : PedOrVehicle::Vehicle; }
    Prop prop() { return {integer<std::uint64_t>(), integer<std::uint16_t>(), maybe(vec3()), maybe(vec3())}; }
    Pass pass() { return {text(), text()}; }
    Impact impact() {
        ImpactTarget target = coin() ? ImpactTarget{ImpactTarget::Player{integer<std::uint32_t>()}}
                                     : ImpactTarget{ImpactTarget::Object{integer<std::uint32_t>()}};
        return {target,
                static_cast<ImpactKind>(below(6)),
                integer<std::int32_t>(),
                integer<std::uint64_t>(),
                integer<std::int32_t>(),
                vec3(),
                vec3(),
                coin()};
    }
    LookVariants looks() { return {integer<std::uint64_t>(), pairs(), maybe(integer<std::uint32_t>()), u32s()}; }
    VehicleLooks vehicle_looks() {
        return {integer<std::uint32_t>(),
                integer<std::uint64_t>(),
                integer<std::uint32_t>(),
                integer<std::uint32_t>(),
                pairs(),
                coin(),
                maybe(integer<std::uint32_t>()),
                maybe(integer<std::uint8_t>())};
    }
    ThingAction action() {
        auto id = integer<std::uint64_t>(), rev = integer<std::uint64_t>();
        switch (below(5)) {
        case 0:
            return {ThingAction::Make{prop(), slot()}};
        case 1:
            return {ThingAction::Stow{id, rev}};
        case 2:
            return {ThingAction::Take{id, rev, slot()}};
        case 3:
            return {ThingAction::Drop{id, rev, vec3()}};
        default:
            return {ThingAction::Rest{id, rev, vec3()}};
        }
    }

    ClientMsg client_msg(std::size_t index) {
        using M = ClientMsg;
        auto u32 = [&] { return integer<std::uint32_t>(); };
        auto u64 = [&] { return integer<std::uint64_t>(); };
        switch (index) {
        case 0:
            return M::Things{action()};
        case 1:
            return M::Hello{text(),        text(),       u32(),         maybe(u32()), maybe(coin()),
                            maybe(coin()), maybe(u32()), maybe(coin()), maybe(pass())};
        case 2:
            return M::Proof{text(), maybe(text()), maybe(pass())};
        case 3:
            return M::Ping{u32(), u64()};
        case 4:
            return M::Pong{u32(), u64()};
        case 5:
            return M::Event{text(), args()};
        case 6:
            return M::Command{text()};
        case 7:
            return M::Fetch{text()};
        case 8:
            return M::Impact{impact()};
        case 9:
            return M::Melee{maybe(u32())};
        case 10:
            return M::Look{u32s(), maybe(looks())};
        case 11:
            return M::Died{maybe(u32()), u64()};
        case 12:
            return M::Respawned{};
        case 13:
            return M::Spawn{kind(), u64(), vec3(), f32(), coin()};
        case 14:
            return M::Share{kind(), u64(), vec3(), f32(), u32()};
        case 15:
            return M::Take{u32()};
        case 16:
            return M::EnrollStreet{u64(), u32(), u64(), vec3(), f32()};
        case 17:
            return M::VehiclePaint{u32(), u64(), u64(), {u32(), {u32(), u32(), u32(), u32()}}};
        case 18:
            return M::VehicleLooks{u32(), vehicle_looks()};
        case 19:
            return M::Remove{u32()};
        case 20:
            return M::Bye{maybe(u32())};
        default:
            return M::Away{};
        }
    }

    PlayerInfo player() { return {integer<std::uint32_t>(), text(), text(), maybe(text())}; }
    ResourceRef resource() { return {text(), text()}; }
    World world() {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        auto segment = [&] {
            return WeatherSegment{integer<std::uint64_t>(), integer<std::uint64_t>(), integer<std::uint32_t>(),
                                  integer<std::uint32_t>(), integer<std::uint64_t>(), integer<std::uint32_t>(),
                                  integer<std::uint64_t>()};
        };
        return {integer<std::uint8_t>(),  integer<std::uint8_t>(),  integer<std::uint8_t>(),
                integer<std::uint32_t>(), integer<std::uint32_t>(), coin(),
                maybe(segment()),         maybe(unit(rng_)),        maybe(coin() ? 1.0 : unit(rng_))};
    }
    NetObject object() {
        return {coin(),
                integer<std::uint32_t>(),
                integer<std::uint32_t>(),
                kind(),
                integer<std::uint64_t>(),
                vec3(),
                f32(),
                integer<std::uint32_t>(),
                maybe(std::pair{integer<std::uint32_t>(), integer<std::uint64_t>()}),
                maybe(std::tuple{integer<std::uint32_t>(), integer<std::uint64_t>(), integer<std::uint32_t>()}),
                maybe(integer<std::uint64_t>()),
                maybe(VehiclePaint{integer<std::uint32_t>(), {1, 2, integer<std::uint32_t>(), 4}}),
                integer<std::uint32_t>(),
                maybe(vehicle_looks())};
    }
    SmallThing thing() {
        ThingPlace place = coin() ? ThingPlace{ThingPlace::Attached{integer<std::uint32_t>(), slot()}}
                                  : ThingPlace{ThingPlace::Loose{vec3(), coin(), integer<std::uint32_t>()}};
        return {integer<std::uint64_t>(), integer<std::uint64_t>(), prop(), place};
    }
    Page page() {
        Page p{integer<std::uint64_t>(), integer<std::uint64_t>(), integer<std::uint64_t>(), {}};
        for (std::uint64_t n = below(4); n > 0; --n)
            p.records.push_back({text(), integer<std::uint64_t>(), integer<std::uint64_t>(), vec3(), f32(), coin()});
        return p;
    }
    proto::Bundle bundle() {
        proto::Bundle b{text(), text(), {}, {}};
        for (std::uint64_t n = below(3); n > 0; --n)
            b.scripts.push_back(text());
        for (std::uint64_t n = below(3); n > 0; --n)
            b.files[text()] = text();
        return b;
    }
    std::vector<JsonValue> args() {
        std::vector<JsonValue> a(below(4));
        for (auto& v : a)
            v = json(3);
        return a;
    }

    ServerMsg server_msg(std::size_t index) {
        using M = ServerMsg;
        auto u32 = [&] { return integer<std::uint32_t>(); };
        auto u64 = [&] { return integer<std::uint64_t>(); };
        switch (index) {
        case 0:
            return M::Thing{thing()};
        case 1:
            return M::ThingGone{u64(), u64()};
        case 2:
            return M::ModPage{page()};
        case 3:
            return M::Challenge{text(), maybe(coin())};
        case 4: {
            M::Welcome w{u32(), {}, world(), {}, {}, maybe(u64()), maybe(coin()), maybe(u32()), maybe(coin())};
            for (std::uint64_t n = below(3); n > 0; --n)
                w.players.push_back(player());
            for (std::uint64_t n = below(3); n > 0; --n)
                w.objects.push_back(object());
            for (std::uint64_t n = below(3); n > 0; --n)
                w.resources.push_back(resource());
            return w;
        }
        case 5:
            return M::StreetDenied{u32()};
        case 6:
            return M::Refused{text()};
        case 7:
            return M::Joined{player()};
        case 8:
            return M::Left{u32()};
        case 9:
            return M::Ping{u32(), u64()};
        case 10:
            return M::Pong{u32(), u64()};
        case 11:
            return M::Event{text(), args()};
        case 12:
            return M::Notice{text()};
        case 13:
            return M::Started{resource()};
        case 14:
            return M::Stopped{text()};
        case 15:
            return M::Bundle{bundle()};
        case 16:
            return M::World{world()};
        case 17:
            return M::Impact{u32(), impact()};
        case 18:
            return M::Melee{u32(), maybe(u32())};
        case 19:
            return M::Look{u32(), u32s(), maybe(looks())};
        case 20:
            return M::Died{u32(), maybe(u32()), u64()};
        case 21:
            return M::Respawned{u32()};
        case 22:
            return M::Object{object()};
        case 23:
            return M::Removed{u32()};
        default:
            return M::Population{maybe(u32()), u32()};
        }
    }

    SocketAddr addr() {
        if (coin()) return {asio::ip::address_v4(static_cast<std::uint32_t>(rng_())), integer<std::uint16_t>()};
        asio::ip::address_v6::bytes_type b{};
        for (auto& x : b)
            x = coin() ? 0 : static_cast<unsigned char>(rng_());
        return {asio::ip::address_v6(b, coin() ? 0 : integer<std::uint32_t>()), integer<std::uint16_t>()};
    }
    Say say(std::size_t index) {
        switch (index) {
        case 0:
            return Say::Host{text()};
        case 1:
            return Say::Sign{text()};
        case 2:
            return Say::Signed{text(), addr()};
        case 3:
            return Say::Hosting{};
        case 4:
            return Say::Moved{addr()};
        case 5:
            return Say::Want{text(), addr()};
        case 6:
            return Say::Found{text(), addr()};
        case 7:
            return Say::Unknown{};
        default:
            return Say::Visit{addr()};
        }
    }

private:
    std::mt19937_64 rng_;
};

TEST(ReadRoundTrip, EveryClientMsgWrittenReadsBackEqual) {
    Gen gen(20261219);
    for (int i = 0; i < 22 * 200; ++i) {
        ClientMsg msg = gen.client_msg(static_cast<std::size_t>(i % 22));
        auto text = encode_client_msg(msg, 1 << 20);
        ASSERT_TRUE(text.ok()) << text.error().to_string();
        SCOPED_TRACE(*text);
        auto back = read_client_msg(*text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, msg) << debug_client_msg(*back);
    }
}

TEST(ReadRoundTrip, EveryServerMsgWrittenReadsBackEqual) {
    Gen gen(25);
    for (int i = 0; i < 25 * 200; ++i) {
        ServerMsg msg = gen.server_msg(static_cast<std::size_t>(i % 25));
        auto text = encode_server_msg(msg, 1 << 20);
        ASSERT_TRUE(text.ok()) << text.error().to_string();
        SCOPED_TRACE(*text);
        auto back = read_server_msg(*text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, msg) << debug_server_msg(*back);
    }
}

TEST(ReadRoundTrip, BundleFramesAndMotionsReadBackEqual) {
    Gen gen(3);
    for (int i = 0; i < 200; ++i) {
        Bundle b = gen.bundle();
        auto text = encode_bundle(b, 1 << 20);
        ASSERT_TRUE(text.ok()) << text.error().to_string();
        auto back = read_bundle(*text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, b);
        ThingMotion m{gen.integer<std::uint64_t>(), gen.integer<std::uint64_t>(), gen.integer<std::uint32_t>(),
                      gen.vec3()};
        Bytes datagram = thing_motion_datagram(m);
        auto motion = read_thing_motion(text_of(datagram).substr(4));
        ASSERT_TRUE(motion.ok()) << motion.error();
        EXPECT_EQ(*motion, m);
    }
}

TEST(ReadRoundTrip, EverySayWrittenReadsBackEqual) {
    Gen gen(7);
    for (int i = 0; i < 9 * 200; ++i) {
        Say say = gen.say(static_cast<std::size_t>(i % 9));
        auto text = encode_say(say, 1 << 20);
        ASSERT_TRUE(text.ok()) << text.error().to_string();
        SCOPED_TRACE(*text);
        auto back = read_say(*text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, say) << debug_say(*back);
    }
}

}  // namespace
}  // namespace norv_net::proto
