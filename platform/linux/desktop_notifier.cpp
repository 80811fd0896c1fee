#include "platform/desktop_notifier.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

namespace halvex::platform {

namespace {

constexpr const char* serviceName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interfaceName = "org.freedesktop.Notifications";
constexpr int callTimeoutMilliseconds = 5000;
// Texts come partly from the service (product names); a notification never needs more.
constexpr std::size_t maximumTextBytes = 1024;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

// Valid UTF-8 (D-Bus refuses anything else) of at most maximumTextBytes, cut at a character boundary.
std::string boundedText(const std::string& text) {
    const GText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    std::string result(valid.get());
    if (result.size() <= maximumTextBytes) return result;
    const gchar* end = g_utf8_find_prev_char(result.data(), result.data() + maximumTextBytes + 1);
    result.resize(end != nullptr ? static_cast<std::size_t>(end - result.data()) : 0);
    return result;
}

// The session bus's address, without GLib's fallback of starting a bus of its own (an autolaunched
// dbus-daemon would outlive the process and show nothing anyway).
std::optional<std::string> sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr) {
        if (*address == '\0') return std::nullopt;
        return std::string(address);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return std::nullopt;
    const GText escaped(g_dbus_address_escape_value(socket.c_str()));
    return "unix:path=" + std::string(escaped.get());
}

}  // namespace

// One connection to the session bus with a thread that receives the service's signals. The thread owns
// the main context the signal subscription dispatches on; calls go out from the caller's thread.
class DesktopNotifier::Session {
  public:
    // Absent when no bus can be reached.
    static std::unique_ptr<Session> open(const ActionHandler& onDefaultAction) {
        const auto address = sessionBusAddress();
        if (!address) return nullptr;
        auto session = std::unique_ptr<Session>(new Session(onDefaultAction));
        std::promise<bool> connected;
        auto ready = connected.get_future();
        session->thread_ =
            std::thread([raw = session.get(), &connected, &address] { raw->serve(*address, connected); });
        if (!ready.get()) return nullptr;
        return session;
    }

    ~Session() {
        // Quits from inside the loop, so that a quit before the loop began running is not lost.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(quit, quitLoop, loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        if (thread_.joinable()) thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool closed() const { return connection_ == nullptr || g_dbus_connection_is_closed(connection_); }

    // The service's id of the shown notification, or absent when the service did not take it.
    std::optional<guint32> notify(const DesktopNotification& notification) {
        auto body = boundedText(notification.body);
        if (readsMarkup()) body = GText(g_markup_escape_text(body.c_str(), -1)).get();
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", boundedText(notification.actionLabel).c_str());
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (!notification.desktopEntry.empty()) {
            g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                                  g_variant_new_string(boundedText(notification.desktopEntry).c_str()));
        }
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        GVariant* parameters =
            g_variant_new("(susssasa{sv}i)", boundedText(notification.applicationName).c_str(),
                          shownID_.load(), boundedText(notification.icon).c_str(),
                          boundedText(notification.summary).c_str(), body.c_str(), &actions, &hints, -1);
        auto reply = call("Notify", parameters, G_VARIANT_TYPE("(u)"));
        if (!reply) return std::nullopt;
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        shownID_ = id;
        return id;
    }

  private:
    explicit Session(const ActionHandler& onDefaultAction)
        : onDefaultAction_(onDefaultAction),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_, FALSE)) {}

    void serve(const std::string& address, std::promise<bool>& connected) {
        g_main_context_push_thread_default(context_);
        GError* rawError = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &rawError);
        ErrorPtr error(rawError);
        guint subscription = 0;
        if (connection_ != nullptr) {
            // The bus must not end the process when it goes away.
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
            subscription = g_dbus_connection_signal_subscribe(
                connection_, serviceName, interfaceName, "ActionInvoked", objectPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
        }
        connected.set_value(connection_ != nullptr);
        if (connection_ != nullptr) {
            g_main_loop_run(loop_);
            g_dbus_connection_signal_unsubscribe(connection_, subscription);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            connection_ = nullptr;
        }
        g_main_context_pop_thread_default(context_);
    }

    static gboolean quitLoop(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer context) {
        auto& session = *static_cast<Session*>(context);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        // Other programs' notifications and actions are none of ours.
        if (id == 0 || id != session.shownID_.load() || g_strcmp0(action, "default") != 0) return;
        if (session.onDefaultAction_) session.onDefaultAction_();
    }

    VariantPtr call(const char* method, GVariant* parameters, const GVariantType* replyType) {
        GError* rawError = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(connection_, serviceName, objectPath, interfaceName,
                                                     method, parameters, replyType, G_DBUS_CALL_FLAGS_NONE,
                                                     callTimeoutMilliseconds, nullptr, &rawError));
        ErrorPtr error(rawError);
        return reply;
    }

    // Asked once per connection: whether the service renders <b>, <a href>, <img> and the like in bodies.
    bool readsMarkup() {
        if (!markup_) {
            markup_ = false;
            if (auto reply = call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"))) {
                GVariantIter* capabilities = nullptr;
                g_variant_get(reply.get(), "(as)", &capabilities);
                const gchar* capability = nullptr;
                while (g_variant_iter_loop(capabilities, "&s", &capability)) {
                    if (g_strcmp0(capability, "body-markup") == 0) markup_ = true;
                }
                g_variant_iter_free(capabilities);
            }
        }
        return *markup_;
    }

    ActionHandler onDefaultAction_;
    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::atomic<guint32> shownID_ = 0;
    std::optional<bool> markup_;
};

DesktopNotifier::DesktopNotifier(ActionHandler onDefaultAction)
    : onDefaultAction_(std::move(onDefaultAction)) {}

DesktopNotifier::~DesktopNotifier() = default;

bool DesktopNotifier::show(const DesktopNotification& notification) {
    // A bus or service that went away since the last call is looked for again.
    if (session_ && session_->closed()) session_.reset();
    if (!session_) session_ = Session::open(onDefaultAction_);
    if (!session_) return false;
    return session_->notify(notification).has_value();
}

}  // namespace halvex::platform
