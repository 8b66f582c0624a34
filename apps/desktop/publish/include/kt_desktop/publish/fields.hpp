#pragma once
// One member of a record, on each of the two paths by which records become JSON: the compact
// path writes "key":value straight into a text through a kt_json::Writer (member order is the
// caller's), the value path inserts the member into an object map (which sorts it), replacing a
// member of the same key. 32-bit floats are written as the shortest 32-bit text on the compact
// path and held as their exact 64-bit widening on the value path; non-finite floats are null.

#include "kt_desktop/session_state/notice.hpp"
#include "kt_json/value.hpp"
#include "kt_json/writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::publish {

using session::Notice;

// ---- compact path ----
void write_field_str(kt_json::Writer& w, std::string_view key, std::string_view v);
void write_field_opt_str(kt_json::Writer& w, std::string_view key,
                         const std::optional<std::string>& v);
void write_field_bool(kt_json::Writer& w, std::string_view key, bool v);
void write_field_u64(kt_json::Writer& w, std::string_view key, std::uint64_t v);
void write_field_opt_u64(kt_json::Writer& w, std::string_view key, std::optional<std::uint64_t> v);
void write_field_opt_u32(kt_json::Writer& w, std::string_view key, std::optional<std::uint32_t> v);
void write_field_i32(kt_json::Writer& w, std::string_view key, std::int32_t v);
void write_field_f32(kt_json::Writer& w, std::string_view key, float v);
void write_field_opt_f32(kt_json::Writer& w, std::string_view key, std::optional<float> v);
void write_field_f64(kt_json::Writer& w, std::string_view key, double v);
inline void write_field_u32(kt_json::Writer& w, std::string_view key, std::uint32_t v) {
    write_field_u64(w, key, v);
}

void write_notice(kt_json::Writer& w, const Notice& notice);
void write_field_opt_notice(kt_json::Writer& w, std::string_view key,
                            const std::optional<Notice>& notice);

void write_field_str_list(kt_json::Writer& w, std::string_view key,
                          const std::vector<std::string>& list);
void write_field_u32_list(kt_json::Writer& w, std::string_view key,
                          const std::vector<std::uint32_t>& list);
void write_field_u64_list(kt_json::Writer& w, std::string_view key,
                          const std::vector<std::uint64_t>& list);
// A level pair: [left, right] as 32-bit floats.
void write_field_f32_pair(kt_json::Writer& w, std::string_view key, float left, float right);

// ---- value path ----
using kt_json::Object;

void put_field_str(Object& o, std::string_view key, std::string_view v);
void put_field_opt_str(Object& o, std::string_view key, const std::optional<std::string>& v);
void put_field_bool(Object& o, std::string_view key, bool v);
void put_field_u64(Object& o, std::string_view key, std::uint64_t v);
void put_field_opt_u64(Object& o, std::string_view key, std::optional<std::uint64_t> v);
void put_field_opt_u32(Object& o, std::string_view key, std::optional<std::uint32_t> v);
void put_field_i32(Object& o, std::string_view key, std::int32_t v);
void put_field_f32(Object& o, std::string_view key, float v);
void put_field_opt_f32(Object& o, std::string_view key, std::optional<float> v);
void put_field_f64(Object& o, std::string_view key, double v);
inline void put_field_u32(Object& o, std::string_view key, std::uint32_t v) {
    put_field_u64(o, key, v);
}

kt_json::Value notice_to_value(const Notice& notice);
void put_field_opt_notice(Object& o, std::string_view key, const std::optional<Notice>& notice);

kt_json::Value strings_to_value(const std::vector<std::string>& list);
void put_field_str_list(Object& o, std::string_view key, const std::vector<std::string>& list);
void put_field_u32_list(Object& o, std::string_view key, const std::vector<std::uint32_t>& list);
void put_field_u64_list(Object& o, std::string_view key, const std::vector<std::uint64_t>& list);

} // namespace kt_desktop::publish
