#include "convert.hpp"
#include "row_slices.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <vector>

namespace kt_video {
namespace {

struct BandCase {
    int rows;
    int align;
    int bands;
    std::vector<RowBand> expected;
};

// Even shares of whole aligned groups, remainder to the first bands.
TEST(RowBands, AlignedContiguousAndEven) {
    const std::vector<BandCase> cases = {
        {1080, 2, 4, {{0, 270}, {270, 540}, {540, 810}, {810, 1080}}},
        // 540 pairs = 7 x 77 + 1: the first band has 78 pairs (156 rows), the others 77 (154).
        {1080,
         2,
         7,
         {{0, 156}, {156, 310}, {310, 464}, {464, 618}, {618, 772}, {772, 926}, {926, 1080}}},
        // 7 rows are 4 groups of 2, the last one short: 2 + 1 + 1 groups.
        {7, 2, 3, {{0, 4}, {4, 6}, {6, 7}}},
        // Fewer groups than bands: the last bands are empty, never split inside a group.
        {3, 2, 4, {{0, 2}, {2, 3}, {3, 3}, {3, 3}}},
        {0, 2, 2, {{0, 0}, {0, 0}}},
        {5, 1, 1, {{0, 5}}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < c.bands; ++i) {
            const RowBand b = row_band(c.rows, c.align, c.bands, i);
            EXPECT_EQ(b.begin, c.expected[static_cast<size_t>(i)].begin)
                << c.rows << "/" << c.bands << " band " << i;
            EXPECT_EQ(b.end, c.expected[static_cast<size_t>(i)].end)
                << c.rows << "/" << c.bands << " band " << i;
        }
    }
}

// Every row of every run is done exactly once, by whichever thread, and run() returns only
// after the last band: a helper still writing, or a band handed out twice, shows here.
TEST(RowSlices, EachRowOnceAndAllDoneOnReturn) {
    for (const unsigned helpers : {0U, 1U, 3U}) {
        RowSlices slices(helpers);
        EXPECT_EQ(slices.threads(), static_cast<int>(helpers) + 1);
        for (const int rows : {1, 2, 7, 64, 1080}) {
            std::vector<std::atomic<int>> done(static_cast<size_t>(rows));
            auto job = [&](int begin, int end) {
                EXPECT_EQ(begin % 2, 0);
                for (int r = begin; r < end; ++r) {
                    done[static_cast<size_t>(r)].fetch_add(1);
                }
            };
            slices.run(rows, 2, job);
            for (int r = 0; r < rows; ++r) {
                ASSERT_EQ(done[static_cast<size_t>(r)].load(), 1)
                    << helpers << " helpers, " << rows << " rows, row " << r;
            }
        }
    }
}

// Converted in bands on several threads, a picture has the bytes of the whole conversion: the
// chroma of a 2 x 2 block never straddles two bands, and an odd last row or column is averaged
// with itself as before.
TEST(RowSlices, BandedConversionIsTheWholeConversion) {
    RowSlices slices(3);
    for (const auto& [w, h] : {std::pair{33, 17}, std::pair{64, 48}, std::pair{1, 1},
                               std::pair{2, 3}, std::pair{5, 9}, std::pair{1920, 1080}}) {
        const int stride = w * 4 + 12; // a padded source row
        std::vector<uint8_t> bgra(static_cast<size_t>(stride) * h);
        uint32_t seed = 777;
        for (auto& b : bgra) {
            seed = seed * 1103515245 + 12345;
            b = static_cast<uint8_t>(seed >> 16);
        }
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        auto planes = [&] {
            return std::vector<uint8_t>(
                static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, 0xEE);
        };
        auto view = [&](std::vector<uint8_t>& p) {
            uint8_t* y = p.data();
            uint8_t* u = y + static_cast<ptrdiff_t>(w) * h;
            uint8_t* v = u + static_cast<ptrdiff_t>(cw) * ch;
            return I420View{y, w, u, cw, v, cw};
        };
        auto whole = planes();
        bgra_to_i420_bt709_full(bgra.data(), stride, w, h, view(whole));
        auto banded = planes();
        const I420View out = view(banded);
        auto band = [&](int begin, int end) {
            bgra_to_i420_bt709_full_rows(bgra.data(), stride, w, h, out, begin, end);
        };
        slices.run(h, 2, band);
        EXPECT_EQ(banded, whole) << w << "x" << h;
    }
}

} // namespace
} // namespace kt_video
