#pragma once

// The process-wide trace agent: a ring of trace entries, an optional echo of each entry to the
// debugger output, and a dump of the most recent entries. Off (and nearly free) until it is
// initialised with a ring size above 0.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "Utilities/Bytes.h"

namespace zelkor::utilities::logging {

enum TraceLevel : std::int32_t {
    kTraceBase = 0,
    kTraceCritical = 1,
    kTraceFatal = 2,
    kTraceError = 3,
    kTraceWarning = 4,
    kTraceInfo = 5,
    kTraceVerbose = 6,
    kTraceAll = 100,
};

enum TraceCategory : std::int32_t {
    kCategoryBase = 0,
    kCategoryCmd = 1,
    kCategoryPkt = 2,
};

// "Base", "Critical", ...; the empty text for a number not in the table.
const char* TraceLevelName(std::int32_t level);
// "Base", "Cmd", "Pkt"; the empty text for a number not in the table.
const char* TraceCategoryName(std::int32_t category);

// What was going on when an entry was made; entries keep their own clone.
class TraceContext {
  public:
    TraceContext() = default;
    TraceContext(std::int32_t kind, std::uint32_t flags) : kind(kind), flags(flags) {}
    virtual ~TraceContext() = default;
    virtual void Print(std::ostream& out) const;
    virtual std::shared_ptr<TraceContext> Clone() const;

    std::int32_t kind = 0;  // 0 none, 1 command, 2 packet
    std::uint32_t flags = 0;
};

struct TraceEntry {
    static constexpr std::int32_t kMaxBytes = 64;

    TraceEntry(std::int32_t level, std::int32_t category,
               const std::shared_ptr<TraceContext>& context);

    // Keeps at most the first kMaxBytes bytes of the source.
    void SetBytes(const Bytes& source);
    void FormatHeader(std::ostream& out) const;

    std::int64_t time = 0;  // 100-ns ticks since 1970-01-01 UTC
    std::int32_t level = 0;
    std::int32_t category = 0;
    std::shared_ptr<TraceContext> context;
    std::string message;
    Bytes bytes;
    std::int32_t maxBytes = kMaxBytes;
};

namespace detail {
// printf-style formatting into a string; throws std::runtime_error "Error during formatting."
std::string FormatMessage(const char* format, ...);

template <class T>
decltype(auto) FormatArgument(const T& value) {
    if constexpr (std::is_same_v<std::decay_t<T>, std::string>) {
        return value.c_str();
    } else {
        return value;
    }
}
}  // namespace detail

class TraceAgent {
  public:
    TraceAgent();
    virtual ~TraceAgent();

    virtual void Initialize(std::uint16_t maxEntries, bool debugPrint);
    virtual void Add(TraceEntry& entry, const std::string& message);
    virtual void SetDebugFilter(std::int32_t levelThreshold,
                                std::shared_ptr<std::vector<std::int32_t>> categories);
    virtual void SetContext(std::shared_ptr<TraceContext> context);
    virtual std::shared_ptr<TraceContext> GetContext();
    virtual void Dump(std::ostream& out, std::uint16_t count);
    virtual bool IsEnabled();

    // The one tracing call of every layer. Returns at once (no formatting) while tracing is off.
    // std::string arguments are formatted by their text.
    // The format is taken as a C string so that a literal costs no allocation while tracing is off.
    template <class... Args>
    void Trace(std::int32_t level, std::int32_t category, const SharedBytes& bytes,
               const char* format, const Args&... args) {
        if (!IsEnabled()) {
            return;
        }
        std::string message = detail::FormatMessage(format, detail::FormatArgument(args)...);
        TraceEntry entry(level, category, GetContext());
        if (bytes) {
            entry.SetBytes(*bytes);
        }
        Add(entry, message);
    }
    template <class... Args>
    void Trace(std::int32_t level, std::int32_t category, const SharedBytes& bytes,
               const std::string& format, const Args&... args) {
        Trace(level, category, bytes, format.c_str(), args...);
    }

    static void FormatEntry(std::ostream& out, const TraceEntry& entry);

  private:
    bool Passes(const TraceEntry& entry) const;  // level and category filter; lock held

    std::atomic<std::uint16_t> maxEntries_{0};
    std::uint32_t writeIndex_ = 0;
    std::vector<TraceEntry> ring_;
    std::shared_ptr<TraceContext> context_;
    std::mutex lock_;
    bool debugPrint_ = false;
    std::int32_t levelThreshold_ = kTraceAll;
    std::vector<std::int32_t> categories_;
};

// The one global trace agent.
TraceAgent& GlobalTraceAgent();

// Traces an error line "CONTEXT: TEXT" through the global agent; never throws (a line that cannot
// be traced is dropped). For the failure paths of threads, tasks and periodic runs.
void TraceCaught(const char* context, const char* text) noexcept;

// Runs `body`; an exception that leaves it goes, as its text, to `failed` (which must not throw)
// instead of going on. The bodies of threads, tasks and periodic runs end here: nothing may leave
// them.
template <class Body, class Failed>
void RunCatching(Body&& body, Failed&& failed) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("non-standard exception");
    }
}

}  // namespace zelkor::utilities::logging
