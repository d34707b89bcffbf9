/*
 * Gives a caller on an ordinary thread a handle to a client that runs as a coroutine elsewhere.
 * Calls on the handle become commands in the shared Inbox, and results come back through the
 * shared world and the event queue. client_task() runs connect() to its end and then leaves the
 * last status, the last event and the Finished flag. The task runs on a strand, either of a
 * Runtime the client owns or of the caller's executor, and close() winds it down differently in
 * the two cases. A moved-from or closed handle has no client, and its methods then do nothing or
 * return empty values.
 */
#include "client/handle.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "client/resolve.hpp"
#include "reach/join_code.hpp"

namespace norv_net::client {

using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 2;
// How long a second request to remove the same object is held back.
constexpr auto kRemovalGap = 5s;
// The bye and the close are out in the first milliseconds; what is left then (the close's wait for the
// transport, a join stuck in its handshake) is dropped.
constexpr auto kRunOut = 100ms;

// Two threads; the network work all runs on one strand of them, as the QUIC layer wants one owner.
struct Runtime {
    // Declared first and so destroyed last: the work guard and the strand below refer to it.
    asio::io_context io;
    // Keeps run() from returning while there is no task yet; wind_down() drops it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;

    Runtime() {
        try {
            for (int i = 0; i < kThreads; ++i) {
                // Counted before the thread exists, so the count can't fall below zero. No lock is
                // needed: the work guard holds the threads already started inside run(), so none
                // of them touches the count yet.
                ++running;
                threads.emplace_back([this] {
                    ::pthread_setname_np(::pthread_self(), "tavo-net");
                    io.run();
                    {
                        // Changed under the lock so that wind_down() can't test the count and then
                        // miss the wake that follows.
                        std::lock_guard guard(lock);
                        --running;
                    }
                    changed.notify_all();
                });
            }
        } catch (...) {
            // A constructor that throws gets no destructor call, and destroying a joinable
            // std::thread ends the program, so the threads already started are joined here.
            stop();
            throw;
        }
    }
    ~Runtime() { stop(); }

    // Lets the tasks that are left run to their end, for at most `time`. Destroying a task that still waits
    // wakes others from inside the runtime's own teardown, which asio does not survive.
    void wind_down(std::chrono::milliseconds time) {
        // Without the guard, run() returns by itself once the last task is done, which brings the
        // count to 0. If tasks are left after the time, the wait just ends and stop() cuts them
        // off.
        work.reset();
        std::unique_lock guard(lock);
        changed.wait_for(guard, time, [this] { return running == 0; });
    }

    void stop() {
        io.stop();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

// Set once a client's task is over, for a close that has no runtime of its own to wind down.
struct Finished {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;

    void set() {
        {
            std::lock_guard guard(lock);
            done = true;
        }
        changed.notify_all();
    }
    // Returns at once when the flag is already set, so a close long after the task's end costs
    // nothing.
    void wait(std::chrono::milliseconds time) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, time, [this] { return done; });
    }
};

// The order of the ending matters: the inbox is ended, the world is reset, Disconnected is queued,
// and only then is Finished set, so whoever waited for it finds the rest in place. connect() gets
// a copy of the parts because they are needed again afterwards.
asio::awaitable<void> client_task(ConnectRequest request, ClientParts parts, std::shared_ptr<Finished> finished) {
    auto ended = co_await connect(std::move(request), parts);
    std::string text = ended ? *ended : ended.error().to_string();
    parts.inbox->end();
    parts.world->with([&](ClientWorld& world) {
        // A refusal for "full" reads "not connected: refused: full" here, while the event carries
        // "refused: full".
        world.status = "not connected: " + text;
        world.me.reset();
        world.players.clear();
    });
    parts.events->push(ClientEvent{ClientEvent::Disconnected{text}});
    finished->set();
}

}  // namespace

namespace detail {

struct Client {
    std::unique_ptr<Runtime> runtime;  // none when the client runs on its caller's executor
    std::shared_ptr<Finished> finished = std::make_shared<Finished>();
    ClientParts parts;
    // Guards the map below, which holds the time of the last removal sent for each object.
    std::mutex removals_lock;
    std::map<std::uint32_t, Instant> removals;
};

}  // namespace detail

