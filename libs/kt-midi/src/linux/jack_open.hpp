#pragma once
// How many JACK client opens outlived their caller's wait and are still inside libjack. While one
// is, every new open fails at once (see open_client in jack_backend.cpp).

namespace kt_midi {

int jack_opens_unanswered();

} // namespace kt_midi
