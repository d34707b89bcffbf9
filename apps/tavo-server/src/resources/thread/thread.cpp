/*
 * Runs the server's resources on one detached thread, which is why the resource map has no lock.
 * The rest of the server reaches it through a mailbox: run() takes one message at a time, handle()
 * turns it into script events, a command or a console line, and after_message() does the recurring
 * work even when no message came. What scripts queue for each other lands in a shared outgoing
 * queue that flush_outgoing() carries out between script calls. start() and stop() change the map,
 * so loops that run scripts walk a copy of the names and look each one up again.
 */
#include "resources/thread/thread.hpp"

#include <pthread.h>

#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "proto/json_write.hpp"
#include "resources/areas/delivery.hpp"
#include "resources/thread/command_line.hpp"
#include "resources/thread/link.hpp"
#include "resources/thread/listing.hpp"
#include "server/admin/admin.hpp"
#include "server/players.hpp"
#include "server/resources.hpp"
#include "server/voice.hpp"
#include "server/zones.hpp"

namespace tavo::resources {

namespace server = norv_net::server;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// The longest an idle pass waits for a message, and so about the delay a due timer or database
// answer can see on a quiet server.
constexpr auto kReceiveWait = 20ms;
constexpr auto kAnswersShare = 2ms;
constexpr auto kReplyWait = 2s;
// Handling queued items can queue more. Two resources that answer each other's events would keep a
// flush going forever, so it ends after 8 rounds and leaves the rest for the next flush.
constexpr int kFlushRounds = 8;
constexpr auto kAreaPass = 200ms;

// The separator goes in only once there is text before it: "a" and "b" with ", " give "a, b", and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view between) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += between;
        out += part;
    }
    return out;
}

// Sets the caller for the length of one command or console line.
class CallerScope {
public:
    // Scopes must not nest on the same cell: the destructor empties it and doesn't bring back an
    // earlier caller.
    CallerScope(CommandCaller& cell, server::CommandSource now) : cell_(cell) { cell_ = now; }
    ~CallerScope() { cell_.reset(); }
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    CommandCaller& cell_;
};

std::string target_text(const norv_net::proto::ImpactTarget& target) {
    // The visit tries the player first; std::get below then throws std::bad_variant_access for
    // anything but an object, so a third kind of target needs its own branch here.
    if (const auto* player = std::get_if<norv_net::proto::ImpactTarget::Player>(&target.value))
        return "player #" + std::to_string(player->id);
    return "object " + std::to_string(std::get<norv_net::proto::ImpactTarget::Object>(target.value).id);
}

}  // namespace

// The clock is read after a visit, not before, so even a deadline already past lets one resource
// be served and the counter move on. With counter 5 and count 3 the visits go 2, 0, 1 and the
// counter ends on 2. A count of 0 skips the loop, which also keeps the modulo from dividing by
// zero.
void visit_round_robin(std::uint64_t& counter, std::size_t count, Steady::time_point deadline,
                       const std::function<Steady::time_point()>& now, const std::function<void(std::size_t)>& visit) {
    for (std::size_t visited = 0; visited < count; ++visited) {
        counter %= count;
        visit(static_cast<std::size_t>(counter));
        ++counter;
        if (now() >= deadline) break;
    }
}

ResourcesThread::ResourcesThread(ThreadSetup setup) : setup_(std::move(setup)) {}

// Runs after the loop has ended. The stop message leaves the resources in the map, so their held
// cars are given back here.
ResourcesThread::~ResourcesThread() {
    for (const std::string& name : names()) {
        auto node = resources_.extract(name);
        release(node.mapped());
    }
}

// A copy in the map's sorted order. That order decides which resource hears an event first and
// which one wins a command name that two of them register.
std::vector<std::string> ResourcesThread::names() const {
    std::vector<std::string> list;
    list.reserve(resources_.size());
    for (const auto& [name, resource] : resources_)
        list.push_back(name);
    return list;
}

