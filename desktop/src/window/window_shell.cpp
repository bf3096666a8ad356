// The desktop window: GTK 3 and WebKitGTK 4.1. The only place that includes their headers; built
// into a module of its own that the program loads when it opens the window.
//
// Threads: GTK and WebKit are called on the main thread only. Replies of calls and events come
// from the runtime's threads and are handed to the main loop (g_main_context_invoke).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "shell/call.hpp"
#include "shell/folders.hpp"
#include "shell/headless_shell.hpp"
#include "shell/lossy_queue.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_files.hpp"
#include "shell/window_launch.hpp"

namespace kv::shell {

namespace {

using json = nlohmann::json;

// The event of the window's close request, which the page answers when it listens for it.
constexpr std::string_view close_requested_event = "window:close-requested";

// Page messages larger than this are refused unread.
constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;

// Runs `fn` on the main loop, from any thread.
void on_main_loop(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Turns the web view's feature of that identifier on or off; a WebKit without it is left as it is.
void set_web_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature)) {
            webkit_settings_set_feature_enabled(settings, feature, enabled ? TRUE : FALSE);
        }
    }
    webkit_feature_list_unref(features);
}

// Whether the web view draws with a software GL: Mesa asked for it (LIBGL_ALWAYS_SOFTWARE), or no
// GPU render node to draw with (/dev/dri/renderD*), where Mesa's EGL falls back to llvmpipe.
bool gl_is_software() {
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (forced != nullptr && *forced != '\0' && std::string_view(forced) != "0" && std::string_view(forced) != "false") {
        return true;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        if (entry.path().filename().string().starts_with("renderD")) return false;
    }
    return true;
}

class WindowShell final : public Shell, public ShellFace, public std::enable_shared_from_this<WindowShell> {
public:
    WindowShell(WindowLaunch& launch) : launch_(launch), context_(*launch.context) {}

    FolderResult app_config_dir() const override { return xdg_config_dir(context_.identity.identifier); }
    FolderResult app_data_dir() const override { return xdg_data_dir(context_.identity.identifier); }
    FolderResult home_dir() const override { return xdg_home_dir(); }

    // Events wait in a queue and reach the page in batches, in order, on the main loop; the next
    // batch goes once the page has run the last one, so that a page slow to take its events holds
    // them here, where the lossy ones are bounded, rather than in the web view's message queue.
    void emit(std::string_view event, std::string_view payload_json) override { queue_event(event, payload_json, false); }
    void emit_lossy(std::string_view event, std::string_view payload_json) override {
        queue_event(event, payload_json, true);
    }

    EventListeners* listeners() override { return &listeners_; }

    bool close_window() override {
        request_close();
        return true;
    }

    bool destroy_window() override {
        if (window_ != nullptr) gtk_widget_destroy(window_);
        return true;
    }

    bool show_dialog(const DialogRequest& request, const Responder& reply) override;

    // Start-up, in the loop: the setup hook, then the window.
    void start() {
        if (launch_.setup) {
            base::Status ready = launch_.setup(shared_from_this());
            if (!ready) {
                std::fprintf(stderr, "%s\n", base::app_error_display(ready.error()).c_str());
                if (ready.error().detail) std::fprintf(stderr, "%s\n", ready.error().detail->c_str());
                launch_.exit_code = 3;
                gtk_main_quit();
                return;
            }
        }
        if (!create_window()) gtk_main_quit();
    }

    void finish() {
        if (web_context_ != nullptr) g_object_unref(web_context_);
        web_context_ = nullptr;
    }

    // Every event from the display, before GTK takes it (the program's GDK event handler): key
    // and pointer events of the window may be held back to keep keys and clicks in order.
    void take_display_event(GdkEvent* event);

private:
    bool create_window();
    void request_close();
    void hand_waiting_close();
    void queue_event(std::string_view event, std::string_view payload_json, bool lossy);
    void flush_events();
    static void on_events_delivered(GObject*, GAsyncResult* result, gpointer weak_self);
    bool page_is_local() const {
        const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
        return uri != nullptr && is_local_page(uri, context_);
    }

