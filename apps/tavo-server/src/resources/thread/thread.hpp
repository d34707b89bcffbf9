#pragma once

// The resources thread: it owns every running resource and serves them in one
// fixed pass: a message, database answers, timers, what scripts queued for
// each other, and the area work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_sink.hpp"
#include "base/result.hpp"
#include "resources/api.hpp"
#include "resources/areas/evaluate.hpp"
#include "resources/areas/registry.hpp"
#include "resources/powers.hpp"
#include "resources/thread/messages.hpp"
#include "resources/registry/build.hpp"
#include "resources/thread/scan.hpp"

namespace tavo::resources {

using registry::Resource;

// What a build shares with the thread.
struct ThreadParts {
    ServerParts server;
    std::shared_ptr<CommandCaller> caller;
    std::shared_ptr<areas::AreaRegistry> areas;
};

// Builds the named resource from its folder; its failure text otherwise.
using BuildResource = std::function<Result<Resource>(const std::string& name, const ThreadParts& parts)>;

struct ThreadSetup {
    norv_net::server::ServerHandle handle;
    std::filesystem::path folder;
    std::shared_ptr<const norv_net::server::AdminSet> admins;
    std::shared_ptr<weather::Weather> weather;
    norv_net::LogSink log;
    BuildResource build;
    // Closes the database service, which answers once its workers drained.
    std::function<void(std::promise<void>)> close_database;
};

// The database answers' share of a pass: visits at most `count` resources from
// `counter` modulo count on, wrapping, until `now()` reaches `deadline`, and
// leaves `counter` on the one after the last visited.
void visit_round_robin(std::uint64_t& counter, std::size_t count, std::chrono::steady_clock::time_point deadline,
                       const std::function<std::chrono::steady_clock::time_point()>& now,
                       const std::function<void(std::size_t)>& visit);

class ResourcesThread {
public:
    explicit ResourcesThread(ThreadSetup setup);
    ~ResourcesThread();
    ResourcesThread(const ResourcesThread&) = delete;
    ResourcesThread& operator=(const ResourcesThread&) = delete;

    // Starts the autostart resources, then passes until the stop or until every sender is gone.
    void run(ResourcesReceiver receiver);

    // The start-up: the scan and the autostart resources.
    void start_up();
    // One message and the flush after it; false once it was the stop.
    bool handle(ResourcesMsg msg);
    // The rest of a pass: answers, timers, the flush, the area work.
    void after_message();
    // The full area pass: memberships now, then their enter and exit callbacks.
    void area_pass();

    std::string start(std::string_view name);
    std::string stop(std::string_view name);
    std::string console(std::string_view line);
    std::optional<std::string> run_command(std::uint32_t player, std::string_view line);
    void dispatch(std::string_view event, const std::vector<JsonValue>& args);
    void flush_outgoing();
    void refresh_commands();

    const std::map<std::string, Resource, std::less<>>& running() const { return resources_; }
    const CommandRegistry& commands() const { return *commands_; }
    const CommandCaller& caller() const { return *caller_; }
    const areas::AreaRegistry& areas() const { return *areas_; }

private:
    std::vector<std::string> names() const;
    Resource* find(const std::string& name);
    void log_errors(const std::string& resource, const std::vector<std::string>& errors);
    void release(Resource& resource);
    void player_event(std::string_view event, const PlayerInfo& player, bool with_fluxer,
                      std::optional<JsonValue> second = std::nullopt);
    void client_event(ResourcesMsg::Event& event);
    void impact(ResourcesMsg::Impact& impact);
    void stop_all(std::promise<void> reply);
    void serve_answers();
    std::string listing(bool json);

    ThreadSetup setup_;
    std::shared_ptr<CommandCaller> caller_ = std::make_shared<CommandCaller>();
    std::shared_ptr<OutgoingQueue> outgoing_ = std::make_shared<OutgoingQueue>();
    std::shared_ptr<CommandRegistry> commands_ = std::make_shared<CommandRegistry>();
    std::shared_ptr<areas::AreaRegistry> areas_ = std::make_shared<areas::AreaRegistry>();
    std::optional<std::chrono::steady_clock::time_point> last_area_pass_;
    areas::PlacePass places_;
    std::map<std::string, Resource, std::less<>> resources_;
    std::uint64_t round_robin_ = 0;
};

// Starts the thread "tavo-resources" and installs its hook in the server
// state; the sender is the run loop's way in. Throws std::system_error when
// the thread can't be made.
ResourcesSender start_thread(ThreadSetup setup);

// The reply to a console line: "(no answer)" after 2 s, "the resources' thread
// is gone" once it ended.
std::string request(const ResourcesSender& sender, std::string line);

// Whether the resources stopped and the databases confirmed their drain within `limit`.
bool stop_all(const ResourcesSender& sender, std::chrono::steady_clock::duration limit);

}  // namespace tavo::resources