// The pointer holds until the resource is stopped or restarted, so callers fetch it again for each
// name and accept null.
Resource* ResourcesThread::find(const std::string& name) {
    auto found = resources_.find(name);
    return found == resources_.end() ? nullptr : &found->second;
}

void ResourcesThread::log_errors(const std::string& resource, const std::vector<std::string>& errors) {
    for (const std::string& error : errors)
        setup_.log("[" + resource + "] error: " + script::log_text(error));
}

// Called for a resource on its way out, from stop(), a restart and the destructor. The database
// handle may have been reset before this by the caller.
void ResourcesThread::release(Resource& resource) {
    if (resource.db) resource.db->reset();
    server::release_held_cars(setup_.handle, resource.car_token);
}

void ResourcesThread::run(ResourcesReceiver receiver) {
    start_up();
    for (;;) {
        std::optional<ResourcesMsg> msg;
        // A timeout is neither of the two results tested below, so it falls through to
        // after_message() and timers go on without messages.
        auto got = receiver.recv_for(kReceiveWait, msg);
        if (got == ResourcesMailbox::Received::disconnected) break;
        if (got == ResourcesMailbox::Received::item) {
            // From the stop on, a console line is told the thread is gone.
            if (std::holds_alternative<ResourcesMsg::Stop>(msg->item)) receiver.close();
            // Leaves before after_message(), so no timer or database callback runs in a resource
            // that has been told it is stopping.
            if (!handle(std::move(*msg))) break;
        }
        after_message();
    }
}

void ResourcesThread::start_up() {
    std::vector<ResourceEntry> entries = scan(setup_.folder);
    if (entries.empty())
        setup_.log("resources: none in " + setup_.folder.string() +
                   " (a folder per resource, with a resource.toml or a FiveM fxmanifest.lua)");
    for (const ResourceEntry& entry : entries)
        if (entry.autostart) setup_.log(start(entry.name));
}

void ResourcesThread::after_message() {
    serve_answers();
    for (const std::string& name : names())
        if (Resource* r = find(name)) log_errors(name, r->host.run_timers());
    // Timers and database callbacks may have queued emits or command lines; they are carried out
    // before the area work of this pass.
    flush_outgoing();
    auto now = Steady::now();
    // The first pass has no earlier time and does the full area pass at once. Later ones come at
    // least 200 ms apart, measured from start to start, while evaluate() below runs on every pass.
    if (!last_area_pass_ || now - *last_area_pass_ >= kAreaPass) {
        last_area_pass_ = now;
        area_pass();
    }
    areas::evaluate(places_, setup_.handle, *areas_, now);
}

// Compares the players' places with the recorded memberships and lets deliver() call the scripts.
// Hosts are looked up by generation, not by name, and a generation with no running resource gives
// null.
void ResourcesThread::area_pass() {
    areas::PassChanges changes = areas::membership_changes(*areas_, server::zone_players(setup_.handle));
    std::map<std::uint64_t, script::ScriptHost*> hosts;
    for (auto& [name, resource] : resources_)
        hosts[resource.instance.generation()] = &resource.host;
    std::set<std::uint64_t> failed =
        areas::deliver(*areas_, setup_.handle, std::move(changes), [&](std::uint64_t generation) {
            auto found = hosts.find(generation);
            return found == hosts.end() ? nullptr : found->second;
        });
    // Failed resources are stopped only now, after deliver() has returned, because `hosts` holds
    // raw pointers into the map that a stop would leave dangling.
    for (const std::string& name : names()) {
        Resource* r = find(name);
        if (!r || !failed.contains(r->instance.generation())) continue;
        stop(name);
        setup_.log("[" + name + "] stopped: area callback or capacity failure");
    }
}

