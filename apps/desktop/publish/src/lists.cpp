/*
 * Gives single list members of the view a function of their own on each path, outside the full
 * host and guest trees. A write_ function wraps the writer in CompactOut, a put_ function wraps
 * the object in ValueOut, and both pass the same member template from members.hpp, so a record's
 * keys are defined in one place for both. The wrappers are made for one call and keep nothing
 * afterwards.
 */
#include "kt_desktop/publish/lists.hpp"

#include "members.hpp"

namespace kt_desktop::publish {

using detail::CompactOut;
using detail::ValueOut;
using kt_json::Object;
using kt_json::Writer;
namespace d = detail;

// Join and control requests have a function on the compact path alone; the value path gets them
// through host_members.
void write_join_requests_field(Writer& w, const std::vector<session::JoinRequestRow>& l) {
    CompactOut{w}.object_list("joinRequests", l, d::join_request_members<CompactOut>);
}
void write_control_requests_field(Writer& w, const std::vector<session::ControlRequestRow>& l) {
    CompactOut{w}.object_list("controlRequests", l, d::control_request_members<CompactOut>);
}
// Notices go through notice_list instead of object_list, because a plain notice is a string and
// not an object.
void write_notices_field(Writer& w, const std::vector<session::Notice>& l) {
    CompactOut{w}.notice_list("notices", l);
}
void write_files_field(Writer& w, const std::vector<session::ReceivedFileRow>& l) {
    CompactOut{w}.object_list("files", l, d::received_file_members<CompactOut>);
}
// Host rows and system rows share the key "displays", so one object can take one of the two lists,
// not both. Host rows add viewers, streaming and isDefault; system rows can carry a position.
void write_host_displays_field(Writer& w, const std::vector<session::HostDisplayRow>& l) {
    CompactOut{w}.object_list("displays", l, d::host_display_members<CompactOut>);
}
void write_system_displays_field(Writer& w, const std::vector<session::DisplayRow>& l) {
    CompactOut{w}.object_list("displays", l, d::display_members<CompactOut>);
}
void write_transfers_field(Writer& w, const std::vector<session::TransferRow>& l) {
    CompactOut{w}.object_list("transfers", l, d::transfer_members<CompactOut>);
}
void write_batches_field(Writer& w, const std::vector<session::BatchRow>& l) {
    CompactOut{w}.object_list("batches", l, d::batch_members<CompactOut>);
}
void write_windows_field(Writer& w, const std::vector<session::WindowRow>& l) {
    CompactOut{w}.object_list("windows", l, d::window_members<CompactOut>);
}
// The output is a named variable here because drop_target_member takes it by non-const reference,
// which cannot bind to a temporary.
void write_drop_target_field(Writer& w, const DropTarget& t) {
    CompactOut out{w};
    d::drop_target_member(out, t);
}
// The member template runs for a present record; opt_object deals with the absent case.
void write_daw_live_field(Writer& w, const std::optional<session::DawLiveView>& l) {
    CompactOut{w}.opt_object("live", l, d::daw_live_members<CompactOut>);
}

void put_notices_field(Object& o, const std::vector<session::Notice>& l) {
    ValueOut{o}.notice_list("notices", l);
}
void put_files_field(Object& o, const std::vector<session::ReceivedFileRow>& l) {
    ValueOut{o}.object_list("files", l, d::received_file_members<ValueOut>);
}
void put_host_displays_field(Object& o, const std::vector<session::HostDisplayRow>& l) {
    ValueOut{o}.object_list("displays", l, d::host_display_members<ValueOut>);
}
void put_system_displays_field(Object& o, const std::vector<session::DisplayRow>& l) {
    ValueOut{o}.object_list("displays", l, d::display_members<ValueOut>);
}
void put_transfers_field(Object& o, const std::vector<session::TransferRow>& l) {
    ValueOut{o}.object_list("transfers", l, d::transfer_members<ValueOut>);
}
void put_batches_field(Object& o, const std::vector<session::BatchRow>& l) {
    ValueOut{o}.object_list("batches", l, d::batch_members<ValueOut>);
}
void put_windows_field(Object& o, const std::vector<session::WindowRow>& l) {
    ValueOut{o}.object_list("windows", l, d::window_members<ValueOut>);
}
void put_drop_target_field(Object& o, const DropTarget& t) {
    ValueOut out{o};
    d::drop_target_member(out, t);
}
void put_daw_live_field(Object& o, const std::optional<session::DawLiveView>& l) {
    ValueOut{o}.opt_object("live", l, d::daw_live_members<ValueOut>);
}

// Gives the display array without its key, by filling a one-member object and taking that member's
// value out. It relies on put_system_displays_field storing its member for an empty list too,
// since begin() is dereferenced unchecked.
kt_json::Value display_to_value(const std::vector<session::DisplayRow>& l) {
    Object o;
    put_system_displays_field(o, l);
    // The explicit move is needed: the value is part of a local object, not the local itself, and
    // would otherwise be copied.
    return std::move(o.begin()->second);
}

} // namespace kt_desktop::publish
