#pragma once
// What the hosts are told about the two plug-ins, in both formats.

#ifndef KT_LINK_MAKER_URL
#define KT_LINK_MAKER_URL "https://kestrune.app"
#endif

namespace kt_link {

constexpr const char* kVendor = "Kestrune";
constexpr const char* kMakerUrl = KT_LINK_MAKER_URL;
constexpr const char* kVersion = "0.1.0";
constexpr const char* kVidoName = "Kestrune Vido";
constexpr const char* kMidiName = "Kestrune MIDI";

} // namespace kt_link
