/*
 * Drives a ScriptHost for tests, with a clock that moves only through advance here and a shared
 * list that collects the lines the host puts out. load, dispatch and command pass work to the
 * host, and take_lines hands over what has gathered since it was last called.
 */
#include "script/harness.hpp"

#include "base/text.hpp"

#include <stdexcept>

namespace tavo::script::testing {

namespace {

ScriptHost make_host(std::string name, ScriptLimits limits, std::shared_ptr<std::vector<std::string>> lines,
                     const norv_net::Clock& clock) {
    auto host = ScriptHost::make(
        std::move(name), limits, [lines](std::string line) { lines->push_back(std::move(line)); }, clock);
    if (!host) throw std::runtime_error("no host: " + host.error());
    return std::move(host).value();
}

}  // namespace

Harness::Harness(std::string name, ScriptLimits limits) : host_(make_host(std::move(name), limits, lines_, clock_)) {}

std::vector<std::string> Harness::take_lines() {
    std::vector<std::string> taken = std::move(*lines_);
    // A moved-from vector has no specified contents, so clear makes sure that the list starts
    // empty.
    lines_->clear();
    return taken;
}

std::string Harness::load(std::string_view source, std::string_view file) {
    auto ran = host_.run_chunk(source, file);
    // An empty string means that the chunk ran.
    return ran ? std::string() : ran.error();
}

std::vector<std::string> Harness::dispatch(std::string_view event, const std::vector<JsonValue>& args) {
    return host_.dispatch(event, args);
}

CommandOutcome Harness::command(std::string_view line, std::uint32_t source) {
    while (!line.empty() && line.front() == '/')
        line.remove_prefix(1);
    line = norv_net::text::trim_white_space(line);
    std::vector<std::string> words;
    std::string_view rest = line;
    while (!rest.empty()) {
        std::size_t end = rest.find(' ');
        // A space at position 0 is a repeated one and adds no word: "/give  bob 5" gives the name
        // "give" and the words "bob" and "5".
        if (end != 0) words.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (words.empty()) return {};
    std::string name = std::move(words.front());
    words.erase(words.begin());
    return host_.run_command(name, source, words, line);
}

std::vector<std::string> Harness::advance(std::chrono::milliseconds by) {
    // The clock moves first, so timers that come due within the step run now.
    clock_.advance(by);
    return host_.run_timers();
}

}  // namespace tavo::script::testing
