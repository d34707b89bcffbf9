/*
 * Turns a list of command-line words into typed matches, guided by a tree of command definitions,
 * and writes the help and usage-error texts from the same tree. One parser object walks the words
 * with a single cursor and calls itself for a subcommand, which then reads what is left. Within a
 * command, words are stored first, then missing arguments, conflicts and defaults are handled in
 * that order. Help and errors both leave as an `Exit` on the error side of the result, told apart
 * by status 0 or 2. The number parsers serve as value checks that options carry, and a few builder
 * functions make the definitions.
 */
#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace tavo::cli {

using norv_net::Err;
using norv_net::Result;

namespace {

constexpr std::string_view kHelpCommandText = "Print this message or the help of the given subcommand(s)";

// The names are joined by blanks, so a root `prog` with the path {"a", "b"} gives `prog a b`; an
// empty path gives the root's name alone.
std::string program_path(const Definition& root, const std::vector<std::string>& path) {
    std::string out = root.name;
    for (const auto& name : path)
        out += " " + name;
    return out;
}

// Hidden subcommands are found too, since hiding affects the help list and not what is accepted.
// The pointer leads into the definition's own vector, so it lasts only while that vector is
// unchanged.
const Definition* find_sub(const Definition& cmd, std::string_view name) {
    for (const auto& sub : cmd.subcommands) {
        if (sub.name == name) return &sub;
    }
    return nullptr;
}

// Each name in `path` must exist at its level, because the lookup's null is not tested here. The
// parser keeps to this by building paths only from subcommands it has already found.
const Definition& command_at(const Definition& root, const std::vector<std::string>& path) {
    const Definition* cmd = &root;
    for (const auto& name : path)
        cmd = find_sub(*cmd, name);
    return *cmd;
}

// A command with options, a required FILE and subcommands gives `prog [OPTIONS] <FILE> [COMMAND]`.
// The built-in -h does not count as an option here, so a command without options of its own shows
// no `[OPTIONS]`.
std::string usage(const Definition& root, const std::vector<std::string>& path) {
    const Definition& cmd = command_at(root, path);
    std::string out = program_path(root, path);
    if (!cmd.options.empty()) out += " [OPTIONS]";
    for (const auto& p : cmd.positionals)
        out += p.required ? " <" + p.value_name + ">" : " [" + p.value_name + "]";
    if (!cmd.subcommands.empty()) out += " [COMMAND]";
    return out;
}

// Help and error messages share this form: `--port <PORT>` for a needed value, `--port [<PORT>]`
// for an optional one, and the bare name for a flag.
std::string shown(const Option& o) {
    std::string out = "--" + o.long_name;
    if (o.takes == Option::Takes::value) out += " <" + o.value_name + ">";
    if (o.takes == Option::Takes::optional_value) out += " [<" + o.value_name + ">]";
    return out;
}

// A hidden choice still passes the parser's test; leaving it out here keeps it out of both the
// help and the refusal text.
std::vector<std::string> listed_choices(const Option& o) {
    std::vector<std::string> names;
    for (const auto& c : o.choices) {
        if (!c.hidden) names.push_back(c.name);
    }
    return names;
}

std::string joined(const std::vector<std::string>& items, std::string_view with) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i > 0 ? std::string(with) : "") + items[i];
    return out;
}

// The notes help puts after an option's text.
std::string notes(const Option& o, bool with_choices) {
    std::string out;
    // An empty default gets no note, as `[default: ]` would tell the reader nothing.
    if (o.default_text && !o.default_text->empty()) out += "[default: " + *o.default_text + "]";
    // The long help passes false when it lists the choices one by one itself, so they don't appear
    // twice.
    if (with_choices && !o.choices.empty()) {
        out += std::string(out.empty() ? "" : " ") + "[possible values: " + joined(listed_choices(o), ", ") + "]";
    }
    return out;
}

