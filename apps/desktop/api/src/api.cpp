#include "kt_desktop/api/api.hpp"

#include "http_client.hpp"
#include "kt_desktop/version.hpp"
#include "kt_json/writer.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <string>

namespace kt_desktop::api {

std::string trim_trailing_slashes(std::string_view address) {
    while (!address.empty() && address.back() == '/') {
        address.remove_suffix(1);
    }
    return std::string(address);
}

std::string server_origin(std::string_view base_url) {
    std::string_view s = base_url;
    const std::size_t scheme_end = s.find("://");
    const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = s.find_first_of("/?#", authority_start);
    std::string origin(s.substr(0, authority_end));
    for (char& c : origin) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return origin;
}

bool transport_allowed(std::string_view base_url) {
    const std::string origin = server_origin(base_url);
    if (origin.starts_with("https://")) {
        return true;
    }
    if (!origin.starts_with("http://")) {
        return false;
    }
    std::string_view host = std::string_view(origin).substr(7);
    if (host.starts_with('[')) {
        return host.starts_with("[::1]") && (host.size() == 5 || host[5] == ':');
    }
    if (const std::size_t userinfo = host.rfind('@'); userinfo != std::string_view::npos) {
        return false; // a user name in the address is no loopback host of ours
    }
    host = host.substr(0, host.find(':'));
    if (host == "localhost") {
        return true;
    }
    // 127.a.b.c written out in full: four decimal parts, the first 127.
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view part = host.substr(start, end - start);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127")) {
            return false;
        }
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

std::expected<std::unique_ptr<Api>, std::string> Api::create(std::string_view base_url,
                                                             ApiOptions options) {
    const std::string version =
        options.version.empty() ? std::string(kProgramVersion) : options.version;
    auto http = HttpClient::create(fmt::format("Kestrune/{}", version), options.timeout);
    if (!http) {
        return std::unexpected("http client: " + http.error());
    }
    auto api = std::unique_ptr<Api>(new Api());
    api->http_ = std::move(*http);
    api->store_ = options.store ? std::move(options.store)
                                : std::shared_ptr<CredentialStore>(make_system_credential_store());
    api->now_ = options.now ? std::move(options.now) : [] { return Clock::now(); };
    api->base_url_ = trim_trailing_slashes(base_url);
    api->store_->set_origin(server_origin(api->base_url_));
    return api;
}

Api::~Api() = default;

void Api::set_base_url(std::string_view base_url) {
    std::string trimmed = trim_trailing_slashes(base_url);
    const std::string origin = server_origin(trimmed);
    bool moved = false;
    {
        std::lock_guard lock(base_mutex_);
        moved = server_origin(base_url_) != origin;
        base_url_ = std::move(trimmed);
    }
    if (!moved) {
        return;
    }
    // The stored token of the old server stays under its origin; only this run's session ends.
    store_->set_origin(origin);
    {
        std::lock_guard lock(tokens_mutex_);
        tokens_.reset();
    }
    std::lock_guard lock(account_mutex_);
    account_.reset();
}

std::string Api::base_url() const {
    std::lock_guard lock(base_mutex_);
    return base_url_;
}

std::string Api::url(std::string_view path) const {
    std::string base;
    {
        std::lock_guard lock(base_mutex_);
        base = base_url_;
    }
    return base + "/v1" + std::string(path);
}

std::string Api::signal_url(std::string_view path) const {
    std::string base;
    {
        std::lock_guard lock(base_mutex_);
        base = base_url_;
    }
    if (base.starts_with("https://")) {
        base = "wss://" + base.substr(8);
    } else if (base.starts_with("http://")) {
        base = "ws://" + base.substr(7);
    }
    return base + std::string(path);
}

std::expected<Reply, CommandError> Api::request(Method method, std::string_view path,
                                                std::optional<std::string> json_body,
                                                std::optional<std::string> bearer) const {
    HttpRequest req{method, url(path), std::move(bearer), std::move(json_body)};
    if (!transport_allowed(req.url)) {
        return std::unexpected(
            net_error("the address must start with https://, plain http is for this machine only"));
    }
    auto reply = http_->perform(req);
    if (!reply) {
        return std::unexpected(net_error(reply.error().description));
    }
    return std::move(*reply);
}

std::expected<Reply, CommandError> Api::authed_request(Method method, std::string_view path,
                                                       std::optional<std::string> json_body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto token = access_token();
        if (!token) {
            return std::unexpected(token.error());
        }
        auto reply = request(method, path, json_body, std::move(*token));
        if (!reply) {
            return reply;
        }
        if (reply->status == 401 && attempt == 0) {
            // The server no longer takes the token: make the next access_token() refresh.
            std::lock_guard lock(tokens_mutex_);
            if (tokens_) {
                tokens_->expiry = now();
            }
            continue;
        }
        return reply;
    }
    return std::unexpected(unauthorized_error()); // not reached: attempt 1 always returns
}

std::expected<IceServers, CommandError> Api::ice_servers() {
    auto reply = authed_request(Method::get, "/ice");
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return read_json<IceServers>(*reply);
}

std::expected<CreateSessionResponse, CommandError> Api::create_session() {
    auto reply = authed_request(Method::post, "/sessions");
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return read_json<CreateSessionResponse>(*reply);
}

std::expected<bool, CommandError> Api::health() const {
    auto reply = request(Method::get, "/health");
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return reply->status >= 200 && reply->status <= 299;
}

std::optional<Tokens> Api::tokens() const {
    std::lock_guard lock(tokens_mutex_);
    return tokens_;
}

std::optional<Me> Api::account() const {
    std::lock_guard lock(account_mutex_);
    return account_;
}

void Api::set_account(Me me) {
    std::lock_guard lock(account_mutex_);
    account_ = std::move(me);
}

CommandError error_of(const Reply& reply) {
    if (!reply.body_error) {
        if (auto api_error = decode_record<ApiError>(reply.body)) {
            return {std::move(api_error->code), std::move(api_error->message)};
        }
    }
    return {"http", fmt::format("Erreur serveur ({})", status_text(reply.status))};
}

std::expected<void, CommandError> expect_success(const Reply& reply) {
    if (reply.status >= 200 && reply.status <= 299) {
        return {};
    }
    return std::unexpected(error_of(reply));
}

CommandError net_error(std::string_view description) {
    return {"network", fmt::format("Serveur injoignable ({})", description)};
}

CommandError unauthorized_error() {
    return {"unauthorized", "Connectez-vous d'abord."};
}

std::string
json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    for (const auto& [key, value] : members) {
        w.key(key);
        w.string(value);
    }
    w.end_object();
    return out;
}

} // namespace kt_desktop::api