void ResourcesThread::serve_answers() {
    std::vector<std::string> order = names();
    if (order.empty()) return;
    // One deadline covers all resources together and is handed to deliver() as well. When it
    // passes, round_robin_ keeps the place, so a resource with many answers can't keep the later
    // ones waiting pass after pass.
    auto deadline = Steady::now() + kAnswersShare;
    visit_round_robin(
        round_robin_, order.size(), deadline, [] { return Steady::now(); },
        [&](std::size_t index) {
            Resource* r = find(order[index]);
            if (!r || !r->db) return;
            if (auto delivered = r->db->deliver(r->host, deadline); !delivered)
                setup_.log("[" + order[index] + "] database callback: " + script::log_text(delivered.error()));
        });
}

// Turns one message into script calls, then flushes what they queued. Messages that carry a
// promise or a reply get their answer here, before that flush.
bool ResourcesThread::handle(ResourcesMsg msg) {
    using Msg = ResourcesMsg;
    bool more = true;
    if (auto* m = std::get_if<Msg::PlayerJoined>(&msg.item)) {
        player_event("player_joined", m->player, true);
    } else if (auto* m = std::get_if<Msg::PlayerLeft>(&msg.item)) {
        player_event("player_left", m->player, false);
    } else if (auto* m = std::get_if<Msg::PlayerRespawned>(&msg.item)) {
        player_event("player_respawned", m->player, false);
    } else if (auto* m = std::get_if<Msg::PlayerDied>(&msg.item)) {
        JsonValue::Object death{{"weapon", m->weapon}};
        // The killer field is left out when there is none, so a script sees a missing key and not
        // a zero id.
        if (m->killer) death.emplace_back("killer", *m->killer);
        player_event("player_died", m->player, false, JsonValue(std::move(death)));
    } else if (auto* m = std::get_if<Msg::Event>(&msg.item)) {
        client_event(*m);
    } else if (auto* m = std::get_if<Msg::Command>(&msg.item)) {
        // The command has waited in the mailbox, and the player may have left meanwhile. It is
        // then dropped without a reply.
        if (!server::player_connected(setup_.handle, m->player, m->connection)) return true;
        std::optional<std::string> reply;
        {
            // The inner block ends the scope before the reply and the flush, so command lines that
            // scripts queued run with no caller set.
            CallerScope scope(*caller_, {m->connection, m->received});
            reply = run_command(m->player, m->line);
        }
        if (reply) setup_.handle.notice(m->player, std::move(*reply));
    } else if (auto* m = std::get_if<Msg::Console>(&msg.item)) {
        std::string reply;
        {
            // A console line has no connection, only its time of receipt.
            CallerScope scope(*caller_, {std::nullopt, m->received});
            reply = console(m->line);
        }
        m->reply.set_value(std::move(reply));
    } else if (auto* m = std::get_if<Msg::Stop>(&msg.item)) {
        stop_all(std::move(m->reply));
        more = false;
    } else if (auto* m = std::get_if<Msg::Impact>(&msg.item)) {
        impact(*m);
    }
    flush_outgoing();
    return more;
}

// The first argument is always the player object, with zone 0 when the server knows no zone for
// them. `second` follows as its own argument, as player_died does with the weapon and killer. A
// linked account is added only on request and only when there is one.
void ResourcesThread::player_event(std::string_view event, const PlayerInfo& player, bool with_fluxer,
                                   std::optional<JsonValue> second) {
    JsonValue::Object value{{"id", player.id},
                            {"name", player.name},
                            {"key", player.key},
                            {"zone", server::player_zone(setup_.handle, player.id).value_or(0)}};
    if (with_fluxer) {
        if (auto account = setup_.handle.fluxer_account(player.id)) value.emplace_back("fluxer", fluxer_value(*account));
    }
    std::vector<JsonValue> args{JsonValue(std::move(value))};
    if (second) args.push_back(std::move(*second));
    dispatch(event, args);
}

