/*
 * Runs the program's GTK windows, each holding a WebKit view that loads the interface from a
 * private URI scheme. Page messages go through route_bridge_message to a built-in window command
 * or the program's handler, and answers and events travel back as strings or scripts. Host::run
 * picks the drawing mode, sets up the web context, opens the configured windows and stays in the
 * GTK loop until the last of them closes. The window table and GTK objects belong to the
 * event-loop thread; work from other threads gets there through post.
 */
#include "kt_desktop/shell/host.hpp"

#include "kt_core/log.hpp"
#include "kt_desktop/shell/page_compositing.hpp"
#include "kt_desktop/shell/permissions.hpp"
#include "kt_json/writer.hpp"

#include <X11/Xlib.h>
#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace kt_desktop::shell {

// Must contain the placeholder __KT_LABEL__, which create_view replaces with the window's label.
std::string_view bridge_script_template();

namespace {

// The origin the interface is served from; "kestrune" itself is the deep-link scheme.
constexpr const char* kScheme = "ktapp";
// Repeats kScheme by hand, so the two change together. Page addresses, the allowed origin in
// responses and the own-origin test for messages are all built on it.
constexpr const char* kOrigin = "ktapp://app";

constexpr std::string_view kTarget = "kt_desktop::shell";

// On the event-loop thread the job runs at once, before this returns; from another thread it is
// queued. A caller on the loop must therefore expect the job's effects, such as a changed window
// table, straight after the call.
void run_on_main(std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Ends the source after one run. The destroy callback frees the job afterwards, and
            // also when the source is dropped without having run.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Answers one script message; owns references to the reply object and its script context, which
// are released on the event-loop thread only.
class ScriptReplySink : public Reply::Sink {
public:
    // Takes references of its own, so the reply can be answered long after the message handler has
    // returned.
    ScriptReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReplySink() override {
        // Copied to locals because the sink itself is gone by the time a queued job runs.
        auto* reply = reply_;
        auto* context = context_;
        run_on_main([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    void deliver(std::string envelope) override {
        // The job gets a second pair of references: the sink may be destroyed on the calling
        // thread before the loop reaches the job.
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* context = JSC_CONTEXT(g_object_ref(context_));
        run_on_main([reply, context, text = std::move(envelope)] {
            // The envelope crosses as one JavaScript string of JSON text, not as an object, so the
            // page has to parse it.
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Quotes and escapes the text. The result also goes into script source in create_view and emit,
// where a JSON string is a valid JavaScript literal.
std::string json_string(std::string_view text) {
    std::string out;
    kt_json::Writer w(out);
    w.string(text);
    return out;
}

// The web view shows nothing until its web process has drawn the page, which takes seconds on a
// cold start; until then the theme's grey window background would show through. The window is
// given the configured background (the interface's stage colour) so that it opens in that colour.
void paint_background(GtkWidget* window, const Rgba& colour) {
    GtkCssProvider* css = gtk_css_provider_new();
    // CSS wants alpha from 0 to 1: 255 becomes 1.000 and 128 becomes 0.502. The formatting ignores
    // the locale, so the decimal mark is a point.
    const std::string rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}",
                                         colour.r, colour.g, colour.b, colour.a / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    // Attached to this window's own style context, so other windows keep their colours. The
    // context holds a reference, which lets ours go right after.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

} // namespace

// Plain borrowed pointers: GTK owns the widgets, and the destroy handler removes the table entry
// when the window goes.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// Signal handlers and WebKit callbacks hold raw pointers to this object, so it must stay at one
// address and outlive the windows.
struct Host::Impl {
    AppContext context;
    HostHandlers handlers;
    HostOptions options;
    WebKitWebContext* web_context = nullptr;
    // Settled by Host::run before the first view is made, since create_view reads it.
    PageCompositing compositing = PageCompositing::webkit_default;
    std::map<std::string, Window, std::less<>> windows; // event-loop thread only
    // Set by the first painted message of the main window, so a reload does not run first_paint
    // again.
    bool painted = false;
    // Counts configured windows only; extra ones do not keep the program running.
    int open_windows = 0;

    Window* window_of_view(WebKitWebView* view) {
        for (auto& [label, w] : windows) {
            if (w.view == view) {
                return &w;
            }
        }
        return nullptr;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetResponse r =
            resolve_asset(*self->context.assets, path ? path : "/", self->context.config.csp);
        // The bytes are copied because WebKit may read the stream after this function has returned
        // and r is gone.
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
        // resolve_asset fills the policy for HTML bodies only.
        if (!r.csp.empty()) {
            soup_message_headers_append(headers, "Content-Security-Policy", r.csp.c_str());
        }
        // The response takes over the headers, which is why they are not released below with the
        // other objects.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // The label was bound to the view when it was created, so a page cannot speak for another
    // window. TRUE tells WebKit that the reply is taken care of, even if it comes later.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* pair = static_cast<std::pair<Impl*, std::string>*>(data);
        pair->first->handle_message(pair->second, message, reply);
        return TRUE;
    }

    void handle_message(const std::string& label, JSCValue* message,
                        WebKitScriptMessageReply* script_reply) {
        // Made before anything is checked, so each way out of the routing, even a dropped request,
        // still answers the page.
        Reply reply(
            std::make_shared<ScriptReplySink>(script_reply, jsc_value_get_context(message)));
        const std::unique_ptr<gchar, decltype(&g_free)> raw(
            jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr, &g_free);
        // Stays empty for a message that is not a string, which the router rejects as malformed.
        // The view points into raw and is valid until this function returns.
        std::optional<std::string_view> text;
        if (raw != nullptr) {
            text = raw.get();
        }
        const auto it = windows.find(label);
        // The address is read when the message arrives. A window that is no longer in the table,
        // or has no address yet, counts as foreign.
        const char* uri = it == windows.end() ? nullptr : webkit_web_view_get_uri(it->second.view);
        const bool own_origin = uri != nullptr && std::string_view(uri).starts_with(kOrigin);
        const BridgeRoutes routes{
            .painted =
                [this](std::string_view window) {
                    if (window == "main" && !painted) {
                        painted = true;
                        if (handlers.first_paint) {
                            handlers.first_paint();
                        }
                    }
                },
            .builtin = [this](InvokeRequest request,
                              Reply answer) { builtin(request, std::move(answer)); },
            .invoke =
                [this](InvokeRequest request, Reply answer) {
                    // The host needs this handler to be set; the route around it is never empty,
                    // so the router does not test for it.
                    handlers.invoke(std::move(request), std::move(answer));
                },
        };
        route_bridge_message(text, BridgeCaller{label, own_origin}, context.permissions, routes,
                             std::move(reply));
    }

    // The built-in commands this shell implements; the others are granted but not provided.
    void builtin(const InvokeRequest& request, Reply reply) {
        auto it = windows.find(request.window);
        // The window manager takes over the move from here. It needs root coordinates, which the
        // pointer query gives, and the button held down, here the first.
        if (it != windows.end() && request.command == "plugin:window|start_dragging") {
            GdkDisplay* display = gtk_widget_get_display(it->second.window);
            GdkSeat* seat = gdk_display_get_default_seat(display);
            gint x = 0, y = 0;
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(it->second.window), 1, x, y,
                                       gtk_get_current_event_time());
            reply.resolve("null");
            return;
        }
        if (it != windows.end() && request.command == "plugin:window|internal_toggle_maximize") {
            GtkWindow* w = GTK_WINDOW(it->second.window);
            gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
            reply.resolve("null");
            return;
        }
        // Also reached for the two known commands when the calling window has left the table.
        reply.reject(json_string(fmt::format("Command {} not found", request.command)));
    }

    // Loads and new windows go only to the program's own pages: a dropped file or a followed
    // link would otherwise replace the interface until the program restarts.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        // Other decisions, such as those about responses, are left to WebKit's default by
        // returning FALSE.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // New-window requests are refused even for the program's own pages; windows are opened by
        // open_window and open_extra. Ignoring the decision and returning TRUE ends the matter for
        // WebKit.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
            navigation_allowed(uri)) {
            return FALSE;
        }
        KT_LOG_DEBUG("kt_desktop::shell", "navigation to {} refused", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Files dragged onto a window from the file manager reach its page as paths through
    // `subscribeFileDrop`; the web view's own handling would only give the page file names.
    // Each handler stops the signal so that the view's class handler never sees the drag.
    struct DropWatch {
        Impl* self;
        std::string label;
        // True from the first motion until the leave or the drop. GTK repeats drag-motion as the
        // pointer moves, and this keeps the page to one enter message.
        bool inside = false;
    };

    // The JSON is pasted in as the call's argument and must be complete. A window that has closed
    // in the meantime gets nothing, and the script's result is not awaited.
    void deliver_drop(const std::string& label, std::string_view json) {
        auto it = windows.find(label);
        if (it == windows.end()) {
            return;
        }
        const std::string script = fmt::format("window.__kestruneShellFileDrop({});", json);
        webkit_web_view_evaluate_javascript(it->second.view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                   guint time, gpointer data) {
        auto* watch = static_cast<DropWatch*>(data);
        g_signal_stop_emission_by_name(widget, "drag-motion");
        // Accepting is done by hand on each motion, because accept_file_drops asks GTK for no
        // default behaviour.
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        if (!watch->inside) {
            watch->inside = true;
            watch->self->deliver_drop(watch->label, R"({"type":"enter","paths":[]})");
        }
        return TRUE;
    }

    // GTK also sends a leave just before a drop, so for a successful drop the page sees enter,
    // leave, drop.
    static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
        auto* watch = static_cast<DropWatch*>(data);
        g_signal_stop_emission_by_name(widget, "drag-leave");
        if (watch->inside) {
            watch->inside = false;
            watch->self->deliver_drop(watch->label, R"({"type":"leave"})");
        }
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                 gpointer) {
        g_signal_stop_emission_by_name(widget, "drag-drop");
        // Only requests the data; it arrives in on_drag_data, which has to finish the drag.
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                             GtkSelectionData* selection, guint, guint time, gpointer data) {
        auto* watch = static_cast<DropWatch*>(data);
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        std::string json;
        kt_json::Writer w(json);
        w.begin_object();
        w.key("type");
        w.string("drop");
        w.key("paths");
        w.begin_array();
        gchar** uris = gtk_selection_data_get_uris(selection);
        for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
            // Local files only: a remote or malformed URI has no path to hand on.
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                w.string(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
        w.end_array();
        w.end_object();
        // Reports success but does not ask the source to delete anything, so the dragged files
        // stay where they are.
        gtk_drag_finish(context, TRUE, FALSE, time);
        watch->inside = false;
        watch->self->deliver_drop(watch->label, json);
    }

    void accept_file_drops(WebKitWebView* view, const std::string& label) {
        static const GtkTargetEntry kUris[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        // Empty defaults leave motion, drop and finishing to the four handlers below.
        gtk_drag_dest_set(GTK_WIDGET(view), GtkDestDefaults{}, kUris, 1, GDK_ACTION_COPY);
        auto* watch = new DropWatch{this, label};
        // The view owns the watch and frees it at its own end, so the raw pointer given to the
        // handlers lives as long as they can be called.
        g_object_set_data_full(G_OBJECT(view), "kt-drop-watch", watch,
                               [](gpointer d) { delete static_cast<DropWatch*>(d); });
        g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), watch);
        g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), watch);
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), watch);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), watch);
    }

    // The one drag out of a window that may run at a time. The view's own class handlers would
    // take our drag for one of the page's; each handler stops the signal for ours.
    struct DragOut {
        Impl* self = nullptr;
        GtkWidget* widget = nullptr;
        // Null until GTK has started the drag. The handlers compare it with the context they are
        // given, to leave the page's own drags alone.
        GdkDragContext* context = nullptr;
        std::vector<std::string> uris;
        Host::DragDone done;
        // Filled by drag-failed and read at drag-end. True means the drag ended without a drop,
        // false that it was completed, and an error that it broke.
        std::optional<std::expected<bool, std::string>> outcome;
        std::vector<gulong> handlers;
    };
    // Set exactly while a drag is running, which is what begin_drag_out tests.
    std::unique_ptr<DragOut> drag_out;

    static void on_drag_out_data(GtkWidget* widget, GdkDragContext* context,
                                 GtkSelectionData* selection, guint, guint, gpointer data) {
        auto* drag = static_cast<DragOut*>(data);
        if (context != drag->context) {
            return;
        }
        g_signal_stop_emission_by_name(widget, "drag-data-get");
        // GTK wants a null-terminated array of pointers. They point into the drag's own strings,
        // and GTK copies them during the call.
        std::vector<gchar*> uris;
        for (auto& uri : drag->uris) {
            uris.push_back(uri.data());
        }
        uris.push_back(nullptr);
        gtk_selection_data_set_uris(selection, uris.data());
    }

    static gboolean on_drag_out_failed(GtkWidget* widget, GdkDragContext* context,
                                       GtkDragResult result, gpointer data) {
        auto* drag = static_cast<DragOut*>(data);
        if (context != drag->context) {
            return FALSE;
        }
        g_signal_stop_emission_by_name(widget, "drag-failed");
        // Stored, not answered yet: drag-end follows and passes it on.
        if (result == GTK_DRAG_RESULT_GRAB_BROKEN) {
            drag->outcome = std::unexpected(std::string("drag failed: pointer grab broken"));
        } else if (result == GTK_DRAG_RESULT_TIMEOUT_EXPIRED) {
            drag->outcome = std::unexpected(std::string("drag failed: the target did not answer"));
        } else {
            drag->outcome = true; // no target, Escape, or a target that refused
        }
        // TRUE marks the failure as handled, so GTK shows no animation of its own.
        return TRUE;
    }

    static void on_drag_out_end(GtkWidget* widget, GdkDragContext* context, gpointer data) {
        auto* drag = static_cast<DragOut*>(data);
        if (context != drag->context) {
            return;
        }
        g_signal_stop_emission_by_name(widget, "drag-end");
        // Without a stored failure the drag was completed, hence false. This call destroys the
        // drag object, so nothing may use it afterwards.
        drag->self->end_drag_out(drag->outcome.value_or(false));
    }

    void end_drag_out(std::expected<bool, std::string> outcome) {
        // Taken out first: the answer may start the next drag.
        auto finished = std::move(drag_out);
        // Disconnected before the answer, so that handlers of this drag cannot fire during the
        // next one with a pointer to a freed object.
        for (const gulong id : finished->handlers) {
            g_signal_handler_disconnect(finished->widget, id);
        }
        finished->done(std::move(outcome));
    }

    // Whichever way it goes, done is called once: here for an unknown window, a second drag or a
    // failed start, and otherwise from drag-end.
    void begin_drag_out(std::string_view label, std::vector<std::string> uris,
                        Host::DragDone done) {
        auto it = windows.find(label);
        if (it == windows.end()) {
            done(std::unexpected(fmt::format("no window {}", label)));
            return;
        }
        if (drag_out) {
            done(std::unexpected(std::string("another drag is running")));
            return;
        }
        auto drag = std::make_unique<DragOut>();
        drag->self = this;
        drag->widget = GTK_WIDGET(it->second.view);
        drag->uris = std::move(uris);
        drag->done = std::move(done);
        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets, 0);
        auto* raw = drag.get();
        drag->handlers = {
            g_signal_connect(drag->widget, "drag-data-get", G_CALLBACK(on_drag_out_data), raw),
            g_signal_connect(drag->widget, "drag-failed", G_CALLBACK(on_drag_out_failed), raw),
            g_signal_connect(drag->widget, "drag-end", G_CALLBACK(on_drag_out_end), raw),
        };
        // Installed before the drag starts, so that the state is in place for signals GTK sends
        // from then on.
        drag_out = std::move(drag);
        // With no event and -1 for both coordinates, GTK starts from the pointer's current
        // position. The 1 is the mouse button that is held.
        raw->context = gtk_drag_begin_with_coordinates(raw->widget, targets, GDK_ACTION_COPY, 1,
                                                       nullptr, -1, -1);
        gtk_target_list_unref(targets);
        // No drag-end can match a null context, so a failed start has to be answered here.
        if (raw->context == nullptr && drag_out.get() == raw) {
            end_drag_out(std::unexpected(std::string("drag failed: it could not start")));
        }
    }

