#pragma once

// One restart asked of a device by its caller (a set of "devadmin_reset" on a mock): the caller's
// answer, given once by the restart's end (or by the call, when the restart went no further). The
// restart that carries it out (Restart) knows it by this object, so that one restart's end can
// neither answer nor release the restart asked after it.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "command/Response.h"

namespace zelkor {

class RestartRequest {
  public:
    using Callback = std::function<void(std::shared_ptr<device::command::Response>)>;

    explicit RestartRequest(Callback answer) : answer_(std::move(answer)) {}
    RestartRequest(const RestartRequest&) = delete;
    RestartRequest& operator=(const RestartRequest&) = delete;

    // Answers the caller (on the calling thread); every later answer is dropped. True when this
    // one was given.
    bool Answer(std::shared_ptr<device::command::Response> response) {
        Callback answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (answered_) {
                return false;
            }
            answered_ = true;
            answer = std::move(answer_);
            answer_ = nullptr;
        }
        if (answer) {
            answer(std::move(response));
        }
        return true;
    }

    // Drops the answer without giving it: the caller was answered some other way.
    void Withdraw() {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_ = true;
        answer_ = nullptr;
    }

    bool Answered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answered_;
    }

  private:
    mutable std::mutex mutex_;
    bool answered_ = false;
    Callback answer_;
};

}  // namespace zelkor