    static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

    bool in_window(const GdkEvent* event) const;
    void dispatch_display_event(GdkEvent* event);
    bool waits_for_page(const GdkEvent* event) const;
    void page_answered(bool pointer);
    void release_held();
    guint answer_wait_left_ms() const;
    void schedule_release(guint delay_ms);
    void ask_page_alive();
    static void on_page_alive(GObject*, GAsyncResult* result, gpointer weak_self);
    void let_go_unanswered();
    void drop_held();

    WindowLaunch& launch_;
    const config::GeneratedContext& context_;
    EventListeners listeners_;
    std::mutex events_mutex_;
    EventQueue<std::pair<std::string, std::string>> events_;
    // A batch was handed to the page and has not run yet.
    bool delivering_ = false;
    // The window's close request waits for the page to listen for it (the page is starting).
    bool close_waiting_ = false;
    // The page's web process ended: no page answers until the next load.
    bool page_gone_ = false;
    WebKitWebContext* web_context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;

    // Keys and clicks reach the page in the order they were made. WebKit hands the page one key
    // event at a time, each once the page has handled the one before, from a queue of its own, and
    // pointer events from another queue: while the page is slow to take keys, a click made after
    // them reached the page before them (the end of a text typed into one editor went into the
    // editor clicked next), and while it is slow to take a click, keys typed after the click
    // reached the page before it (a click on a tab, then on a field of that tab, and the keys
    // typed into the field went to the tab's button). So the window counts the key presses and
    // the button presses and releases it hands the web view, the page answers each keydown and
    // each press and release it has handled (the bridge's "kelvanoreKeys" message: 0 for a key,
    // 1 for a button), and a click that comes while keys are unanswered, or a key while a click
    // is, is held, with every key and pointer event of the window after it, until the page has
    // caught up; then they go on in their order, each again waiting for the page to answer what
    // went before it. A key or click that the page never answers (an input method that keeps a
    // key, a press on something the page sees no event of, a key lost in a reload) must not stop
    // the rest: once the page has answered nothing for `answer_wait_ms`, the window asks the page
    // for an answer of its own (a script run in it), which comes only once the page has done
    // what it was busy with; when that answer comes and nothing else has come meanwhile, what
    // is unanswered is let go. A page that is only slow, however slow, keeps the order.
    struct KeyOrder {
        unsigned keys = 0;     // key presses handed on and not answered
        unsigned buttons = 0;  // button presses and releases handed on and not answered
        gint64 last_progress_us = 0;  // the last key or button handed on or answered
        std::deque<GdkEvent*> held;
        guint release_source = 0;
        // a script sent to the page to learn that it has nothing left to answer, and when
        bool asking = false;
        gint64 asked_us = 0;
    };
    static constexpr guint answer_wait_ms = 1000;
    KeyOrder key_order_;
};