    WebKitWebView* create_view(const std::string& label) {
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        std::string script(bridge_script_template());
        const auto at = script.find("__KT_LABEL__");
        // The label goes in as a quoted literal. Only the first placeholder is replaced, and
        // replace throws if the template has none.
        script.replace(at, std::string_view("__KT_LABEL__").size(), json_string(label));
        // Injected at document start, so the bridge exists before the page's own scripts run, and
        // into the top frame only, so embedded frames do not get it.
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, user_script);
        webkit_user_script_unref(user_script);
        // The name has to match the detail of the signal connected below, or messages would not
        // reach on_message.
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kestrune",
                                                                               nullptr);
        // Belongs to the signal connection, whose destroy callback deletes it.
        auto* data = new std::pair<Impl*, std::string>(this, label);
        g_signal_connect_data(
            ucm, "script-message-with-reply-received::kestrune", G_CALLBACK(on_message), data,
            [](gpointer d, GClosure*) { delete static_cast<std::pair<Impl*, std::string>*>(d); },
            GConnectFlags{});
        // These properties can be set only while the view is constructed, hence g_object_new and
        // no setters later.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm,
            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
        g_object_unref(ucm);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
        // In the default case the policy is left untouched and WebKit decides.
        if (compositing == PageCompositing::off) {
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        accept_file_drops(view, label);
        return view;
    }

    // Labels must be unique among the configured windows: the table keeps the first entry for a
    // label, and messages and commands find their window through it.
    void open_window(const WindowConfig& config) {
        Window w;
        w.label = config.label;
        w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* gw = GTK_WINDOW(w.window);
        gtk_window_set_title(gw, config.title.c_str());
        gtk_window_set_default_size(gw, config.width, config.height);
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_decorated(gw, config.decorations);
        if (config.center) {
            gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
        }
        paint_background(w.window, config.background);
        w.view = create_view(config.label);
        const GdkRGBA bg{config.background.r / 255.0, config.background.g / 255.0,
                         config.background.b / 255.0, config.background.a / 255.0};
        // The same colour once more, for the view itself, which covers the window while its page
        // is still blank.
        webkit_web_view_set_background_color(w.view, &bg);
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        watch_destroy(w.window, config.label, true);
        ++open_windows;
        const std::string url = fmt::format("{}/{}", kOrigin, config.url);
        webkit_web_view_load_uri(w.view, url.c_str());
        gtk_widget_show_all(w.window);
        // Entered after the load has been started, which is early enough: page messages are
        // delivered by the event loop, and it cannot run before this returns.
        windows.emplace(config.label, w);
    }

    // A closed window leaves the table; the last configured one ends the program.
    void watch_destroy(GtkWidget* window, const std::string& label, bool configured) {
        struct Watch {
            Impl* self;
            std::string label;
            bool configured;
        };
        g_signal_connect_data(
            window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                auto* watch = static_cast<Watch*>(data);
                auto* self = watch->self;
                // The widget is compared as well as the label, so that a late destroy cannot
                // remove a newer window that took over the name.
                if (auto it = self->windows.find(watch->label);
                    it != self->windows.end() && it->second.window == widget) {
                    self->windows.erase(it);
                }
                // Extra windows stop at the first test and leave the count alone. With two
                // configured windows and one extra, closing the configured ones goes 2, 1, 0 and
                // ends the program although the extra one is still open.
                if (watch->configured && --self->open_windows == 0) {
                    gtk_main_quit();
                }
            }),
            new Watch{this, label, configured},
            [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags{});
    }

    void open_extra(const ExtraWindow& options) {
        // A second request for a label is ignored; the existing window keeps its size and page.
        if (windows.contains(options.label)) {
            return;
        }
        Window w;
        w.label = options.label;
        w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* gw = GTK_WINDOW(w.window);
        gtk_window_set_title(gw, options.title.c_str());
        gtk_window_set_default_size(gw, options.width, options.height);
        gtk_window_set_resizable(gw, options.resizable);
        // GTK ignores the default size for a window that cannot be resized and shrinks it to its
        // content, so the size is requested as a minimum.
        if (!options.resizable) {
            gtk_widget_set_size_request(w.window, options.width, options.height);
        }
        gtk_window_set_decorated(gw, options.decorations);
        gtk_window_set_keep_above(gw, options.always_on_top);
        gtk_window_set_skip_taskbar_hint(gw, options.skip_taskbar);
        gtk_window_set_skip_pager_hint(gw, options.skip_taskbar);
        gtk_window_set_focus_on_map(gw, options.focus_on_create);
        w.view = create_view(options.label);
        // Has to come before the window is shown, because its visual cannot change once it is
        // realised.
        if (options.transparent) {
            make_transparent(w);
        }
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        watch_destroy(w.window, options.label, false);
        const std::string url = fmt::format("{}/{}", kOrigin, options.url);
        webkit_web_view_load_uri(w.view, url.c_str());
        gtk_widget_show_all(w.window);
        windows.emplace(options.label, w);
    }

    // Clear pixels need a compositor: without one (a plain X11 window manager) an RGBA window's
    // transparent parts are drawn black, so the page's surroundings take the main window's
    // colour instead.
    void make_transparent(Window& w) {
        GdkScreen* screen = gtk_widget_get_screen(w.window);
        GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        if (rgba == nullptr || !gdk_screen_is_composited(screen)) {
            KT_LOG_INFO("kt_desktop::shell", "window '{}': no compositor, drawn opaque", w.label);
            const Rgba colour = context.config.windows.empty()
                                    ? Rgba{12, 12, 11, 255}
                                    : context.config.windows[0].background;
            paint_background(w.window, colour);
            // The view's alpha is fixed at 1.0 here, whatever the configured colour says.
            const GdkRGBA bg{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0};
            webkit_web_view_set_background_color(w.view, &bg);
            return;
        }
        gtk_widget_set_visual(w.window, rgba);
        // Keeps the theme from painting its own background under the transparent page.
        gtk_widget_set_app_paintable(w.window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
    }

    // Automation is given the existing main view, not a new one; create_view has marked it as
    // controlled by automation under the same option.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto it = self->windows.find("main");
        return it == self->windows.end() ? nullptr : it->second.view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "kestrune");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
    }
};