// `left` carries its own indentation, which therefore counts towards the column width.
struct Row {
    std::string left;
    std::string text;
};

// Texts line up two blanks after the widest left cell, measured in bytes. With cells of 8 and 12
// bytes the shorter one gets 12 - 8 + 2 = 6 blanks, so both texts start after 14. A row without
// text gets no trailing blanks.
void table(std::string& out, std::string_view title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& r : rows)
        width = std::max(width, r.left.size());
    out += std::string(title) + ":\n";
    for (const auto& r : rows) {
        std::string line = r.left;
        if (!r.text.empty()) line += std::string(width - r.left.size() + 2, ' ') + r.text;
        out += line + "\n";
    }
}

// The command and argument rows are built once for both forms. The short form then sets everything
// in tables and returns; the long form gives options and arguments an indented block each.
std::string help_text(const Definition& root, const std::vector<std::string>& path, bool long_form) {
    const Definition& cmd = command_at(root, path);
    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += "Usage: " + usage(root, path) + "\n";

    std::vector<Row> commands;
    for (const auto& sub : cmd.subcommands) {
        if (!sub.hidden) commands.push_back({"  " + sub.name, sub.about});
    }
    // This row depends on subcommands existing, not on visible ones, because the parser accepts
    // `help` under the same condition.
    if (!cmd.subcommands.empty()) commands.push_back({"  help", std::string(kHelpCommandText)});
    std::vector<Row> positionals;
    for (const auto& p : cmd.positionals) {
        positionals.push_back(
            {"  " + std::string(p.required ? "<" : "[") + p.value_name + (p.required ? ">" : "]"), p.help});
    }
    std::string help_line = long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";

    if (!long_form) {
        std::vector<Row> options;
        for (const auto& o : cmd.options) {
            std::string text = o.help;
            std::string n = notes(o, true);
            if (!n.empty()) text += (text.empty() ? "" : " ") + n;
            options.push_back({"      " + shown(o), text});
        }
        options.push_back({"  -h, --help", help_line});
        for (const auto* section : {&commands, &positionals}) {
            // Skipping here also drops the blank line that would otherwise stand before an absent
            // section.
            if (section->empty()) continue;
            out += "\n";
            table(out, section == &commands ? "Commands" : "Arguments", *section);
        }
        out += "\n";
        table(out, "Options", options);
        return out;
    }

    if (!commands.empty()) {
        out += "\n";
        table(out, "Commands", commands);
    }
    // Writes the left cell on its own line and the non-empty paragraphs below it, with a blank
    // line between them. Callers can therefore pass empty notes or values without leaving gaps.
    auto entry = [&out](const std::string& left, const std::vector<std::string>& paragraphs) {
        out += left + "\n";
        bool first = true;
        for (const auto& p : paragraphs) {
            if (p.empty()) continue;
            if (!first) out += "\n";
            std::size_t start = 0;
            // `start` ends one past the size, which stops the loop. For "ab\ncd" it goes 0, 3, 6,
            // and 6 is beyond the size of 5. A paragraph that ends in a line break gives one more,
            // empty line.
            while (start <= p.size()) {
                std::size_t end = p.find('\n', start);
                if (end == std::string::npos) end = p.size();
                std::string_view line = std::string_view(p).substr(start, end - start);
                out += (line.empty() ? "" : "          ") + std::string(line) + "\n";
                start = end + 1;
            }
            first = false;
        }
    };
    if (!cmd.positionals.empty()) {
        out += "\nArguments:\n";
        for (std::size_t i = 0; i < cmd.positionals.size(); ++i) {
            if (i > 0) out += "\n";
            // The index fits both vectors because one row was pushed for each positional, in the
            // same order.
            entry(positionals[i].left, {cmd.positionals[i].help});
        }
    }
    out += "\nOptions:\n";
    for (const auto& o : cmd.options) {
        std::string values;
        // One choice with a help text is enough to switch the whole option from the short
        // bracketed note to a list.
        bool described =
            std::any_of(o.choices.begin(), o.choices.end(), [](const Choice& c) { return !c.help.empty(); });
        if (described) {
            std::size_t width = 0;
            for (const auto& c : o.choices) {
                if (!c.hidden) width = std::max(width, c.name.size());
            }
            values = "Possible values:";
            for (const auto& c : o.choices) {
                if (c.hidden) continue;
                // The padding lines up the help texts: with a widest name of 6, a name of 4 gets 6
                // - 4 + 1 = 3 blanks after its colon.
                values += "\n- " + c.name + ":" + std::string(width - c.name.size() + 1, ' ') + c.help;
            }
        }
        entry("      " + shown(o), {o.help, notes(o, !described), values});
        out += "\n";
    }
    entry("  -h, --help", {help_line});
    return out;
}

