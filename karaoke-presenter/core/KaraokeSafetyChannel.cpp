/*
 * Sends and receives safety notifications as D-Bus signals on one fixed object path, interface and
 * member. post packs the name, the object and a typed dictionary into the signal body. observe
 * subscribes with the name as the bus filter, compares name and object again in the callback,
 * decodes the dictionary and asks the bus daemon for the sender's process before calling the
 * handler. The shared alive flag makes callbacks that arrive after the channel is gone do nothing.
 */
#include "KaraokeSafetyChannel.h"

#include "KaraokeSafetyProtocolError.h"

namespace stagora {

namespace {

constexpr const char* objectPath = "/com/stagora/karaoke/safety";
constexpr const char* interfaceName = "com.stagora.karaoke.safety";
constexpr const char* memberName = "Notification";

// Each variant keeps the exact alternative held in the map; the floating result is taken over by
// the "@a{sv}" slot in post.
GVariant* encodeInfo(const KaraokeNotificationInfo& info) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, value] : info) {
        GVariant* encoded = std::visit(
            [](const auto& v) -> GVariant* {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::int32_t>) return g_variant_new_int32(v);
                else if constexpr (std::is_same_v<T, std::int64_t>) return g_variant_new_int64(v);
                else if constexpr (std::is_same_v<T, bool>) return g_variant_new_boolean(v);
                else return g_variant_new_string(v.c_str());
            },
            value);
        g_variant_builder_add(&builder, "{sv}", key.c_str(), encoded);
    }
    return g_variant_builder_end(&builder);
}

// Keys are borrowed from the dictionary and copied into the map. Each value is a new reference,
// hence the unref on every entry. A repeated key keeps its last value.
KaraokeNotificationInfo decodeInfo(GVariant* dictionary) {
    KaraokeNotificationInfo info;
    GVariantIter iter;
    g_variant_iter_init(&iter, dictionary);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        // Types stay exact: a value of any other D-Bus type is simply not there for the reader.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) info[key] = g_variant_get_int32(value);
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) info[key] = static_cast<std::int64_t>(g_variant_get_int64(value));
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) info[key] = g_variant_get_boolean(value) != FALSE;
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) info[key] = std::string(g_variant_get_string(value, nullptr));
        g_variant_unref(value);
    }
    return info;
}

// Returns -1 when there is no sender, when the call fails or times out, or when the reported
// identifier does not fit in an int32.
std::int32_t senderProcess(GDBusConnection* connection, const gchar* sender) {
    if (!sender) return -1;
    GError* error = nullptr;
    // The bus daemon answers from its own records of the connection; a short limit keeps a
    // stalled bus from freezing the main thread.
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return -1;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid > static_cast<guint32>(INT32_MAX) ? -1 : static_cast<std::int32_t>(pid);
}

}  // namespace

struct KaraokeSafetyChannel::Subscription {
    GDBusConnection* connection;
    std::string name;
    std::string object;
    Handler handler;
    std::weak_ptr<bool> alive;
};

// The flag lives as long as the channel; subscriptions hold only weak references to it.
KaraokeSafetyChannel::KaraokeSafetyChannel(const std::string& failure) : alive_(std::make_shared<bool>(true)) {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_) {
        g_clear_error(&error);
        throw KaraokeSafetyProtocolError::unavailable(failure);
    }
}

KaraokeSafetyChannel::~KaraokeSafetyChannel() {
    removeAll();
    if (connection_) {
        // The synchronous flush sends any signal still queued before the last reference to the
        // connection is dropped.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

bool KaraokeSafetyChannel::post(const std::string& name, const std::string& object,
                                const KaraokeNotificationInfo& info, const std::string& destination) {
    GError* error = nullptr;
    // An empty destination broadcasts to every matching observer; otherwise the signal goes only
    // to that bus name.
    const gboolean sent = g_dbus_connection_emit_signal(
        connection_, destination.empty() ? nullptr : destination.c_str(), objectPath, interfaceName, memberName,
        g_variant_new("(ss@a{sv})", name.c_str(), object.c_str(), encodeInfo(info)), &error);
    g_clear_error(&error);
    // Delivery must not wait for the main loop to flush: the poster may be about to exit.
    g_dbus_connection_flush(connection_, nullptr, nullptr, nullptr);
    return sent != FALSE;
}

void KaraokeSafetyChannel::observe(const std::string& name, const std::string& object, Handler handler) {
    // Each subscription gets its own record, which GLib receives as user data and deletes through
    // the destroy callback given below.
    auto* subscription = new Subscription{connection_, name, object, std::move(handler), alive_};
    // The name is passed as the first-argument filter, so the bus delivers only signals whose
    // first string equals it.
    const guint id = g_dbus_connection_signal_subscribe(
        connection_, nullptr, interfaceName, memberName, objectPath, name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            auto* self = static_cast<Subscription*>(data);
            // The type check comes first so the g_variant_get format below always matches the
            // body.
            if (self->alive.expired() || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssa{sv})"))) return;
            const gchar* name = nullptr;
            const gchar* object = nullptr;
            GVariant* dictionary = nullptr;
            g_variant_get(parameters, "(&s&s@a{sv})", &name, &object, &dictionary);
            const bool matches = self->name == name && self->object == object;
            Received received;
            if (matches) received.info = decodeInfo(dictionary);
            // The dictionary is released on both paths, before the early return for a mismatch.
            g_variant_unref(dictionary);
            if (!matches) return;
            received.senderBusName = sender ? sender : "";
            received.senderProcessID = senderProcess(self->connection, sender);
            // Checked again because the bus call above can block for up to a second.
            if (self->alive.expired()) return;
            self->handler(received);
        },
        subscription, [](gpointer data) { delete static_cast<Subscription*>(data); });
    subscriptions_.push_back(id);
}

void KaraokeSafetyChannel::removeAll() {
    // Unsubscribing also makes GLib run each destroy callback, which frees the Subscription
    // records.
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
    subscriptions_.clear();
}

}  // namespace stagora
