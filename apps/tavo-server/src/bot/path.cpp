/*
 * Turns comma-separated text into a list of timed points and reads that list back as an endless
 * loop. Loading a file hands its bytes to the parser, which fills one point per row and then makes
 * a second pass over the whole list, smoothing in-vehicle positions and working out velocities
 * where the rows lack them. Sampling then blends the two points around a given time. The searches
 * by time are binary, so rows have to stand in rising order of time, and sampling needs at least
 * one point, which a successful parse ensures.
 */
#include "bot/path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli.hpp"

namespace tavo::bot_path {

using norv_net::Err;
using norv_net::Result;
using norv_net::text::trim_white_space;

namespace {

// A recording of hours at 60 rows a second stays well below this.
constexpr std::size_t kFileLimit = 256u << 20;
// Columns 11 to 13 hold the velocity, so a row needs 14 fields to carry one.
constexpr std::size_t kVelocityColumns = 14;

// The saturating conversions a float gets into a narrower type: NaN is 0.
template <class T>
T saturate(double x, double least, double most) {
    if (std::isnan(x)) return 0;
    return static_cast<T>(std::clamp(x, least, most));
}

std::uint64_t time_from(float x) {
    if (std::isnan(x) || x <= 0) return 0;
    // The constant is 2^64, the first float too large for the result; converting it or anything
    // above would be undefined.
    if (x >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// The views point into the caller's text and live no longer than it does. Empty fields are kept,
// so "1,,2" gives three and a trailing comma adds an empty last one, which keeps column numbers
// steady.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t comma = line.find(',');
        fields.push_back(trim_white_space(line.substr(0, comma)));
        if (comma == std::string_view::npos) return fields;
        line.remove_prefix(comma + 1);
    }
}

float optional_f32(const std::vector<std::string_view>& fields, std::size_t column) {
    if (column >= fields.size()) return 0;
    return read_f32(fields[column]).value_or(0);
}

// Column 7 is read as hexadecimal, with or without a leading "0x". A missing or unreadable value
// gives 0 and does not reject the row.
std::uint64_t vehicle_model(const std::vector<std::string_view>& fields) {
    if (fields.size() <= 7) return 0;
    std::string_view text = fields[7];
    if (text.starts_with("0x")) text.remove_prefix(2);
    auto model = cli::parse_u64(text, 16);
    return model ? *model : 0;
}

using Vec3 = std::array<float, 3>;

// Mean position of the points within 100 ms either side of point i, both ends included. At t = 300
// it averages the points from 200 to 400.
Vec3 smoothed(const std::vector<PathPoint>& points, std::size_t i) {
    const std::uint64_t t = points[i].time_ms;
    // Adding 100 to the point's time, not taking it from t, keeps the unsigned arithmetic from
    // wrapping when t is under 100.
    auto first =
        std::partition_point(points.begin(), points.end(), [&](const PathPoint& p) { return p.time_ms + 100 < t; });
    Vec3 sum{};
    std::size_t n = 0;
    for (auto it = first; it != points.end() && it->time_ms <= t + 100; ++it, ++n)
        for (int k = 0; k < 3; ++k)
            sum[k] += it->state.pos[k];
    if (n == 0) return points[i].state.pos;
    for (float& v : sum)
        v /= static_cast<float>(n);
    return sum;
}

// Slope between the outermost points within 150 ms either side of point i, taken from the
// positions in `pos`. No time between them, as with a single point, gives zero.
Vec3 velocity(const std::vector<PathPoint>& points, const std::vector<Vec3>& pos, std::size_t i) {
    const std::uint64_t t = points[i].time_ms;
    std::uint64_t from = t >= 150 ? t - 150 : 0;
    std::size_t l =
        std::partition_point(points.begin(), points.end(), [&](const PathPoint& p) { return p.time_ms < from; }) -
        points.begin();
    std::size_t after =
        std::partition_point(points.begin(), points.end(), [&](const PathPoint& p) { return p.time_ms <= t + 150; }) -
        points.begin();
    if (l >= points.size()) l = points.size() - 1;
    std::size_t o = after == 0 ? 0 : after - 1;
    o = std::max(o, l);
    float dt = static_cast<float>(points[o].time_ms - points[l].time_ms) / 1000.0f;
    if (!(dt > 0)) return {};
    Vec3 d{pos[o][0] - pos[l][0], pos[o][1] - pos[l][1], pos[o][2] - pos[l][2]};
    float s = std::hypot(d[0], d[1]) / dt;
    // Above 0.5 the horizontal part is rescaled to the recorded speed, keeping its direction: 0.9
    // moved in 0.3 s is 3, and with scalar_a at 4 the factor 4/3 makes it 4. The vertical part
    // stays as measured. Below that, the division would magnify tiny movements.
    float factor = s > 0.5f ? points[i].state.scalar_a / s : 1.0f;
    return {factor * d[0] / dt, factor * d[1] / dt, d[2] / dt};
}

}  // namespace

std::optional<float> read_f32(std::string_view text) {
    auto x = cli::parse_f64(text);
    if (!x) return std::nullopt;
    return static_cast<float>(std::clamp(*x, -double(std::numeric_limits<float>::infinity()),
                                         double(std::numeric_limits<float>::infinity())));
}

Result<std::vector<PathPoint>> parse(std::string_view file, std::string_view text) {
    std::vector<PathPoint> points;
    bool velocities_given = true;
    std::size_t line_number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trim_white_space(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        // Skipped lines have already been counted, so the line numbers in errors match the file.
        if (line.empty() || line.starts_with('#')) continue;

        auto fields = fields_of(line);
        std::array<float, 7> required{};
        // The order decides which field an error names. Column 6 goes first, so a row with fewer
        // than seven fields is reported as field 6, whichever values it does have.
        for (std::size_t column : {6, 1, 2, 3, 4, 5, 0}) {
            auto value = column < fields.size() && fields.size() >= 7 ? read_f32(fields[column]) : std::nullopt;
            if (!value) {
                return Err{std::string(file) + ":" + std::to_string(line_number) + ": field " + std::to_string(column)};
            }
            required[column] = *value;
        }
        PathPoint p;
        p.time_ms = time_from(required[0]);
        p.state.pos = {required[1], required[2], required[3]};
        p.state.heading = required[4];
        p.state.scalar_a = required[5];
        p.state.flags = saturate<std::uint16_t>(required[6], 0, 65535);
        p.state.vehicle_key = vehicle_model(fields);
        p.state.scalar_b = optional_f32(fields, 8);
        p.state.scalar_c = optional_f32(fields, 9);
        auto seat = fields.size() > 10 ? read_f32(fields[10]) : std::nullopt;
        // Without a readable seat, the flags choose: -1 in a vehicle, -128 otherwise. The flags
        // must therefore be set before this line.
        p.state.seat = seat ? saturate<std::int8_t>(*seat, -128, 127) : (p.state.flags & kInVehicle) ? -1 : -128;
        p.state.vector_a = {optional_f32(fields, 11), optional_f32(fields, 12), optional_f32(fields, 13)};
        p.state.vital = 200;
        // One short row turns this off for the whole file, and the velocities of every point are
        // then computed, replacing those that were given.
        velocities_given = velocities_given && fields.size() >= kVelocityColumns;
        points.push_back(p);
    }
    if (points.empty()) return Err{std::string(file) + ": no points"};

    // Smoothed positions go to a separate list because each mean reads its neighbours' raw
    // positions; writing them in place would smooth later points from already smoothed ones.
    std::vector<Vec3> pos(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        pos[i] = (points[i].state.flags & kInVehicle) ? smoothed(points, i) : points[i].state.pos;
    if (!velocities_given) {
        std::vector<Vec3> v(points.size());
        for (std::size_t i = 0; i < points.size(); ++i)
            v[i] = velocity(points, pos, i);
        for (std::size_t i = 0; i < points.size(); ++i)
            points[i].state.vector_a = v[i];
    }
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i].state.pos = pos[i];
    return points;
}

Result<std::vector<PathPoint>> load(const std::string& file) {
    auto bytes = norv_net::files::read(file, kFileLimit, norv_net::files::Links::Follow);
    if (!bytes) return Err{file + ": " + bytes.error().text()};
    return parse(file, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Time wraps at the last point's time: with a last time of 10000, 12500 reads as 2500, and 10000
// itself is the start again. Position, velocity, scalar_a and heading are blended; flags, seat,
// vehicle and the rest, time_ms included, are held from the earlier point.
PathPoint sample(const std::vector<PathPoint>& points, std::uint64_t time_ms) {
    const std::uint64_t last = points.back().time_ms;
    const std::uint64_t t = last == 0 ? 0 : time_ms % last;
    std::size_t after =
        std::partition_point(points.begin(), points.end(), [&](const PathPoint& p) { return p.time_ms <= t; }) -
        points.begin();
    std::size_t b = after == 0 ? 0 : after - 1;
    // The earlier point stops one short of the end so that it has a successor. A single point
    // serves as both ends, and the size test keeps the subtraction from wrapping.
    std::size_t f = points.size() < 2 ? 0 : std::min(b, points.size() - 2);
    const PathPoint& from = points[f];
    const PathPoint& to = points[points.size() < 2 ? 0 : f + 1];
    float r = 0;
    // A time before the first point, or two points with equal times, leaves r at 0 and gives the
    // earlier point unchanged.
    if (from.time_ms < to.time_ms && t >= from.time_ms)
        r = static_cast<float>(t - from.time_ms) / static_cast<float>(to.time_ms - from.time_ms);
    const float k = std::min(r, 1.0f);
    auto mix = [k](float a, float b) { return a + (b - a) * k; };
    PathPoint out = from;
    for (int i = 0; i < 3; ++i) {
        out.state.pos[i] = mix(from.state.pos[i], to.state.pos[i]);
        out.state.vector_a[i] = mix(from.state.vector_a[i], to.state.vector_a[i]);
    }
    out.state.scalar_a = mix(from.state.scalar_a, to.state.scalar_a);
    const float h = from.state.heading;
    // Turns the shorter way round. From 350 to 10, the inner part gives fmod(200, 360) - 180 = 20,
    // so halfway is 10 + 350 + 360 = 720, which wraps to 0 and not to 180 as a plain blend would.
    out.state.heading = std::fmod((std::fmod(to.state.heading - h + 540.0f, 360.0f) - 180.0f) * r + h + 360.0f, 360.0f);
    return out;
}

}  // namespace tavo::bot_path
