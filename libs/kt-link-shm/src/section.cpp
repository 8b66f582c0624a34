/*
 * Opens the link and MIDI rings over a shared mapping and stamps the header of one that does not
 * carry its magic yet. Both follow the same path: map, wrap the view in a ring, check the magic,
 * fill in the identity.
 */
#include "kt_link_shm/section.hpp"

namespace kt_link_shm {

namespace {

// The strings follow the order of the `OpenErrors` members; the tests check the `shm_open` prefix
// of both sets.
constexpr detail::OpenErrors kLinkErrors{
    "shm_open failed: ", "fstat failed: ", "ftruncate failed: ", "mmap failed: "};
constexpr detail::OpenErrors kMidiErrors{"shm_open: ", "fstat: ", "ftruncate: ", "mmap: "};

} // namespace

std::expected<LinkRing, std::string> LinkRing::open(std::string_view section_name) {
    auto view = detail::open_view(section_name, kLinkSectionSize, kLinkErrors);
    if (!view) {
        return std::unexpected(std::move(view.error()));
    }
    // The ring takes over the view, so the mapping lasts as long as the ring.
    LinkRing ring(std::move(*view));
    LinkHeader& h = ring.header();
    // Initialise only a section nobody initialised; the magic goes last so that a reader that
    // sees it also sees the rest.
    if (load_shared(h.magic) != kLinkMagic) {
        store_shared(h.version, kLinkVersion);
        store_shared(h.capacity, kLinkCapacity);
        store_shared(h.channels, kLinkChannels);
        store_shared(h.magic, kLinkMagic);
    }
    return ring;
}

std::expected<MidiRing, std::string> MidiRing::open(std::string_view section_name) {
    auto view = detail::open_view(section_name, kMidiSectionSize, kMidiErrors);
    if (!view) {
        return std::unexpected(std::move(view.error()));
    }
    MidiRing ring(std::move(*view));
    MidiRingHeader& h = ring.header();
    if (load_shared(h.magic) != kMidiMagic) {
        // Capacity precedes the magic for the same reason as in the link header.
        store_shared(h.capacity, kMidiCapacity);
        store_shared(h.magic, kMidiMagic);
    }
    return ring;
}

} // namespace kt_link_shm
