// Access units from a peer: the side-data readers never fail, and records written in front of
// any access unit read back as written.
#include "fuzz_check.hpp"
#include "kt_proto/mux.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kt_proto::ByteView au(data, size);
    if (auto nal = kt_proto::take_sei_nal(au)) {
        KT_FUZZ_CHECK(nal->length <= size);
        KT_FUZZ_CHECK(nal->message.size() <= size);
    }
    const auto read = kt_proto::read_display_mux(au);
    KT_FUZZ_CHECK(read.rest.size() <= size);
    const auto marks = kt_proto::read_input_marks(au);
    KT_FUZZ_CHECK(marks.size() * 8 <= size);
    kt_proto::read_recovery_point(au);

    const bool hevc = size > 0 && (data[0] & 1) != 0;
    const std::uint32_t display = size > 1 ? data[1] * 3u : 0;
    const std::uint32_t frame =
        size > 5 ? (std::uint32_t{data[2]} << 24) | (data[3] << 16) | (data[4] << 8) | data[5] : 0;
    std::vector<kt_proto::InputMark> want;
    for (std::size_t i = 0; i + 1 < std::min<std::size_t>(size, 40); i += 2) {
        want.push_back({data[i], std::uint32_t{data[i + 1]} << 8});
    }
    kt_proto::Bytes out = kt_proto::write_display_mux(hevc, display, frame, true, au);
    out = kt_proto::write_input_marks(hevc, want, out);
    out = kt_proto::write_recovery_point(hevc, frame + 1, out);
    const auto back = kt_proto::read_display_mux(out);
    KT_FUZZ_CHECK(back.mux.has_value());
    KT_FUZZ_CHECK(back.mux->display == std::min<std::uint32_t>(display, 255));
    KT_FUZZ_CHECK(back.mux->frame == frame && back.mux->keyframe);
    want.resize(std::min(want.size(), kt_proto::kMaxInputMarks));
    KT_FUZZ_CHECK(kt_proto::read_input_marks(out) == want);
    // A recovery point already in the access unit comes first for the reader; only without one
    // must ours be found.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!want.empty() && text.find(kt_proto::kRecoveryPointId) == std::string_view::npos) {
        KT_FUZZ_CHECK(kt_proto::read_recovery_point(out) == frame + 1);
    }
    return 0;
}
