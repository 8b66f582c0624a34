#include "http_client.hpp"

#include <array>
#include <cstring>
#include <curl/curl.h>
#include <mutex>

namespace kt_desktop::api {

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // libcurl asks for one lock per kind of shared data.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Shared() {
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient::Shared*>(user)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Shared*>(user)->locks[data].unlock();
}

struct Transfer {
    CURL* easy = nullptr;
    bool head_done = false;
    bool too_large = false;
    std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The blank line ends a head; interim 1xx heads are followed by the real one.
    if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            t->head_done = true;
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->body.size() + n > kMaxReplyBytes) {
        t->too_large = true;
        return 0; // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

// The description of a failure, with every occurrence of the request URL taken out.
std::string describe(CURLcode code, const char* error_buffer, const std::string& url) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (!url.empty()) {
        for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
            text.erase(at, url.size());
        }
    }
    return text;
}

struct EasyHandle {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }
};

} // namespace

std::expected<std::unique_ptr<HttpClient>, std::string>
HttpClient::create(std::string user_agent, std::chrono::milliseconds timeout) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        return std::unexpected(std::string(curl_easy_strerror(global)));
    }
    auto client = std::unique_ptr<HttpClient>(new HttpClient());
    client->shared_ = std::make_unique<Shared>();
    client->user_agent_ = std::move(user_agent);
    client->timeout_ = timeout;
    CURLSH* share = curl_share_init();
    if (share == nullptr) {
        return std::unexpected(std::string("cannot create the connection cache"));
    }
    client->shared_->share = share;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(share, CURLSHOPT_USERDATA, client->shared_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return client;
}

HttpClient::~HttpClient() = default;

std::expected<Reply, TransportFailure> HttpClient::perform(const HttpRequest& request) const {
    EasyHandle h;
    if (h.easy == nullptr) {
        return std::unexpected(TransportFailure{"cannot create a request"});
    }
    Transfer t;
    t.easy = h.easy;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string authorization;
    // libcurl reads the body while it sends; it must outlive curl_easy_perform.
    const std::string body = request.json_body.value_or(std::string());

    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    h.headers = curl_slist_append(h.headers, "Expect:");
    if (request.bearer) {
        authorization = "Authorization: Bearer " + *request.bearer;
        h.headers = curl_slist_append(h.headers, authorization.c_str());
    }
    if (request.method == Method::post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
        h.headers = curl_slist_append(
            h.headers, request.json_body ? "Content-Type: application/json" : "Content-Type:");
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

    const CURLcode code = curl_easy_perform(e);

    if (code != CURLE_OK && !t.head_done) {
        return std::unexpected(TransportFailure{describe(code, error_buffer, request.url)});
    }
    Reply reply;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
    if (t.too_large) {
        reply.body_error = "reply body larger than " + std::to_string(kMaxReplyBytes) + " bytes";
    } else if (code != CURLE_OK) {
        reply.body_error = describe(code, error_buffer, request.url);
    }
    reply.body = std::move(t.body);
    return reply;
}

} // namespace kt_desktop::api
