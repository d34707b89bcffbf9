/*
 * Carries one bot from its options to an exit status. The environment, the recorded path and the
 * key are all settled first, so a bad setting is refused before a connection is started. The
 * configuration and the connection handle then move into the Bot, which is stepped on the calling
 * thread until it reports an ending.
 */
#include "bot/run.hpp"

#include <cstdlib>
#include <thread>

#include "base/text.hpp"
#include "bot/engine.hpp"
#include "bot/path.hpp"
#include "bot/population.hpp"
#include "log.hpp"
#include "security/identity.hpp"

namespace tavo::bot {

namespace {

using namespace std::chrono_literals;

constexpr auto kPassGap = 50ms;

int refuse(const std::string& text) {
    main::print(stderr, text + "\n");
    return 1;
}

void print_line(const std::string& line) { main::print(stdout, line + "\n"); }

}  // namespace

// Pieces are read left to right and an unreadable one does not stop the rest: "10,abc,5,9" gives
// {10, 0, 5}, and "7" gives {7, 0, 0}.
std::array<float, 3> centre_of(std::string_view at) {
    std::array<float, 3> centre{};
    for (float& v : centre) {
        std::size_t comma = at.find(',');
        v = bot_path::read_f32(at.substr(0, comma)).value_or(0);
        if (comma == std::string_view::npos) break;
        at.remove_prefix(comma + 1);
    }
    return centre;
}

// The name becomes part of a relative file name, so a slash or a control character rules it out;
// "ann" gives "bot-ann.key".
std::optional<std::string> default_key_file(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    bool control = false;
    norv_net::text::for_each_char(
        name, [&](char32_t c, std::string_view) { control = control || norv_net::text::is_control(c); });
    if (control) return std::nullopt;
    return "bot-" + std::string(name) + ".key";
}

int run_bot(const Command::Bot& options, const main::BotRun& run) {
    const norv_net::Clock& clock = norv_net::steady_clock();
    // Taken before the path and key are loaded, so the start time handed to the bot precedes that
    // work.
    const auto began = clock.now();
    Config config{options, run, {}, {}, 0};

    const char* people = std::getenv("BOT_PEOPLE_MODEL");
    auto model = people_model(people ? std::optional<std::string_view>(people) : std::nullopt, run.model);
    if (!model) return refuse("BOT_PEOPLE_MODEL: " + model.error());
    config.people_model = *model;
    // Being set is what counts here, even to an empty value.
    if (std::getenv("BOT_MIRROR") && options.hat) return refuse("Disable mirror for --hat");
    if (options.path) {
        auto path = bot_path::load(*options.path);
        if (!path) return refuse(path.error());
        config.path = std::move(*path);
        char length[32];
        std::snprintf(length, sizeof length, "%.1f", double(config.path.back().time_ms) / 1000.0);
        print_line(main::clock_text(clock.wall_now()) + " path: " + std::to_string(config.path.size()) + " points, " +
                   length + " s");
    }
    std::string key_file;
    // A key file given outright skips the name check, so a bot whose name can't be a file name can
    // still run with --key.
    if (options.key) {
        key_file = *options.key;
    } else if (auto file = default_key_file(options.name)) {
        key_file = *file;
    } else {
        return refuse(options.name + ": not a file name; give --key");
    }
    auto key = norv_net::identity::load_or_create(key_file);
    if (!key) return refuse(key_file + ": " + key.error().to_string());
    config.centre = centre_of(options.at);

    // The public key is printed before the start call below, because that call moves the key away.
    print_line(main::clock_text(clock.wall_now()) + " bot " + options.name + " (" +
               norv_net::identity::public_hex(*key).substr(0, 8) + ") connecting to " + options.server);
    auto handle = norv_net::client::start(options.server, options.name, std::move(*key));
    if (!handle) return refuse(handle.error());

    Bot bot(std::move(config), std::move(*handle), clock, print_line, began);
    for (;;) {
        // The continue goes on with the outer loop after the pause; the other endings leave the
        // function.
        switch (bot.pass()) {
        case Ending::Running:
            std::this_thread::sleep_for(kPassGap);
            continue;
        case Ending::Done:
            return 0;
        case Ending::Refused:
        case Ending::Lost:
            return 1;
        }
    }
}

}  // namespace tavo::bot
