/*
 * Carries native events from any thread to one JavaScript callback through a Node-API thread-safe
 * function, and tracks the open sinks of an environment. An item passes from Queue or QueueLast
 * into the function's queue and reaches CallJs on the JavaScript thread, which runs and frees it.
 * Every use of the function's handle happens under the sink's mutex after a check of the open
 * flag, so a release cannot slip in between check and call.
 */
#include "bindings/EventDelivery.h"

#include <algorithm>
#include <exception>

namespace zelkor::bindings {

std::shared_ptr<DeliverySink> DeliverySink::Open(Napi::Env env, Napi::Value applyEmit,
                                                 const std::string& resourceName,
                                                 SinkRegistry& registry) {
    std::shared_ptr<DeliverySink> sink(new DeliverySink());
    Napi::String name = Napi::String::New(env, resourceName);
    // The function's finaliser owns one share, so the sink outlives the function.
    auto* finalizeShare = new std::shared_ptr<DeliverySink>(sink);
    napi_threadsafe_function tsfn = nullptr;
    const napi_status status = napi_create_threadsafe_function(
        env, applyEmit, nullptr, name, 0, 1, finalizeShare, &DeliverySink::Finalize, nullptr,
        &DeliverySink::CallJs, &tsfn);
    if (status != napi_ok) {
        // No function was made, so Finalize will not run and the share has to be freed here.
        delete finalizeShare;
        throw Napi::Error::New(env);
    }
    {
        std::lock_guard<std::mutex> lock(sink->mutex_);
        sink->tsfn_ = tsfn;
        sink->open_ = true;
    }
    registry.Add(sink);
    return sink;
}

bool DeliverySink::Queue(std::unique_ptr<DeliveryItem> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        return false;
    }
    // Ownership passes to the queue only if the call succeeds; on failure the item is still ours
    // to delete. The queue is unbounded, so blocking mode does not wait while the mutex is held.
    DeliveryItem* raw = item.release();
    if (napi_call_threadsafe_function(tsfn_, raw, napi_tsfn_blocking) != napi_ok) {
        delete raw;
        return false;
    }
    return true;
}

bool DeliverySink::QueueLast(std::unique_ptr<DeliveryItem> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        return false;
    }
    open_ = false;
    DeliveryItem* raw = item.release();
    const bool queued = napi_call_threadsafe_function(tsfn_, raw, napi_tsfn_blocking) == napi_ok;
    if (!queued) {
        delete raw;
    }
    // Gives up the single thread count taken at creation, at most once because the open flag is
    // already cleared. Release mode still delivers what is queued, whereas abort would drop it.
    napi_release_threadsafe_function(tsfn_, queued ? napi_tsfn_release : napi_tsfn_abort);
    return queued;
}

void DeliverySink::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        return;
    }
    open_ = false;
    napi_release_threadsafe_function(tsfn_, napi_tsfn_abort);
}

bool DeliverySink::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void DeliverySink::SetReferenced(napi_env env, bool referenced) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        return;
    }
    if (referenced) {
        napi_ref_threadsafe_function(env, tsfn_);
    } else {
        napi_unref_threadsafe_function(env, tsfn_);
    }
}

void DeliverySink::CallJs(napi_env env, napi_value applyEmit, void*, void* data) {
    std::unique_ptr<DeliveryItem> item(static_cast<DeliveryItem*>(data));
    if (env == nullptr || applyEmit == nullptr || item == nullptr) {
        // The function is being torn down: the item is only freed.
        return;
    }
    try {
        item->Deliver(Napi::Env(env), Napi::Function(env, applyEmit));
    } catch (const std::exception&) {
        // A body that lets an error through drops it; nothing may leave this callback.
    }
}

void DeliverySink::Finalize(napi_env, void* data, void*) {
    // Declared before the lock so that it is destroyed after it: this may be the last share, and
    // the mutex must be unlocked before the sink goes.
    std::unique_ptr<std::shared_ptr<DeliverySink>> share(
        static_cast<std::shared_ptr<DeliverySink>*>(data));
    DeliverySink& sink = **share;
    std::lock_guard<std::mutex> lock(sink.mutex_);
    sink.open_ = false;
    sink.tsfn_ = nullptr;
}

void CallApplyEmit(Napi::Env env, Napi::Function applyEmit, Napi::Value self,
                   const std::string& name, Napi::Value payload) {
    if (self.IsEmpty() || self.IsUndefined()) {
        return;
    }
    applyEmit.Call(env.Undefined(), {self, Napi::String::New(env, name), payload});
}

void SinkRegistry::Add(const std::shared_ptr<DeliverySink>& sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sinks_.size() >= sweepAt_) {
        std::erase_if(sinks_,
                      [](const std::weak_ptr<DeliverySink>& entry) { return entry.expired(); });
        // With 64 entries of which 40 are live, the next sweep comes at 80; with 10 live it stays
        // at 64.
        sweepAt_ = std::max<std::size_t>(64, 2 * sinks_.size());
    }
    sinks_.push_back(sink);
}

void SinkRegistry::CloseAll() {
    // Strong references keep the sinks alive while they are closed after the registry's lock is
    // released, so the two locks are never nested here.
    std::vector<std::shared_ptr<DeliverySink>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : sinks_) {
            if (auto sink = entry.lock()) {
                open.push_back(std::move(sink));
            }
        }
        sinks_.clear();
    }
    for (const auto& sink : open) {
        sink->Close();
    }
}

}  // namespace zelkor::bindings