void ResourcesThread::client_event(ResourcesMsg::Event& event) {
    bool heard = false;
    for (const std::string& name : names()) {
        Resource* r = find(name);
        // Only listeners registered for network events count here. A handler for local events
        // alone doesn't make the event heard, so a client can't set it off by name.
        if (!r || !r->host.listens_net(event.name)) continue;
        heard = true;
        log_errors(name, r->host.deliver_event(event.name, event.player, event.args));
    }
    if (!heard)
        setup_.log("#" + std::to_string(event.player) + " sent event `" + norv_net::text::outside(event.name) +
                   "`, which no resource listens for: dropped");
}

// Asks each listening resource whether the impact may stand. One refusal is enough to cancel it,
// yet the others are still asked, so they all see the event. With no listener the answer is yes
// and the arguments are never built.
void ResourcesThread::impact(ResourcesMsg::Impact& hit) {
    std::vector<std::string> listening;
    for (const std::string& name : names())
        if (Resource* r = find(name); r && r->host.listens("impact")) listening.push_back(name);
    bool keep = true;
    if (!listening.empty()) {
        const std::vector<JsonValue> args{JsonValue(hit.player), hit.impact.to_value()};
        for (const std::string& name : listening) {
            Resource* r = find(name);
            if (!r) continue;
            script::AskResult asked = r->host.dispatch_ask("impact", args);
            log_errors(name, asked.errors);
            if (asked.allowed) continue;
            setup_.log("[" + name + "] cancelled #" + std::to_string(hit.player) + "'s impact on " +
                       target_text(hit.impact.target));
            keep = false;
        }
    }
    // Sent on every path through this method, listeners or not, so that the asking side gets its
    // answer.
    hit.reply.send(keep);
}

void ResourcesThread::dispatch(std::string_view event, const std::vector<JsonValue>& args) {
    for (const std::string& name : names())
        if (Resource* r = find(name)) log_errors(name, r->host.dispatch(event, args));
}

// An empty result means there is nothing to say: the line was no command, or the command did not
// fail. Otherwise the text is for whoever typed it. Player 0 stands for the console and skips the
// admin check.
std::optional<std::string> ResourcesThread::run_command(std::uint32_t player, std::string_view line) {
    std::optional<CommandWords> words = command_words(line);
    if (!words) return std::nullopt;
    std::optional<script::CommandInfo> info;
    std::string owner;
    for (const std::string& name : names()) {
        Resource* r = find(name);
        if (!r) continue;
        // The assignment inside the condition keeps the info of the first resource that knows the
        // command; later resources with the same name for it are never reached.
        if ((info = r->host.command_info(words->name))) {
            owner = name;
            break;
        }
    }
    if (!info) return "unknown command /" + norv_net::text::outside(words->name);
    if (player != 0 && info->restricted) {
        const std::string refused = "/" + words->name + ": only an admin may";
        // The identity is looked up with the caller's connection when one is set. No identity
        // means refusal, the same as for a player who is no admin.
        auto identity = server::player_identity(setup_.handle, player, *caller_ ? (*caller_)->connection : std::nullopt);
        if (!identity) return refused;
        // The shared lock lasts to the end of this block, so it is released before the script runs
        // and a slow command can't hold up changes to the admin list.
        std::shared_lock read(setup_.admins->lock);
        if (!server::is_admin(*setup_.admins, identity->key, identity->account)) return refused;
    }
    Resource* r = find(owner);
    script::CommandOutcome outcome = r->host.run_command(words->name, player, words->args, words->line);
    if (outcome.status != script::CommandOutcome::Status::failed) return std::nullopt;
    // The log gets the script's error in full; the player is only told that the command failed.
    setup_.log("[" + owner + "] error in /" + words->name + ": " + script::log_text(outcome.error));
    return "/" + words->name + " failed";
}

