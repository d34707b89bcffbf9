#pragma once

// An HTTPS server on 127.0.0.1 for the tests of the program's HTTP clients,
// with a certificate of its own test authority: the client trusts that
// authority's file, so no traffic leaves the machine and nothing is trusted
// beyond the test. Plain, it speaks HTTP without TLS, for a program run whole
// that can't be told which authority to trust.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norv_net::test_support {

class HttpsStub {
public:
    struct Reply {
        Reply(int status = 200, std::string body = {}, std::vector<std::string> headers = {}, bool chunked = false,
              std::uint64_t zeros = 0)
            : status(status), body(std::move(body)), headers(std::move(headers)), chunked(chunked), zeros(zeros) {}
        int status;
        std::string body;
        std::vector<std::string> headers;  // "Name: value"
        bool chunked;                      // no length announced: the client learns the size as bytes arrive
        std::uint64_t zeros;               // a body of this many zero bytes, made while it is sent
    };
    struct Request {
        std::string method;
        std::string target;  // path and query as asked for
        std::vector<std::string> headers;
        std::string body;
    };

    // Writes the authority's certificate into `folder`.
    explicit HttpsStub(const std::filesystem::path& folder, bool plain = false);
    ~HttpsStub();
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    // "https://127.0.0.1:{port}", or with another name the certificate holds ("localhost").
    std::string origin(std::string_view host = "127.0.0.1") const;
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // Answers a target: the exact one with its query first, else its path alone; 404 otherwise.
    void set(const std::string& target, Reply reply);
    void clear();
    std::vector<Request> requests() const;

    // Requests for the path wait unanswered, holding the stub, until it is
    // released (or the stub goes); they get the reply set then.
    void hold(const std::string& path);
    void release(const std::string& path);
    // True once a request waits held.
    bool wait_held(std::chrono::milliseconds limit);

    struct Tls;

private:
    void serve();
    void answer(int fd);

    std::filesystem::path ca_file_;
    std::unique_ptr<Tls> tls_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    bool plain_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    int waiting_ = 0;
    bool stopping_ = false;
    std::map<std::string, Reply> replies_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace norv_net::test_support
