/*
 * Fans formatted Server-Sent Events out to a queue per subscriber. publish() formats each event
 * once under the hub's mutex, then pushes a shared pointer into each matching subscriber's queue
 * under that subscriber's own mutex. next() drains the queue on the client's thread. Both
 * publish() and close() take the hub's mutex before a subscriber's. A full queue or close() sets a
 * flag that next() turns into a last overflow event or the end of the stream.
 */
#include "EventHub.h"

#include <algorithm>

namespace vexad {

EventHub::Subscription::~Subscription() {
    // Unregistering here means publish() never reaches a destroyed subscriber.
    hub_.remove(this);
}

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !queue_.empty() || closed_ || overflowed_; });
    // Overflow is reported once: the first call sets closed_, drops whatever was queued and
    // returns the event, and the next call returns nullopt.
    if (overflowed_) {
        if (closed_) {
            return std::nullopt;
        }
        closed_ = true;
        queue_.clear();
        return std::string("event: overflow\ndata: {\"reason\":\"the client fell behind; "
                           "reconnect and reload\"}\n\n");
    }
    // An empty string after a time-out keeps the stream open, while nullopt ends it.
    if (queue_.empty()) {
        if (closed_) {
            return std::nullopt;
        }
        return std::string();
    }
    // Whatever has gathered goes out in one write.
    std::string text;
    while (!queue_.empty()) {
        text += *queue_.front();
        queue_.pop_front();
    }
    return text;
}

EventHub::EventHub(std::size_t queueLimit, std::size_t subscriberLimit)
    : queueLimit_(queueLimit), subscriberLimit_(subscriberLimit) {}

EventHub::~EventHub() {
    close();
}

std::unique_ptr<EventHub::Subscription> EventHub::subscribe(MeterFilter meters) {
    std::lock_guard lock(mutex_);
    // With the default limit of 64, the 65th subscription gets null.
    if (closed_ || subscribers_.size() >= subscriberLimit_) {
        return nullptr;
    }
    std::unique_ptr<Subscription> subscription(new Subscription(*this, std::move(meters)));
    subscribers_.push_back(subscription.get());
    return subscription;
}

void EventHub::publish(std::string_view kind, const nlohmann::json& data, std::string_view serial) {
    const bool meters = kind == "meters";
    std::lock_guard lock(mutex_);
    if (subscribers_.empty()) {
        return;
    }
    auto text = std::make_shared<std::string>();
    *text += "id: " + std::to_string(nextId_++) + "\nevent: ";
    *text += kind;
    *text += "\ndata: ";
    *text += data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    *text += "\n\n";
    const std::shared_ptr<const std::string> shared = std::move(text);
    for (auto* subscriber : subscribers_) {
        // The filter applies only to kind "meters"; every other event reaches every subscriber.
        if (meters && !subscriber->meters_.all &&
            subscriber->meters_.serials.count(std::string(serial)) == 0) {
            continue;
        }
        {
            std::lock_guard queueLock(subscriber->mutex_);
            if (subscriber->closed_ || subscriber->overflowed_) {
                continue;
            }
            // With queueLimit 8192, the event that would be the 8193rd in a queue sets overflowed_
            // and is dropped, and later events skip that subscriber.
            if (subscriber->queue_.size() >= queueLimit_) {
                subscriber->overflowed_ = true;
            } else {
                subscriber->queue_.push_back(shared);
            }
        }
        subscriber->ready_.notify_one();
    }
}

bool EventHub::wantsMeters(std::string_view serial) const {
    std::lock_guard lock(mutex_);
    return std::any_of(subscribers_.begin(), subscribers_.end(), [&](const Subscription* s) {
        return s->meters_.all || s->meters_.serials.count(std::string(serial)) != 0;
    });
}

std::size_t EventHub::subscriberCount() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

uint64_t EventHub::published() const {
    std::lock_guard lock(mutex_);
    // nextId_ starts at 1, so this is the number of events formatted, counting only those
    // published while someone was subscribed.
    return nextId_ - 1;
}

void EventHub::close() {
    std::lock_guard lock(mutex_);
    // Subscribers stay registered until their Subscription is destroyed. Setting closed_ only ends
    // their streams and refuses new ones.
    closed_ = true;
    for (auto* subscriber : subscribers_) {
        {
            std::lock_guard queueLock(subscriber->mutex_);
            subscriber->closed_ = true;
        }
        subscriber->ready_.notify_all();
    }
}

void EventHub::remove(Subscription* subscription) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscription);
}

} // namespace vexad
