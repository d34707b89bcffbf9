/*
 * Runs the program from the command line: a subcommand is handled at once, otherwise start-up goes
 * through the settings file, the checks on it, the list site and the key. Each step works on the
 * args the previous one left, so their order matters. Command-line mistakes are printed with the
 * parser's text, while later start-up failures go through fatal and end with status 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "args.hpp"
#include "config/admin_tag.hpp"
#include "config/record.hpp"
#include "config/side_files.hpp"
#include "config/write.hpp"
#include "identity.hpp"
#include "main.hpp"
#include "main/prepare.hpp"
#include "site.hpp"

namespace {

// Writes by length, so a zero byte doesn't cut the text, and flushes at once so that lines on the
// two streams keep their order.
void print(std::FILE* to, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// Writes what a new server needs into the working folder, whatever `--config` names.
int run_init(const tavo::Args& args) {
    bool update = !args.no_update_resources;
    if (update) {
        // The file is read just for this one setting: it turns the update off if it loads and says
        // false. A load error is passed over here, and the flag's choice stands.
        auto loaded = tavo::config::load(args.config, false);
        if (loaded && *loaded && (**loaded).update_resources == false) update = false;
    }
    auto report = tavo::config::init(".", update);
    if (!report) {
        print(stderr, "init: " + report.error() + "\n");
        return 1;
    }
    for (const auto& line : *report)
        print(line.starts_with("resources:") ? stderr : stdout, line + "\n");
    print(stdout, "next: look over server.toml, then run tavo-server (HOSTING.md has the rest)\n");
    return 0;
}

int run_subcommand(const tavo::Args& args, const std::string& name) {
    if (std::holds_alternative<tavo::Command::Init>(args.subcommand->job)) return run_init(args);
    print(stderr, name + ": this build can't do that yet\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool bare = argc == 1;
    std::vector<std::string> words(argv + 1, argv + argc);
    tavo::cli::Command definition = tavo::Args::definition();
    auto parsed = tavo::cli::parse(definition, words);
    if (!parsed) {
        // Status 0 marks text that is not a failure, so it goes to standard output.
        print(parsed.error().status == 0 ? stdout : stderr, parsed.error().text);
        return parsed.error().status;
    }
    auto from_parsed = tavo::Args::from_parsed(*parsed);
    if (!from_parsed) {
        // The path lets the usage error speak for the subcommand that was typed.
        std::vector<std::string> path;
        if (!parsed->subcommand.empty()) path.push_back(parsed->subcommand);
        print(stderr, tavo::cli::usage_error(definition, path, from_parsed.error()).text);
        return 2;
    }
    tavo::Args args = std::move(from_parsed).value();
    // Comes before the settings are loaded below, so a broken file doesn't keep a subcommand from
    // running.
    if (args.subcommand) return run_subcommand(args, parsed->subcommand);

    auto loaded = tavo::config::load(args.config, parsed->was_given("config"));
    if (!loaded) {
        tavo::main::fatal(loaded.error(), bare);
        return 1;
    }
    // No file is not an error at this point; args simply stay as parsed.
    if (!*loaded) {
        tavo::main::log_line("no " + args.config + " here: the defaults and flags (`tavo-server init` writes one)");
    } else {
        tavo::main::log_line("settings from " + args.config);
        tavo::Config config = std::move(**loaded);
        // The rules and the tag go to the game server once it exists; a bad one stops start-up already.
        if (auto names = tavo::config::load_names(config, args.config); !names) {
            tavo::main::fatal(names.error(), bare);
            return 1;
        }
        if (auto tag = tavo::AdminTag::from_config(config); !tag) {
            tavo::main::fatal(tag.error(), bare);
            return 1;
        }
        // Moves the config away, so the checks that read it have to stand above.
        args.apply_file(*parsed, std::move(config));
    }
    // Runs after apply_file so that it sees args as the file left them; both results are written
    // back.
    auto settled = tavo::main::settle_list_site(args.who, args.list, tavo::site::default_site());
    args.who = settled.who;
    args.list = settled.site;

    auto key = norv_net::identity::load_or_create(args.key);
    if (!key) {
        tavo::main::fatal("--key " + args.key + ": " + key.error().to_string(), bare);
        return 1;
    }
    // Only the public half of the key is logged.
    tavo::main::log_line("tavo-server key " + norv_net::identity::public_hex(*key));
    return 0;
}
