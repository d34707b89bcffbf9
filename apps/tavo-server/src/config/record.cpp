/*
 * Reads the TOML settings into a Config and words the refusals. config::load reads the bytes and
 * checks their encoding, then Config::parse runs the TOML reader, a pass for syntax that reader
 * lets through, and read_record, which looks up each key in a table of fields and calls that
 * field's read function. Errors start as a bare message and gain a byte span and a key path on the
 * way out. Config::parse adds the input last, which lets SettingsError::to_string show the line at
 * fault with carets below it.
 */
#include "config/record.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>

#include "config/toml.hpp"
#include "base/files.hpp"
#include "proto/json_write.hpp"
#include "proto/unit_interval.hpp"
#include "base/text.hpp"

namespace tavo {

namespace text = norv_net::text;

namespace {

using Status = Result<void, SettingsError>;

// Makes an error with only a message. The span and keys are filled in by whoever knows the node,
// and the input by Config::parse.
SettingsError fault(std::string message) { return SettingsError{std::move(message), std::nullopt, {}, {}}; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

// These are the spellings a refusal offers. "private" is among them although who_from_name reads
// it as friends.
constexpr std::string_view kWhoNames[] = {"home", "friends", "private", "everyone"};
constexpr std::string_view kOldBuildsNames[] = {"warn", "refuse"};

// For who = "all" this gives: unknown variant `all`, expected one of `home`, `friends`, `private`,
// `everyone`.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return "unknown variant `" + std::string(name) + "`, expected " + name_list(names);
}

// A float as the refusals show it: in the shortest form, as the message readers show one (1.0, 1e300).
std::string float_text(double x) {
    // JSON numbers have no form for NaN or the infinities, so they are spelled out before the JSON
    // writer is reached.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    std::string out;
    norv_net::proto::append_f64(out, x);
    return out;
}

// A text as a double-quoted literal with its quotes, backslashes and control characters escaped.
std::string quoted_literal(std::string_view written) {
    std::string out = "\"";
    text::for_each_char(written, [&out](char32_t c, std::string_view bytes) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (text::is_control(c)) {
                char hex[16];
                auto end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(c), 16).ptr;
                out += "\\u{" + std::string(hex, end) + "}";
            } else {
                // Other characters are copied as their original bytes, so non-ASCII text stays
                // readable in the message.
                out += bytes;
            }
        }
    });
    return out + "\"";
}

// The value found, as the wrong-kind and out-of-range refusals name it.
std::string found(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::integer:
        return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
        return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
        return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::string:
        return "string " + quoted_literal(node.as_string()->get());
    case toml::node_type::array:
        return "sequence";
    default:
        return "map";
    }
}

// For enabled = "yes" the message reads: invalid type: string "yes", expected a boolean.
SettingsError wrong_kind(const toml::node& node, std::string_view wanted) {
    return fault("invalid type: " + found(node) + ", expected " + std::string(wanted));
}

// Turns the reader's line and column (in characters, from 1) into byte offsets of the input.
class Positions {
public:
    // Records the byte offset at which each line starts. A byte order mark is skipped on the first
    // line, since it takes 3 bytes but no column. The text is only viewed, so it must outlive this
    // object.
    explicit Positions(std::string_view text) : text_(text) {
        starts_.push_back(text.starts_with("\xef\xbb\xbf") ? 3 : 0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') starts_.push_back(i + 1);
        }
    }

    // Steps over whole characters because columns count characters and offsets count bytes. In a
    // line starting with a two-byte character, column 3 lies 2 + 1 = 3 bytes in. A column past the
    // end of the line stops at its end, and a line that doesn't exist gives no offset.
    std::optional<std::size_t> offset(const toml::source_position& pos) const {
        if (pos.line == 0 || pos.line > starts_.size()) return std::nullopt;
        std::size_t at = starts_[pos.line - 1];
        // On the last line find returns npos, and npos minus at is still at least the bytes that
        // remain, so substr takes the rest of the text.
        std::string_view line = text_.substr(at, text_.find('\n', at) - at);
        toml::source_index column = 1;
        text::for_each_char(line, [&](char32_t, std::string_view bytes) {
            if (column++ < pos.column) at += bytes.size();
        });
        return at;
    }

