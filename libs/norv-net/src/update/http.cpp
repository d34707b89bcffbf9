/*
 * Sends GET and POST requests through the one libcurl handle a client owns and turns the outcome
 * into a Response or an error text. Both calls build a Request for `perform`, which sets the
 * handle up afresh for each address and follows redirects in its own loop. During a transfer
 * `on_body` gathers the bytes and stops it once the limit is passed. Calls on one client share the
 * handle and its error buffer, so they must not overlap.
 */
#include "update/http.hpp"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <string_view>

namespace norv_net::update {

namespace {

// Clients may be made on several threads at once; call_once keeps libcurl's global set-up to a
// single run.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one transfer has received, judged as it arrives.
struct Transfer {
    CURL* curl;
    std::size_t limit;
    bool every_body;
    std::string body;
    bool over_limit = false;
};

long status_of(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Unless every body is asked for, only a 200's is kept; a redirect's or an error page's is dropped.
    if (!transfer.every_body && status_of(transfer.curl) != 200) return n;
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // An announced length that is too big is refused at the first bytes; the count covers replies
    // that announce none (-1). The subtraction cannot wrap, as the body stays within the limit:
    // with a limit of 4096 and 4000 bytes held, 96 more fit and 97 do not.
    if ((announced >= 0 && static_cast<std::uint64_t>(announced) > transfer.limit) ||
        n > transfer.limit - transfer.body.size()) {
        transfer.over_limit = true;
        return 0;  // ends the transfer
    }
    transfer.body.append(data, n);
    return n;
}

}  // namespace

struct HttpClient::Handle {
    CURL* curl = curl_easy_init();
    char error[CURL_ERROR_SIZE] = {};
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
    // Must come before the Handle, whose curl_easy_init would otherwise do the global set-up
    // itself, outside the once_flag.
    global_init();
    handle_ = std::make_unique<Handle>();
}

HttpClient::~HttpClient() = default;

struct HttpClient::Request {
    std::string url;
    const std::vector<std::string>& headers;
    std::optional<std::string_view> post;  // the body of a POST; none: a GET
    std::size_t limit;
    int max_redirects;
};

Result<Response> HttpClient::get(const std::string& url, const std::vector<std::string>& headers, std::size_t limit,
                                 std::vector<std::string>* visited) {
    return perform(Request{url, headers, std::nullopt, limit, settings_.max_redirects}, visited);
}

Result<Response> HttpClient::post(const std::string& url, const std::vector<std::string>& headers,
                                  std::string_view body, std::size_t limit) {
    return perform(Request{url, headers, body, limit, 0}, nullptr);
}

Result<Response> HttpClient::perform(const Request& request, std::vector<std::string>* visited) {
    CURL* curl = handle_->curl;
    if (!curl) return Err{std::string(curl_easy_strerror(CURLE_FAILED_INIT))};
    std::unique_ptr<curl_slist, SlistFree> header_list;
    for (const auto& header : request.headers) {
        // A failed append leaves the old list with its owner, which frees it on return. After a
        // good one the owner lets go first: the head may be the same pointer, and reset would free
        // the list in use.
        curl_slist* appended = curl_slist_append(header_list.get(), header.c_str());
        if (!appended) return Err{std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY))};
        (void)header_list.release();
        header_list.reset(appended);
    }

    std::string address = request.url;
    // With `max_redirects` 10, up to eleven requests go out, and a redirect from the eleventh is
    // an error. The time limit starts anew for each, so at 120 seconds the whole call may take
    // 1320.
    for (int redirects = 0;; ++redirects) {
        if (visited) visited->push_back(address);
        Transfer transfer{curl, request.limit, settings_.every_body, {}};
        curl_easy_reset(curl);
        handle_->error[0] = '\0';
        curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
        if (request.post) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // libcurl keeps this pointer and copies nothing, so the caller's body must outlive the
            // transfer. The size is passed because a string_view need not end in a null.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.post->data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post->size()));
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // Never file:, ftp: or the like, also not by a redirect.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, settings_.protocols.c_str());
        if (!settings_.environment_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(settings_.timeout.count()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->error);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        if (!settings_.ca_file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }

        CURLcode done = curl_easy_perform(curl);
        const long status = status_of(curl);
        // Tested before `done`, since a stop by `on_body` also shows up there, as a write error.
        if (transfer.over_limit) return Response{status, {}, "more than " + std::to_string(request.limit) + " bytes"};
        if (done != CURLE_OK) {
            std::string text = handle_->error[0] ? handle_->error : curl_easy_strerror(done);
            // Once the headers of a reply whose body is kept are in, the failure is the body's.
            if (status == 200 || (settings_.every_body && status != 0)) return Response{status, {}, std::move(text)};
            return Err{std::move(text)};
        }
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        if (status / 100 != 3 || !location || request.max_redirects == 0)
            return Response{status, std::move(transfer.body), std::nullopt};
        if (redirects == request.max_redirects)
            return Err{std::string(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS))};
        // Copied at once: the text belongs to the handle, which the next round resets. libcurl has
        // already made a relative target absolute.
        address = location;
    }
}

}  // namespace norv_net::update
