#pragma once
// Guests send Windows virtual-key codes; the host presses X keysyms.

#include <cstdint>

namespace kt_input {

// 0 when the table has no keysym for the key.
uint32_t keysym_for_virtual_key(uint16_t virtual_key, bool extended);

} // namespace kt_input