// The state of one parse. `next` is the index of the first unread word and is shared by nested
// calls, and both references must outlive the object.
struct Parser {
    const Definition& root;
    const std::vector<std::string>& args;
    std::size_t next = 0;

    Exit error(const std::vector<std::string>& path, std::string_view message) const {
        return usage_error(root, path, message);
    }

    // Reads words until none are left or a subcommand has taken the rest, then checks the command
    // as a whole. An inner failure is returned at once, so it is reported ahead of arguments
    // missing from the outer command.
    Result<Matches, Exit> command(const Definition& cmd, const std::vector<std::string>& path) {
        Matches m;
        std::size_t positional = 0;
        // The common way in for each option value, whether written inline, taken from the next
        // word or standing in for an absent one. Repeats are refused first, then unknown choices,
        // and the option's own check comes last.
        auto store = [&](const Option& o, std::string_view text) -> Result<void, Exit> {
            if (m.was_given(o.id) && !o.repeatable) {
                return Err{error(path, "the argument '" + shown(o) + "' cannot be used multiple times")};
            }
            // Without a check the value stays a std::string, and that is the type a reader must
            // ask `Matches` for.
            std::any value = std::string(text);
            if (!o.choices.empty()) {
                bool known =
                    std::any_of(o.choices.begin(), o.choices.end(), [&](const Choice& c) { return c.name == text; });
                if (!known) {
                    return Err{error(path, "invalid value '" + std::string(text) + "' for '" + shown(o) +
                                               "'\n  [possible values: " + joined(listed_choices(o), ", ") + "]")};
                }
            }
            if (o.check) {
                auto checked = o.check(text);
                if (!checked) {
                    return Err{error(
                        path, "invalid value '" + std::string(text) + "' for '" + shown(o) + "': " + checked.error())};
                }
                value = std::move(checked).value();
            }
            // Values of a repeatable option gather in command-line order: `all` returns them so,
            // and `get` takes the last.
            m.values[o.id].push_back(std::move(value));
            m.given.insert(o.id);
            return {};
        };

        while (next < args.size()) {
            const std::string& arg = args[next++];
            // Tested before any branch, since the messages below quote the word.
            if (!norv_net::text::is_utf8(arg))
                return Err{error(path, "invalid UTF-8 was detected in one or more arguments")};
            // Help ends the parse on the spot, before missing arguments are looked for. An error
            // in an earlier word still wins, and an option with `hyphen_values` may already have
            // taken `-h` as its value.
            if (arg == "-h" || arg == "--help") return Err{Exit{0, help_text(root, path, arg == "--help")}};
            // A bare `--` fails the size test and is refused further down as an unexpected
            // argument.
            if (arg.starts_with("--") && arg.size() > 2) {
                std::size_t eq = arg.find('=');
                // Only the first "=" divides: `--port=80=x` has it at 6, so the name is the 4
                // characters from 2 and the value is `80=x`.
                std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                auto found = std::find_if(cmd.options.begin(), cmd.options.end(),
                                          [&](const Option& o) { return o.long_name == name; });
                if (found == cmd.options.end()) {
                    return Err{error(path, "unexpected argument '" + arg.substr(0, eq) + "' found")};
                }
                const Option& o = *found;
                std::optional<std::string> inline_value;
                // `--name=` gives an empty but present value, so the next word is not consumed.
                if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
                std::string text;
                if (o.takes == Option::Takes::flag) {
                    if (inline_value) {
                        return Err{error(path, "unexpected value '" + *inline_value + "' for '" + shown(o) +
                                                   "' found; no more were expected")};
                    }
                    if (m.was_given(o.id)) {
                        return Err{error(path, "the argument '" + shown(o) + "' cannot be used multiple times")};
                    }
                    m.values[o.id] = {true};
                    m.given.insert(o.id);
                    continue;
                }
                // Without `hyphen_values` a word such as `-5` is left unread, so `--offset -5`
                // lacks its value while `--offset=-5` works. A lone `-` counts as a value.
                auto takes_next = [&] {
                    if (next >= args.size()) return false;
                    const std::string& word = args[next];
                    return o.hyphen_values || !word.starts_with("-") || word == "-";
                };
                if (inline_value) {
                    text = *inline_value;
                } else if (takes_next()) {
                    text = args[next++];
                } else if (o.takes == Option::Takes::optional_value) {
                    text = o.alone_value;
                } else {
                    return Err{error(path, "a value is required for '" + shown(o) + "' but none was supplied")};
                }
                // A value taken from the next word has skipped the test at the top of the loop.
                if (!norv_net::text::is_utf8(text)) {
                    return Err{error(path, "invalid UTF-8 was detected in one or more arguments")};
                }
                if (auto stored = store(o, text); !stored) return Err{std::move(stored).error()};
                continue;
            }
            if (arg.starts_with("-") && arg.size() > 1) {
                return Err{error(path, "unexpected argument '" + arg + "' found")};
            }
            // Open positionals come before subcommands, optional ones included: a word fills the
            // next free place even if it is also a subcommand's name.
            if (positional < cmd.positionals.size()) {
                const Positional& p = cmd.positionals[positional++];
                m.values[p.id] = {arg};
                m.given.insert(p.id);
                continue;
            }
            if (!cmd.subcommands.empty()) {
                // Matched ahead of the defined names, so a subcommand called `help` would not be
                // reached.
                if (arg == "help") return help_command(cmd, path);
                if (const Definition* sub = find_sub(cmd, arg)) {
                    std::vector<std::string> sub_path = path;
                    sub_path.push_back(sub->name);
                    auto inner = command(*sub, sub_path);
                    if (!inner) return inner;
                    m.subcommand = sub->name;
                    m.subcommand_matches = std::make_unique<Matches>(std::move(inner).value());
                    // The nested call returns matches only once the words are used up, so nothing
                    // is left to read; the checks below still run for this command.
                    break;
                }
                return Err{error(path, "unrecognized subcommand '" + arg + "'")};
            }
            return Err{error(path, "unexpected argument '" + arg + "' found")};
        }

        // Positionals fill in order, so those from `positional` on are the empty ones. Everything
        // missing is collected first and reported in one message.
        std::vector<std::string> missing;
        for (std::size_t i = positional; i < cmd.positionals.size(); ++i) {
            if (cmd.positionals[i].required) missing.push_back("<" + cmd.positionals[i].value_name + ">");
        }
        for (const auto& o : cmd.options) {
            if (!m.was_given(o.id)) continue;
            for (const auto& id : o.requires_ids) {
                if (m.was_given(id)) continue;
                for (const auto& other : cmd.options) {
                    if (other.id == id) missing.push_back(shown(other));
                }
            }
        }
        if (!missing.empty()) {
            std::string message = "the following required arguments were not provided:";
            for (const auto& name : missing)
                message += "\n  " + name;
            return Err{error(path, message)};
        }
        // Since each given option is walked, it is enough for one of a pair to declare the
        // conflict.
        for (const auto& o : cmd.options) {
            if (!m.was_given(o.id)) continue;
            for (const auto& id : o.conflicts_ids) {
                for (const auto& other : cmd.options) {
                    if (other.id == id && m.was_given(id)) {
                        return Err{
                            error(path, "the argument '" + shown(o) + "' cannot be used with '" + shown(other) + "'")};
                    }
                }
            }
        }
        // Defaults come last and are not entered in `given`, so they can neither trigger a
        // requirement nor cause a conflict. A flag ends up true or false; a value option without a
        // default has no entry.
        for (const auto& o : cmd.options) {
            if (m.was_given(o.id)) continue;
            if (o.takes == Option::Takes::flag) {
                m.values[o.id] = {false};
            } else if (o.default_text) {
                std::any value = *o.default_text;
                // The result is used without a test, so a default must be text that its own check
                // accepts.
                if (o.check) value = *o.check(*o.default_text);
                m.values[o.id] = {std::move(value)};
            }
        }
        return m;
    }