// Only stores its arguments; nothing of GTK or WebKit is touched before run.
Host::Host(AppContext context, HostHandlers handlers, HostOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->context = std::move(context);
    impl_->handlers = std::move(handlers);
    impl_->options = options;
}

Host::~Host() = default;

// Initialises GTK as well as testing for a display, and run does not do so itself, so this has to
// succeed first. GTK removes the arguments it recognises from argv.
bool Host::display_available(int* argc, char*** argv) {
    return gtk_init_check(argc, argv) != FALSE;
}

const AppContext& Host::context() const {
    return impl_->context;
}

int Host::run() {
    Impl& s = *impl_;
    // Measured on Mesa's llvmpipe under load: the settings dialog's first opening drew 2-7 s
    // after the click with compositing and under 0.8 s without, while the rest of the page
    // waited for that frame too.
    const std::string driver = egl_driver_name();
    s.compositing = choose_page_compositing(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"),
                                            std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"), driver);
    if (s.compositing == PageCompositing::off) {
        KT_LOG_INFO(kTarget,
                    "OpenGL here is a software rasteriser ({}): pages drawn without "
                    "compositing",
                    driver);
    }
    s.web_context = webkit_web_context_new();
    // Registered before any window opens, since the first load already uses the scheme.
    webkit_web_context_register_uri_scheme(s.web_context, kScheme, &Impl::on_scheme_request, &s,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (s.options.automation) {
        webkit_web_context_set_automation_allowed(s.web_context, TRUE);
        g_signal_connect(s.web_context, "automation-started",
                         G_CALLBACK(&Impl::on_automation_started), &s);
    }
    bool dark = false;
    for (const auto& w : s.context.config.windows) {
        // The dark preference is one setting for the whole process, so a single dark window turns
        // it on for all.
        dark = dark || w.dark;
    }
    if (dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE,
                     nullptr);
    }
    for (const auto& w : s.context.config.windows) {
        s.open_window(w);
    }
    // Runs when the configured windows are in the table but before the loop starts, so it can
    // already address them by label.
    if (s.handlers.setup) {
        s.handlers.setup();
    }
    // Returns once the last configured window has been destroyed.
    gtk_main();
    // The entries are bare pointers; with the table empty, later lookups find no window instead of
    // a dead widget.
    s.windows.clear();
    g_object_unref(s.web_context);
    return 0;
}

// May be called from any thread: the script is built here and run on the loop. The payload is JSON
// text passed as a string, so event saved with payload [1] and no target becomes the call
// ("saved", null, "[1]").
void Host::emit(std::string_view event, std::optional<std::string_view> target,
                std::string payload) {
    std::optional<std::string> to;
    if (target) {
        to = std::string(*target);
    }
    // A window whose page has not committed yet (the first emissions come while the windows
    // still load) has no bridge and no listener either: the event has nobody to reach there, and
    // the page asks for the whole state once it runs.
    const std::string script =
        fmt::format("if (typeof window.__kestruneShellEmit === 'function') "
                    "window.__kestruneShellEmit({}, {}, {});",
                    json_string(event), to ? json_string(*to) : "null", json_string(payload));
    // Every window hears every emission: a listener without a target receives events addressed
    // to any window, and the page filters by target for the others.
    post([this, script] {
        for (auto& entry : impl_->windows) {
            webkit_web_view_evaluate_javascript(entry.second.view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
}

void Host::post(std::function<void()> job) {
    run_on_main(std::move(job));
}

void Host::minimize(std::string_view label) {
    // The label is copied because the caller's view may be gone when the job runs.
    post([this, label = std::string(label)] {
        if (auto it = impl_->windows.find(label); it != impl_->windows.end()) {
            gtk_window_iconify(GTK_WINDOW(it->second.window));
        }
    });
}

void Host::bring_forward(std::string_view label) {
    post([this, label = std::string(label)] {
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) {
            return;
        }
        GtkWindow* w = GTK_WINDOW(it->second.window);
        gtk_window_deiconify(w);
        gtk_widget_show(it->second.window);
        // The window manager ignores a focus request without a current timestamp.
        GdkWindow* gdk = gtk_widget_get_window(it->second.window);
        const guint32 now = gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk)
                                                                     : gtk_get_current_event_time();
        gtk_window_present_with_time(w, now);
    });
}

// Asks the X server which window is active and whose process it belongs to, so dialogs of this
// program count too, not just windows in the table. Other display systems give false.
bool Host::process_has_focus() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // ::Window is Xlib's window id, not the struct of that name in this namespace.
    const auto read_cardinal = [x](::Window w, const char* name) -> std::optional<unsigned long> {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // True means do not create the atom: if nobody has defined the name, no window can carry
        // the property.
        const Atom atom = XInternAtom(x, name, True);
        if (atom == None || XGetWindowProperty(x, w, atom, 0, 1, False, AnyPropertyType, &type,
                                               &format, &count, &after, &data) != Success) {
            return std::nullopt;
        }
        std::optional<unsigned long> value;
        // Xlib hands back 32-bit items as unsigned long, also where that is 64 bits wide, hence
        // the type of the cast.
        if (data != nullptr && count == 1 && format == 32) {
            value = *reinterpret_cast<unsigned long*>(data);
        }
        if (data != nullptr) {
            XFree(data);
        }
        return value;
    };
    // The active window may close between the two reads, and an untrapped X error would end the
    // program.
    gdk_x11_display_error_trap_push(display);
    const auto active = read_cardinal(DefaultRootWindow(x), "_NET_ACTIVE_WINDOW");
    // A value of 0 means that no window is active.
    const auto pid = active && *active != 0 ? read_cardinal(*active, "_NET_WM_PID") : std::nullopt;
    gdk_x11_display_error_trap_pop_ignored(display);
    return pid && *pid == static_cast<unsigned long>(getpid());
}

bool Host::window_exists(std::string_view label) const {
    return impl_->windows.find(label) != impl_->windows.end();
}

// Acts at once instead of posting, as do the calls below, so these belong on the event-loop
// thread.
void Host::create_window(const ExtraWindow& options) {
    impl_->open_extra(options);
}

void Host::close_window(std::string_view label) {
    if (auto it = impl_->windows.find(label); it != impl_->windows.end()) {
        // Emits destroy before it returns, and that handler erases the entry, so the iterator must
        // not be used after this.
        gtk_widget_destroy(it->second.window);
    }
}

// Includes the window manager's frame and is in device pixels: 400 units at scale 2 give 800.
// Empty for an unknown window or one that is not realised yet.
std::optional<int> Host::outer_width(std::string_view label) const {
    auto it = impl_->windows.find(label);
    GdkWindow* gdk =
        it == impl_->windows.end() ? nullptr : gtk_widget_get_window(it->second.window);
    if (gdk == nullptr) {
        return std::nullopt;
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return frame.width * gdk_window_get_scale_factor(gdk);
}

void Host::move_window(std::string_view label, int x, int y) {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) {
        return;
    }
    // Takes device pixels, to match outer_width, while GTK wants logical ones. The division drops
    // the remainder: 301 at scale 2 becomes 150.
    const int scale = gtk_widget_get_scale_factor(it->second.window);
    gtk_window_move(GTK_WINDOW(it->second.window), x / scale, y / scale);
}

// Expects URIs, not paths. The answer may come before this returns, when the drag cannot start.
void Host::start_file_drag(std::string_view label, std::vector<std::string> uris, DragDone done) {
    impl_->begin_drag_out(label, std::move(uris), std::move(done));
}

// Asks about this one window, where process_has_focus asks about the whole program.
bool Host::has_focus(std::string_view label) const {
    auto it = impl_->windows.find(label);
    return it != impl_->windows.end() && gtk_window_is_active(GTK_WINDOW(it->second.window));
}

} // namespace kt_desktop::shell
