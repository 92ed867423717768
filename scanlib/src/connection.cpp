// Connection bases and the buffered reading of read connections: queued
// bytes, header-override hook and rotating log copy.
#include "scanlib/connection.hpp"

#include "scanlib/metapatch.hpp"
#include "scanlib/ramsink.hpp"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

namespace scanlib {

namespace {

constexpr std::int64_t unlimited_quota = std::numeric_limits<std::int64_t>::max();

// Start escape 0xFFFFFFFF and explicit id word of the header packet (1.0).
constexpr char header_start[8] = {'\xff', '\xff', '\xff', '\xff', '\x00', '\x00', '\x01', '\x00'};

std::string unnamed_id()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::size_t len = std::strftime(text, sizeof text, "UNNAMED_%y%m%d_%H%M%S", &utc);
    return std::string(text, len);
}

std::string numbered_part(const std::string& base, std::uint32_t k)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%03u", k);
    return base + suffix;
}

// True for "_" followed by exactly three decimal digits.
bool is_stale_suffix(const std::string& s)
{
    return s.size() == 4 && s[0] == '_' && std::isdigit(static_cast<unsigned char>(s[1]))
           && std::isdigit(static_cast<unsigned char>(s[2]))
           && std::isdigit(static_cast<unsigned char>(s[3]));
}

} // namespace

// ---------------------------------------------------------------------------
// basic_connection

basic_connection::basic_connection() : id(unnamed_id()), eof(false) {}
void basic_connection::open() {}
void basic_connection::close() {}
void basic_connection::cancel() {}
basic_connection::~basic_connection() = default;

// ---------------------------------------------------------------------------
// basic_rconnection

struct basic_rconnection::impl {
    std::string log_base;            // absolute name of the log file
    std::ofstream log;               // current log file or numbered part
    std::string log_current;         // its name, for error texts
    std::int64_t log_quota = unlimited_quota;
    std::int64_t log_written = 0;
    std::uint32_t log_counter = 1;   // number of the next numbered part
    std::string log_failed;          // a log file whose writes failed

    bool patching = false;           // header override running, or failed for good
    std::uint32_t word = 0;          // current 4-byte group, first byte most significant
    std::int32_t in_group = 0;
    bool after_escape = false;

    std::deque<char> unread;         // delivered before the source is asked again
    // Bytes at the front of `unread` that already went through the header
    // scan (put back after a failure) and must not be scanned again.
    std::uint64_t prescanned = 0;
    // Bytes taken from `unread` minus bytes put back there; tells how far the
    // header override's own reads got into the queue.
    std::uint64_t queue_taken = 0;
    // The header override is reading through this connection.
    bool overriding = false;
    // The source reported its end to the header override's own reads while
    // bytes were still to be delivered: the end is handed on once those
    // bytes are out, without asking the source again (a source that has
    // ended may refuse to be read once more).
    bool end_held = false;

    // Puts bytes back in front of the unread ones.
    void put_back(const char* data, std::uint64_t n)
    {
        unread.insert(unread.begin(), data, data + n);
    }

    void note_log_state()
    {
        if (!log && log_failed.empty()) log_failed = log_current;
    }
};

basic_rconnection::basic_rconnection(const std::string& override_text)
    : gcount(0), position(0), length(0), pimpl(std::make_unique<impl>())
{
    initialize(override_text);
}

basic_rconnection::~basic_rconnection()
{
    if (pimpl && pimpl->log.is_open()) pimpl->log.close();
}

std::uint64_t basic_rconnection::tellg() const { return position; }

basic_rconnection& basic_rconnection::seekg(std::uint64_t)
{
    throw std::runtime_error("basic_rconnection: stream is not seekable!");
}

std::string basic_rconnection::continuation() const { return std::string(); }

void basic_rconnection::request_shutdown() {}

void basic_rconnection::initialize(const std::string& override_text)
{
    override_text_ = override_text;
}

