#include "kt_video/source.hpp"

#include <thread>

namespace kt_video {
namespace {

class SystemTime final : public TimeSource {
public:
    Instant now() override { return Clock::now(); }
    void sleep(Duration d) override {
        if (d > Duration::zero()) {
            std::this_thread::sleep_for(d);
        }
    }
};

} // namespace

TimeSource& system_time() {
    static SystemTime time;
    return time;
}

} // namespace kt_video
