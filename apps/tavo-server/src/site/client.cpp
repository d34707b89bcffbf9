/*
 * Talks to the list site over blocking HTTP. Each call first checks that the site's address is
 * usable, then makes a client of its own, sends one request and turns a transport failure into an
 * error. How the reply's status and body count differs from call to call. The list fetch also has
 * an awaitable form, which runs the blocking call on a detached thread and brings the result back
 * to the awaiting task's executor.
 */
#include "site/client.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "site/payload.hpp"
#include "update/http.hpp"

namespace tavo::site {

namespace proto = norv_net::proto;
using norv_net::Err;
using norv_net::NetError;
using norv_net::update::HttpClient;
using norv_net::update::Response;

namespace {

constexpr std::size_t kMaxReply = 10 * 1024 * 1024;
// The site's own text goes into a log line.
constexpr std::size_t kReplyChars = 200;

HttpClient client_for(const Site& site) {
    norv_net::update::HttpSettings settings;
    settings.timeout = std::chrono::seconds(10);
    // Redirects aren't followed, so the base must name the site's final address.
    settings.max_redirects = 0;
    // A refusal quotes the reply's body, so bodies are wanted for error statuses too.
    settings.every_body = true;
    settings.ca_file = site.ca_file;
    return HttpClient(std::move(settings));
}

NetError transport(std::string text) { return NetError::io("the list: " + text); }

bool ok(const Response& reply) { return reply.status >= 200 && reply.status <= 299; }

NetError refused(const Response& reply) {
    return NetError::refused("the list said " + std::to_string(reply.status) + ": " +
                             norv_net::text::sanitize_limited(reply.body, kReplyChars));
}

// Both notices go to the same address; the envelope's payload tells them apart. A reply of any
// status is returned for the caller to judge.
norv_net::NetResult<Response> post(const Site& site, const std::string& envelope) {
    HttpClient client = client_for(site);
    auto reply = client.post(request_address(site.base, "heartbeat"), {"Content-Type: application/json"}, envelope,
                             kMaxReply);
    if (!reply) return Err{transport(std::move(reply).error())};
    return std::move(*reply);
}

}  // namespace

std::optional<NetError> unusable(const Site& site) {
    // Trimming serves only this test. The base itself is used untrimmed, so a leading space fails
    // the scheme test below, as does a scheme in capitals.
    if (norv_net::text::trim_white_space(site.base).empty())
        return transport("no server list is set; `--list <site>` names one");
    // Anything else libcurl would take for a host name, and guess the scheme.
    if (!site.base.starts_with("https://") && !site.base.starts_with("http://"))
        return transport("`" + norv_net::text::outside(site.base) + "` is not an http or https address");
    return std::nullopt;
}

std::string request_address(std::string_view base, std::string_view what) {
    // A base of `host//` with `servers` gives `host/api/servers`.
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return std::string(base) + "/api/" + std::string(what);
}

norv_net::NetResult<std::string> send_heartbeat(const Site& site, const norv_net::IdentityKey& key,
                                                const proto::ListingInfo& info, const norv_net::Clock& clock) {
    if (auto why = unusable(site)) return Err{std::move(*why)};
    auto envelope = write_listing(key, info, clock.unix_seconds());
    if (!envelope) return Err{std::move(envelope).error()};
    auto reply = post(site, *envelope);
    if (!reply) return Err{std::move(reply).error()};
    // The status alone decides whether the heartbeat was taken. A body that broke off is emptied,
    // so that no partial text is returned or quoted in the refusal.
    if (reply->body_error) reply->body.clear();
    if (!ok(*reply)) return Err{refused(*reply)};
    return std::move(reply->body);
}

norv_net::NetResult<void> send_gone(const Site& site, const norv_net::IdentityKey& key, const norv_net::Clock& clock) {
    if (auto why = unusable(site)) return Err{std::move(*why)};
    auto reply = post(site, write_gone(key, clock.unix_seconds()));
    if (!reply) return Err{std::move(reply).error()};
    return {};
}

norv_net::NetResult<proto::ServerList> fetch_servers(const Site& site) {
    if (auto why = unusable(site)) return Err{std::move(*why)};
    HttpClient client = client_for(site);
    auto reply = client.get(request_address(site.base, "servers"), {}, kMaxReply);
    if (!reply) return Err{transport(std::move(reply).error())};
    // Here the body is the result, so a broken one is an error whatever the status, and is never
    // parsed.
    if (reply->body_error) return Err{transport(*reply->body_error)};
    if (!ok(*reply)) return Err{refused(*reply)};
    auto list = proto::parse_server_list(reply->body);
    if (!list) return Err{NetError::message(std::move(list).error())};
    return std::move(*list);
}

asio::awaitable<norv_net::NetResult<proto::ServerList>> list_fetch_job(Site site) {
    using Result = norv_net::NetResult<proto::ServerList>;
    auto start = [site = std::move(site)](auto handler) mutable {
        // Keeps the executor's context from running out of work while the thread blocks in the
        // request. Taken before the handler is moved away on the next line.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // Shared because the handler can't be copied, while two closures need to hold it in turn.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        auto finish = [held, work = std::move(work)](Result result) mutable {
            // Called on the fetching thread, this hands the completion to the handler's executor,
            // where the awaiting task resumes. The guard is released only afterwards, so the
            // context has the completion queued before it loses its outstanding work.
            asio::dispatch(work.get_executor(), [held, result = std::move(result)]() mutable {
                std::move(*held)(std::move(result));
            });
            work.reset();
        };
        // Shared between the new thread and the catch below: when the thread can't be started, the
        // same completion still runs here with the error. Just one of the two calls it, so the
        // task resumes once.
        auto done = std::make_shared<decltype(finish)>(std::move(finish));
        try {
            // Nobody joins the thread, so it owns what it uses: the site and the completion.
            std::thread([site = std::move(site), done] { (*done)(fetch_servers(site)); }).detach();
        } catch (const std::system_error& e) {
            (*done)(Result(Err{transport(e.what())}));
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(std::move(start),
                                                                                        asio::use_awaitable);
}

}  // namespace tavo::site