// Each round takes the whole queue at once, and items queued meanwhile wait for the next round.
// Emit reaches all resources, the sender too, while Others leaves the sender out. Execute runs as
// a console line, with the console's rights, and its reply goes to the log.
void ResourcesThread::flush_outgoing() {
    for (int round = 0; round < kFlushRounds && !outgoing_->empty(); ++round) {
        for (Outgoing& queued : outgoing_->take()) {
            if (auto* emit = std::get_if<Outgoing::Emit>(&queued.item)) {
                dispatch(emit->name, emit->args);
            } else if (auto* others = std::get_if<Outgoing::Others>(&queued.item)) {
                for (const std::string& name : names()) {
                    if (name == others->sender) continue;
                    if (Resource* r = find(name)) log_errors(name, r->host.dispatch(others->name, others->args));
                }
            } else {
                auto& execute = std::get<Outgoing::Execute>(queued.item);
                setup_.log("[" + execute.resource + "] execute: " + execute.line);
                std::string reply = console(execute.line);
                if (!reply.empty()) setup_.log(std::move(reply));
            }
        }
    }
}

// Replaces the contents behind the shared pointer, not the pointer itself, so those who were
// handed the registry see the new rows. Needed after each change to the map.
void ResourcesThread::refresh_commands() {
    CommandRegistry rows;
    for (auto& [name, resource] : resources_)
        for (script::CommandInfo& info : resource.host.commands())
            rows.push_back({name, std::move(info)});
    *commands_ = std::move(rows);
}

// Starts a resource, or replaces the running one of that name. The new one is built completely
// first, so a failed build leaves the old one running untouched.
std::string ResourcesThread::start(std::string_view name_text) {
    const std::string name(name_text);
    if (!is_resource_name(name)) return "`" + name + "` is no resource name (letters, digits, - and _)";
    ThreadParts parts{{setup_.handle, setup_.admins, setup_.weather, outgoing_, commands_}, caller_, areas_};
    Result<Resource> built = setup_.build(name, parts);
    if (!built) return name + " not started: " + built.error();
    Resource fresh = std::move(built).value();
    bool replaced = false;
    // The old resource leaves the map here and is destroyed at the end of this block, before the
    // new one takes its name.
    if (auto node = resources_.extract(name)) {
        replaced = true;
        Resource& old = node.mapped();
        old.host.dispatch("resource_stopping", {});
        if (old.db) old.db->reset();
        if (old.sent && !fresh.sent) server::broadcast_resource(setup_.handle, name);
        release(old);
    }
    // The reply is put together before `fresh` is moved into the map, since its manifest can't be
    // read from here afterwards.
    std::string reply = name + " " + fresh.manifest.version + (replaced ? " restarted" : " started") + ": " +
                        std::to_string(fresh.manifest.server_scripts.size()) + " server, " +
                        std::to_string(fresh.manifest.client_scripts.size()) + " client scripts";
    if (fresh.db) fresh.db->drain();
    resources_.emplace(name, std::move(fresh));
    refresh_commands();
    const std::vector<JsonValue> started{JsonValue(name)};
    // Goes only to the resource just started, with its own name as the argument, and only once it
    // is in the map with its commands listed.
    if (Resource* r = find(name)) log_errors(name, r->host.dispatch("resource_started", started));
    return reply;
}

std::string ResourcesThread::stop(std::string_view name_text) {
    const std::string name(name_text);
    // Taking the node out first means the resource can no longer be found by name while it hears
    // resource_stopping, and refresh_commands() below drops its commands.
    auto node = resources_.extract(name);
    if (!node) return name + " is not running";
    // The policy is tied to the resource of this name, so it is cleared when that resource stops.
    // A restart goes through start() and doesn't clear it here.
    if (name == "voice") server::set_voice_policy(setup_.handle, std::nullopt);
    Resource& old = node.mapped();
    old.host.dispatch("resource_stopping", {});
    if (old.db) old.db->reset();
    if (old.sent) server::broadcast_resource(setup_.handle, name);
    refresh_commands();
    release(old);
    return name + " stopped";
}

// Lets each resource hear the stop and give up its database handle before the service is asked to
// close. The promise is passed on, so the waiting side is answered by the closing and not by this
// method.
void ResourcesThread::stop_all(std::promise<void> reply) {
    for (const std::string& name : names()) {
        Resource* r = find(name);
        if (!r) continue;
        r->host.dispatch("resource_stopping", {});
        if (r->db) r->db->reset();
    }
    setup_.close_database(std::move(reply));
}

