// The guests' pointers on the host's own screen. No drawing exists on X11 yet: the host user is
// told once per session, and the session goes on with the guests seeing each other's pointers.

#include "kt_core/log.hpp"
#include "kt_session/host/services.hpp"

namespace kt_session::host {

namespace {

class NoPointerOverlay final : public PointerOverlay {
public:
    void update(const kt_input::DisplayRect&, std::vector<OverlayPointer>) override {}
};

} // namespace

std::expected<std::unique_ptr<PointerOverlay>, std::string> spawn_pointer_overlay() {
    KT_LOG_INFO("kt_session::host", "pointer overlay unavailable");
    return std::make_unique<NoPointerOverlay>();
}

} // namespace kt_session::host
