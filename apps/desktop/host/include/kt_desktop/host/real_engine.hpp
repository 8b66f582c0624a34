#pragma once
// The host engine behind the task's engine face, and the host's services on this desktop.

#include "kt_desktop/host/host_task.hpp"
#include "kt_session/host/services.hpp"

#include <memory>

namespace kt_desktop::host {

// The host user's own mouse and keyboard as the X server sees them. Without XInput2 the hooks
// say so once and the idle time alone tells when the host last used them.
std::unique_ptr<kt_session::host::HostActivity> desktop_host_activity();
// The DAW's windows brought to the front through the window manager.
std::unique_ptr<kt_session::host::DawService> desktop_daw_service();

// Every service of the engine as the program runs it: guests' input through XTest, MIDI through
// the virtual port and the plug-ins' section, the DAW's windows, files into the settings' inbox,
// and the real transport.
kt_session::host::HostServices desktop_host_services(const kt_session::host::HostConfig& config);

// Starts the real engine on `desktop_host_services`.
StartHostEngine real_host_engine();

} // namespace kt_desktop::host