std::string ResourcesThread::listing(bool json) {
    std::vector<ResourceEntry> entries = scan(setup_.folder);
    if (json) {
        JsonValue::Array list;
        for (const ResourceEntry& entry : entries)
            list.push_back(resource_json(entry, resources_));
        norv_net::proto::JsonWriter writer;
        writer.value(JsonValue::Object{{"resources", std::move(list)}, {"tavo_status", std::uint64_t{1}}});
        if (writer.failed()) return writer.error();
        return std::move(writer).take();
    }
    return std::to_string(entries.size()) + " resources in " + setup_.folder.string() + "\n" +
           joined(status_lines(entries, resources_, *areas_), "\n");
}

// Built-in words come first, so a script command called `stop` is hidden when a name follows.
// Without a name, as in a bare "stop", the line falls through to the script commands.
std::string ResourcesThread::console(std::string_view line) {
    ConsoleWords words = console_words(line);
    const std::string_view word = words.word;
    const bool named = !words.rest.empty();
    if (word == "stop" && named) return stop(words.rest);
    if (word == "start" && named) {
        if (resources_.contains(words.rest)) {
            const std::string name(words.rest);
            return name + " is running (restart " + name + " loads it again)";
        }
        return start(words.rest);
    }
    // Both words load the resource whether or not it runs, unlike `start`, which refuses a running
    // one.
    if ((word == "ensure" || word == "restart") && named) return start(words.rest);
    // Scans the folder and lists what is there; nothing is started or stopped by it.
    if (word == "refresh") {
        std::vector<std::string> found;
        for (ResourceEntry& entry : scan(setup_.folder))
            found.push_back(std::move(entry.name));
        return std::to_string(found.size()) + " resources: " + joined(found, ", ");
    }
    if (word == "resources") return listing(words.rest == "--json");
    return run_command(0, line).value_or(std::string());
}

ResourcesSender start_thread(ThreadSetup setup) {
    auto [sender, receiver] = ResourcesMailbox::make(kQueuedPlayerBytes);
    // The hook is set before the thread exists. Messages sent in between wait in the mailbox until
    // run() reads them.
    setup.handle.set_hook(std::make_shared<ResourcesLink>(sender, setup.log));
    std::thread thread([setup = std::move(setup), receiver = std::move(receiver)]() mutable {
        pthread_setname_np(pthread_self(), "tavo-resources");
        // Built inside the thread, so the resources are also created and destroyed on it. The
        // lambda is mutable because it moves its captures out.
        ResourcesThread resources(std::move(setup));
        resources.run(std::move(receiver));
    });
    thread.detach();
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(sender);
}

std::string request(const ResourcesSender& sender, std::string line) {
    std::promise<std::string> reply;
    auto answer = reply.get_future();
    if (sender.send({ResourcesMsg::Console{std::move(line), Steady::now(), std::move(reply)}}) ==
        ResourcesMailbox::Sent::closed)
        return "the resources' thread is gone";
    // Giving up here doesn't cancel the line: it may still run later, and its reply is then lost.
    if (answer.wait_for(kReplyWait) != std::future_status::ready) return "(no answer)";
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The promise was destroyed unanswered, for instance with a message still queued when the
        // thread ended.
        return "(no answer)";
    }
}

bool stop_all(const ResourcesSender& sender, Steady::duration limit) {
    std::promise<void> reply;
    auto answer = reply.get_future();
    if (sender.send({ResourcesMsg::Stop{std::move(reply)}}) == ResourcesMailbox::Sent::closed) return false;
    // False means not confirmed within the limit, and the stop may still be going on.
    if (answer.wait_for(limit) != std::future_status::ready) return false;
    try {
        answer.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

}  // namespace tavo::resources