ClientHandle::ClientHandle(std::unique_ptr<detail::Client> client) : client_(std::move(client)) {}
ClientHandle::ClientHandle(ClientHandle&&) noexcept = default;
ClientHandle& ClientHandle::operator=(ClientHandle&& other) noexcept {
    // Closing first would destroy the very client to be kept if a handle were assigned to itself.
    if (this != &other) {
        close();
        client_ = std::move(other.client_);
    }
    return *this;
}
ClientHandle::~ClientHandle() { close(); }

void ClientHandle::send(ClientCommand command) {
    if (client_) client_->parts.inbox->send(std::move(command));
}

void ClientHandle::message(proto::ClientMsg msg) { send(ClientCommand{ClientCommand::Message{std::move(msg)}}); }

// False until a welcome has been stored that grants held items to a client that asked for them;
// until then, thing_motion() and thing_action() drop what they are given.
bool ClientHandle::holds_items() const {
    return client_ && client_->parts.world->with([](ClientWorld& w) { return w.held_enabled; });
}

void ClientHandle::send_state(const proto::StateFields& state) { send(ClientCommand{ClientCommand::OwnState{state}}); }

void ClientHandle::send_object_state(std::uint32_t object, const proto::StateFields& state) {
    send(ClientCommand{ClientCommand::ObjectState{object, state}});
}

// Copies the bytes, since the command is handled later on another thread and the caller's view
// need only last for this call.
void ClientHandle::send_pose(std::uint32_t seq, ByteView pose) {
    send(ClientCommand{ClientCommand::OwnPose{seq, Bytes(pose.begin(), pose.end())}});
}

void ClientHandle::send_object_pose(std::uint32_t object, std::uint32_t seq, ByteView pose) {
    // A pose of 1100 bytes goes out; one of 1101 is dropped without a word to the caller.
    if (pose.size() > kMaxPose) return;
    send(ClientCommand{ClientCommand::ObjectPose{object, seq, Bytes(pose.begin(), pose.end())}});
}

void ClientHandle::thing_motion(const proto::ThingMotion& motion) {
    if (holds_items()) send(ClientCommand{ClientCommand::ThingMotion{motion}});
}

void ClientHandle::thing_action(const proto::ThingAction& action) {
    if (holds_items()) message(proto::ClientMsg::Things{action});
}

void ClientHandle::event(std::string name, std::vector<proto::JsonValue> args) {
    message(proto::ClientMsg::Event{std::move(name), std::move(args)});
}

void ClientHandle::command(std::string line) { message(proto::ClientMsg::Command{std::move(line)}); }

void ClientHandle::fetch(std::string name) { message(proto::ClientMsg::Fetch{std::move(name)}); }

void ClientHandle::ping(std::uint32_t player) { send(ClientCommand{ClientCommand::Ping{player}}); }

void ClientHandle::impact(const proto::Impact& impact) { message(proto::ClientMsg::Impact{impact}); }

void ClientHandle::melee(std::optional<std::uint32_t> target) { message(proto::ClientMsg::Melee{target}); }

void ClientHandle::look(std::vector<std::uint32_t> items, const std::optional<proto::LookVariants>& variants) {
    std::optional<proto::LookVariants> checked;
    // Must run before the items are moved into the message, as the check reads them.
    if (variants) checked = proto::check_look_variants(*variants, items);
    message(proto::ClientMsg::Look{std::move(items), std::move(checked)});
}

void ClientHandle::look_items(std::vector<std::uint32_t> items) {
    message(proto::ClientMsg::Look{std::move(items), std::nullopt});
}

void ClientHandle::died(std::optional<std::uint32_t> killer, std::uint64_t weapon) {
    message(proto::ClientMsg::Died{killer, weapon});
}

void ClientHandle::respawned() { message(proto::ClientMsg::Respawned{}); }

void ClientHandle::spawn(proto::PedOrVehicle kind, std::uint64_t model, proto::Vec3 pos, float heading) {
    message(proto::ClientMsg::Spawn{kind, model, pos, heading, false});
}

void ClientHandle::share(proto::PedOrVehicle kind, std::uint64_t model, proto::Vec3 pos, float heading,
                         std::uint32_t tag) {
    message(proto::ClientMsg::Share{kind, model, pos, heading, tag});
}

// Sends at most one removal per object in 5 s. For object 7, a call at 0 s is sent, one at 3 s is
// dropped and doesn't restart the time, and one at 5 s is sent again.
void ClientHandle::remove(std::uint32_t object) {
    if (!client_) return;
    {
        std::lock_guard guard(client_->removals_lock);
        Instant now = client_->parts.clock->now();
        // Clearing expired entries first is what lets the emplace below succeed again, and it
        // keeps the map down to the removals of the last 5 s.
        std::erase_if(client_->removals, [now](const auto& entry) { return now - entry.second >= kRemovalGap; });
        if (!client_->removals.emplace(object, now).second) return;
    }
    message(proto::ClientMsg::Remove{object});
}