std::uint64_t basic_rconnection::readsome(void* destination, std::uint64_t n)
{
    if (n == 0) return 0;
    impl& p = *pimpl;
    char* dest = static_cast<char*>(destination);

    // 1. Queued bytes first, in one block; otherwise the source.
    std::uint64_t k;
    std::uint64_t scan_from = 0;
    bool from_queue = !p.unread.empty();
    if (from_queue) {
        k = std::min<std::uint64_t>(n, p.unread.size());
        auto end = p.unread.begin() + static_cast<std::ptrdiff_t>(k);
        std::copy(p.unread.begin(), end, dest);
        p.unread.erase(p.unread.begin(), end);
        p.queue_taken += k;
        scan_from = std::min(k, p.prescanned);
        p.prescanned -= scan_from;
    } else if (p.end_held && !p.overriding) {
        p.end_held = false;
        if (eof) return 0;
        k = more_input(dest, n);
    } else {
        k = more_input(dest, n);
        if (k == 0 && eof && p.overriding) p.end_held = true;
    }

    // 2. Header scan while an override text is set and no override runs.
    const bool scanned = k > 0 && !override_text_.empty() && !p.patching;
    if (scanned) {
        for (std::uint64_t i = scan_from; i < k; ++i) {
            // At a group boundary whole groups are taken at once: a start
            // word 0xFFFFFFFF, then the id word of 1.0 (bytes 00 00 01 00).
            if (p.in_group == 0) {
                bool found = false;
                while (i + 4 <= k) {
                    const unsigned char* g = reinterpret_cast<const unsigned char*>(dest + i);
                    if (p.after_escape) {
                        p.after_escape = false;
                        if (g[0] == 0 && g[1] == 0 && g[2] == 1 && g[3] == 0) {
                            found = true;
                            break;
                        }
                    } else if ((g[0] & g[1] & g[2] & g[3]) == 0xFFu) {
                        p.after_escape = true;
                    }
                    i += 4;
                }
                if (found) {
                    run_override(dest, i + 3, k, from_queue);
                    k = i + 4;
                    break;
                }
                if (i >= k) break;
            }
            p.word = (p.word << 8) | static_cast<unsigned char>(dest[i]);
            if (++p.in_group < 4) continue;
            bool found = false;
            if (p.after_escape) {
                p.after_escape = false;
                found = p.word == 0x00000100u;
            } else if (p.word == 0xFFFFFFFFu) {
                p.after_escape = true;
            }
            p.word = 0;
            p.in_group = 0;
            if (found) {
                run_override(dest, i, k, from_queue);
                k = i + 1;
                break;
            }
        }
    }

    // 3. Log copy; a failed rotation puts the call's bytes back (they have
    //    been scanned already) and reports.
    if (k > 0 && p.log.is_open()) {
        try {
            log_copy(dest, k);
        } catch (...) {
            p.put_back(dest, k);
            p.prescanned += scanned ? k : scan_from;
            if (from_queue) p.queue_taken -= std::min(p.queue_taken, k);
            throw;
        }
    }

    // 4. Every delivered byte advances the position.
    position += k;
    return k;
}

// Header override for a header start completed at byte j of `dest`, which
// holds the `k` bytes this call took (`from_queue`: out of the unread queue).
// On success the replacement of the header, less its first eight bytes, is
// queued and the call delivers bytes 0..j. On failure every byte of the call
// that the override did not read goes back into the queue, so a later call
// delivers it, and the exception passes on.
void basic_rconnection::run_override(char* dest, std::uint64_t j, std::uint64_t k, bool from_queue)
{
    impl& p = *pimpl;
    p.patching = true;
    // Header-start bytes in this call (all eight, or the tail of a start that
    // began in an earlier call) and the call's bytes in front of them.
    const std::uint64_t in_call = std::min<std::uint64_t>(8, j + 1);
    const std::uint64_t before = j + 1 - in_call;

    p.put_back(dest + j + 1, k - (j + 1));
    p.put_back(header_start, 8);
    if (from_queue) p.queue_taken -= std::min(p.queue_taken, k - (j + 1));
    const std::uint64_t taken_mark = p.queue_taken;

    std::vector<char> replacement;
    try {
        {
            auto out = std::make_shared<mem_wconnection>(replacement);
            std::shared_ptr<basic_rconnection> self = shared_from_this();
            p.overriding = true;
            struct reset {
                bool& flag;
                ~reset() { flag = false; }
            } done{p.overriding};
            ::metapatch(std::move(self), std::move(out), override_text_);
        }
        if (replacement.size() < 8)
            throw std::runtime_error("internal error: parameter replacement 1");
        if (!std::equal(header_start, header_start + 8, replacement.begin()))
            throw std::runtime_error("internal error: parameter replacement 2");
    } catch (...) {
        // The override may have read part of the queued bytes; the rest
        // stays. Bytes of a header start that an earlier call delivered are
        // not delivered twice.
        std::uint64_t read_by_override = p.queue_taken - taken_mark;
        std::uint64_t delivered_before = 8 - in_call;
        if (read_by_override < delivered_before) {
            std::uint64_t drop = std::min<std::uint64_t>(delivered_before - read_by_override,
                                                         p.unread.size());
            p.unread.erase(p.unread.begin(), p.unread.begin() + static_cast<std::ptrdiff_t>(drop));
            p.queue_taken += drop;
        }
        p.put_back(dest, before);
        p.prescanned = before;
        throw;
    }
    p.unread.insert(p.unread.begin(), replacement.begin() + 8, replacement.end());
    p.prescanned = 0;
    p.patching = false;
    p.word = 0;
    p.in_group = 0;
    p.after_escape = false;
}

