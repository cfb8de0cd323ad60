#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace stagora {

using KaraokeNotificationValue = std::variant<std::int32_t, std::int64_t, std::string, bool>;
using KaraokeNotificationInfo = std::map<std::string, KaraokeNotificationValue>;

template <class T>
std::optional<T> karaokeInfoValue(const KaraokeNotificationInfo& info, const std::string& key) {
    auto found = info.find(key);
    if (found == info.end() || !std::holds_alternative<T>(found->second)) return std::nullopt;
    return std::get<T>(found->second);
}

// Cross-process notifications of one safety session, carried as signals on the session bus.
// Every notification names itself and its object in the signal body, so one interface carries
// them all; observers match the name exactly and learn the sending process from the bus itself,
// which the sender cannot forge.
class KaraokeSafetyChannel {
public:
    static constexpr const char* prefix = "com.stagora.karaoke.safety.";
    static std::string request(const std::string& sessionID) { return prefix + sessionID + ".request"; }
    static std::string stop(const std::string& sessionID) { return prefix + sessionID + ".stop"; }
    static std::string acknowledgement(const std::string& sessionID, std::int32_t processID) {
        return prefix + sessionID + ".ack." + std::to_string(processID);
    }

    struct Received {
        std::int32_t senderProcessID = -1;  // -1 when the bus could not say
        std::string senderBusName;
        KaraokeNotificationInfo info;
    };
    using Handler = std::function<void(const Received&)>;

    // Connects to the session bus; throws KaraokeSafetyProtocolError::unavailable with `failure`.
    explicit KaraokeSafetyChannel(const std::string& failure);
    ~KaraokeSafetyChannel();
    KaraokeSafetyChannel(const KaraokeSafetyChannel&) = delete;
    KaraokeSafetyChannel& operator=(const KaraokeSafetyChannel&) = delete;

    // Posts to every observer, or only to one bus connection when destination is given.
    // Returns false when the bus refused the signal.
    bool post(const std::string& name, const std::string& object, const KaraokeNotificationInfo& info,
              const std::string& destination = {});
    // Handlers run on the main context of the thread that calls observe.
    void observe(const std::string& name, const std::string& object, Handler handler);
    void removeAll();

private:
    struct Subscription;
    GDBusConnection* connection_ = nullptr;
    std::vector<guint> subscriptions_;
    std::shared_ptr<bool> alive_;
};

}  // namespace stagora
