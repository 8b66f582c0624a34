#pragma once
// The lists and nested records of the session view on both paths: each compact writer writes
// one member of the open object, each value builder inserts one member into the object under
// construction. Only "x", "y" and "hasDaw" of a display are ever left out (when absent).

#include "kt_desktop/session_state/session_state.hpp"
#include "kt_json/value.hpp"
#include "kt_json/writer.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace kt_desktop::publish {

using DropTarget = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

void write_join_requests_field(kt_json::Writer& w,
                               const std::vector<session::JoinRequestRow>& list);
void write_control_requests_field(kt_json::Writer& w,
                                  const std::vector<session::ControlRequestRow>& list);
void write_notices_field(kt_json::Writer& w, const std::vector<session::Notice>& list);
void write_files_field(kt_json::Writer& w, const std::vector<session::ReceivedFileRow>& list);
void write_host_displays_field(kt_json::Writer& w,
                               const std::vector<session::HostDisplayRow>& list);
void write_system_displays_field(kt_json::Writer& w, const std::vector<session::DisplayRow>& list);
void write_transfers_field(kt_json::Writer& w, const std::vector<session::TransferRow>& list);
void write_batches_field(kt_json::Writer& w, const std::vector<session::BatchRow>& list);
void write_windows_field(kt_json::Writer& w, const std::vector<session::WindowRow>& list);
void write_drop_target_field(kt_json::Writer& w, const DropTarget& target);
void write_daw_live_field(kt_json::Writer& w, const std::optional<session::DawLiveView>& live);

void put_notices_field(kt_json::Object& o, const std::vector<session::Notice>& list);
void put_files_field(kt_json::Object& o, const std::vector<session::ReceivedFileRow>& list);
void put_host_displays_field(kt_json::Object& o, const std::vector<session::HostDisplayRow>& list);
void put_system_displays_field(kt_json::Object& o, const std::vector<session::DisplayRow>& list);
void put_transfers_field(kt_json::Object& o, const std::vector<session::TransferRow>& list);
void put_batches_field(kt_json::Object& o, const std::vector<session::BatchRow>& list);
void put_windows_field(kt_json::Object& o, const std::vector<session::WindowRow>& list);
void put_drop_target_field(kt_json::Object& o, const DropTarget& target);
void put_daw_live_field(kt_json::Object& o, const std::optional<session::DawLiveView>& live);

// The displays of the local machine or of the host as a JSON array (diagnostics report).
kt_json::Value display_to_value(const std::vector<session::DisplayRow>& list);

} // namespace kt_desktop::publish
