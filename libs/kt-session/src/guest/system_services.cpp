/*
 * Bundles the calls that open a render window, open the system sound output and list the monitors
 * into one GuestServices value.
 */
#include "kt_session/guest/system_services.hpp"

#include "audio_device.hpp"
#include "kt_render/placement.hpp"
#include "render_window.hpp"

namespace kt_session::guest {

GuestServices system_guest_services() {
    return GuestServices{open_render_window, open_system_audio_output,
                         [] { return kt_render::list_monitors(); }};
}

} // namespace kt_session::guest