std::vector<ClientEvent> ClientHandle::events() {
    return client_ ? client_->parts.events->drain() : std::vector<ClientEvent>{};
}

ClientWorld ClientHandle::world() const { return client_ ? client_->parts.world->copy() : ClientWorld{}; }

// Reads in place, without the copy that world() makes. A handle without a client still calls the
// reader, with an empty world.
void ClientHandle::read_world(const std::function<void(const ClientWorld&)>& read) const {
    if (!client_) {
        read(ClientWorld{});
        return;
    }
    client_->parts.world->with([&](const ClientWorld& w) { read(w); });
}

// Asks the session to stop, then gives it up to 100 ms to say goodbye. With its own runtime, the
// client then stops and joins the threads; on a caller's executor it can only wait for the task's
// flag. Resetting the client last makes a second call do nothing.
void ClientHandle::close() {
    if (!client_) return;
    client_->parts.inbox->send(ClientCommand{ClientCommand::Stop{}});
    if (client_->runtime) {
        client_->runtime->wind_down(kRunOut);
        client_->runtime.reset();
    } else {
        client_->finished->wait(kRunOut);
    }
    client_.reset();
}

Result<ClientHandle> start(std::string_view server, std::string name, IdentityKey identity) {
    return start_with(server, std::move(name), std::move(identity), program_hello_options());
}

namespace {

Result<ClientHandle> start_client(std::string_view server, std::string name, IdentityKey identity, HelloOptions options,
                                  const Clock& clock, std::optional<asio::any_io_executor> executor) {
    // Text that parses as a join code is taken as one; anything else has to resolve as an address,
    // and a failure there is returned before any thread is started.
    ConnectRequest request{std::nullopt, meet::parse_join_code(server), std::move(name), std::move(identity), options};
    if (!request.join_code) {
        auto address = resolve(server);
        if (!address) return Err{std::move(address).error()};
        request.address = *address;
    }
    auto client = std::make_unique<detail::Client>();
    if (!executor) {
        try {
            client->runtime = std::make_unique<Runtime>();
        } catch (const std::exception& e) {
            // Starting a thread can throw; callers get that as an Err like the other failures.
            return Err{std::string(e.what())};
        }
    }
    // Only the clock's address is kept, so the clock has to outlive the client.
    client->parts = ClientParts{std::make_shared<Inbox>(), std::make_shared<SharedWorld>(),
                                std::make_shared<EventQueue>(), &clock, meet::config(), {}};
    // Written without with(), which is fine at this point only: the task isn't spawned yet, so
    // nobody else has the world.
    client->parts.world->world.status =
        "connecting to " + (request.join_code ? *request.join_code : std::string(server));
    // An asio awaitable doesn't start until it is spawned. The task gets its own copies of the
    // shared pointers, so it can finish after the handle is gone.
    auto task = client_task(std::move(request), client->parts, client->finished);
    // The caller's executor is wrapped in a strand too, because the connect code shares state
    // between coroutines without locks.
    if (executor)
        asio::co_spawn(asio::make_strand(*executor), std::move(task), asio::detached);
    else
        asio::co_spawn(client->runtime->strand, std::move(task), asio::detached);
    return ClientHandle(std::move(client));
}

}  // namespace

Result<ClientHandle> start_with(std::string_view server, std::string name, IdentityKey identity, HelloOptions options,
                                const Clock& clock) {
    return start_client(server, std::move(name), std::move(identity), options, clock, std::nullopt);
}

// A handle over parts the caller drives, with no task behind it. The flag is set at once so that
// close() doesn't wait 100 ms for a task that never ran. The inbox, world and events must not be
// null, as the handle's methods use them untested.
ClientHandle scripted(ClientParts parts) {
    auto client = std::make_unique<detail::Client>();
    client->parts = std::move(parts);
    client->finished->set();
    return ClientHandle(std::move(client));
}

// Starts no threads: the client moves only while the caller runs the executor.
Result<ClientHandle> start_on(const asio::any_io_executor& executor, std::string_view server, std::string name,
                              IdentityKey identity, HelloOptions options, const Clock& clock) {
    return start_client(server, std::move(name), std::move(identity), options, clock, executor);
}

}  // namespace norv_net::client
