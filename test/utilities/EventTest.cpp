/*
 * Checks how publishers call their subscribers. Subscribe returns an id, a Subscription token
 * releases that id when it is destroyed, and Publish walks the handlers in ascending id order.
 * Handlers may subscribe and release while the walk is running, and so may another thread. A
 * std::exception from a handler is printed and the walk goes on, while anything else reaches the
 * caller of Publish. A token needs its publisher when it is released, so the tests declare the
 * publisher first and it is destroyed last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Event.h"
#include "audio/PlaybackEvent.h"
#include "device/ConnectionEvent.h"
#include "device/StatusEvent.h"
#include "firmware/LoadEvent.h"

namespace {

using namespace zelkor::utilities::event;
using testing::ElementsAre;

// A payload that counts its copies.
struct Counted {
    // Shared by all instances, so a test has to set it to 0 before it counts.
    static inline int copies = 0;
    int value = 0;
    explicit Counted(int v) : value(v) {}
    // Declaring this constructor suppresses the implicit move constructor, so moving a Counted
    // also ends here and is counted. Assignment is not counted.
    Counted(const Counted& other) : value(other.value) { ++copies; }
    Counted& operator=(const Counted&) = default;
};

// Records the ids of the handlers in the order they were called.
struct Recorder {
    std::vector<int> calls;
    // The handler keeps a pointer to this recorder, so the recorder must exist as long as the
    // handler can be called.
    Publisher<int>::Handler Handler(int tag) {
        return [this, tag](void*, const EventArgs<int>&) { calls.push_back(tag); };
    }
};

TEST(Event, PublishWithoutAnySubscriptionCopiesNothing) {
    Publisher<Counted> publisher;
    Counted::copies = 0;
    publisher.Publish(Counted(1));
    EXPECT_EQ(Counted::copies, 0);
    EXPECT_EQ(publisher.LastId(), 0);

    // After the only subscriber left, the payload is copied and an empty map is walked.
    int calls = 0;
    {
        // The token lives only to the end of this block, so the subscription is gone before the
        // next publish.
        Subscription token(publisher,
                           publisher.Subscribe([&](void*, const EventArgs<Counted>&) { ++calls; }));
    }
    publisher.Publish(Counted(2));
    // The one copy comes from the second publish; the first made none because nobody had ever
    // subscribed.
    EXPECT_EQ(Counted::copies, 1);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(publisher.LastId(), 1);
}

TEST(Event, HandlersRunInIdOrderAndIdsAreNeverReused) {
    Publisher<int> publisher;
    Recorder recorder;
    // Tokens are held by unique_ptr so that the test can release a single one at a chosen moment
    // with reset().
    auto t1 = std::make_unique<Subscription>(publisher, publisher.Subscribe(recorder.Handler(1)));
    auto t2 = std::make_unique<Subscription>(publisher, publisher.Subscribe(recorder.Handler(2)));
    auto t3 = std::make_unique<Subscription>(publisher, publisher.Subscribe(recorder.Handler(3)));
    EXPECT_EQ(t1->Id(), 1);
    EXPECT_EQ(t2->Id(), 2);
    EXPECT_EQ(t3->Id(), 3);
    publisher.Publish(0);
    EXPECT_THAT(recorder.calls, ElementsAre(1, 2, 3));

    t2.reset();
    recorder.calls.clear();
    publisher.Publish(0);
    EXPECT_THAT(recorder.calls, ElementsAre(1, 3));

    auto t4 = std::make_unique<Subscription>(publisher, publisher.Subscribe(recorder.Handler(4)));
    // Id 2 is free by now, but the new handler gets 4. It therefore runs after the older ones
    // instead of taking the place of the released handler.
    EXPECT_EQ(t4->Id(), 4);
    t4.reset();  // releasing the newest leaves the older ones
    recorder.calls.clear();
    publisher.Publish(0);
    EXPECT_THAT(recorder.calls, ElementsAre(1, 3));
    publisher.Unsubscribe(99);  // unknown id: nothing happens
}

TEST(Event, SubscribingAndReleasingDuringANotification) {
    Publisher<int> publisher;
    Recorder recorder;
    std::unique_ptr<Subscription> added;
    std::unique_ptr<Subscription> later;
    // The three tokens are declared ahead of the handlers, because the handlers capture them by
    // reference and fill or release them during the walk.
    std::unique_ptr<Subscription> self;
    // 1 subscribes a new handler (5), 2 releases itself, 3 releases 4 before its turn.
    Subscription t1(publisher, publisher.Subscribe([&](void*, const EventArgs<int>& args) {
        recorder.calls.push_back(1);
        // Without this guard the second publish would subscribe handler 5 again.
        if (args.payload == 0 && !added) {
            added =
                std::make_unique<Subscription>(publisher, publisher.Subscribe(recorder.Handler(5)));
        }
    }));
    self = std::make_unique<Subscription>(publisher,
                                          publisher.Subscribe([&](void*, const EventArgs<int>&) {
                                              // The call is recorded before the release, so the
                                              // handler uses none of its captures once its own
                                              // subscription is gone.
                                              recorder.calls.push_back(2);
                                              self.reset();
                                          }));
    Subscription t3(publisher, publisher.Subscribe([&](void*, const EventArgs<int>&) {
        recorder.calls.push_back(3);
        // Handler 4 is next in line at this moment and must not be called any more. On the second
        // publish the pointer is already null and reset() does nothing.
        later.reset();
    }));
    later = std::make_unique<Subscription>(publisher, publisher.Subscribe(recorder.Handler(4)));

    publisher.Publish(0);
    // Handler 5 was added during the walk but has the highest id, so the walk still gets to it.
    // Handler 4 is missing although it was subscribed when Publish began.
    EXPECT_THAT(recorder.calls, ElementsAre(1, 2, 3, 5));
    recorder.calls.clear();
    publisher.Publish(1);
    EXPECT_THAT(recorder.calls, ElementsAre(1, 3, 5));
}

TEST(Event, ThrowingAndEmptyHandlersAreReportedAndTheWalkGoesOn) {
    Publisher<int> publisher;
    Recorder recorder;
    Subscription t1(publisher, publisher.Subscribe([](void*, const EventArgs<int>&) {
        throw std::runtime_error("handler failed");
    }));
    // Calling an empty std::function throws std::bad_function_call. That is a std::exception, so
    // it takes the same path as the handler above.
    Subscription t2(publisher, publisher.Subscribe(Publisher<int>::Handler{}));
    Subscription t3(publisher, publisher.Subscribe(recorder.Handler(3)));
    testing::internal::CaptureStdout();
    publisher.Publish(0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Each failure prints a fixed line and then the exception's text. The text of
    // bad_function_call differs between standard libraries, so it is asked for here and not
    // spelled out.
    EXPECT_EQ(out, "couldn't make callback\nhandler failed\ncouldn't make callback\n" +
                       std::string(std::bad_function_call().what()) + "\n");
    EXPECT_THAT(recorder.calls, ElementsAre(3));

    // Anything that is not a std::exception reaches the publishing caller.
    Subscription t4(publisher, publisher.Subscribe([](void*, const EventArgs<int>&) { throw 42; }));
    EXPECT_THROW(publisher.Publish(0), int);
}

// A subscriber class the way the system's listeners are written: one Subscriber<T> base per
// payload type, one token per publisher.
class Listener : public Subscriber<zelkor::device::connection::Event>,
                 public Subscriber<zelkor::device::configuration::StatusEvent> {
  public:
    // Both bases declare an OnEvent, and the payload type in the arguments decides which override
    // is called.
    void OnEvent(void* sender, const EventArgs<zelkor::device::connection::Event>& args) override {
        log.push_back("connection " + std::to_string(args.payload.status));
        senders.push_back(sender);
    }
    void OnEvent(void* sender,
                 const EventArgs<zelkor::device::configuration::StatusEvent>& args) override {
        log.push_back(args.payload.name + "=" + std::to_string(args.payload.value));
        senders.push_back(sender);
    }
    std::vector<std::string> log;
    std::vector<void*> senders;
    // Members are destroyed in reverse order, so the tokens end their subscriptions before the log
    // and the senders they write to disappear.
    std::unique_ptr<Subscription> connectionToken;
    std::unique_ptr<Subscription> statusToken;
};

// Publish exists in each of the four bases, so a plain call would be ambiguous. Callers name the
// base, as the test below does.
class FakeDevice : public Publisher<zelkor::device::connection::Event>,
                   public Publisher<zelkor::device::configuration::StatusEvent>,
                   public Publisher<zelkor::device::firmware::LoadEvent>,
                   public Publisher<zelkor::device::audio::PlaybackEvent> {};

TEST(Event, SubscriberBasesTokensAndSender) {
    using ConnectionPublisher = Publisher<zelkor::device::connection::Event>;
    using StatusPublisher = Publisher<zelkor::device::configuration::StatusEvent>;
    FakeDevice device;
    Listener listener;
    // The template argument selects the matching publisher base of the device and the matching
    // subscriber base of the listener.
    listener.connectionToken = Subscribe<zelkor::device::connection::Event>(device, listener);
    listener.statusToken = Subscribe<zelkor::device::configuration::StatusEvent>(device, listener);
    device.ConnectionPublisher::Publish({L"dev-1", zelkor::device::connection::kDisconnected});
    device.StatusPublisher::Publish({"UpdateInProgress", 1});
    EXPECT_THAT(listener.log, ElementsAre("connection 1", "UpdateInProgress=1"));
    // The sender is the address of the publisher base, not of the whole device. The inner cast
    // moves the pointer to that base; turning &device straight into void* would lose the offset of
    // the second base.
    EXPECT_EQ(listener.senders[0], static_cast<void*>(static_cast<ConnectionPublisher*>(&device)));
    EXPECT_EQ(listener.senders[1], static_cast<void*>(static_cast<StatusPublisher*>(&device)));

    // Replacing a token subscribes anew first and then releases the old subscription.
    Resubscribe<zelkor::device::configuration::StatusEvent>(listener.statusToken, device, listener);
    // Each publisher base numbers its own subscriptions. A counter shared with the connection
    // token would have given 3.
    EXPECT_EQ(listener.statusToken->Id(), 2);
    device.StatusPublisher::Publish({"TemperatureWarningChip1", 0});
    EXPECT_EQ(listener.log.size(), 3u);  // called once, not twice

    listener.connectionToken.reset();
    device.ConnectionPublisher::Publish({L"dev-1", zelkor::device::connection::kConnected});
    EXPECT_EQ(listener.log.size(), 3u);
}

// Publishing on one thread while another subscribes and releases must neither crash nor lose the
// handlers that stay subscribed.
TEST(Event, PublishRacesWithSubscribeAndRelease) {
    Publisher<int> publisher;
    std::atomic<int> steadyCalls{0};
    Subscription steady(publisher, publisher.Subscribe([&](void*, const EventArgs<int>&) {
        steadyCalls.fetch_add(1);
    }));
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            // The token dies at the end of each turn, so the thread subscribes and releases
            // without pause while the main thread publishes.
            Subscription token(publisher, publisher.Subscribe([](void*, const EventArgs<int>&) {}));
        }
    });
    constexpr int kPublishes = 20000;
    for (int i = 0; i < kPublishes; ++i) {
        publisher.Publish(i);
    }
    // Must come before join(), since the thread leaves its loop only when it sees this flag.
    stop.store(true);
    churn.join();
    // An exact count: the steady handler was neither skipped nor called twice in any of the walks.
    EXPECT_EQ(steadyCalls.load(), kPublishes);
}

}  // namespace
