#include "https_stub.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace norv_net::test_support {

namespace {

void check(int rv, const char* what) {
    if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

gnutls_x509_privkey_t new_key() {
    gnutls_x509_privkey_t key;
    check(gnutls_x509_privkey_init(&key), "key");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate");
    return key;
}

gnutls_x509_crt_t new_cert(gnutls_x509_privkey_t key, const char* name, unsigned serial) {
    gnutls_x509_crt_t crt;
    check(gnutls_x509_crt_init(&crt), "crt");
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    check(gnutls_x509_crt_set_serial(crt, &serial, sizeof serial), "serial");
    std::time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, std::strlen(name)), "dn");
    check(gnutls_x509_crt_set_key(crt, key), "set key");
    return crt;
}

}  // namespace

struct HttpsStub::Tls {
    gnutls_x509_privkey_t ca_key = nullptr, key = nullptr;
    gnutls_x509_crt_t ca = nullptr, crt = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ~Tls() {
        if (credentials) gnutls_certificate_free_credentials(credentials);
        if (crt) gnutls_x509_crt_deinit(crt);
        if (ca) gnutls_x509_crt_deinit(ca);
        if (key) gnutls_x509_privkey_deinit(key);
        if (ca_key) gnutls_x509_privkey_deinit(ca_key);
    }
};

HttpsStub::HttpsStub(const std::filesystem::path& folder, bool plain)
    : ca_file_(folder / "test-ca.pem"), tls_(new Tls), plain_(plain) {
    Tls& t = *tls_;
    t.ca_key = new_key();
    t.ca = new_cert(t.ca_key, "tavo test authority", 1);
    check(gnutls_x509_crt_set_basic_constraints(t.ca, 1, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(t.ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "usage");
    unsigned char id[64];
    size_t id_size = sizeof id;
    check(gnutls_x509_crt_get_key_id(t.ca, 0, id, &id_size), "key id");
    check(gnutls_x509_crt_set_subject_key_id(t.ca, id, id_size), "subject key id");
    check(gnutls_x509_crt_sign2(t.ca, t.ca, t.ca_key, GNUTLS_DIG_SHA256, 0), "sign");

    t.key = new_key();
    t.crt = new_cert(t.key, "127.0.0.1", 2);
    check(gnutls_x509_crt_set_basic_constraints(t.crt, 0, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(t.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
    check(gnutls_x509_crt_set_key_purpose_oid(t.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    const unsigned char loopback[4] = {127, 0, 0, 1};
    check(gnutls_x509_crt_set_subject_alt_name(t.crt, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_APPEND), "ip");
    check(gnutls_x509_crt_set_subject_alt_name(t.crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND), "dns");
    check(gnutls_x509_crt_set_authority_key_id(t.crt, id, id_size), "authority key id");
    check(gnutls_x509_crt_sign2(t.crt, t.ca, t.ca_key, GNUTLS_DIG_SHA256, 0), "sign");

    gnutls_datum_t pem;
    check(gnutls_x509_crt_export2(t.ca, GNUTLS_X509_FMT_PEM, &pem), "export");
    std::ofstream(ca_file_, std::ios::binary).write(reinterpret_cast<const char*>(pem.data), pem.size);
    gnutls_free(pem.data);
    check(gnutls_certificate_allocate_credentials(&t.credentials), "credentials");
    check(gnutls_certificate_set_x509_key(t.credentials, &t.crt, 1, t.key), "server key");

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("the stub can't listen");
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpsStub::~HttpsStub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

std::string HttpsStub::origin(std::string_view host) const {
    return (plain_ ? "http://" : "https://") + std::string(host) + ":" + std::to_string(port_);
}

void HttpsStub::hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
}

void HttpsStub::release(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(path);
    }
    changed_.notify_all();
}

bool HttpsStub::wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
}

void HttpsStub::set(const std::string& target, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
}

void HttpsStub::clear() {
    std::lock_guard lock(mutex_);
    replies_.clear();
    requests_.clear();
}

std::vector<HttpsStub::Request> HttpsStub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsStub::serve() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // shut down
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        answer(fd);
        ::close(fd);
    }
}

void HttpsStub::answer(int fd) {
    gnutls_session_t session = nullptr;
    struct Free {
        gnutls_session_t s;
        ~Free() {
            if (s) gnutls_deinit(s);
        }
    } free_session{nullptr};
    if (!plain_) {
        if (gnutls_init(&session, GNUTLS_SERVER) < 0) return;
        free_session.s = session;
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls_->credentials);
        gnutls_transport_set_int(session, fd);
        int rv;
        do {
            rv = gnutls_handshake(session);
        } while (rv < 0 && !gnutls_error_is_fatal(rv));
        if (rv < 0) return;
    }
    // Bytes in and out, with or without TLS: a negative or zero count ends the exchange.
    auto receive = [&](char* buffer, std::size_t size) -> ssize_t {
        for (;;) {
            ssize_t n = plain_ ? ::recv(fd, buffer, size, 0) : gnutls_record_recv(session, buffer, size);
            if (!plain_ && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)) continue;
            if (plain_ && n < 0 && errno == EINTR) continue;
            return n;
        }
    };

    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        char buffer[4096];
        ssize_t n = receive(buffer, sizeof buffer);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    std::size_t length = 0;
    const std::size_t head_end = head.find("\r\n\r\n");
    for (std::size_t at = line_end + 2; at < head_end + 2;) {
        std::size_t end = head.find("\r\n", at);
        if (end == at || end == std::string::npos) break;
        std::string header = head.substr(at, end - at);
        std::string lower;
        for (char c : header)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.starts_with("content-length:")) length = std::strtoull(header.c_str() + 15, nullptr, 10);
        request.headers.push_back(std::move(header));
        at = end + 2;
    }
    request.body = head.substr(head_end + 4);
    while (request.body.size() < length && request.body.size() < (1u << 24)) {
        char buffer[4096];
        ssize_t n = receive(buffer, sizeof buffer);
        if (n <= 0) return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    Reply reply{404, "no such file"};
    {
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        const std::string path = request.target.substr(0, request.target.find('?'));
        auto found = replies_.find(request.target);
        if (found == replies_.end()) found = replies_.find(path);
        if (found != replies_.end()) reply = found->second;
        if (held_.contains(path)) {
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_.contains(path) || stopping_; });
            --waiting_;
            // The reply as it stands once released.
            found = replies_.find(path);
            if (found != replies_.end()) reply = found->second;
        }
    }

    auto send = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = plain_ ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                               : gnutls_record_send(session, bytes.data(), bytes.size());
            if (!plain_ && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)) continue;
            if (plain_ && n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    const bool chunked = reply.chunked || reply.zeros > 0;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\nConnection: close\r\n";
    for (const auto& header : reply.headers)
        out += header + "\r\n";
    out += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (!send(out)) return;
    if (!chunked) {
        if (!send(reply.body)) return;
    } else {
        auto chunk = [&](std::string_view bytes) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            return send(size) && send(bytes) && send("\r\n");
        };
        if (!reply.body.empty() && !chunk(reply.body)) return;
        const std::string zeros(1 << 16, '\0');
        for (std::uint64_t left = reply.zeros; left > 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            if (!chunk(std::string_view(zeros).substr(0, n))) return;
            left -= n;
        }
        if (!send("0\r\n\r\n")) return;
    }
    if (!plain_) gnutls_bye(session, GNUTLS_SHUT_WR);
}

}  // namespace norv_net::test_support