    std::optional<std::pair<std::size_t, std::size_t>> span(const toml::source_region& region) const {
        auto begin = offset(region.begin);
        if (!begin) return std::nullopt;
        auto end = offset(region.end);
        // A missing end, or one not after the beginning, becomes a span of one byte, so a span is
        // never empty. That byte may lie just past the end of the input, which is why
        // refused_syntax compares with the input's size before cutting text out.
        return std::pair(*begin, end && *end > *begin ? *end : *begin + 1);
    }

private:
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

// One key of a record: its name and how its value is read into the record.
template <class Rec>
struct Field {
    std::string_view name;
    // A plain function pointer, so the field tables below can be constexpr arrays of lambdas that
    // capture nothing.
    Status (*read)(const Positions&, const toml::node&, Rec&);
};

// Stores a value in an optional field, or hands the error on and leaves the field as it was. The
// error has no key yet, as read_record adds that.
template <class T>
Status assign(std::optional<T>& out, Result<T, SettingsError> value) {
    if (!value) return Err{std::move(value).error()};
    out = std::move(value).value();
    return {};
}

// The same for fields that aren't optional. T has to match in both arguments, so an optional field
// given a plain value can only take the overload above.
template <class T>
Status assign(T& out, Result<T, SettingsError> value) {
    if (!value) return Err{std::move(value).error()};
    out = std::move(value).value();
    return {};
}

Result<bool, SettingsError> read_bool(const toml::node& node) {
    // There is no conversion between kinds: 1 or "true" is refused as a boolean.
    if (auto b = node.as_boolean()) return b->get();
    return Err{wrong_kind(node, "a boolean")};
}

Result<std::string, SettingsError> read_text(const toml::node& node) {
    if (auto s = node.as_string()) return s->get();
    return Err{wrong_kind(node, "a string")};
}

template <class T>
Result<T, SettingsError> read_unsigned(const toml::node& node, std::string_view type) {
    auto i = node.as_integer();
    if (!i) return Err{wrong_kind(node, type)};
    std::int64_t v = i->get();
    // The sign is tested before the cast, which would turn -1 into the largest 64-bit value. For
    // u32, 4294967295 passes and 4294967296 is refused. TOML integers are signed 64-bit here, so
    // for u64 only negative numbers can fail.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
        return Err{fault("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type))};
    }
    return static_cast<T>(v);
}

Result<std::uint64_t, SettingsError> read_u64(const toml::node& node) {
    return read_unsigned<std::uint64_t>(node, "u64");
}
Result<std::uint32_t, SettingsError> read_u32(const toml::node& node) {
    return read_unsigned<std::uint32_t>(node, "u32");
}

// `traffic` and `people`: an integer or a float, from 0 to 1.
Result<double, SettingsError> de_unit_fraction(const toml::node& node) {
    double x;
    // Integers are taken too, so traffic = 1 works as well as traffic = 1.0. The range check comes
    // after the conversion and covers both.
    if (auto i = node.as_integer()) {
        x = static_cast<double>(i->get());
    } else if (auto f = node.as_floating_point()) {
        x = f->get();
    } else {
        return Err{wrong_kind(node, "f64")};
    }
    auto checked = norv_net::proto::unit_interval(x);
    if (!checked) return Err{fault(checked.error())};
    return x;
}

Result<std::vector<std::string>, SettingsError> read_texts(const Positions& at, const toml::node& node) {
    auto array = node.as_array();
    if (!array) return Err{wrong_kind(node, "a sequence")};
    std::vector<std::string> out;
    for (const toml::node& item : *array) {
        auto text = item.as_string();
        if (!text) {
            SettingsError e = wrong_kind(item, "a string");
            // Points at the bad item. Callers set a span only where none is present, so the
            // refusal doesn't widen to the whole array.
            e.span = at.span(item.source());
            return Err{std::move(e)};
        }
        out.push_back(text->get());
    }
    return out;
}

// A name of an enumeration, as a string or as a table with one entry named by it.
template <class E>
Result<E, SettingsError> read_choice(const Positions& at, const toml::node& node,
                                     Result<E> (*from_name)(std::string_view)) {
    // The usual form, such as who = "home". An unknown name gets no span here, and read_record
    // then uses that of the value.
    if (auto s = node.as_string()) {
        auto value = from_name(s->get());
        if (!value) return Err{fault(value.error())};
        return *value;
    }
    // The table form names the choice by its only key, as in who = { home = {} }. The entry has to
    // be single, because two keys would name two choices.
    auto table = node.as_table();
    if (!table) return Err{fault("wanted string or table")};
    if (table->empty()) return Err{fault("wanted exactly 1 element, found 0 elements")};
    if (table->size() > 1) return Err{fault("wanted exactly 1 element, more than 1 element")};
    auto entry = table->begin();
    const toml::key& key = entry->first;
    const toml::node& inner = entry->second;
    auto value = from_name(key.str());
    if (!value) {
        SettingsError e = fault(value.error());
        e.span = at.span(key.source());
        return Err{std::move(e)};
    }
    // The choices carry no data, so the entry's value must be an empty table or an empty array. A
    // value of another kind, such as 1, counts as not empty and is refused as well.
    bool empty = inner.is_table() ? inner.as_table()->empty() : inner.is_array() && inner.as_array()->empty();
    if (!empty) {
        SettingsError e = fault(inner.is_array() ? "expected empty array" : "expected empty table");
        e.span = at.span(inner.source());
        return Err{std::move(e)};
    }
    return *value;
}

// Reads a table into a record: keys in byte order of their names, the first fault ends the read.
template <class Rec>
Result<Rec, SettingsError> read_record(const Positions& at, const toml::node& node, std::span<const Field<Rec>> fields,
                                       std::string_view wanted) {
    auto table = node.as_table();
    if (!table) return Err{wrong_kind(node, wanted)};
    // Starts from the record's own defaults. Keys missing from the table don't touch it, so their
    // fields stay as the record's definition sets them.
    Rec rec;
    for (const auto& [key, value] : *table) {
        const Field<Rec>* field = nullptr;
        for (const auto& f : fields) {
            if (f.name == key.str()) field = &f;
        }
        if (!field) {
            // The names are listed in the order of the field table. The span covers the key itself
            // rather than its value, since the key is what is wrong.
            std::vector<std::string_view> names;
            for (const auto& f : fields)
                names.push_back(f.name);
            SettingsError e = fault("unknown field `" + std::string(key.str()) + "`, expected " + name_list(names));
            e.span = at.span(key.source());
            return Err{std::move(e)};
        }
        if (auto read = field->read(at, value, rec); !read) {
            SettingsError e = std::move(read).error();
            // A span set deeper down is more exact and is kept. The key goes in front because
            // errors travel from the inside out: a fault in rows under database first gets "rows",
            // then "database" before it, and reads as database.rows.
            if (!e.span) e.span = at.span(value.source());
            e.keys.insert(e.keys.begin(), std::string(key.str()));
            return Err{std::move(e)};
        }
    }
    return rec;
}

// Group names are chosen by the host, so there is no field table to check them against. Errors get
// their span and key in the same way as in read_record, which puts the group's name between
// "groups" and the outer keys.
Result<std::map<std::string, std::vector<std::string>>, SettingsError> read_groups(const Positions& at,
                                                                                   const toml::node& node) {
    auto table = node.as_table();
    if (!table) return Err{wrong_kind(node, "a map")};
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& [key, value] : *table) {
        auto members = read_texts(at, value);
        if (!members) {
            SettingsError e = std::move(members).error();
            if (!e.span) e.span = at.span(value.source());
            e.keys.insert(e.keys.begin(), std::string(key.str()));
            return Err{std::move(e)};
        }
        groups.emplace(std::string(key.str()), std::move(members).value());
    }
    return groups;
}

using P = const Positions&;
using N = const toml::node&;

// The names are the keys as written in the file, and their order is the one an unknown-field
// refusal shows. A new setting needs a row here, or the file can't contain it.
constexpr Field<Settings> kSettingsFields[] = {
    {"enabled", [](P, N n, Settings& r) { return assign(r.enabled, read_bool(n)); }},
    {"daily_backup", [](P, N n, Settings& r) { return assign(r.daily_backup, read_bool(n)); }},
    {"rows", [](P, N n, Settings& r) { return assign(r.rows, read_u64(n)); }},
    {"bytes", [](P, N n, Settings& r) { return assign(r.bytes, read_u64(n)); }},
    {"sql", [](P, N n, Settings& r) { return assign(r.sql, read_u64(n)); }},
    {"values", [](P, N n, Settings& r) { return assign(r.values, read_u64(n)); }},
    {"statements", [](P, N n, Settings& r) { return assign(r.statements, read_u64(n)); }},
    {"run_ms", [](P, N n, Settings& r) { return assign(r.run_ms, read_u64(n)); }},
    {"wait_ms", [](P, N n, Settings& r) { return assign(r.wait_ms, read_u64(n)); }},
    {"open", [](P, N n, Settings& r) { return assign(r.open, read_u64(n)); }},
    {"file_bytes", [](P, N n, Settings& r) { return assign(r.file_bytes, read_u64(n)); }},
    {"groups", [](P at, N n, Settings& r) { return assign(r.groups, read_groups(at, n)); }},
};

// The "public" key is stored in public_, because public is a C++ keyword.
constexpr Field<ListConfig> kListFields[] = {
    {"enabled", [](P, N n, ListConfig& r) { return assign(r.enabled, read_bool(n)); }},
    {"site", [](P, N n, ListConfig& r) { return assign(r.site, read_text(n)); }},
    {"name", [](P, N n, ListConfig& r) { return assign(r.name, read_text(n)); }},
    {"description", [](P, N n, ListConfig& r) { return assign(r.description, read_text(n)); }},
    {"tags", [](P at, N n, ListConfig& r) { return assign(r.tags, read_texts(at, n)); }},
    {"public", [](P, N n, ListConfig& r) { return assign(r.public_, read_text(n)); }},
    {"story", [](P, N n, ListConfig& r) { return assign(r.story, read_bool(n)); }},
};

constexpr Field<FluxerConfig> kFluxerFields[] = {
    {"required", [](P, N n, FluxerConfig& r) { return assign(r.required, read_bool(n)); }},
    {"trust", [](P at, N n, FluxerConfig& r) { return assign(r.trust, read_texts(at, n)); }},
};

// Only the kinds are checked here. The length of the text and the spelling of the colour are
// checked by AdminTag::from_config.
constexpr Field<AdminTagConfig> kAdminTagFields[] = {
    {"enabled", [](P, N n, AdminTagConfig& r) { return assign(r.enabled, read_bool(n)); }},
    {"text", [](P, N n, AdminTagConfig& r) { return assign(r.text, read_text(n)); }},
    {"color", [](P, N n, AdminTagConfig& r) { return assign(r.color, read_text(n)); }},
    {"brackets", [](P, N n, AdminTagConfig& r) { return assign(r.brackets, read_bool(n)); }},
    {"bold", [](P, N n, AdminTagConfig& r) { return assign(r.bold, read_bool(n)); }},
};

// The top level of the file. The nested records go through read_record again with their own
// tables, so their faults gain the outer key here, and the "struct" names appear when something
// other than a table is given.
constexpr Field<Config> kConfigFields[] = {
    {"database",
     [](P at, N n, Config& r) {
         return assign(r.database, read_record<Settings>(at, n, kSettingsFields, "struct Settings"));
     }},
    {"who", [](P at, N n, Config& r) { return assign(r.who, read_choice<Who>(at, n, who_from_name)); }},
    {"open_port", [](P, N n, Config& r) { return assign(r.open_port, read_bool(n)); }},
    {"introduce", [](P, N n, Config& r) { return assign(r.introduce, read_bool(n)); }},
    {"bind", [](P, N n, Config& r) { return assign(r.bind, read_text(n)); }},
    {"max_players", [](P, N n, Config& r) { return assign(r.max_players, read_u64(n)); }},
    {"min_build", [](P, N n, Config& r) { return assign(r.min_build, read_u32(n)); }},
    {"old_builds",
     [](P at, N n, Config& r) { return assign(r.old_builds, read_choice<OldBuilds>(at, n, old_builds_from_name)); }},
    {"time", [](P, N n, Config& r) { return assign(r.time, read_text(n)); }},
    {"minute_ms", [](P, N n, Config& r) { return assign(r.minute_ms, read_u32(n)); }},
    {"weather", [](P, N n, Config& r) { return assign(r.weather, read_text(n)); }},
    {"ambient", [](P, N n, Config& r) { return assign(r.ambient, read_bool(n)); }},
    {"traffic", [](P, N n, Config& r) { return assign(r.traffic, de_unit_fraction(n)); }},
    {"people", [](P, N n, Config& r) { return assign(r.people, de_unit_fraction(n)); }},
    {"first_join", [](P, N n, Config& r) { return assign(r.first_join, read_bool(n)); }},
    {"welcome", [](P, N n, Config& r) { return assign(r.welcome, read_text(n)); }},
    {"name_filter", [](P, N n, Config& r) { return assign(r.name_filter, read_bool(n)); }},
    {"resources", [](P, N n, Config& r) { return assign(r.resources, read_text(n)); }},
    {"update_resources", [](P, N n, Config& r) { return assign(r.update_resources, read_bool(n)); }},
    {"key", [](P, N n, Config& r) { return assign(r.key, read_text(n)); }},
    {"list",
     [](P at, N n, Config& r) {
         return assign(r.list, read_record<ListConfig>(at, n, kListFields, "struct ListConfig"));
     }},
    {"fluxer",
     [](P at, N n, Config& r) {
         return assign(r.fluxer, read_record<FluxerConfig>(at, n, kFluxerFields, "struct FluxerConfig"));
     }},
    {"admin_tag",
     [](P at, N n, Config& r) {
         return assign(r.admin_tag, read_record<AdminTagConfig>(at, n, kAdminTagFields, "struct AdminTagConfig"));
     }},
};

// The reader's syntax error, with the two overflow faults in the words the
// settings refusals use, located at the start of the literal.
SettingsError syntax_error(const toml::parse_error& error, const Positions& at) {
    std::string message(error.description());
    toml::source_position pos = error.source().begin;
    // The literal is what stands between the first and the last single quote of the reader's
    // message. It is empty when there are no two quotes, and literal_start then leaves the column
    // in place.
    std::size_t open = message.find('\'');
    std::size_t close = message.rfind('\'');
    std::string literal = open != std::string::npos && close > open ? message.substr(open + 1, close - open - 1) : "";
    auto literal_start = [&] {
        auto chars = static_cast<toml::source_index>(text::char_count(literal));
        // Moves the column back by the length of the literal: column 27 with a literal of 20
        // characters becomes 7. Columns are unsigned and start at 1, so a literal longer than the
        // column gives 1 instead of wrapping round.
        pos.column = pos.column > chars ? pos.column - chars : 1;
    };
    if (message.ends_with("is not representable in 64 bits")) {
        message = "integer number overflowed";
        literal_start();
    } else if (message.starts_with("Error while parsing floating-point") &&
               message.ends_with("could not be interpreted as a value")) {
        std::string digits;
        for (char c : literal) {
            // TOML allows underscores between digits, but strtod would stop at the first one.
            if (c != '_') digits += c;
        }
        // Only a literal too large for a double, such as 1e400, becomes infinite. Other malformed
        // floats keep the reader's message and position.
        if (std::isinf(std::strtod(digits.c_str(), nullptr))) {
            message = "floating-point number overflowed";
            literal_start();
        }
    }
    SettingsError e = fault(std::move(message));
    // Both ends are the same position, which Positions::span widens to one byte.
    e.span = at.span(toml::source_region{pos, pos, nullptr});
    return e;
}

// The earliest of what the reader takes in but TOML 1.1 refuses: a bare key
// with a character other than A-Z a-z 0-9 _ -, and a hexadecimal float.
void refused_syntax(const toml::node& node, std::string_view input, const Positions& at,
                    std::optional<SettingsError>& first) {
    // Keeps the fault with the lowest offset. The walk goes through keys in name order rather than
    // file order, so the first one met needn't be the first in the file. A fault without a span is
    // dropped.
    auto keep = [&](std::optional<std::pair<std::size_t, std::size_t>> span, std::string message) {
        if (!span || (first && first->span && first->span->first <= span->first)) return;
        first = fault(std::move(message));
        first->span = span;
    };
    if (auto table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            auto span = at.span(key.source());
            if (span && span->second <= input.size()) {
                // Looks at the source text, since the parsed key no longer shows whether it was
                // quoted. A key with an accented letter passes in quotes and is refused without
                // them.
                std::string_view raw = input.substr(span->first, span->second - span->first);
                bool quoted = raw.starts_with('"') || raw.starts_with('\'');
                bool bare = raw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
                            std::string_view::npos;
                if (!quoted && !bare) {
                    keep(span, "invalid unquoted key: quote a key with other characters than A-Z a-z 0-9 _ -");
                }
            }
            // Goes into each value, so keys in nested tables and in tables inside arrays are
            // checked too.
            refused_syntax(value, input, at, first);
        }
    } else if (auto array = node.as_array()) {
        for (const auto& item : *array)
            refused_syntax(item, input, at, first);
    } else if (node.is_floating_point()) {
        auto span = at.span(node.source());
        if (span && span->second <= input.size()) {
            std::string_view raw = input.substr(span->first, span->second - span->first);
            // The sign is taken off first, so -0x1p3 is recognised as well as 0x1p3.
            if (raw.starts_with('+') || raw.starts_with('-')) raw.remove_prefix(1);
            if (raw.starts_with("0x") || raw.starts_with("0X"))
                keep(span, "invalid float: hexadecimal floats are not TOML");
        }
    }
}

}  // namespace