void WindowShell::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto fail = [request](const std::string& text) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    auto url = base::parse_url(uri != nullptr ? uri : "");
    if (!url || !url->host || url->host->text != page_host) return fail("no such page");
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_front_end(self->context_.front_end, path != nullptr ? path : "/",
                                  self->context_.security.release_policy);
    if (!served) return fail(base::app_error_text(served.error()));
    auto* body = new std::string(std::move(served->body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "kelvanore-body", body,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response_headers(*served)) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean WindowShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    // The reply goes back on the main loop, once; the page gets {"ok": RESULT} or {"err": ERROR}.
    struct Pending {
        Pending(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), js(c) {}
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        // The last copy of the reply channel may go on a runtime thread; WebKit's objects are
        // released on the main loop.
        ~Pending() {
            on_main_loop([reply = reply, js = js] {
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        }
        WebKitScriptMessageReply* reply;
        JSCContext* js;
    };
    auto pending = std::make_shared<Pending>(reply, js);
    auto answer = [pending](const char* key) {
        return [pending, key](std::string text) {
            on_main_loop([pending, key, text = std::move(text)] {
                // The reply travels as its JSON text, which the page's bridge parses: an object
                // handed over as a value reaches the page with its members in another order.
                const std::string wrapped = std::string("{\"") + key + "\":" + text + "}";
                JSCValue* v = jsc_value_new_string(pending->js, wrapped.c_str());
                webkit_script_message_reply_return_value(pending->reply, v);
                g_object_unref(v);
            });
        };
    };
    Responder responder(answer("ok"), answer("err"), "the call ended without a reply");

    // Only the application's own page in the main frame's address counts as local.
    CallSource source;
    source.window_label = "main";
    source.webview_label = "main";
    const char* uri = webkit_web_view_get_uri(self->view_);
    source.origin.local = uri != nullptr && is_local_page(uri, self->context_);
    if (!source.origin.local) source.origin.url = uri != nullptr ? uri : "";

    // The bridge posts the JSON text of {cmd, args}, which keeps the order of every object's
    // members; another value is read as it converts to JSON.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    if (text == nullptr) {
        responder.error_text(std::string(bad_message_text));
        return TRUE;
    }
    const std::string_view view(text);
    std::optional<BridgeText> message;
    if (view.size() <= max_message_bytes) message = read_bridge_text(view);
    g_free(text);
    if (!message) {
        responder.error_text(std::string(bad_message_text));
        return TRUE;
    }
    self->launch_.calls->route_message(message->value, source, self->shared_from_this(), std::move(responder), *self);
    // a close request that waited for the page's listener (the listener is added as the message
    // is routed)
    self->hand_waiting_close();
    return TRUE;
}

gboolean WindowShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // Any frame may only show the application's own pages (and the empty page of a new frame).
        const bool allowed = uri != nullptr && (is_local_page(uri, self->context_) || std::string_view(uri) == "about:blank");
        if (!allowed) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void WindowShell::request_close() {
    if (page_is_local() && !page_gone_) {
        if (listeners_.has(close_requested_event)) {
            emit(close_requested_event, "null");
            return;
        }
        // The application's page listens for the request once it has started, and only it knows
        // whether tabs hold unsaved edits: while it starts (the window's first load, a reload, a
        // navigation to its own address) the request waits, and goes to the page when it listens.
        // A second request while one waits is the user's again, to a page that does not answer.
        if (!close_waiting_) {
            close_waiting_ = true;
            return;
        }
    }
    if (window_ != nullptr) gtk_widget_destroy(window_);
}

void WindowShell::hand_waiting_close() {
    if (close_waiting_ && listeners_.has(close_requested_event)) {
        close_waiting_ = false;
        emit(close_requested_event, "null");
    }
}

gboolean WindowShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowShell*>(data)->request_close();
    return TRUE;  // request_close destroys the window itself when nobody listens
}

gboolean WindowShell::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    static_cast<WindowShell*>(data)->emit("window:focus", event->in ? "true" : "false");
    return FALSE;
}

void WindowShell::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    self->drop_held();
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
}

void WindowShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new page starts without listeners; events queued for the old one are dropped.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* self = static_cast<WindowShell*>(data);
        // The new page answers no key or click handed to the old one.
        self->key_order_.keys = 0;
        self->key_order_.buttons = 0;
        if (!self->key_order_.held.empty()) self->schedule_release(0);
        self->listeners_.clear();
        self->page_gone_ = false;
        std::lock_guard lock(self->events_mutex_);
        self->events_.clear();
    }
}

void WindowShell::on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    // The page went with its process: its listeners and the events held for it go too, and the
    // window's close is no longer the page's to answer.
    auto* self = static_cast<WindowShell*>(data);
    self->page_gone_ = true;
    self->listeners_.clear();
    self->drop_held();
    if (self->close_waiting_) {
        self->close_waiting_ = false;
        self->request_close();
    }
}

