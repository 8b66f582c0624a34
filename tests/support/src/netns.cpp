/*
 * Builds throwaway network namespaces joined by veth links, shapes or silences those links, and
 * runs commands or code inside them. Most of the work is done by the ip and tc tools, each run
 * under a time limit; run_in() instead moves a thread into the namespace. create() comes first and
 * needs root, then namespaces, then links, and shaping is accepted just for link ends the lab has
 * recorded. The destructor deletes the namespaces, and since their names carry the pid, a later
 * run can clear those of a dead process.
 */
#include "kt_test_support/netns.hpp"

#include "kt_core/os_error.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kt_test_support {

namespace {

constexpr std::chrono::milliseconds kToolTimeout{10'000};
constexpr const char* kPrefix = "ktlab-";

// Turns both a command that could not run and one that exited with failure into an error that
// starts with the command line. That line is built first because argv is moved away.
std::expected<CommandResult, std::string> checked(std::vector<std::string> argv) {
    auto line = fmt::format("{}", fmt::join(argv, " "));
    auto r = run_command(std::move(argv), kToolTimeout);
    if (!r) {
        return std::unexpected(fmt::format("{}: {}", line, r.error()));
    }
    if (!r->status.success()) {
        return std::unexpected(fmt::format("{}: {}", line, r->output));
    }
    return r;
}

// Namespaces left by a test process that died before it could remove them.
void remove_stale_namespaces() {
    auto list = run_command({"ip", "netns", "list"}, kToolTimeout);
    if (!list || !list->status.success()) {
        return;
    }
    std::istringstream in(list->output);
    std::string line;
    while (std::getline(in, line)) {
        // The listing may add an id after the name: "ktlab-4321-0 (id: 3)" gives "ktlab-4321-0",
        // from which 4321 is read below.
        auto name = line.substr(0, line.find(' '));
        if (!name.starts_with(kPrefix)) {
            continue;
        }
        auto rest = name.substr(std::char_traits<char>::length(kPrefix));
        auto pid = std::atoi(rest.substr(0, rest.find('-')).c_str());
        // Signal 0 checks for the process without disturbing it, and ESRCH alone proves it gone.
        // The test for pid > 0 matters because atoi gives 0 for text without a number, and kill(0,
        // ...) would address our own group.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            run_command({"ip", "netns", "del", name}, kToolTimeout);
        }
    }
}

} // namespace

std::expected<NetLab, std::string> NetLab::create() {
    if (::geteuid() != 0) {
        return std::unexpected("network namespaces need root");
    }
    auto version = run_command({"ip", "-V"}, kToolTimeout);
    if (!version || !version->status.success()) {
        return std::unexpected("the iproute2 tool `ip` is not available");
    }
    remove_stale_namespaces();
    NetLab lab;
    lab.prefix_ = fmt::format("{}{}-", kPrefix, ::getpid());
    // One trial namespace tells whether the kernel lets us create them at all.
    auto probe = lab.add_namespace();
    // The trial namespace stays in the lab as number 0, where netem_available() does its test; the
    // next one added gets number 1. On failure the lab's destructor clears up.
    if (!probe) {
        return std::unexpected(fmt::format("cannot create a network namespace: {}", probe.error()));
    }
    return lab;
}

NetLab::NetLab(NetLab&& other) noexcept
    : prefix_(std::move(other.prefix_)), namespaces_(std::move(other.namespaces_)),
      ends_(std::move(other.ends_)), links_(other.links_), netem_(other.netem_) {
    // Keeps the source's destructor away from namespaces that now belong to the new object, as
    // when create() returns its local lab.
    other.moved_ = true;
}

NetLab::~NetLab() {
    if (moved_) {
        return;
    }
    // Removing a namespace also removes the veth ends inside it and their peers.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
        run_command({"ip", "netns", "del", *it}, kToolTimeout);
    }
}

std::expected<std::string, std::string> NetLab::add_namespace() {
    // Names are not taken off the list while the lab lives, so its size gives a fresh number after
    // each one recorded.
    auto name = fmt::format("{}{}", prefix_, namespaces_.size());
    if (auto r = checked({"ip", "netns", "add", name}); !r) {
        return std::unexpected(r.error());
    }
    // Recorded before the loopback is brought up, so that the destructor removes the namespace
    // even if that step fails.
    namespaces_.push_back(name);
    if (auto r = checked({"ip", "-n", name, "link", "set", "lo", "up"}); !r) {
        return std::unexpected(r.error());
    }
    return name;
}