Result<Who> who_from_name(std::string_view name) {
    if (name == "home") return Who::home;
    // Two spellings share one value, so who_name writes "friends" for a setting that was given as
    // "private".
    if (name == "friends" || name == "private") return Who::friends;
    if (name == "everyone") return Who::everyone;
    return Err{unknown_variant(name, kWhoNames)};
}

Result<OldBuilds> old_builds_from_name(std::string_view name) {
    if (name == "warn") return OldBuilds::warn;
    if (name == "refuse") return OldBuilds::refuse;
    return Err{unknown_variant(name, kOldBuildsNames)};
}

std::string_view who_name(Who who) {
    switch (who) {
    case Who::home:
        return "home";
    case Who::friends:
        return "friends";
    case Who::everyone:
        return "everyone";
    }
    // Reached only for a value outside the enumeration. The switch has no default, which lets a
    // compiler warn when a new value isn't handled.
    return "home";
}

std::string_view old_builds_name(OldBuilds old_builds) { return old_builds == OldBuilds::refuse ? "refuse" : "warn"; }

Result<Config, SettingsError> Config::parse(std::string_view text) {
    Positions at(text);
    // Copies the text into the error, because the error can outlive the view passed in and
    // to_string needs the line at fault.
    auto with_input = [&](SettingsError e) {
        e.input = std::string(text);
        return Err{std::move(e)};
    };
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return with_input(syntax_error(error, at));
    }
    std::optional<SettingsError> refused;
    // Needs the parsed tree, so it follows the reader. It runs before the record is read, so a
    // syntax fault is reported ahead of an unknown key or a wrong kind, even one earlier in the
    // file.
    refused_syntax(root, text, at, refused);
    if (refused) return with_input(std::move(*refused));
    auto config = read_record<Config>(at, root, kConfigFields, "struct Config");
    if (!config) return with_input(std::move(config).error());
    return config;
}