void basic_rconnection::log_copy(const char* data, std::uint64_t k)
{
    impl& p = *pimpl;
    while (k > 0) {
        // A quota of 0 (or below) never rotates.
        std::uint64_t room = p.log_quota > 0
                                 ? static_cast<std::uint64_t>(p.log_quota - p.log_written)
                                 : std::numeric_limits<std::uint64_t>::max();
        if (room >= k) {
            p.log.write(data, static_cast<std::streamsize>(k));
            p.note_log_state();
            p.log_written += static_cast<std::int64_t>(k);
            return;
        }
        p.log.write(data, static_cast<std::streamsize>(room));
        p.note_log_state();
        p.log_written += static_cast<std::int64_t>(room);
        data += room;
        k -= room;
        p.log.close();
        if (p.log.fail() && p.log_failed.empty()) p.log_failed = p.log_current;
        std::string name = numbered_part(p.log_base, p.log_counter);
        p.log.clear();
        p.log.open(name, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!p.log.is_open()) throw std::runtime_error("cannot create logfile extension");
        p.log_current = name;
        ++p.log_counter;
        p.log_written = 0;
    }
}

basic_rconnection& basic_rconnection::read(void* destination, std::uint64_t n)
{
    // The source's end counts once everything before it has been delivered.
    const impl& p = *pimpl;
    if (eof && p.unread.empty() && !p.end_held)
        throw std::runtime_error("basic_rconnection: attempt to read beyond end of input!");
    char* dest = static_cast<char*>(destination);
    std::uint64_t total = 0;
    try {
        std::uint64_t m;
        do {
            m = readsome(dest + total, n - total);
            total += m;
        } while (m != 0 && total != n);
    } catch (...) {
        gcount = total;
        throw;
    }
    gcount = total;
    return *this;
}

void basic_rconnection::open_logfile(const std::string& name, std::int64_t quota)
{
    impl& p = *pimpl;
    // The previous log copy goes on until the new one is fully set up.
    if (p.log.is_open()) p.log.flush();
    std::ofstream next(name, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!next.is_open()) throw std::runtime_error("cannot create logfile");

    namespace fs = boost::filesystem;
    std::string base = fs::absolute(fs::path(name)).string();
    fs::path dir = fs::path(base).parent_path();
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        std::string entry = it->path().string();
        if (entry.size() == base.size() + 4 && entry.compare(0, base.size(), base) == 0
            && is_stale_suffix(entry.substr(base.size())))
            stale.push_back(it->path());
    }
    for (const fs::path& s : stale) fs::remove(s);

    if (p.log.is_open()) p.log.close();
    p.log.clear();
    p.log.swap(next);
    p.log_base = base;
    p.log_current = base;
    p.log_failed.clear();
    p.log_counter = 1;
    p.log_quota = quota;
    p.log_written = 0;
}

void basic_rconnection::flush_logfile()
{
    impl& p = *pimpl;
    if (p.log.is_open()) {
        p.log.flush();
        p.note_log_state();
    }
    if (!p.log_failed.empty())
        throw std::runtime_error("cannot write logfile \"" + p.log_failed + "\"");
}

void basic_rconnection::close_logfile()
{
    impl& p = *pimpl;
    if (p.log.is_open()) {
        p.log.close();
        p.note_log_state();
    }
    p.log.clear();
    p.log_quota = unlimited_quota;
    if (!p.log_failed.empty()) {
        std::string failed;
        failed.swap(p.log_failed);
        throw std::runtime_error("cannot write logfile \"" + failed + "\"");
    }
}

// ---------------------------------------------------------------------------
// basic_wconnection

void basic_wconnection::shutdown() {}
basic_wconnection::~basic_wconnection() = default;

} // namespace scanlib
