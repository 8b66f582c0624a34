#pragma once
// Guests' input served by `HostInput`: the worker's input calls go to the "kt-input-inject"
// thread, and the host user's own input is watched beside it. Built on the shell's thread, then
// used by the worker only.

#include "input_filter.hpp"
#include "input_sink.hpp"
#include "kt_session/host/services.hpp"

#include <functional>
#include <memory>

namespace kt_session::host {

// `live`: the sink drives this machine (not a recording one).
// `make_sink` runs at `start`, on the worker: the sink's system handles belong to the session.
// `foreground`: the window in front, for the DAW-only rules on keys (none: never the DAW).
std::unique_ptr<InputService>
input_service_on(std::function<std::expected<std::unique_ptr<InputSink>, std::string>()> make_sink,
                 std::unique_ptr<HostActivity> activity, bool live = true,
                 ForegroundProcess foreground = {});

} // namespace kt_session::host
