#pragma once
// One kt_session_peer process as its interface sees it: calls go in as the bridge makes them,
// and the "main" window's session view is kept from the "session-full" and "session-patch"
// events exactly as the interface's store keeps it (a patch applies only on its base).

#include "kt_desktop/publish/patch.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"
#include "kt_test_support/child.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kt_session_test {

using namespace std::chrono_literals;
using kt_json::Value;

struct Answer {
    bool ok = false;
    Value value;
};

class Peer {
public:
    static std::expected<Peer, std::string>
    start(const std::string& program, const std::string& server_url, const std::string& data_dir,
          const std::string& display, const std::vector<std::string>& env = {}) {
        kt_test_support::ChildOptions options;
        options.argv = {program, server_url, data_dir};
        options.env = {"DISPLAY=" + display, "HOME=" + data_dir, "XDG_DATA_HOME=" + data_dir};
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.grace = std::chrono::milliseconds(8000);
        auto child = kt_test_support::ChildProcess::spawn(std::move(options));
        if (!child) {
            return std::unexpected(child.error());
        }
        Peer peer(std::move(*child));
        // Only a bound for a peer that never comes up: a loaded machine loads the sanitized
        // program slowly.
        if (!peer.child_.read_until([](const std::string& l) { return l == "ready"; }, 120s)) {
            return std::unexpected(std::string("the peer did not start"));
        }
        return peer;
    }

    // Calls a command and waits for its answer, taking in the events that come meanwhile.
    Answer call(const std::string& command, const std::string& args = "{}",
                std::chrono::milliseconds limit = 15s) {
        const std::string id = std::to_string(++next_id_);
        child_.write_line(id + " " + command + " " + args);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!answers_.contains(id)) {
            if (!read_one(until)) {
                return Answer{false, Value("no answer to " + command)};
            }
        }
        Answer a = std::move(answers_[id]);
        answers_.erase(id);
        return a;
    }

    // Sends a line the peer answers itself and returns its answer (the first line starting with
    // `reply`), taking in the events that come meanwhile.
    std::optional<std::string> ask(const std::string& line, std::string_view reply,
                                   std::chrono::milliseconds limit = 15s) {
        child_.write_line(line);
        return expect(reply, limit);
    }

    // The first line the peer says that starts with `reply`, taking in the events meanwhile.
    std::optional<std::string> expect(std::string_view reply,
                                      std::chrono::milliseconds limit = 15s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            auto got = left > 0ms ? child_.read_line(left) : std::nullopt;
            if (!got) {
                return std::nullopt;
            }
            if (got->starts_with(reply)) {
                return got;
            }
            take(*got);
        }
    }

    // Waits until the view satisfies `ok`; the view as it then is, or nothing after `limit`.
    std::optional<Value> view_where(const std::function<bool(const Value&)>& ok,
                                    std::chrono::milliseconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!(view_ && ok(*view_))) {
            if (!read_one(until)) {
                return std::nullopt;
            }
        }
        return view_;
    }

    const std::optional<Value>& view() const { return view_; }
    // How many whole views ("session-full") the main window has received.
    std::size_t fulls() const { return fulls_; }
    std::size_t patch_gaps() const { return gaps_; }
    kt_test_support::ChildProcess& child() { return child_; }

private:
    explicit Peer(kt_test_support::ChildProcess child) : child_(std::move(child)) {}

    bool read_one(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return false;
        }
        auto line = child_.read_line(left);
        if (!line) {
            return false;
        }
        take(*line);
        return true;
    }

    void take(const std::string& line) {
        if (line.starts_with("answer ")) {
            const auto a = line.find(' ', 7);
            const auto b = line.find(' ', a + 1);
            auto value = kt_json::parse(std::string_view(line).substr(b + 1));
            answers_[line.substr(7, a - 7)] =
                Answer{line.substr(a + 1, b - a - 1) == "ok", value ? *value : Value()};
        } else if (line.starts_with("event main session-")) {
            const auto space = line.find(' ', 11);
            const std::string name = line.substr(11, space - 11);
            auto payload = kt_json::parse(std::string_view(line).substr(space + 1));
            if (!payload) {
                return;
            }
            const std::uint64_t seq = *payload->find("seq")->as_uint();
            if (name == "session-full") {
                view_ = *payload->find("view");
                ++fulls_;
            } else if (view_ && *payload->find("base")->as_uint() == seq_) {
                view_ = kt_desktop::publish::apply_patch(*view_, *payload->find("patch"));
            } else {
                ++gaps_; // the interface would ask for a resync here
                return;
            }
            seq_ = seq;
        }
    }

    kt_test_support::ChildProcess child_;
    std::uint64_t next_id_ = 0;
    std::map<std::string, Answer> answers_;
    std::optional<Value> view_;
    std::uint64_t seq_ = 0;
    std::size_t gaps_ = 0;
    std::size_t fulls_ = 0;
};

// A member of an object by path ("stats", "fps"); nothing when a step is missing.
inline const Value* at(const Value& v, std::initializer_list<std::string_view> path) {
    const Value* cur = &v;
    for (auto key : path) {
        cur = cur->find(key);
        if (cur == nullptr) {
            return nullptr;
        }
    }
    return cur;
}

inline bool is(const Value& v, std::initializer_list<std::string_view> path, const Value& want) {
    const Value* got = at(v, path);
    return got != nullptr && *got == want;
}

inline std::string text(const Value& v) {
    return kt_json::to_compact(v);
}

} // namespace kt_session_test
