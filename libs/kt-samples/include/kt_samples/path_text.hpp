#pragma once
// A file's path as the sample browser's text, and back. Plain functions, any thread.
//
// On Linux a file name is any bytes, while the interface carries UTF-8 text, so a name that is
// not UTF-8 (a Latin-1 name unpacked from an old archive) cannot simply be carried as it is, and
// a replacement character would name no file. Every byte that is not part of a UTF-8 character
// is written as U+FDD0 and two upper-case hex digits, and so is every byte of a U+FDD0 that the
// name itself holds: the text then turns back into exactly the bytes it came from. U+FDD0 is a
// noncharacter, which no name a user typed holds; UTF-8 paths, all others, keep their text.

#include <string>
#include <string_view>

namespace kt_samples {

std::string path_text(std::string_view bytes);

// The bytes that path_text made `text` from; text that path_text cannot have made (U+FDD0
// without two hex digits after it) stays as it is.
std::string path_bytes(std::string_view text);

} // namespace kt_samples
