#pragma once

// Typed publish/subscribe events.
//
// A Publisher<T> keeps its handlers in a map keyed by a subscription id that only ever grows.
// Publishing calls every handler synchronously, on the publishing thread, in ascending id order.
// A subscriber keeps one Subscription token per publisher it listens to and ends the subscription
// by destroying the token.
//
// The handler map is guarded by a mutex so that publishing on one thread and subscribing or
// unsubscribing on another do not race. Handlers are never called under that lock: each one is
// copied out under the lock and called on the copy, so a handler may subscribe, unsubscribe
// (itself included) or publish again. The walk looks up, after every call, the entry that follows
// the one just called: a handler subscribed during a notification is called later in the same
// notification, and one released before its turn is not called.
//
// Unsubscribe does not wait for a call of that handler that is already running on another thread;
// the owner of a subscriber that can be called from another thread must keep it alive until such
// a call has returned. A publisher must not be destroyed while one of its notifications runs.

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zelkor::utilities::event {

// The event argument handed to every handler: a copy of the payload.
template <class T>
class EventArgs {
  public:
    explicit EventArgs(const T& payload) : payload(payload) {}
    virtual ~EventArgs() = default;
    EventArgs(const EventArgs&) = default;
    EventArgs& operator=(const EventArgs&) = default;

    T payload;
};

// The interface of an event sink. A class that listens to several payload types derives from one
// Subscriber<T> per type. It holds no subscription itself (see Subscription).
template <class T>
class Subscriber {
  public:
    virtual ~Subscriber() = default;
    virtual void OnEvent(void* sender, const EventArgs<T>& args) = 0;
};

template <class T>
class Publisher {
  public:
    using Handler = std::function<void(void* sender, const EventArgs<T>& args)>;

    Publisher() = default;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Stores a copy of the handler under a new id and returns the id (1, 2, 3, ...). Ids are never
    // given out twice; std::overflow_error once the 32-bit id range is used up.
    std::int32_t Subscribe(Handler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lastId_ == std::numeric_limits<std::int32_t>::max()) {
            throw std::overflow_error("Publisher: subscription ids exhausted");
        }
        ++lastId_;
        subscribers_.emplace(lastId_, std::move(handler));
        return lastId_;
    }

    // Removes the handler with that id, if there is one.
    void Unsubscribe(std::int32_t id) noexcept {
        Handler removed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = subscribers_.find(id);
            if (it == subscribers_.end()) {
                return;
            }
            removed = std::move(it->second);
            subscribers_.erase(it);
        }
        // The handler (and what it captured) is destroyed outside the lock.
    }

    // Calls every handler with (sender, args) in ascending id order.
    void Notify(void* sender, const EventArgs<T>& args) {
        std::int32_t previous = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (lastId_ <= 0) {
                return;
            }
        }
        for (;;) {
            std::optional<Handler> handler;
            try {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = subscribers_.upper_bound(previous);
                if (it == subscribers_.end()) {
                    return;
                }
                previous = it->first;
                handler.emplace(it->second);
            } catch (const std::exception& e) {
                // Copying a handler failed: report it and give up on the rest of this walk.
                std::cout << e.what() << std::endl;
                return;
            }
            InvokeSubscriber(*handler, sender, args);
        }
    }

    // Wraps a copy of the payload and notifies with this publisher's address as sender. Nothing is
    // copied while nobody ever subscribed.
    void Publish(const T& payload) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (lastId_ <= 0) {
                return;
            }
        }
        try {
            const EventArgs<T> args(payload);
            Notify(static_cast<void*>(this), args);
        } catch (const std::exception& e) {
            std::cout << e.what() << std::endl;
        }
    }

    // The largest id given out so far; 0 while nobody ever subscribed.
    std::int32_t LastId() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastId_;
    }

  private:
    // Calls one handler copy; a std::exception from it (an empty handler included) is reported on
    // the standard output and the walk goes on.
    static void InvokeSubscriber(const Handler& handler, void* sender, const EventArgs<T>& args) {
        try {
            handler(sender, args);
        } catch (const std::exception& e) {
            std::cout << "couldn't make callback" << std::endl;
            std::cout << e.what() << std::endl;
        }
    }

    mutable std::mutex mutex_;
    std::int32_t lastId_ = 0;
    std::map<std::int32_t, Handler> subscribers_;
};

// The token of one subscription: its publisher and the id Publisher::Subscribe returned.
// Destroying it ends exactly that subscription. It refers to its publisher by address, so it must
// be destroyed before the publisher.
class Subscription {
  public:
    template <class T>
    Subscription(Publisher<T>& source, std::int32_t id)
        : source_(&source), id_(id), release_([](void* publisher, std::int32_t subscription) {
              static_cast<Publisher<T>*>(publisher)->Unsubscribe(subscription);
          }) {}

    ~Subscription() {
        try {
            release_(source_, id_);
        } catch (const std::exception&) {
            // Releasing never reports a failure to the owner being destroyed.
        }
    }

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void* Source() const { return source_; }
    std::int32_t Id() const { return id_; }

  private:
    void* source_;
    std::int32_t id_;
    void (*release_)(void*, std::int32_t);
};

// Subscribes the subscriber's OnEvent to the publisher and returns the token.
template <class T>
std::unique_ptr<Subscription> Subscribe(Publisher<T>& source, Subscriber<T>& subscriber) {
    Subscriber<T>* target = &subscriber;
    const std::int32_t id = source.Subscribe(
        [target](void* sender, const EventArgs<T>& args) { target->OnEvent(sender, args); });
    return std::make_unique<Subscription>(source, id);
}

// Replaces the token in `slot` with a new subscription of the subscriber to the publisher. The
// new subscription is made first, the old token is released afterwards.
template <class T>
void Resubscribe(std::unique_ptr<Subscription>& slot, Publisher<T>& source,
                 Subscriber<T>& subscriber) {
    std::unique_ptr<Subscription> fresh = Subscribe(source, subscriber);
    std::swap(slot, fresh);
}

}  // namespace zelkor::utilities::event
