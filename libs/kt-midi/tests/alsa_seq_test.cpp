/*
 * Opens a port on the machine's own ALSA sequencer, looks it up by name in the backend's input
 * listing, then sends it a short message and a SysEx.
 */
#include "kt_midi/alsa_seq.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AlsaSequencer, VirtualPortAndListing) {
    if (!kt_midi::alsa_seq_present()) {
        GTEST_SKIP() << "no /dev/snd/seq on this machine: ALSA sequencer tests skipped";
    }
    auto backend = kt_midi::open_alsa_seq_backend();
    ASSERT_TRUE(backend) << backend.error();
    auto port = (*backend)->open_virtual_port();
    ASSERT_TRUE(port) << port.error();
    const auto inputs = (*backend)->list_inputs();
    // The port has to be still open here, since the listing is what proves it exists.
    EXPECT_NE(kt_midi::find_port_by_name(inputs, "Kestrune"), nullptr);
    // Sending with nobody subscribed is not an error.
    EXPECT_TRUE((*port)->send(std::vector<uint8_t>{0x90, 60, 100}));
    EXPECT_TRUE((*port)->send(std::vector<uint8_t>{0xF0, 1, 2, 0xF7}));
}

} // namespace
