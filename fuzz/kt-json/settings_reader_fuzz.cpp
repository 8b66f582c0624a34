// Any bytes as a settings file and as the interface's argument: no crash, and a record that is
// read normalises, writes out and reads back to the same record.

#include "kt_desktop/settings/file.hpp"
#include "kt_desktop/settings/read.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_json/reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kt_desktop::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto s = from_json_text(text)) {
        const Settings n = normalize(*s);
        auto back = from_json_text(to_compact_text(n));
        if (!back || !(*back == n)) {
            std::abort();
        }
        auto file = from_json_text(to_file_text(n));
        if (!file || file->volume != n.volume || file->sample_favorites != n.sample_favorites) {
            std::abort();
        }
        if (!(normalize(n) == n)) {
            std::abort(); // normalising twice changes nothing
        }
    }
    if (auto v = kt_json::parse(text)) {
        kt_json::Object args{{"settings", *v}};
        const kt_json::Value wrapped(std::move(args));
        (void)parse("save_settings", "settings", &wrapped);
    }
    return 0;
}
