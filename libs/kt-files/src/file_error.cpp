/*
 * Turns transfer errors into the French text that users see, and turns arbitrary bytes into
 * well-formed UTF-8. System failures become text as soon as they are wrapped in a FileError, so
 * the original code is not needed later. The UTF-8 repair doubles as a validity test for callers:
 * text is well formed exactly when the repair leaves it unchanged.
 */
#include "kt_core/os_error.hpp"
#include "kt_files/kinds.hpp"

#include <fmt/format.h>
#include <type_traits>

namespace kt_files {

namespace {

// Merges the lambdas into one visitor with an overload per error kind, so a kind that no lambda
// accepts stops the build.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

} // namespace

std::string FileError::display() const {
    using namespace file_error;
    return std::visit(
        Overloaded{
            [](const TypeNotAllowed& e) {
                return fmt::format("Type de fichier non autorisé (.{}). Formats acceptés : audio, "
                                   "MIDI et presets.",
                                   e.extension);
            },
            [](const HostRefusesType& e) {
                return fmt::format("L'hôte n'accepte pas les fichiers .{}.", e.extension);
            },
            [](const TooLarge& e) {
                // Whole mebibytes, rounded down: 3,145,727 bytes shows as 2.
                return fmt::format("Fichier trop volumineux ({} Mo, maximum {} Mo).", e.size >> 20,
                                   e.max >> 20);
            },
            [](const InvalidName&) { return std::string("Nom de fichier invalide."); },
            [](const Write& e) { return fmt::format("Erreur d'écriture : {}", e.text); },
            [](const Corrupted&) { return std::string("Fichier corrompu pendant le transfert."); },
            [](const Desynchronised&) { return std::string("Transfert désynchronisé."); },
            [](const Unknown&) { return std::string("Transfert inconnu."); },
        },
        value);
}

std::string io_error_text(const std::error_code& ec) {
    // Other categories number their errors in their own way, so they supply their own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return kt_core::OsError{ec.value()}.display();
    }
    return ec.message();
}

FileError FileError::from_io(const std::error_code& ec) {
    return write(io_error_text(ec));
}

FileError FileError::from_errno(int code) {
    return write(kt_core::OsError{code}.display());
}

std::string file_error_text(FileError error) {
    return error.display();
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t n = 0;
        std::uint32_t c = 0;
        std::uint32_t min = 0;
        // The lead byte gives the length n, its own payload bits and the smallest code point that
        // length may carry. A stray continuation byte, or 0xF8 and above, matches no branch and
        // leaves n at 0.
        if (b0 < 0x80) {
            n = 1, c = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            n = 2, c = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            n = 3, c = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            n = 4, c = b0 & 0x07, min = 0x10000;
        }
        // The length test comes first, so that a sequence cut off by the end of the text is
        // refused without reading past it.
        bool ok = n > 0 && i + n <= bytes.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            ok = (b & 0xC0) == 0x80;
            // Six bits per continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
            c = (c << 6) | (b & 0x3F);
        }
        // Refuses overlong forms (C0 AF would give 0x2F, below 0x80), values beyond Unicode and
        // UTF-16 surrogates.
        ok = ok && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (!ok) {
            // U+FFFD stands for one byte and decoding restarts at the next, so good text after a
            // bad byte survives: E2 41 gives U+FFFD, then "A".
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

bool lossy_equals(std::string_view bytes, std::string_view text) {
    return lossy_utf8(bytes) == text;
}

} // namespace kt_files
