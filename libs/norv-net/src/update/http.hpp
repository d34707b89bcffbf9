#pragma once

// An HTTP client over libcurl: GET and POST with a time limit per request,
// redirects followed here, one at a time, so that every address is seen, and
// a body limit enforced while the bytes arrive.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace norv_net::update {

struct HttpSettings {
    std::chrono::seconds timeout{120};  // for each request
    // 0: a redirect is handed back as the reply it is.
    int max_redirects = 10;
    // Keeps the body of a reply of any status, not only a 200's.
    bool every_body = false;
    // The certificate authorities to trust, a PEM file; empty: the system's.
    std::string ca_file;
    // The schemes a request may use, as libcurl lists them.
    std::string protocols = "http,https";
    // Whether a proxy the environment names is used.
    bool environment_proxy = true;
};

struct Response {
    long status = 0;
    // A 200's body (any status's with `every_body`), or why reading it failed (over the limit too).
    std::string body;
    std::optional<std::string> body_error;
};

class HttpClient {
public:
    explicit HttpClient(HttpSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One GET. A status other than 200 is a response too; the error is the
    // client's text for a request that failed. `visited` gets every address
    // asked for, the first one and each redirect's, in order.
    Result<Response> get(const std::string& url, const std::vector<std::string>& headers, std::size_t limit,
                         std::vector<std::string>* visited = nullptr);
    // One POST of `body`, never redirected: a redirect is a reply.
    Result<Response> post(const std::string& url, const std::vector<std::string>& headers, std::string_view body,
                          std::size_t limit);

private:
    struct Handle;
    struct Request;
    Result<Response> perform(const Request& request, std::vector<std::string>* visited);

    HttpSettings settings_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace norv_net::update
