/*
 * Turns the sample services' results into the JSON text that the commands answer with. Three of
 * the four functions drive a kt_json::Writer that appends to a local string, so keys come out in
 * the order of the calls; the metadata answer is put together by hand around fragments appended to
 * the same string. An absent optional becomes null, so a row keeps the same keys whatever is
 * known.
 */
#include "kt_desktop/samples/answers.hpp"

#include "kt_json/writer.hpp"

#include <algorithm>

namespace kt_desktop::samples {

std::string listing_json(const std::vector<kt_samples::SampleEntry>& entries) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_array();
    for (const auto& e : entries) {
        w.begin_object();
        w.key("name");
        w.string(e.name);
        w.key("path");
        w.string(e.path);
        w.key("kind");
        w.string(kt_samples::kind_name(e.kind));
        w.key("ext");
        w.string(e.ext);
        w.key("size");
        w.uint(e.size);
        w.key("modified");
        // The test is for presence, not value: a stored 0 is written as 0. One of the two calls
        // has to run, since the key before it needs a value.
        e.modified ? w.uint(*e.modified) : w.null();
        w.key("bpm");
        e.info.bpm ? w.uint(*e.info.bpm) : w.null();
        w.key("key");
        e.info.key ? w.string(*e.info.key) : w.null();
        w.end_object();
    }
    w.end_array();
    return out;
}

std::string places_json(const std::vector<kt_samples::LibraryRoot>& roots) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_array();
    for (const auto& r : roots) {
        w.begin_object();
        w.key("id");
        w.string(r.id);
        w.key("label");
        w.string(r.label);
        w.key("path");
        w.string(r.path);
        w.end_object();
    }
    w.end_array();
    return out;
}

std::string meta_entries_json(const std::vector<std::string>& paths,
                              const std::vector<kt_samples::MetaResult>& results) {
    std::string out = "[";
    // The smaller size keeps both indexings in range: 3 paths with 2 results give 2 entries.
    const std::size_t n = std::min(paths.size(), results.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            out += ',';
        }
        out += "{\"path\":";
        kt_json::append_string(out, paths[i]);
        out += ",\"meta\":";
        // A failure stays inside its own entry, as a null meta and the error text, and leaves the
        // other entries alone.
        if (results[i]) {
            kt_samples::append_audio_meta_json(out, *results[i]);
            out += ",\"error\":null}";
        } else {
            out += "null,\"error\":";
            kt_json::append_string(out, results[i].error());
            out += '}';
        }
    }
    out += ']';
    return out;
}

std::string midi_preview_json(const kt_samples::MidiPreview& preview) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("tracks");
    w.uint(preview.tracks);
    w.key("lengthBeats");
    w.f32(preview.lengthBeats);
    w.key("bpm");
    preview.bpm ? w.f32(*preview.bpm) : w.null();
    w.key("notes");
    w.begin_array();
    for (const auto& n : preview.notes) {
        w.begin_object();
        w.key("start");
        w.f32(n.start);
        w.key("len");
        w.f32(n.len);
        w.key("pitch");
        w.uint(n.pitch);
        w.key("vel");
        w.uint(n.vel);
        w.end_object();
    }
    w.end_array();
    w.key("truncated");
    w.boolean(preview.truncated);
    w.end_object();
    return out;
}

} // namespace kt_desktop::samples
