/*
 * Keeps recent trace entries in a fixed-size ring and writes them out as text lines. A call to
 * Trace checks IsEnabled, formats the message, builds an entry around a clone of the current
 * context and hands it to Add, which stores it and may echo it to the debugger output. Dump later
 * reads the ring back, oldest entry first. One mutex guards the ring, the filter and the context,
 * while the ring size is atomic so that the check for disabled tracing takes no lock.
 */
#include "Utilities/Logging.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "platform/DebugOutput.h"

namespace zelkor::utilities::logging {

// The case numbers repeat the TraceLevel enumerators, so a new enumerator needs a case here or its
// entries print an empty level name.
const char* TraceLevelName(std::int32_t level) {
    switch (level) {
        case 0:
            return "Base";
        case 1:
            return "Critical";
        case 2:
            return "Fatal";
        case 3:
            return "Error";
        case 4:
            return "Warning";
        case 5:
            return "Info";
        case 6:
            return "Verbose";
        case 100:
            return "All";
        default:
            return "";
    }
}

const char* TraceCategoryName(std::int32_t category) {
    switch (category) {
        case 0:
            return "Base";
        case 1:
            return "Cmd";
        case 2:
            return "Pkt";
        default:
            return "";
    }
}

// Kind 1 with flags 5 prints "Ctx:Cmd-flags: 5"; a kind above 2 loses the label but still prints
// its flags.
void TraceContext::Print(std::ostream& out) const {
    if (kind == 0) {
        return;
    }
    out << (kind == 1   ? "Ctx:Cmd"
            : kind == 2 ? "Ctx:Pkt"
                        : "")
        << "-"
        << "flags: " << flags;
}

// Copies just the base fields, so a derived context must override this to keep its own data in the
// entries.
std::shared_ptr<TraceContext> TraceContext::Clone() const {
    return std::make_shared<TraceContext>(*this);
}

TraceEntry::TraceEntry(std::int32_t level, std::int32_t category,
                       const std::shared_ptr<TraceContext>& context)
    : level(level), category(category) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give the 100-ns ticks that FormatHeader divides back into seconds
    // and milliseconds.
    time = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
    if (context) {
        // A clone keeps the entry unchanged when the shared context is modified later.
        this->context = context->Clone();
    }
}

void TraceEntry::SetBytes(const Bytes& source) {
    bytes.clear();
    const std::size_t n = std::min<std::size_t>(source.size(), static_cast<std::size_t>(maxBytes));
    bytes.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
}