    // `help` alone, or `help` and the names of the subcommands whose help is wanted.
    Result<Matches, Exit> help_command(const Definition& cmd, std::vector<std::string> path) {
        // Each further word goes one level down, so `help a b` shows the long help of `b` below
        // `a`. An unknown name is reported with the usage line of the deepest command reached.
        const Definition* at = &cmd;
        while (next < args.size()) {
            const std::string& name = args[next++];
            const Definition* sub = find_sub(*at, name);
            if (!sub) return Err{error(path, "unrecognized subcommand '" + name + "'")};
            path.push_back(sub->name);
            at = sub;
        }
        return Err{Exit{0, help_text(root, path, true)}};
    }
};

}  // namespace

// Accepts one leading "+" and digits of either case; `radix` must lie between 2 and 36.
Result<std::uint64_t> parse_u64(std::string_view text, int radix) {
    if (text.empty()) return Err{std::string("cannot parse integer from empty string")};
    if (text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return Err{std::string("invalid digit found in string")};
    std::uint64_t v = 0;
    // Overflow is only noted, so that a bad digit later in the text is still the error reported.
    // The unsigned value may wrap meanwhile, but it is then not returned.
    bool too_large = false;
    for (char c : text) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'z' ? c - 'a' + 10
                : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                       : 99;
        if (d >= radix) return Err{std::string("invalid digit found in string")};
        auto r = static_cast<std::uint64_t>(radix);
        // Tests before multiplying. In base 10, 1844674407370955161 followed by 5 just fits, as
        // the bound is that same number; followed by 6 the bound is one lower and the flag is set.
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / r) too_large = true;
        v = v * r + static_cast<std::uint64_t>(d);
    }
    if (too_large) return Err{std::string("number too large to fit in target type")};
    return v;
}