void WindowShell::queue_event(std::string_view event, std::string_view payload_json, bool lossy) {
    if (!listeners_.has(event)) return;
    bool first = false;
    {
        std::lock_guard lock(events_mutex_);
        first = events_.push({std::string(event), std::string(payload_json)}, lossy) && !delivering_;
    }
    if (first) {
        std::weak_ptr<WindowShell> weak = weak_from_this();
        on_main_loop([weak] {
            if (auto self = weak.lock()) self->flush_events();
        });
    }
}

void WindowShell::flush_events() {
    // Events queued while no page of ours is shown are dropped.
    const bool deliverable = view_ != nullptr && page_is_local();
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(events_mutex_);
        if (delivering_) return;
        events_.take(batch);
        if (batch.empty() || !deliverable) return;
        delivering_ = true;
    }
    std::string script = "window.__KELVANORE__&&window.__KELVANORE__.__deliver([";
    bool first = true;
    for (const auto& [event, payload] : batch) {
        if (!first) script += ',';
        first = false;
        script += '[';
        script += json(event).dump(-1, ' ', false, json::error_handler_t::replace);
        script += ',';
        script += payload;
        script += ']';
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &WindowShell::on_events_delivered,
                                        new std::weak_ptr<WindowShell>(weak_from_this()));
}

void WindowShell::on_events_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<WindowShell>> weak(static_cast<std::weak_ptr<WindowShell>*>(data));
    // Whether the script ran or failed (the page went away), the batch is done with.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
        g_object_unref(value);
    }
    auto self = weak->lock();
    if (!self) return;
    {
        std::lock_guard lock(self->events_mutex_);
        self->delivering_ = false;
    }
    self->flush_events();
}

// ---- the order of keys and clicks ------------------------------------------------------------

bool WindowShell::in_window(const GdkEvent* event) const {
    if (window_ == nullptr || event->any.window == nullptr) return false;
    return gdk_window_get_toplevel(event->any.window) == gtk_widget_get_window(window_);
}

bool is_button_event(const GdkEvent* event) {
    return event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS ||
           event->type == GDK_BUTTON_RELEASE;
}

void WindowShell::take_display_event(GdkEvent* event) {
    if (!in_window(event)) {
        gtk_main_do_event(event);
        return;
    }
    KeyOrder& k = key_order_;
    switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
        // behind a held event, or held itself until the page has answered what went before it
        if (!k.held.empty() || waits_for_page(event)) {
            k.held.push_back(gdk_event_copy(event));
            if (k.held.size() == 1) schedule_release(0);
            return;
        }
        break;
    default:
        break;
    }
    dispatch_display_event(event);
}

bool WindowShell::waits_for_page(const GdkEvent* event) const {
    // a click waits for the keys before it, a key for the clicks before it
    if (is_button_event(event)) return key_order_.keys > 0;
    if (event->type == GDK_KEY_PRESS) return key_order_.buttons > 0;
    return false;
}

void WindowShell::dispatch_display_event(GdkEvent* event) {
    KeyOrder& k = key_order_;
    const bool to_view = view_ != nullptr && gtk_window_get_focus(GTK_WINDOW(window_)) == GTK_WIDGET(view_);
    // A key press goes to the web view when it has the window's focus, and the page answers its
    // keydown. A press or release of the buttons the page sees (1 to 3) goes to the web view, and
    // the page answers its pointer or mouse event; a plain press that GDK follows with a double-
    // or triple-click event is left out by the web view, which takes that one instead.
    bool counted = false;
    if (event->type == GDK_KEY_PRESS && to_view) {
        ++k.keys;
        counted = true;
    } else if (is_button_event(event) && view_ != nullptr && event->button.button >= 1 && event->button.button <= 3) {
        bool doubled = false;
        if (event->type == GDK_BUTTON_PRESS) {
            if (GdkEvent* next = gdk_event_peek()) {
                doubled = next->type == GDK_2BUTTON_PRESS || next->type == GDK_3BUTTON_PRESS;
                gdk_event_free(next);
            }
        }
        if (!doubled) {
            ++k.buttons;
            counted = true;
        }
    }
    if (counted) k.last_progress_us = g_get_monotonic_time();
    gtk_main_do_event(event);
}

