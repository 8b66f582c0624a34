// What a guest controls on the host's disk: the names it offers, the folder path of a batch and
// the chunks of the "files" lane. The first byte picks the reader; none may crash, and what the
// name readers give back must be a safe single component (or relative path) inside the inbox.

#include "kt_files/kinds.hpp"
#include "kt_files/receive.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

bool is_safe_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20) {
            return false;
        }
    }
    return true;
}

void check_file_name(std::string_view text) {
    const auto name = kt_files::sanitize_file_name(text);
    if (name && !is_safe_component(*name)) {
        std::abort();
    }
}

void check_folder_path(std::string_view text) {
    const auto path = kt_files::sanitize_folder_path(text);
    if (!path) {
        return;
    }
    if (path->is_absolute() || path->has_root_name()) {
        std::abort();
    }
    for (const auto& part : *path) {
        if (!is_safe_component(part.native())) {
            std::abort();
        }
    }
}

void check_chunk(std::span<const std::uint8_t> message) {
    const auto chunk = kt_files::decode_file_chunk(message);
    if (!chunk) {
        return;
    }
    if (chunk->bytes.size() > message.size()) {
        std::abort();
    }
    const auto again = kt_files::encode_file_chunk(chunk->id, chunk->offset, chunk->bytes);
    const auto back = kt_files::decode_file_chunk(again);
    if (!back || back->id != chunk->id || back->offset != chunk->offset ||
        !std::equal(back->bytes.begin(), back->bytes.end(), chunk->bytes.begin(),
                    chunk->bytes.end())) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 3) {
    case 0:
        check_file_name(text);
        break;
    case 1:
        check_folder_path(text);
        break;
    default:
        check_chunk(rest);
        break;
    }
    return 0;
}
