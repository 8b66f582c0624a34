#pragma once
// The host engine behind the task's engine face.

#include "kt_desktop/host/host_task.hpp"
#include "kt_session/host/services.hpp"

#include <functional>
#include <memory>

namespace kt_desktop::host {

// The bottom of the program's neighbours: the host user's own input watched on the X server,
// the DAW's windows brought to the front through the window manager; the DAW bridge and the
// guests' sound are the engine's own. The program layers
// its input, its MIDI hub and its file inbox over them.
std::unique_ptr<kt_session::host::HostNeighbours> desktop_neighbours();

// Starts the real engine with the services `make_services` builds at that moment (capture,
// transport, the neighbours of the program).
StartHostEngine real_host_engine(std::function<kt_session::host::HostServices()> make_services);

} // namespace kt_desktop::host
