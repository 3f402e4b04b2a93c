// A module for the event-delivery benchmark (bench/delivery.js), built on the addon's delivery
// code: a Source publishes status events on a native thread, in bursts; each Receiver subscribed
// to it delivers them to its own applyEmit through a DeliverySink, exactly as the device emitters
// of the addon do.

#include <napi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "Utilities/Event.h"
#include "Utilities/Time.h"
#include "bench/addon/SleepFloors.h"
#include "bindings/EventDelivery.h"
#include "device/StatusEvent.h"

namespace {

using zelkor::bindings::DeliverySink;
using zelkor::bindings::SinkRegistry;
using zelkor::device::configuration::StatusEvent;
using zelkor::utilities::event::Publisher;
using zelkor::utilities::event::Subscription;

// Events go from a native thread to JavaScript: publish() starts a thread that sends numbered
// events through the source's publisher, and each subscribed receiver passes them through its sink
// to applyEmit. The shared state is this struct, kept as the environment's instance data.
// Receivers open their sinks with its registry, which the cleanup hook closes when the environment
// ends, so it must be set before the first Receiver is built.
struct BenchData {
    Napi::FunctionReference sourceConstructor;
    SinkRegistry sinks;
};

class Source : public Napi::ObjectWrap<Source> {
  public:
    static Napi::Function Init(Napi::Env env) {
        return DefineClass(env, "Source",
                           {InstanceMethod<&Source::Publish>("publish"),
                            InstanceMethod<&Source::Join>("join")});
    }

    explicit Source(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Source>(info) {}
    // The thread uses publisher_ through this, and destroying a joinable std::thread terminates
    // the process, so the run must end first.
    ~Source() override { StopThread(); }

    Publisher<StatusEvent>& Events() { return publisher_; }

  private:
    // publish(total, burst, pauseMicroseconds): publishes `total` events from a native thread,
    // `burst` back to back, then pauses.
    Napi::Value Publish(const Napi::CallbackInfo& info) {
        StopThread();
        // The arguments are read here because Node-API values may be used only on the JavaScript
        // thread; the new thread gets plain copies.
        const std::int64_t total = info[0].As<Napi::Number>().Int64Value();
        const std::int64_t burst = info[1].As<Napi::Number>().Int64Value();
        const std::int64_t pause = info[2].As<Napi::Number>().Int64Value();
        thread_ = std::thread([this, total, burst, pause] {
            StatusEvent event{"VamMicRMS", 0};
            for (std::int64_t i = 0; i < total; ++i) {
                event.value = static_cast<std::int32_t>(i);
                publisher_.Publish(event);
                // With total 10, burst 4 and pause 100 the events carry 0 to 9 and the thread
                // pauses after 3 and 7. Testing burst first keeps a zero out of the modulo.
                if (burst > 0 && (i + 1) % burst == 0 && pause > 0) {
                    zelkor::utilities::timing::SleepFor(std::chrono::microseconds(pause));
                }
            }
        });
        return info.Env().Undefined();
    }

    Napi::Value Join(const Napi::CallbackInfo& info) {
        StopThread();
        return info.Env().Undefined();
    }

    // Waits until the run has published everything; nothing cuts it short, so the JavaScript
    // thread is blocked meanwhile. Does nothing before the first run or after an earlier join.
    void StopThread() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Publisher<StatusEvent> publisher_;
    std::thread thread_;
};

class Receiver : public Napi::ObjectWrap<Receiver> {
  public:
    static Napi::Function Init(Napi::Env env) {
        return DefineClass(env, "Receiver", {InstanceMethod<&Receiver::Close>("close")});
    }

    // new Receiver(source): subscribes to the source's events.
    explicit Receiver(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Receiver>(info) {
        Source* source = Source::Unwrap(info[0].As<Napi::Object>());
        BenchData& data = *info.Env().GetInstanceData<BenchData>();
        // applyEmit is looked up once, here, so it must already be reachable from the object, for
        // example on its prototype, when the constructor runs.
        sink_ = DeliverySink::Open(info.Env(), info.This().As<Napi::Object>().Get("applyEmit"),
                                   "BenchReceiver:", data.sinks);
        subscription_ = zelkor::bindings::SubscribeDelivery(source->Events(), sink_, this,
                                                            &Receiver::EmitStatus);
    }

    ~Receiver() override { CloseNative(); }

  private:
    void EmitStatus(Napi::Env env, Napi::Function applyEmit, const StatusEvent& event) {
        Napi::Object payload = Napi::Object::New(env);
        payload.Set("name", event.name);
        payload.Set("value", event.value);
        try {
            zelkor::bindings::CallApplyEmit(env, applyEmit, Value(), "status", payload);
        } catch (const Napi::Error&) {
        }
    }

    Napi::Value Close(const Napi::CallbackInfo& info) {
        CloseNative();
        return info.Env().Undefined();
    }

    // Unsubscribes first, so that the source stops feeding the sink before it closes. sink_ is
    // kept, so after a close() from JavaScript the destructor calls Close on it again.
    void CloseNative() {
        subscription_.reset();
        if (sink_) {
            sink_->Close();
        }
    }

    std::shared_ptr<DeliverySink> sink_;
    std::unique_ptr<Subscription> subscription_;
};

Napi::Object RegisterBench(Napi::Env env, Napi::Object exports) {
    auto* data = new BenchData();
    env.SetInstanceData<BenchData>(data);
    napi_add_env_cleanup_hook(
        env, [](void* arg) { static_cast<BenchData*>(arg)->sinks.CloseAll(); }, data);
    exports.Set("Source", Source::Init(env));
    exports.Set("Receiver", Receiver::Init(env));
    zelkor::bench::RegisterSleepFloors(env, exports);
    return exports;
}

}  // namespace

NODE_API_MODULE(zelkor_bench, RegisterBench)