void WindowShell::page_answered(bool pointer) {
    KeyOrder& k = key_order_;
    // WebDriver's keys and clicks reach the web view without passing the window's count, and are
    // answered too.
    unsigned& count = pointer ? k.buttons : k.keys;
    if (count > 0) --count;
    k.last_progress_us = g_get_monotonic_time();
    if (!k.held.empty() && !waits_for_page(k.held.front())) schedule_release(0);
}

guint WindowShell::answer_wait_left_ms() const {
    const gint64 left_us = gint64{answer_wait_ms} * 1000 - (g_get_monotonic_time() - key_order_.last_progress_us);
    return left_us > 0 ? static_cast<guint>((left_us + 999) / 1000) : 0;
}

void WindowShell::schedule_release(guint delay_ms) {
    if (key_order_.release_source != 0) g_source_remove(key_order_.release_source);
    // From the main loop, never inside WebKit's delivery of the page's message.
    key_order_.release_source = g_timeout_add_full(
        G_PRIORITY_HIGH, delay_ms,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowShell*>(data);
            self->key_order_.release_source = 0;
            self->release_held();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void WindowShell::release_held() {
    KeyOrder& k = key_order_;
    while (!k.held.empty()) {
        GdkEvent* event = k.held.front();
        if (waits_for_page(event)) {
            if (const guint left = answer_wait_left_ms(); left > 0) {
                schedule_release(left);
            } else {
                ask_page_alive();
            }
            return;
        }
        k.held.pop_front();
        // GDK follows the second press of a double click with a double-click event, and the web
        // view, seeing that one next in GDK's queue, leaves the plain press out; held events are
        // no longer in that queue, so the plain press is left out here.
        const bool doubled = event->type == GDK_BUTTON_PRESS && !k.held.empty() &&
                             (k.held.front()->type == GDK_2BUTTON_PRESS || k.held.front()->type == GDK_3BUTTON_PRESS);
        if (!doubled && in_window(event)) dispatch_display_event(event);
        gdk_event_free(event);
    }
}

void WindowShell::ask_page_alive() {
    KeyOrder& k = key_order_;
    if (k.asking) return;
    if (view_ == nullptr) return let_go_unanswered();
    k.asking = true;
    k.asked_us = g_get_monotonic_time();
    // The script runs on the page's thread after what the page is doing now, the events it was
    // handed among it.
    webkit_web_view_evaluate_javascript(view_, "0", -1, nullptr, nullptr, nullptr, &WindowShell::on_page_alive,
                                        new std::weak_ptr<WindowShell>(weak_from_this()));
}

void WindowShell::on_page_alive(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<WindowShell>> weak(static_cast<std::weak_ptr<WindowShell>*>(data));
    // An error (the page went away, or is not ours) is as good an answer: the page has nothing left.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
        g_object_unref(value);
    }
    auto self = weak->lock();
    if (!self) return;
    KeyOrder& k = self->key_order_;
    k.asking = false;
    // Answers that came meanwhile show a page at work: the wait starts again from the last one.
    if (k.last_progress_us <= k.asked_us) return self->let_go_unanswered();
    self->release_held();
}

void WindowShell::let_go_unanswered() {
    key_order_.keys = 0;
    key_order_.buttons = 0;
    release_held();
}

void WindowShell::drop_held() {
    if (key_order_.release_source != 0) g_source_remove(key_order_.release_source);
    key_order_.release_source = 0;
    for (GdkEvent* event : key_order_.held) gdk_event_free(event);
    key_order_.held.clear();
    key_order_.keys = 0;
    key_order_.buttons = 0;
}

void WindowShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.identity.product_name.c_str());
    const auto& v = self->context_.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&WindowShell::on_automation_create_view), self);
}