std::expected<Link, std::string> NetLab::connect(const std::string& ns_a, const std::string& ns_b) {
    int index = ++links_;
    if (index > 250) {
        return std::unexpected("too many links in one lab");
    }
    // Created directly inside the namespaces, so device names only need to be unique there.
    Link link{{ns_a, fmt::format("veth{}a", index), fmt::format("10.199.{}.1", index)},
              {ns_b, fmt::format("veth{}b", index), fmt::format("10.199.{}.2", index)}};
    if (auto r = ip({"link", "add", link.a.device, "netns", ns_a, "type", "veth", "peer", "name",
                     link.b.device, "netns", ns_b});
        !r) {
        return std::unexpected(r.error());
    }
    for (const auto* end : {&link.a, &link.b}) {
        if (auto r = ip({"-n", end->ns, "addr", "add", end->address + "/24", "dev", end->device});
            !r) {
            return std::unexpected(r.error());
        }
        if (auto r = ip({"-n", end->ns, "link", "set", end->device, "up"}); !r) {
            return std::unexpected(r.error());
        }
        // From here on shape() and set_silent() know this end, with default shaping to start from.
        ends_.push_back(EndState{*end, {}});
    }
    return link;
}

bool NetLab::netem_available() {
    if (netem_) {
        return *netem_;
    }
    // This answer is not remembered, so a call made after a namespace exists still does the real
    // test.
    if (namespaces_.empty()) {
        return false;
    }
    // A namespace's own loopback is a harmless place to try the qdisc.
    const auto& ns = namespaces_.front();
    auto added = exec(ns, {"tc", "qdisc", "add", "dev", "lo", "root", "netem", "delay", "0ms"});
    netem_ = added && added->status.success();
    if (*netem_) {
        exec(ns, {"tc", "qdisc", "del", "dev", "lo", "root"});
    }
    return *netem_;
}

// Ends are matched by namespace and device; the address plays no part. The pointer leads into
// ends_, and a later connect() may invalidate it.
NetLab::EndState* NetLab::state_of(const LinkEnd& end) {
    for (auto& s : ends_) {
        if (s.end.ns == end.ns && s.end.device == end.device) {
            return &s;
        }
    }
    return nullptr;
}

// Sets the root qdisc of one end, which acts on what that end sends; traffic the other way is
// governed by the other end. `silent` takes precedence over the shaping, and `replace` works
// whether or not a qdisc was set before.
std::expected<void, std::string> NetLab::apply(const LinkEnd& end, const Shaping& shaping,
                                               bool silent) {
    std::vector<std::string> tc{"tc", "qdisc"};
    if (silent) {
        // The blackhole qdisc drops everything and needs no optional kernel module.
        tc.insert(tc.end(), {"replace", "dev", end.device, "root", "blackhole"});
    } else if (shaping.delay.count() == 0 && shaping.loss_percent == 0) {
        // Back to the device's default; it may have had no root qdisc to remove.
        exec(end.ns, {"tc", "qdisc", "del", "dev", end.device, "root"});
        return {};
    } else {
        if (!netem_available()) {
            return std::unexpected("the kernel has no netem qdisc (delay and loss)");
        }
        // A delay of 20 ms with 5 percent loss becomes "netem delay 20ms loss 5%".
        tc.insert(tc.end(), {"replace", "dev", end.device, "root", "netem", "delay",
                             fmt::format("{}ms", shaping.delay.count()), "loss",
                             fmt::format("{}%", shaping.loss_percent)});
    }
    auto r = exec(end.ns, tc);
    if (!r) {
        return std::unexpected(r.error());
    }
    if (!r->status.success()) {
        return std::unexpected(fmt::format("{}: {}", fmt::join(tc, " "), r->output));
    }
    return {};
}

// On a silenced end this also ends the silence, since the new setting takes the place of the
// blackhole.
std::expected<void, std::string> NetLab::shape(const LinkEnd& end, const Shaping& shaping) {
    auto* state = state_of(end);
    if (state == nullptr) {
        return std::unexpected(
            fmt::format("{} in {} is not a link of this lab", end.device, end.ns));
    }
    if (auto r = apply(end, shaping, false); !r) {
        return r;
    }
    // Stored after it has been applied, so set_silent(false) brings back the last shaping that
    // worked.
    state->shaping = shaping;
    return {};
}

