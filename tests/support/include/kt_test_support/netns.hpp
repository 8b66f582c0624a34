#pragma once
// Network namespaces for tests: private namespaces joined by veth links, links whose egress
// can be delayed, made lossy or silenced and restored, and processes or sockets placed inside
// a namespace. Everything is removed when the lab goes, also after a failed assertion.
//
// Needs root and the iproute2 tools. A lab that cannot be built says why, so a test can skip
// with one clear line instead of failing on a machine without the privilege.

#include "kt_core/unique_fd.hpp"
#include "kt_test_support/child.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kt_test_support {

// One end of a veth link: the namespace, the device inside it and its IPv4 address.
struct LinkEnd {
    std::string ns;
    std::string device;
    std::string address; // "10.x.y.z", no prefix length
};

struct Link {
    LinkEnd a;
    LinkEnd b;
};

// Egress shaping of one device; delay and loss need the kernel's netem qdisc.
struct Shaping {
    std::chrono::milliseconds delay{0};
    double loss_percent = 0;
};

class NetLab {
public:
    // A lab, or the reason none can be built here (not root, no `ip`, namespaces refused).
    static std::expected<NetLab, std::string> create();

    NetLab(NetLab&& other) noexcept;
    NetLab& operator=(NetLab&&) = delete;
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;
    ~NetLab();

    // A new namespace with its loopback up; returns its name.
    std::expected<std::string, std::string> add_namespace();
    // A veth link between two namespaces on a /24 of its own, both ends up and addressed.
    std::expected<Link, std::string> connect(const std::string& ns_a, const std::string& ns_b);

    // Whether the kernel has the netem qdisc (delay and loss); silencing works without it.
    bool netem_available();
    // Replaces the shaping of one end's egress; an error text when the kernel refuses it.
    std::expected<void, std::string> shape(const LinkEnd& end, const Shaping& shaping);
    // Drops every packet leaving either end of the link (on), or restores the shaping it had.
    std::expected<void, std::string> set_silent(const Link& link, bool silent);

    // Options that run `argv` inside the namespace.
    ChildOptions in_namespace(const std::string& ns, ChildOptions options) const;
    // Runs `body` on a thread inside the namespace and waits for it: what it creates there
    // (sockets, child processes) stays in the namespace. An error text when it cannot enter.
    std::expected<void, std::string> run_in(const std::string& ns,
                                            const std::function<void()>& body) const;
    // A socket created inside the namespace (it stays there whichever thread uses it).
    std::expected<kt_core::UniqueFd, std::string> socket_in(const std::string& ns, int domain,
                                                            int type) const;
    // Runs `ip` with the arguments (in the root namespace); error text with its output.
    std::expected<void, std::string> ip(std::vector<std::string> args) const;
    // Runs a command inside the namespace to its end.
    std::expected<CommandResult, std::string> exec(const std::string& ns,
                                                   std::vector<std::string> argv) const;

private:
    NetLab() = default;
    struct EndState {
        LinkEnd end;
        Shaping shaping;
    };
    std::expected<void, std::string> apply(const LinkEnd& end, const Shaping& shaping, bool silent);
    EndState* state_of(const LinkEnd& end);

    std::string prefix_;
    std::vector<std::string> namespaces_;
    std::vector<EndState> ends_;
    int links_ = 0;
    std::optional<bool> netem_;
    bool moved_ = false;
};

// Two namespaces joined by `links` veth links: the usual shape of a two-peer test.
struct TwoHosts {
    NetLab lab;
    std::string a;
    std::string b;
    std::vector<Link> links;
};
std::expected<TwoHosts, std::string> two_hosts(int links);

} // namespace kt_test_support
