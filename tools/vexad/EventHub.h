#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vexad {

// The daemon's events, fanned out to every stream client (Server-Sent Events). Each event is
// formatted once, "id: N\nevent: KIND\ndata: JSON\n\n", and shared by all subscribers; each
// subscriber has a queue of its own so that a slow client delays nobody else. A client that
// falls so far behind that its queue is full is cut off (and told so) rather than silently
// missing events: its EventSource reconnects and reloads what it shows.
class EventHub {
public:
    // Which meter frames a subscriber wants: every device's, none, or those of some serials.
    struct MeterFilter {
        bool all = true;
        std::set<std::string> serials;
    };

    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

        // The next events, formatted, waiting up to `timeout` for the first. Empty after a
        // time-out. Nothing (no value) once the stream must end: the hub closed, or the
        // subscriber fell too far behind (then a last "overflow" event is returned first).
        std::optional<std::string> next(std::chrono::milliseconds timeout);

    private:
        friend class EventHub;
        Subscription(EventHub& hub, MeterFilter meters) : hub_(hub), meters_(std::move(meters)) {}

        EventHub& hub_;
        const MeterFilter meters_;
        std::mutex mutex_;
        std::condition_variable ready_;
        std::deque<std::shared_ptr<const std::string>> queue_;
        bool overflowed_ = false;
        bool closed_ = false;
    };

    // `queueLimit`: events a subscriber may have waiting; `subscriberLimit`: clients at once.
    explicit EventHub(std::size_t queueLimit = 8192, std::size_t subscriberLimit = 64);
    ~EventHub();

    // A new subscriber, or null when there are already as many as the limit allows.
    std::unique_ptr<Subscription> subscribe(MeterFilter meters);

    // Publishes one event. `serial`: the device a meter frame belongs to (filters apply to
    // kind "meters" only).
    void publish(std::string_view kind, const nlohmann::json& data, std::string_view serial = {});
    // Whether any subscriber wants the meter frames of `serial`; lets the device threads skip
    // building frames nobody reads.
    bool wantsMeters(std::string_view serial) const;

    std::size_t subscriberCount() const;
    uint64_t published() const;

    // Ends every stream; later subscriptions are refused.
    void close();

private:
    void remove(Subscription* subscription);

    const std::size_t queueLimit_;
    const std::size_t subscriberLimit_;
    mutable std::mutex mutex_;
    std::vector<Subscription*> subscribers_;
    uint64_t nextId_ = 1;
    bool closed_ = false;
};

} // namespace vexad
