// Pointer labels rasterised with FreeType in a semibold sans face that fontconfig picks.

#include "kt_core/text.hpp"
#include "kt_render/pointers.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <string>

namespace kt_render {

namespace {

// The face file is looked up once; each call opens its own FreeType library and face, so the
// painter may run on any thread.
const std::string& label_font_path() {
    // A static local is initialised once even when several threads arrive together. An empty path
    // from a failed lookup is kept too, so the search is not repeated.
    static const std::string path = [] {
        std::string found;
        // A configuration of our own, freed at once: the library's global one lives until exit.
        FcConfig* config = FcInitLoadConfigAndFonts();
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:semibold"));
        // Either object can be missing on its own, so each is freed only if it was made.
        if (config == nullptr || pattern == nullptr) {
            if (pattern != nullptr) {
                FcPatternDestroy(pattern);
            }
            if (config != nullptr) {
                FcConfigDestroy(config);
            }
            return found;
        }
        // Both substitutions have to run before the match: they add the configuration's rules and
        // the default values that FcFontMatch compares with.
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(config, pattern, &result);
        FcChar8* file = nullptr;
        if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            // The file string belongs to the match pattern, so it is copied before that pattern is
            // destroyed.
            found = reinterpret_cast<const char*>(file);
        }
        if (match != nullptr) {
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
        FcConfigDestroy(config);
        return found;
    }();
    return path;
}

// Frees whatever was opened on every return path. The face goes before the library that owns it,
// and a null member means that step was never reached.
struct FreeTypeFace {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~FreeTypeFace() {
        if (face != nullptr) {
            FT_Done_Face(face);
        }
        if (library != nullptr) {
            FT_Done_FreeType(library);
        }
    }
};

} // namespace

// Works in two passes over the decoded text: the first adds up advances to size the mask, the
// second draws each glyph into it. Empty text, no font or a FreeType set-up failure gives no mask.
std::optional<LabelMask> render_label_mask(std::string_view text, float size) {
    if (text.empty()) {
        return std::nullopt;
    }
    const std::string& path = label_font_path();
    if (path.empty()) {
        return std::nullopt;
    }
    FreeTypeFace ft;
    if (FT_Init_FreeType(&ft.library) != 0 ||
        FT_New_Face(ft.library, path.c_str(), 0, &ft.face) != 0) {
        return std::nullopt;
    }
    // Rounded to whole pixels with a floor of 6: 13.6 becomes 14, and 3 becomes 6.
    const auto pixels = static_cast<FT_UInt>(std::max(std::lround(size), 6L));
    if (FT_Set_Pixel_Sizes(ft.face, 0, pixels) != 0) {
        return std::nullopt;
    }
    std::u32string chars;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = kt_core::decode_utf8(text, i, c);
        // A byte that does not decode becomes the replacement character and is skipped alone, so
        // the loop moves on even through broken UTF-8.
        chars.push_back(n == 0 ? U'\uFFFD' : c);
        i += n == 0 ? 1 : n;
    }
    // FreeType metrics are in 1/64 pixel, hence the shift by 6. The descender is negative below
    // the baseline: 15 and -4 make a mask 19 rows high.
    const long ascender = ft.face->size->metrics.ascender >> 6;
    const long descender = ft.face->size->metrics.descender >> 6;
    long width = 0;
    for (char32_t c : chars) {
        // A glyph that fails to load adds no width here and is skipped in the drawing pass as
        // well.
        if (FT_Load_Char(ft.face, c, FT_LOAD_DEFAULT) == 0) {
            width += ft.face->glyph->advance.x >> 6;
        }
    }
    LabelMask mask;
    mask.width = static_cast<uint32_t>(std::max(width, 1L));
    mask.height = static_cast<uint32_t>(std::max(ascender - descender, 1L));
    mask.coverage.assign(static_cast<std::size_t>(mask.width) * mask.height, 0);
    long pen = 0;
    for (char32_t c : chars) {
        if (FT_Load_Char(ft.face, c, FT_LOAD_RENDER) != 0) {
            continue;
        }
        const FT_GlyphSlot g = ft.face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        for (unsigned row = 0; row < bm.rows; ++row) {
            // The baseline lies at row `ascender` and bitmap_top counts upwards from it: with
            // ascender 15 and top 11 the glyph starts at row 4.
            const long y = ascender - g->bitmap_top + static_cast<long>(row);
            for (unsigned col = 0; col < bm.width; ++col) {
                const long x = pen + g->bitmap_left + static_cast<long>(col);
                // Glyphs may reach past their advance or the face's metrics; such pixels are cut
                // off rather than written outside the mask.
                if (x < 0 || y < 0 || x >= static_cast<long>(mask.width) ||
                    y >= static_cast<long>(mask.height)) {
                    continue;
                }
                uint8_t& dst = mask.coverage[static_cast<std::size_t>(y) * mask.width +
                                             static_cast<std::size_t>(x)];
                // Neighbouring glyph boxes can overlap, so the stronger coverage is kept; plain
                // assignment would let an empty corner erase the previous glyph.
                dst = std::max(dst, bm.buffer[row * static_cast<unsigned>(bm.pitch) + col]);
            }
        }
        pen += g->advance.x >> 6;
    }
    return mask;
}

} // namespace kt_render