WebKitWebView* WindowShell::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<WindowShell*>(data)->view_;
}

bool WindowShell::create_window() {
    auto data_dir = app_data_dir();
    if (!data_dir) {
        launch_.error = "cannot resolve app data directory: " + data_dir.error();
        launch_.exit_code = 4;
        return false;
    }
    // Website data (local storage) persists under the data folder.
    const std::string web_data = (*data_dir / "webview").string();
    const std::string web_cache = (*data_dir / "webview-cache").string();
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    const std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &WindowShell::serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (launch_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(&WindowShell::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelvanore", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kelvanore", G_CALLBACK(&WindowShell::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "kelvanoreKeys");
    g_signal_connect(content, "script-message-received::kelvanoreKeys",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                         JSCValue* value = result != nullptr ? webkit_javascript_result_get_js_value(result) : nullptr;
                         const bool pointer = value != nullptr && jsc_value_is_number(value) && jsc_value_to_int32(value) == 1;
                         static_cast<WindowShell*>(self)->page_answered(pointer);
                     }),
                     this);
    const std::string script(config::injected_page_script());
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content, "is-controlled-by-automation", launch_.automation ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowShell::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowShell::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WindowShell::on_page_ended), this);
    // The page keeps menus of its own (fields, tree rows); the web view's menu, with its Back,
    // Forward, Stop and Reload, never shows. The page's menu copies and pastes through the
    // editing commands, which need the clipboard open to its scripts (only local pages load).
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // Areas that scroll inside the page (the code editor, the sidebar, the response) scroll on the
    // page's thread, painted into the page's layer, rather than each in a tiled, composited layer
    // of its own that the compositor scrolls: a change of such an area's content (a key in the
    // code editor) repaints its layer's tiles and composites the layer afresh, work for the page's
    // thread and for the compositor, with a GPU or without one. The page itself still scrolls
    // asynchronously, and the areas here redraw on the page's thread as they scroll anyway (the
    // code editor draws the lines that come into view). A key in the middle of a 5,004-line JSON
    // body, medians of two runs each, with and without taken in turn (bench/editor_keystroke.mjs,
    // taskset -c 2,3, software GL): a character 17 and 13 ms against 17 and 17, Return 18 and 14
    // against 24 and 21, Backspace 16 and 14 against 22 and 18; p95 of Return 25 and 19 ms against
    // 37 and 43. CPU a Return, with the frames around it: the page's thread 17 ms against 25, the
    // GL rasteriser 24 against 36. A 90-pixel scroll step of that editor costs the page's thread
    // the same 8 ms, the rasteriser 20 against 27.
    set_web_feature(settings, "AsyncOverflowScrolling", false);
    // With a software GL the compositor's drawing is CPU work beside the page's, and it draws the
    // whole view in every frame, a key's frame too; with the damage of the frame it draws only what
    // changed. 200 keys typed 20 ms apart into the code editor (bench/editor_typing.mjs, taskset -c
    // 0,1, llvmpipe, a build on the other cores, load 8-16), CPU a key, four runs taken in turn with
    // and without: at line 2,500 of a 5,004-line body 24.1, 27.0, 32.3 and 34.4 ms against 29.9,
    // 28.0, 33.6 and 46.5; the GL rasteriser's part 6-8 ms against 10-15; median of last key to text
    // complete 21, 6, 187 and 1,532 ms against 1,738, 9, 298 and 4,039. Not with a GPU, which draws
    // the frame at no cost to the CPU.
    if (gl_is_software()) set_web_feature(settings, "UseDamagingInformationForCompositing", true);

    const config::WindowSettings& w = context_.windows.front();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title ? w.title->c_str() : context_.identity.product_name.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(w.width), static_cast<int>(w.height));
    if (w.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations ? TRUE : FALSE);
    GdkGeometry hints{};
    int mask = 0;
    if (w.min_width || w.min_height) {
        hints.min_width = static_cast<int>(w.min_width.value_or(0));
        hints.min_height = static_cast<int>(w.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_width || w.max_height) {
        hints.max_width = static_cast<int>(w.max_width.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(w.max_height.value_or(G_MAXSHORT));
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask != 0) gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, static_cast<GdkWindowHints>(mask));
    const config::WindowIcon& icon = context_.window_icon;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowShell::on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&WindowShell::on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&WindowShell::on_focus), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WindowShell::on_destroy), this);