// Without a span or an input there is no line to show, so the message is followed by the key path
// instead, such as in `list.tags`. Otherwise the result shows the line with carets and leaves the
// path out. Both forms end in a line break.
std::string SettingsError::to_string() const {
    if (!span || input.empty()) {
        std::string out = message + "\n";
        if (!keys.empty()) {
            out += "in `";
            for (std::size_t i = 0; i < keys.size(); ++i)
                out += (i > 0 ? "." : "") + keys[i];
            out += "`\n";
        }
        return out;
    }
    std::size_t start = std::min(span->first, input.size());
    // The search starts one byte before the fault, so a fault on a line break still belongs to the
    // line it ends. Offset 0 is handled apart, because 0 - 1 would wrap and the search would find
    // the last line break of the input.
    std::size_t line_start = start == 0 ? std::string::npos : input.rfind('\n', start - 1);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    std::size_t line_end = input.find('\n', start);
    if (line_end == std::string::npos) line_end = input.size();
    std::string_view text = std::string_view(input).substr(line_start, line_end - line_start);
    // In files with CRLF line ends the carriage return would otherwise be printed and counted for
    // the carets.
    if (text.ends_with('\r')) text.remove_suffix(1);

    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i)
        line += input[i] == '\n';
    std::size_t column = text::char_count(std::string_view(input).substr(line_start, start - line_start)) + 1;
    std::size_t text_end = line_start + text.size();
    // A value that runs over several lines is marked only up to the end of its first line.
    std::size_t end = std::min(span->second, text_end);
    std::size_t carets = end > start ? text::char_count(std::string_view(input).substr(start, end - start)) : 0;

    std::string number = std::to_string(line);
    std::string gutter(number.size() + 1, ' ');
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
    out += gutter + "|\n";
    out += number + " | " + std::string(text) + "\n";
    out += gutter + "|" + std::string(column, ' ') + std::string(std::max<std::size_t>(carets, 1), '^') + "\n";
    out += message + "\n";
    return out;
}

Result<std::optional<Config>, std::string> config::load(const std::filesystem::path& path, bool required) {
    auto bytes = norv_net::files::read(path, kMaxFileBytes, norv_net::files::Links::Follow);
    if (!bytes) {
        // A missing file is fine only when it wasn't required, and the empty optional tells the
        // caller so. Other read failures are errors in both cases.
        if (bytes.error().missing() && !required) return std::optional<Config>();
        return Err{path.string() + ": " + bytes.error().text()};
    }
    std::string_view text = norv_net::text_of(*bytes);
    // Checked before parsing, since the columns and carets are worked out by walking whole UTF-8
    // characters.
    if (!text::is_utf8(text)) return Err{path.string() + ": stream did not contain valid UTF-8"};
    auto config = Config::parse(text);
    if (!config) return Err{path.string() + ": " + config.error().to_string()};
    return std::optional<Config>(std::move(config).value());
}

}  // namespace tavo