// Both ends are changed because each drops just what it sends. Turning silence off applies each
// end's stored shaping again. If the second end fails, the first keeps its new state.
std::expected<void, std::string> NetLab::set_silent(const Link& link, bool silent) {
    for (const auto* end : {&link.a, &link.b}) {
        auto* state = state_of(*end);
        if (state == nullptr) {
            return std::unexpected(
                fmt::format("{} in {} is not a link of this lab", end->device, end->ns));
        }
        if (auto r = apply(*end, state->shaping, silent); !r) {
            return r;
        }
    }
    return {};
}

// Only argv changes: {"ping", "host"} becomes "ip netns exec <ns> ping host", while pipes,
// environment and the other options stay as given.
ChildOptions NetLab::in_namespace(const std::string& ns, ChildOptions options) const {
    std::vector<std::string> argv{"ip", "netns", "exec", ns};
    argv.insert(argv.end(), options.argv.begin(), options.argv.end());
    options.argv = std::move(argv);
    return options;
}

std::expected<void, std::string> NetLab::run_in(const std::string& ns,
                                                const std::function<void()>& body) const {
    std::expected<void, std::string> result;
    // The network namespace belongs to the calling thread: switch a short-lived one, so the
    // test's own threads stay where they are.
    std::thread worker([&] {
        kt_core::UniqueFd nsfd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
        if (!nsfd) {
            result = std::unexpected(
                fmt::format("open namespace {}: {}", ns, kt_core::OsError::last().display()));
            return;
        }
        // CLONE_NEWNET makes the call fail if the file is some other kind of namespace.
        if (::setns(nsfd.get(), CLONE_NEWNET) != 0) {
            result = std::unexpected(
                fmt::format("setns {}: {}", ns, kt_core::OsError::last().display()));
            return;
        }
        // An exception leaving `body` would end the whole process, as it would leave a thread's
        // function.
        body();
    });
    // Joining before the return keeps the captured references valid and makes `result` readable
    // without a lock.
    worker.join();
    return result;
}

// A socket stays in the namespace it was created in, so the caller can use it from its own threads
// after the short-lived one has ended.
std::expected<kt_core::UniqueFd, std::string> NetLab::socket_in(const std::string& ns, int domain,
                                                                int type) const {
    kt_core::UniqueFd fd;
    int error = 0;
    auto entered = run_in(ns, [&] {
        fd = kt_core::UniqueFd(::socket(domain, type | SOCK_CLOEXEC, 0));
        // errno belongs to each thread, so it has to be copied out before the worker ends.
        error = errno;
    });
    if (!entered) {
        return std::unexpected(entered.error());
    }
    if (!fd) {
        return std::unexpected(fmt::format("socket: {}", kt_core::OsError{error}.display()));
    }
    return fd;
}

std::expected<void, std::string> NetLab::ip(std::vector<std::string> args) const {
    args.insert(args.begin(), "ip");
    if (auto r = checked(std::move(args)); !r) {
        return std::unexpected(r.error());
    }
    return {};
}

std::expected<CommandResult, std::string> NetLab::exec(const std::string& ns,
                                                       std::vector<std::string> argv) const {
    ChildOptions o;
    o.argv = std::move(argv);
    // Takes just argv from the wrapped options. A command that exits with failure still comes back
    // as a result, so callers check its status themselves.
    return run_command(in_namespace(ns, std::move(o)).argv, kToolTimeout);
}

std::expected<TwoHosts, std::string> two_hosts(int links) {
    auto lab = NetLab::create();
    if (!lab) {
        return std::unexpected(lab.error());
    }
    auto a = lab->add_namespace();
    auto b = lab->add_namespace();
    if (!a || !b) {
        // Reports the first failure. On each early return from here on, the local lab's destructor
        // removes what was built.
        return std::unexpected(a ? b.error() : a.error());
    }
    std::vector<Link> made;
    for (int i = 0; i < links; ++i) {
        auto link = lab->connect(*a, *b);
        if (!link) {
            return std::unexpected(link.error());
        }
        made.push_back(*link);
    }
    // The names and links are copies, so they stay valid after the lab itself is moved.
    return TwoHosts{std::move(*lab), *a, *b, std::move(made)};
}

} // namespace kt_test_support
