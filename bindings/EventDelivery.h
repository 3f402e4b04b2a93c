#pragma once

// Delivery of native events to JavaScript, shared by every object of the module that reports
// events.
//
// A reporting object owns one DeliverySink: a Node-API thread-safe function whose JavaScript
// callback is the object's own "applyEmit" function. Native publishers call the sink on their own
// threads; the sink queues one item per event (unbounded queue, the publisher never waits for
// JavaScript) and the item's body later runs on the JavaScript thread, where it builds the event's
// JavaScript values and calls applyEmit(object, name, payload) with `this` undefined.
//
// Teardown. Every call into the thread-safe function and its release go through the sink's lock
// and its open flag, and the sink is shared: the object holds it, and so does every publisher
// subscription made with SubscribeDelivery. A publication that is still in flight on a device
// thread when the object releases its subscription therefore finds a closed sink instead of a
// destroyed object. The sink is marked closed when its owner closes it (abort mode: queued items
// are dropped, later items refused) and when Node-API finalises the function (environment
// teardown), so no call ever reaches a finalised function. Items that Node-API drops while
// tearing the function down are freed without running.

#include <napi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/Event.h"

namespace zelkor::bindings {

// One queued event. Deliver runs on the JavaScript thread only.
class DeliveryItem {
  public:
    virtual ~DeliveryItem() = default;
    virtual void Deliver(Napi::Env env, Napi::Function applyEmit) = 0;
};

// An item made from a callable body(env, applyEmit): one allocation holds the body and its
// captured payload copy.
template <class Body>
class BodyItem final : public DeliveryItem {
  public:
    explicit BodyItem(Body body) : body_(std::move(body)) {}
    void Deliver(Napi::Env env, Napi::Function applyEmit) override { body_(env, applyEmit); }

  private:
    Body body_;
};

class SinkRegistry;

// Calls applyEmit(self, name, payload) with `this` undefined; the result is ignored. Nothing is
// called when the object's value is gone (its wrapper reference was emptied by collection).
// Throws Napi::Error when applyEmit throws.
void CallApplyEmit(Napi::Env env, Napi::Function applyEmit, Napi::Value self,
                   const std::string& name, Napi::Value payload);

class DeliverySink {
  public:
    // Reads nothing from the object: `applyEmit` is the function to call, `resourceName` a
    // diagnostic label. Creates the thread-safe function (queue size 0, one thread, no context,
    // kept referenced). Throws Napi::Error when applyEmit is not a function or Node-API fails.
    // The sink is entered into `registry`, which closes it at environment teardown.
    static std::shared_ptr<DeliverySink> Open(Napi::Env env, Napi::Value applyEmit,
                                              const std::string& resourceName,
                                              SinkRegistry& registry);

    DeliverySink(const DeliverySink&) = delete;
    DeliverySink& operator=(const DeliverySink&) = delete;
    ~DeliverySink() = default;

    // Queues the item without waiting; any thread. False, with the item deleted, once the sink
    // is closed or the queue refuses it.
    bool Queue(std::unique_ptr<DeliveryItem> item);

    template <class Body>
    bool QueueBody(Body body) {
        return Queue(std::make_unique<BodyItem<Body>>(std::move(body)));
    }

    // Queues the item as the function's last one and lets the function go once it has been
    // delivered (release mode); later calls do nothing. Any thread. False, with the item
    // deleted, when the sink was already closed.
    bool QueueLast(std::unique_ptr<DeliveryItem> item);

    template <class Body>
    bool QueueLastBody(Body body) {
        return QueueLast(std::make_unique<BodyItem<Body>>(std::move(body)));
    }

    // Closes the function in abort mode; later calls do nothing. JavaScript thread (or the
    // environment's teardown).
    void Close();

    bool IsOpen() const;

    // Whether the open function keeps the event loop alive (it does when opened). JavaScript
    // thread; nothing once the sink is closed.
    void SetReferenced(napi_env env, bool referenced);

  private:
    DeliverySink() = default;

    static void CallJs(napi_env env, napi_value applyEmit, void* context, void* data);
    static void Finalize(napi_env env, void* data, void* hint);

    mutable std::mutex mutex_;
    bool open_ = false;
    napi_threadsafe_function tsfn_ = nullptr;
};

// The sinks of one environment, so that its teardown can close every one still open.
class SinkRegistry {
  public:
    void Add(const std::shared_ptr<DeliverySink>& sink);
    void CloseAll();

  private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<DeliverySink>> sinks_;
    // The entries of closed sinks are swept out when the list has grown to this size (twice its
    // size after the last sweep), so that adding a sink costs the same however many are open.
    std::size_t sweepAt_ = 64;
};

// Subscribes to the publisher a handler that copies each payload and queues, on the sink, a body
// that calls (owner->*body)(env, applyEmit, payload) on the JavaScript thread. The handler holds
// the sink, not the owner: the owner is reached only by bodies, which run while the sink is open,
// and the owner closes its sink before it goes.
template <class T, class Owner>
std::unique_ptr<utilities::event::Subscription> SubscribeDelivery(
    utilities::event::Publisher<T>& publisher, std::shared_ptr<DeliverySink> sink, Owner* owner,
    void (Owner::*body)(Napi::Env, Napi::Function, const T&)) {
    const std::int32_t id = publisher.Subscribe(
        [sink = std::move(sink), owner, body](void*, const utilities::event::EventArgs<T>& args) {
            sink->QueueBody([owner, body, payload = args.payload](Napi::Env env,
                                                                   Napi::Function applyEmit) {
                (owner->*body)(env, applyEmit, payload);
            });
        });
    return std::make_unique<utilities::event::Subscription>(publisher, id);
}

}  // namespace zelkor::bindings
