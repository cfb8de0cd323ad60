#include "Updates/NetworkReachability.h"

#include <gio/gio.h>

#include <functional>

namespace stagora {

// What the GLib thread and the signal handler share with the instance; the handler holds it
// weakly, so a late report after the instance is gone changes nothing.
struct NetworkReachability::Monitor {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    NetworkReachability* owner = nullptr;
    std::mutex ownerLock;

    ~Monitor() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void report(bool available) {
        std::lock_guard<std::mutex> guard(ownerLock);
        if (owner) owner->update(available);
    }
};

namespace {

void onAvailabilityChanged(GObject* object, GParamSpec*, gpointer data) {
    auto holder = static_cast<std::function<void(bool)>*>(data);
    (*holder)(g_network_monitor_get_network_available(G_NETWORK_MONITOR(object)) != FALSE);
}

void deleteHandler(gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); }

gboolean quitLoop(gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
}

// A monitor of the default kind made here, so that its socket belongs to this thread's network
// namespace and its reports arrive on this thread's context whoever created the default one.
GNetworkMonitor* makeMonitor(GNetworkMonitor* standard) {
    GError* error = nullptr;
    gpointer own = g_initable_new(G_OBJECT_TYPE(standard), nullptr, &error, nullptr);
    if (own) return G_NETWORK_MONITOR(own);
    g_clear_error(&error);
    return G_NETWORK_MONITOR(g_object_ref(standard));
}

}  // namespace

NetworkReachability& NetworkReachability::shared() {
    static NetworkReachability* instance = new NetworkReachability();
    return *instance;
}

NetworkReachability::NetworkReachability() : monitor_(std::make_shared<Monitor>()) {
    monitor_->owner = this;
    std::weak_ptr<Monitor> weak = monitor_;
    thread_ = std::thread([shared = monitor_, weak] {
        // The process-wide default stays bound to the global context; only its kind is used here.
        GNetworkMonitor* standard = g_network_monitor_get_default();
        g_main_context_push_thread_default(shared->context);
        GNetworkMonitor* monitor = makeMonitor(standard);
        auto* handler = new std::function<void(bool)>([weak](bool available) {
            if (auto strong = weak.lock()) strong->report(available);
        });
        gulong connection = g_signal_connect_data(monitor, "notify::network-available", G_CALLBACK(onAvailabilityChanged),
                                                  handler, deleteHandler, GConnectFlags(0));
        shared->report(g_network_monitor_get_network_available(monitor) != FALSE);
        g_main_loop_run(shared->loop);
        g_signal_handler_disconnect(monitor, connection);
        g_object_unref(monitor);
        g_main_context_pop_thread_default(shared->context);
    });
}

NetworkReachability::~NetworkReachability() {
    {
        std::lock_guard<std::mutex> guard(monitor_->ownerLock);
        monitor_->owner = nullptr;
    }
    g_main_context_invoke(monitor_->context, quitLoop, monitor_->loop);
    if (thread_.joinable()) thread_.join();
}

bool NetworkReachability::isReachable() const {
    std::lock_guard<std::mutex> guard(lock_);
    return satisfied_;
}

void NetworkReachability::update(bool available) {
    std::lock_guard<std::mutex> guard(lock_);
    satisfied_ = available;
}

}  // namespace stagora
