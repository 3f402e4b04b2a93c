// The floors of the property-read benchmark (bench/get.js): a 1 ms sleep that settles a promise,
// by the two ways a native module can answer JavaScript later.
//
// - sleepWorker(ms): a Node-API asynchronous worker sleeps on Node's pool and settles in its
//   completion step.
// - new SleepThread(): one native thread of its own with one thread-safe function, made once;
//   sleep(ms) hands the request to the thread, which sleeps and settles through that function.
//   close() ends the thread and the function.

#include <napi.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/addon/SleepFloors.h"

namespace zelkor::bench {
namespace {

// Both paths create a promise on the JavaScript thread, sleep on another thread and come back to
// resolve it with undefined, so the time measured is the sleep plus the round trip. They differ in
// what one call costs: a new worker each time, or an entry in the queue of a long-lived thread.
// That queue and its stop flag are shared between the two threads under one mutex.
class SleepWorker final : public Napi::AsyncWorker {
  public:
    SleepWorker(Napi::Env env, double ms)
        : Napi::AsyncWorker(env), deferred_(Napi::Promise::Deferred::New(env)), ms_(ms) {}

    Napi::Promise Promise() const { return deferred_.Promise(); }

    // Runs on a pool thread, where Node-API values must not be touched, so it reads only ms_; OnOK
    // resolves the promise back on the JavaScript thread.
    void Execute() override {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms_));
    }
    void OnOK() override { deferred_.Resolve(Env().Undefined()); }

  private:
    Napi::Promise::Deferred deferred_;
    double ms_;
};

Napi::Value SleepWorkerCall(const Napi::CallbackInfo& info) {
    auto* worker = new SleepWorker(info.Env(), info[0].As<Napi::Number>().DoubleValue());
    Napi::Promise promise = worker->Promise();
    // Once queued, the worker deletes itself after its completion step, so nothing here frees it.
    worker->Queue();
    return promise;
}

class SleepThread final : public Napi::ObjectWrap<SleepThread> {
  public:
    static Napi::Function Init(Napi::Env env) {
        return DefineClass(env, "SleepThread",
                           {InstanceMethod<&SleepThread::Sleep>("sleep"),
                            InstanceMethod<&SleepThread::Close>("close")});
    }

    explicit SleepThread(const Napi::CallbackInfo& info) : Napi::ObjectWrap<SleepThread>(info) {
        Napi::Env env = info.Env();
        // The JavaScript function is empty because SettleRequest does the work. 0 leaves the call
        // queue unbounded; 1 is the single thread count that Stop releases.
        tsfn_ = Settle::New(env, Napi::Function::New(env, [](const Napi::CallbackInfo&) {}),
                            "SleepThread", 0, 1);
        // Started last, in the body: Run uses tsfn_ and also the mutex, condition and queue, which
        // are declared after thread_ and would not exist yet in its initializer.
        thread_ = std::thread([this] { Run(); });
    }

    ~SleepThread() override { Stop(); }

  private:
    struct Request {
        Napi::Promise::Deferred deferred;
        double ms;
    };
    // Takes ownership first, so the request is freed on either path. env is null when the function
    // is being torn down with calls still queued; no JavaScript can run then.
    static void SettleRequest(Napi::Env env, Napi::Function, std::nullptr_t*, Request* request) {
        std::unique_ptr<Request> owned(request);
        if (env != nullptr) {
            owned->deferred.Resolve(env.Undefined());
        }
    }
    using Settle = Napi::TypedThreadSafeFunction<std::nullptr_t, Request, &SettleRequest>;

    Napi::Value Sleep(const Napi::CallbackInfo& info) {
        auto request = std::make_unique<Request>(
            Request{Napi::Promise::Deferred::New(info.Env()), info[0].As<Napi::Number>().DoubleValue()});
        Napi::Promise promise = request->deferred.Promise();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(request));
        }
        wake_.notify_one();
        return promise;
    }

    Napi::Value Close(const Napi::CallbackInfo& info) {
        Stop();
        return info.Env().Undefined();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Tested before the queue, so a stop waits for at most the sleep in progress.
            if (stopping_) {
                return;
            }
            std::unique_ptr<Request> request = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked while sleeping, so that sleep() can queue more without blocking JavaScript.
            // Requests run one at a time: three of 1 ms queued together settle after at least 1, 2
            // and 3 ms.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(request->ms));
            // Ownership passes to SettleRequest only if the call was accepted; otherwise the
            // unique_ptr frees the request. The callback may already have deleted it when
            // release() runs, which only forgets the pointer.
            if (tsfn_.NonBlockingCall(request.get()) == napi_ok) {
                request.release();
            }
            lock.lock();
        }
    }

    // Reached from close() and again from the destructor; the flag lets only the first call
    // through, as the one thread count may be released only once. The join comes before Release
    // because Run still calls tsfn_.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
        tsfn_.Release();
    }

    Settle tsfn_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Request>> queue_;
    bool stopping_ = false;
};

}  // namespace

void RegisterSleepFloors(Napi::Env env, Napi::Object exports) {
    exports.Set("sleepWorker", Napi::Function::New(env, &SleepWorkerCall, "sleepWorker"));
    exports.Set("SleepThread", SleepThread::Init(env));
}

}  // namespace zelkor::bench