#ifdef KELVANORE_DEVELOPMENT_SERVER
    // A development build shows the page of the development server.
    const std::string start = context_.build.development_address.href();
#else
    const std::string start = std::string(page_scheme) + "://" + std::string(page_host) + "/" + w.url;
#endif
    webkit_web_view_load_uri(view_, start.c_str());
    if (w.visible) gtk_widget_show_all(window_);
    return true;
}

// ---- dialogs ---------------------------------------------------------------------------------

bool WindowShell::show_dialog(const DialogRequest& request, const Responder& reply) {
    GtkWindow* parent = window_ != nullptr ? GTK_WINDOW(window_) : nullptr;
    if (request.kind == DialogRequest::Kind::message) {
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (request.level == "warning") type = GTK_MESSAGE_WARNING;
        if (request.level == "error") type = GTK_MESSAGE_ERROR;
        GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                                   request.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), request.title ? request.title->c_str()
                                                               : context_.identity.product_name.c_str());
        auto* pending = new Responder(reply);
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
                             auto* r = static_cast<Responder*>(p);
                             r->ok("null");
                             delete r;
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         pending);
        gtk_widget_show(dialog);
        return true;
    }

    const bool save = request.kind == DialogRequest::Kind::save;
    const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr, parent,
                                                                action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, !save && request.multiple ? TRUE : FALSE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    for (const DialogFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(fc, filter);
    }
    if (request.default_path) {
        const std::filesystem::path p(*request.default_path);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(fc, p.c_str());
        } else if (save) {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(fc, p.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(fc, p.c_str());
        }
    }
    struct Pending {
        Responder reply;
        bool list;
    };
    auto* pending = new Pending{reply, !save && request.multiple};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                         std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
                         json answer = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             json paths = json::array();
                             for (GSList* i = files; i != nullptr; i = i->next) {
                                 paths.push_back(static_cast<char*>(i->data));
                             }
                             g_slist_free_full(files, g_free);
                             if (pending->list) {
                                 answer = std::move(paths);
                             } else if (!paths.empty()) {
                                 answer = paths.front();
                             }
                         }
                         pending->reply.ok(answer.dump(-1, ' ', false, json::error_handler_t::replace));
                         g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return true;
}

}  // namespace

}  // namespace kv::shell

extern "C" __attribute__((visibility("default"))) void kelvanore_window_main(kv::shell::WindowLaunch* launch) {
    using kv::shell::WindowShell;
    if (!gtk_init_check(nullptr, nullptr)) {
        launch->exit_code = 4;
        launch->error = "cannot open the display (is DISPLAY set?)";
        return;
    }
    auto shell = std::make_shared<WindowShell>(*launch);
    gdk_event_handler_set(
        [](GdkEvent* event, gpointer data) { static_cast<WindowShell*>(data)->take_display_event(event); }, shell.get(),
        nullptr);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<WindowShell*>(data)->start();
            return G_SOURCE_REMOVE;
        },
        shell.get(), nullptr);
    gtk_main();
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    if (launch->after_loop) launch->after_loop(*shell);
    shell->finish();
}