Result<std::int64_t> parse_i64(std::string_view text) {
    if (text.empty()) return Err{std::string("cannot parse integer from empty string")};
    bool negative = text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (!text.empty() && text[0] == '+' && !negative) text.remove_prefix(1);
    // A second sign has to be stopped here, because `parse_u64` would accept the "+" in `-+5`.
    if (text.empty() || text[0] == '+' || text[0] == '-') return Err{std::string("invalid digit found in string")};
    auto magnitude = parse_u64(text);
    // Overflow passes on to get a message that fits the sign. The comparison relies on the exact
    // wording used in `parse_u64`.
    if (!magnitude && magnitude.error() != "number too large to fit in target type") return Err{magnitude.error()};
    std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (!magnitude || *magnitude > limit) {
        return Err{std::string(negative ? "number too small to fit in target type"
                                        : "number too large to fit in target type")};
    }
    // Negating while unsigned keeps the lowest value in reach: a magnitude of 2^63 wraps to itself
    // and converts to the smallest int64, where a signed negation would overflow.
    return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

// The value is held as std::uint64_t, and std::any_cast throws for any other type, so `get` must
// name exactly this one.
Check u64_value() {
    return [](std::string_view text) -> Result<std::any> {
        auto v = parse_u64(text);
        if (!v) return Err{v.error()};
        return std::any(*v);
    };
}

Result<double> parse_f64(std::string_view text) {
    if (text.empty()) return Err{std::string("cannot parse float from empty string")};
    // std::from_chars takes no leading "+", so it is removed first; the test below then refuses
    // `+-1`. The "(" is refused because from_chars would also read forms like `nan(1)`.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    auto refused = [] { return Err{std::string("invalid float literal")}; };
    if (digits.empty() || (text[0] == '+' && (digits[0] == '+' || digits[0] == '-')) ||
        digits.find('(') != std::string_view::npos) {
        return refused();
    }
    double x = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    // The whole text has to be consumed, so `1.5x` is refused although 1.5 could be read.
    if (end != digits.data() + digits.size()) return refused();
    // Past the range of a double the value is an infinity or zero, not a refusal.
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves `x` untouched when out of range, so strtod supplies the value; it
        // needs the terminated copy.
        x = std::strtod(std::string(digits).c_str(), nullptr);
    } else if (ec != std::errc()) {
        return refused();
    }
    return x;
}