void TraceEntry::FormatHeader(std::ostream& out) const {
    // With 12,345,678 ticks this gives 1 second, and the millisecond step below gives 1234 % 1000,
    // printed as ".234".
    const std::time_t seconds = static_cast<std::time_t>(time / 10'000'000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%D %T", &local);
    char millis[8];
    std::snprintf(millis, sizeof(millis), "%03d", static_cast<int>((time / 10'000) % 1000));
    out << stamp << "." << millis << "(" << TraceLevelName(level) << "-"
        << TraceCategoryName(category) << ") ";
}

namespace detail {

std::string FormatMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass consumes args, so the writing pass needs its own copy, which must also be
    // ended before the throw.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0 || n == 0x7FFFFFFF) {
        va_end(copy);
        throw std::runtime_error("Error during formatting.");
    }
    // vsnprintf also writes a terminating zero that n does not count; the extra byte holds it and
    // the final resize drops it.
    std::string message(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(message.data(), message.size(), format, copy);
    va_end(copy);
    message.resize(static_cast<std::size_t>(n));
    return message;
}

}  // namespace detail

TraceAgent::TraceAgent() {
    Initialize(0, false);
}

TraceAgent::~TraceAgent() = default;

// Discards the stored entries and the context but leaves the debug filter as it was. A size of 0
// turns tracing off.
void TraceAgent::Initialize(std::uint16_t maxEntries, bool debugPrint) {
    {
        // The lock must be released before the Trace call below, because GetContext and Add lock
        // the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(lock_);
        ring_.clear();
        maxEntries_.store(maxEntries);
        debugPrint_ = debugPrint;
        writeIndex_ = 0;
        context_.reset();
    }
    if (maxEntries != 0) {
        Trace(kTraceBase, kCategoryBase, nullptr,
              "Initialized tracing with %u max entries and debug_print: %s",
              static_cast<unsigned>(maxEntries), debugPrint ? "true" : "false");
    }
}

bool TraceAgent::Passes(const TraceEntry& entry) const {
    // Lower numbers are more severe: a threshold of 4 passes levels 0 to 4.
    if (entry.level > levelThreshold_) {
        return false;
    }
    return categories_.empty() ||
           std::find(categories_.begin(), categories_.end(), entry.category) != categories_.end();
}

void TraceAgent::Add(TraceEntry& entry, const std::string& message) {
    std::lock_guard<std::mutex> lock(lock_);
    const std::uint16_t max = maxEntries_.load();
    // Tracing may have been switched off since Trace checked it. With max at 0 this returns before
    // the modulo below would divide by zero.
    if (writeIndex_ >= max) {
        return;
    }
    entry.message = message;
    // The vector grows until it holds max entries, then slots are overwritten: with max 3, the
    // fourth entry replaces slot 0.
    if (ring_.size() > writeIndex_) {
        ring_[writeIndex_] = entry;
    } else {
        ring_.push_back(entry);
    }
    writeIndex_ = (writeIndex_ + 1) % max;
    // The filter limits the echo and the dump, not what is stored, so changing it later can reveal
    // older entries.
    if (debugPrint_ && Passes(entry)) {
        std::ostringstream line;
        FormatEntry(line, entry);
        platform::WriteDebugOutput(line.str());
    }
}

void TraceAgent::SetDebugFilter(std::int32_t levelThreshold,
                                std::shared_ptr<std::vector<std::int32_t>> categories) {
    std::lock_guard<std::mutex> lock(lock_);
    levelThreshold_ = levelThreshold;
    if (categories) {
        categories_ = *categories;
    } else {
        // An empty list lets all categories pass.
        categories_.clear();
    }
}

void TraceAgent::SetContext(std::shared_ptr<TraceContext> context) {
    std::lock_guard<std::mutex> lock(lock_);
    context_ = std::move(context);
}

// The lock covers the pointer alone; TraceEntry clones the context after it has been released.
std::shared_ptr<TraceContext> TraceAgent::GetContext() {
    std::lock_guard<std::mutex> lock(lock_);
    return context_;
}

void TraceAgent::Dump(std::ostream& out, std::uint16_t count) {
    std::lock_guard<std::mutex> lock(lock_);
    const std::uint32_t max = maxEntries_.load();
    if (max == 0) {
        return;
    }
    const std::uint32_t n = std::min<std::uint32_t>(
        {static_cast<std::uint32_t>(count), max, static_cast<std::uint32_t>(ring_.size())});
    // Steps back n slots from the next write position; adding max first keeps the unsigned
    // subtraction from wrapping. With max 4, six entries stored and count 3, writeIndex_ is 2, so
    // the walk starts at slot 3 and visits 3, 0 and 1.
    std::uint32_t slot = (writeIndex_ + max - n) % max;
    for (std::uint32_t i = 0; i < n; ++i, slot = (slot + 1) % max) {
        const TraceEntry& entry = ring_[slot];
        // Filtered entries still count towards n, so fewer than n lines may appear.
        if (!Passes(entry)) {
            continue;
        }
        std::ostringstream line;
        FormatEntry(line, entry);
        out << line.str();
    }
}

bool TraceAgent::IsEnabled() {
    // A relaxed load is enough for this early check, since Add reads the size again under the
    // lock.
    return maxEntries_.load(std::memory_order_relaxed) != 0;
}

void TraceAgent::FormatEntry(std::ostream& out, const TraceEntry& entry) {
    entry.FormatHeader(out);
    if (entry.context) {
        out << "(";
        entry.context->Print(out);
        out << ") ";
    }
    out << entry.message << " ";
    if (!entry.bytes.empty()) {
        out << "Buf:";
        static const char kHex[] = "0123456789abcdef";
        for (std::uint8_t b : entry.bytes) {
            // High digit first, so the byte 0x3f becomes "3f ".
            out << kHex[b >> 4] << kHex[b & 0xF] << ' ';
        }
    }
    out << "\n";
    out.flush();
}

TraceAgent& GlobalTraceAgent() {
    // Never destroyed: every thread traces, also one that still runs while the process's static
    // objects are being destroyed.
    static auto* agent = new TraceAgent();
    return *agent;
}

void TraceCaught(const char* context, const char* text) noexcept {
    try {
        // The texts are passed as arguments to a fixed format, so a percent sign in them is not
        // taken for a conversion.
        GlobalTraceAgent().Trace(kTraceError, kCategoryBase, nullptr, "%s: %s", std::string(context),
                                 std::string(text));
    } catch (...) {
        // Reporting a failure must not be one.
    }
}

}  // namespace zelkor::utilities::logging
