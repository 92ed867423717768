// Clock compensation: turns the scanner's wrapping tick counters into a
// monotonic internal time and, once PPS synchronisation points have settled a
// rate, into synchronised (external) time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <utility>

namespace scanlib::detail {

// Follows one device tick counter across its wraps and maps it to time.
//
// Two widths are offered through separate calls: a 32-bit counter paired with
// a time of day or week in milliseconds (`unwrap`, `sync`) and a configurable
// high-resolution counter of up to 63 bits paired with a time in microseconds
// (`unwrap_hr`, `sync_hr`). Both share one history of sync points and one set
// of flags; an owner uses one width per compensator.
//
// Times are seconds. The external time is NaN until a rate has been accepted.
// The arithmetic is done in a fixed order so that two compensators fed the
// same packets give bit-identical times.
class clock_compensator {
public:
    // One sync point: from `internal_time` on, external time advances by
    // `rate` external seconds per internal second, starting at `external_time`.
    struct state_t {
        double internal_time;
        double rate;
        double external_time;
    };

    // Default units: 1e-7 s ticks, millisecond sync times, 1e-12 s
    // high-resolution ticks, microsecond high-resolution sync times, a 49-bit
    // high-resolution counter and the default wrap thresholds.
    clock_compensator();

    // Counter unit and time unit (seconds per tick, seconds per sync-time
    // unit) of the 32-bit path. Resets all tracking, flags and the history;
    // the high-resolution counter unit becomes counter_unit * 2^-19.
    void init(double counter_unit, double time_unit);
    // As above, then sets the high-resolution units and a 49-bit counter.
    void init(double counter_unit, double time_unit, double hr_counter_unit,
              double hr_time_unit);
    // As above, then sets the high-resolution counter width (clamped to
    // 1..63 bits) and the wrap threshold (0 selects a quarter of the range).
    void init(double counter_unit, double time_unit, double hr_counter_unit,
              double hr_time_unit, unsigned int hr_bits, unsigned long wrap_threshold);

    // (internal time, external time) of a counter value; the external time is
    // NaN while no rate has been accepted.
    std::pair<double, double> unwrap(unsigned int counter);
    // Inline: every shot of a high-resolution scan passes here.
    [[gnu::always_inline]] std::pair<double, double> unwrap_hr(unsigned long counter)
    {
        const std::uint64_t c = counter & hr_mask_;
        if (hr_last_unwrap_ > c && hr_last_unwrap_ - c > hr_wrap_threshold_) ++hr_unwrap_wraps_;
        hr_last_unwrap_ = c;

        const double period = hr_period_;
        if (!unwrap_started_) [[unlikely]]
            start_unwrap_hr(c, period);
        // Wrap counts are kept unsigned; a realignment can leave one at -1,
        // so they enter the time as two's complement values.
        const double t = static_cast<double>(c) * hr_counter_unit_ +
                         period * static_cast<double>(static_cast<std::int64_t>(hr_unwrap_wraps_));
        return unwrap_at(t);
    }

    // Records a PPS sync point: the counter value at the pulse and the time of
    // the pulse (of day or week) in time units. Returns the (internal,
    // external) time of the newest sync point.
    std::pair<double, double> sync(unsigned int counter, unsigned int time);
    std::pair<double, double> sync_hr(unsigned long counter, unsigned long time);

    // A rate has been accepted at least once since `init`: external times
    // are given.
    bool valid() const noexcept { return valid_; }

    // A rate has been accepted and the sync has not been lost since. Read by
    // the owner.
    bool locked = false;

    // The laser's pulse repetition rate in hertz, NaN until the owner sets it.
    // At the first sync point it sets the sync-loss limit.
    double pulse_repetition_rate = std::numeric_limits<double>::quiet_NaN();

private:
    // Instance numbering; the counter is atomic so that compensators may be
    // constructed on several threads at once.
    static std::atomic<int> id_max;
    int id_ = 0;

    // Configuration.
    double counter_unit_ = 1e-7;
    double time_unit_ = 1e-3;
    double hr_counter_unit_ = 1e-12;
    // The two-argument init keeps this unit; it starts at microseconds.
    double hr_time_unit_ = 1e-6;
    std::uint32_t mask_ = 0;
    std::uint32_t max_ = 0;
    std::uint64_t hr_mask_ = 0;
    std::uint64_t hr_max_ = 0;
    std::uint32_t wrap_threshold_ = 0;
    std::uint64_t hr_wrap_threshold_ = 0;
    // One turn of the high-resolution counter in seconds (set by init).
    double hr_period_ = 0.0;

    // Unwrap tracking.
    std::uint32_t last_unwrap_ = 0;
    std::uint32_t unwrap_wraps_ = 0;
    std::uint64_t hr_last_unwrap_ = 0;
    std::uint64_t hr_unwrap_wraps_ = 0;

    // Sync tracking.
    std::uint32_t last_sync_time_ = 0;
    std::uint32_t accumulated_time_ = 0;
    std::uint32_t last_sync_counter_ = 0;
    std::uint32_t sync_wraps_ = 0;
    std::uint64_t hr_last_sync_time_ = 0;
    std::uint64_t hr_accumulated_time_ = 0;
    std::uint64_t hr_last_sync_counter_ = 0;
    std::uint64_t hr_sync_wraps_ = 0;

    // Sync points, oldest first; never empty.
    std::deque<state_t> history_;

    bool unwrap_started_ = false;
    bool synced_ = false;
    bool valid_ = false;
    double sync_loss_limit_ = 1.5;

    void derive_narrow_mask();
    // The first high-resolution unwrap: keeps the newest sync point only and
    // realigns the wrap count to it.
    [[gnu::noinline]] void start_unwrap_hr(std::uint64_t c, double period);
    // Pops the sync points that a later one has passed by time t.
    [[gnu::noinline]] void drop_passed_sync_points(double t);

    // Finds the sync point that governs t, checks for a lost sync and
    // extrapolates the external time.
    std::pair<double, double> unwrap_at(double t)
    {
        const auto second = std::next(history_.begin());
        if (second != history_.end() && t > second->internal_time) drop_passed_sync_points(t);
        const state_t& f = history_.front();
        const double e = (t - f.internal_time) * f.rate;
        if (locked && e > sync_loss_limit_) synced_ = locked = false;
        if (valid_) return {t, f.external_time + e};
        return {t, std::numeric_limits<double>::quiet_NaN()};
    }
};

} // namespace scanlib::detail