// `1e39` is a finite double beyond the float range and is refused, while `1e400` has already
// become an infinity in `parse_f64` and passes as one.
Check f32_value() {
    return [](std::string_view text) -> Result<std::any> {
        auto x = parse_f64(text);
        if (!x) return Err{x.error()};
        // Converting a finite value past the largest float is undefined; the infinities themselves are floats.
        if (std::isfinite(*x) && std::fabs(*x) > std::numeric_limits<float>::max()) {
            return Err{std::string("number out of range for a 32-bit float")};
        }
        return std::any(static_cast<float>(*x));
    };
}

// The reference allows further settings on the stored option, but adding another option may move
// the vector and end its validity.
Option& Definition::add(Option option) {
    options.push_back(std::move(option));
    return options.back();
}

// The id keeps its underscores as the key in `Matches`, while `dry_run` is typed as `--dry-run`.
// The name must be copied before the id is moved away.
Option flag(std::string id, std::string help) {
    Option o;
    o.long_name = id;
    std::replace(o.long_name.begin(), o.long_name.end(), '_', '-');
    o.id = std::move(id);
    o.help = std::move(help);
    return o;
}

// Builds on `flag` for the naming, then turns the id `bind_port` into the shown name `BIND_PORT`.
// Without a default, an option left off the command line has no value at all.
Option value(std::string id, std::string help, std::optional<std::string> default_text, Check check) {
    Option o = flag(std::move(id), std::move(help));
    o.takes = Option::Takes::value;
    for (char c : o.id)
        o.value_name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    o.default_text = std::move(default_text);
    o.check = std::move(check);
    return o;
}

Definition command(std::string name, std::string about, std::vector<Positional> positionals) {
    Definition c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.positionals = std::move(positionals);
    return c;
}

// `path` must name existing subcommands, as the usage line is looked up through it. The message
// comes without a final line break.
Exit usage_error(const Definition& root, const std::vector<std::string>& path, std::string_view message) {
    return Exit{2, "error: " + std::string(message) + "\n\nUsage: " + usage(root, path) +
                       "\n\nFor more information, try '--help'.\n"};
}

// The words must not include the program's name, since the first one is already read as an
// argument. Callers need to look at the status in `Exit`, because a request for help arrives there
// too.
Result<Matches, Exit> parse(const Definition& root, const std::vector<std::string>& args) {
    Parser parser{root, args};
    return parser.command(root, {});
}

}  // namespace tavo::cli
