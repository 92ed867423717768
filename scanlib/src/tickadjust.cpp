// Clock compensation: counter unwrapping and PPS synchronisation.
#include "scanlib/tickadjust.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

namespace scanlib::detail {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Length of a day and of a week in milliseconds and in microseconds: a sync
// time smaller than the previous one has rolled over one of them.
constexpr std::uint32_t day_ms = 86400000u;
constexpr std::uint32_t week_ms = 604800000u;
constexpr std::uint64_t day_us = 86400000000ull;
constexpr std::uint64_t week_us = 604800000000ull;

// Largest deviation of a measured rate from 1 that is accepted.
constexpr double tolerance = 1e-3;
constexpr double hr_tolerance = 1e-5;

// Wrap counts are kept as unsigned words; a realignment can leave one at -1
// (a counter value in the range before the first sync point), so they enter
// the time as two's complement values.
double wraps_as_double(std::uint32_t w) { return static_cast<double>(static_cast<std::int32_t>(w)); }
double wraps_as_double(std::uint64_t w) { return static_cast<double>(static_cast<std::int64_t>(w)); }

// Truncates toward zero into a signed 32-bit integer, saturating at the ends
// and giving 0 for NaN.
std::int32_t truncate_i32(double x)
{
    if (std::isnan(x))
        return 0;
    if (x <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    if (x >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(x);
}

// The wrap count j in {k-1, k, k+1}, k = trunc(d / P), that puts a counter
// value nearest to the newest sync point: the smallest |d - j P|, ties going
// to the larger j. The result stays within the signed 32-bit range.
std::int32_t realigned_wraps(double d, double period)
{
    const std::int64_t k = truncate_i32(d / period);
    std::int64_t best = k - 1;
    double best_dist = std::fabs(d - static_cast<double>(best) * period);
    for (std::int64_t j = k; j <= k + 1; ++j) {
        const double dist = std::fabs(d - static_cast<double>(j) * period);
        if (dist <= best_dist) {
            best = j;
            best_dist = dist;
        }
    }
    best = std::clamp<std::int64_t>(best, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(best);
}

} // namespace

std::atomic<int> clock_compensator::id_max{0};

clock_compensator::clock_compensator()
    : id_(id_max.fetch_add(1, std::memory_order_relaxed))
{
    init(1e-7, 1e-3, 1e-12, 1e-6, 49, 0);
}

void clock_compensator::init(double counter_unit, double time_unit)
{
    last_sync_time_ = accumulated_time_ = last_sync_counter_ = sync_wraps_ = 0;
    hr_last_sync_time_ = hr_accumulated_time_ = hr_last_sync_counter_ = hr_sync_wraps_ = 0;
    last_unwrap_ = unwrap_wraps_ = 0;
    hr_last_unwrap_ = hr_unwrap_wraps_ = 0;
    mask_ = max_ = 0xFFFFFFFFu;
    hr_mask_ = hr_max_ = ~std::uint64_t{0};
    wrap_threshold_ = 0x3FFFFFFFu;
    hr_wrap_threshold_ = 0x3FFFFFFFu;

    unwrap_started_ = synced_ = locked = valid_ = false;
    sync_loss_limit_ = 1.5;
    pulse_repetition_rate = nan;

    counter_unit_ = counter_unit;
    time_unit_ = time_unit;
    hr_counter_unit_ = counter_unit * 1.9073486328125e-06; // 2^-19

    history_.clear();
    history_.push_back(state_t{0.0, 1.0, 0.0});
    hr_period_ = static_cast<double>(hr_max_) * hr_counter_unit_ + hr_counter_unit_;
}

void clock_compensator::init(double counter_unit, double time_unit, double hr_counter_unit,
                             double hr_time_unit)
{
    init(counter_unit, time_unit);
    hr_counter_unit_ = hr_counter_unit;
    hr_time_unit_ = hr_time_unit;
    hr_mask_ = hr_max_ = (std::uint64_t{1} << 49) - 1;
    derive_narrow_mask();
    hr_period_ = static_cast<double>(hr_max_) * hr_counter_unit_ + hr_counter_unit_;
}

void clock_compensator::init(double counter_unit, double time_unit, double hr_counter_unit,
                             double hr_time_unit, unsigned int hr_bits,
                             unsigned long wrap_threshold)
{
    init(counter_unit, time_unit, hr_counter_unit, hr_time_unit);
    // A counter of 1 to 63 bits; anything else would make the shift undefined.
    const unsigned bits = std::clamp(hr_bits, 1u, 63u);
    hr_mask_ = hr_max_ = (std::uint64_t{1} << bits) - 1;
    derive_narrow_mask();
    if (wrap_threshold != 0) {
        hr_wrap_threshold_ = wrap_threshold;
        wrap_threshold_ = static_cast<std::uint32_t>(wrap_threshold);
    } else {
        hr_wrap_threshold_ = hr_mask_ >> 2;
        wrap_threshold_ = mask_ >> 2;
    }
    hr_period_ = static_cast<double>(hr_max_) * hr_counter_unit_ + hr_counter_unit_;
}

// The 32-bit counter is the high-resolution counter with the bits below one
// 32-bit tick dropped: shift by e - 1, where the unit ratio is m * 2^e.
void clock_compensator::derive_narrow_mask()
{
    const double ratio = counter_unit_ / hr_counter_unit_;
    int shift = 0;
    if (std::isfinite(ratio) && ratio > 0.0) {
        int e = 0;
        std::frexp(ratio, &e);
        // A ratio below 1 (or beyond the counter) gives no meaningful
        // shift; keep it within the word.
        shift = std::clamp(e - 1, 0, 63);
    }
    mask_ = max_ = static_cast<std::uint32_t>(hr_mask_ >> shift);
}

void clock_compensator::drop_passed_sync_points(double t)
{
    // While a later sync point is at or before t (the history is never empty).
    for (auto next = std::next(history_.begin()); next != history_.end() && t > next->internal_time;
         next = std::next(history_.begin()))
        history_.pop_front();
}

std::pair<double, double> clock_compensator::unwrap(unsigned int counter)
{
    const std::uint32_t c = counter & mask_;
    if (last_unwrap_ > c && last_unwrap_ - c > wrap_threshold_)
        ++unwrap_wraps_;
    last_unwrap_ = c;

    const double period = static_cast<double>(max_) * counter_unit_ + counter_unit_;
    if (!unwrap_started_) {
        unwrap_started_ = true;
        history_.erase(history_.begin(), history_.end() - 1);
        if (valid_) {
            const double d = history_.back().internal_time - static_cast<double>(c) * counter_unit_;
            unwrap_wraps_ = static_cast<std::uint32_t>(realigned_wraps(d, period));
        }
    }
    const double t = static_cast<double>(c) * counter_unit_ + period * wraps_as_double(unwrap_wraps_);
    return unwrap_at(t);
}

void clock_compensator::start_unwrap_hr(std::uint64_t c, double period)
{
    unwrap_started_ = true;
    history_.erase(history_.begin(), history_.end() - 1);
    if (valid_) {
        const double d = history_.back().internal_time - static_cast<double>(c) * hr_counter_unit_;
        // Sign-extended into the 64-bit count.
        hr_unwrap_wraps_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(realigned_wraps(d, period)));
    }
}

std::pair<double, double> clock_compensator::sync(unsigned int counter, unsigned int time)
{
    state_t s = history_.back();
    const std::uint32_t c = counter & mask_;
    if (time == last_sync_time_ || c == last_sync_counter_)
        return {s.internal_time, s.external_time};

    const bool wrapped = last_sync_counter_ > c;
    std::uint32_t ticks = c - last_sync_counter_;
    if (wrapped)
        ticks += max_ + 1u;

    std::uint32_t dt = time - last_sync_time_;
    if (last_sync_time_ > time)
        dt += last_sync_time_ < day_ms ? day_ms : week_ms;

    const std::uint32_t a = accumulated_time_ + dt;
    s.external_time = static_cast<double>(a) * time_unit_;
    const double r = static_cast<double>(dt) * time_unit_ /
                     (static_cast<double>(ticks) * counter_unit_);

    if (locked) {
        // Smooth the rate; a sync point out of tolerance leaves no trace, so
        // the next one is measured over the longer interval.
        s.rate = 0.5 * r + 0.5 * s.rate;
        if (!(std::fabs(1.0 - s.rate) < tolerance))
            return {s.internal_time, s.external_time};
    } else {
        s.rate = r;
        if (synced_) {
            if (std::fabs(1.0 - r) < tolerance) {
                history_.clear();
                locked = valid_ = true;
            }
        } else {
            synced_ = true;
            if (!valid_ && unwrap_started_)
                sync_wraps_ = unwrap_wraps_;
            if (!std::isnan(pulse_repetition_rate))
                sync_loss_limit_ = 0.5 / (pulse_repetition_rate * std::max(5e-8, counter_unit_));
        }
    }

    last_sync_time_ = time;
    accumulated_time_ = a;
    if (wrapped)
        ++sync_wraps_;
    last_sync_counter_ = c;
    s.internal_time = (static_cast<double>(max_) * counter_unit_ + counter_unit_) *
                          wraps_as_double(sync_wraps_) +
                      static_cast<double>(c) * counter_unit_;
    history_.push_back(s);
    return {s.internal_time, s.external_time};
}

std::pair<double, double> clock_compensator::sync_hr(unsigned long counter, unsigned long time)
{
    state_t s = history_.back();
    const std::uint64_t c = counter & hr_mask_;
    if (time == hr_last_sync_time_ || c == hr_last_sync_counter_)
        return {s.internal_time, s.external_time};

    const bool wrapped = hr_last_sync_counter_ > c;
    std::uint64_t ticks = c - hr_last_sync_counter_;
    if (wrapped)
        ticks += hr_max_ + 1u;

    std::uint64_t dt = time - hr_last_sync_time_;
    if (hr_last_sync_time_ > time)
        dt += hr_last_sync_time_ < day_us ? day_us : week_us;

    const std::uint64_t a = hr_accumulated_time_ + dt;
    s.external_time = static_cast<double>(a) * hr_time_unit_;
    const double r = static_cast<double>(dt) * hr_time_unit_ /
                     (static_cast<double>(ticks) * hr_counter_unit_);

    // The high-resolution rate is taken as measured, without smoothing.
    s.rate = r;
    const bool in_tolerance = std::fabs(1.0 - r) < hr_tolerance;
    if (locked) {
        if (!in_tolerance)
            return {s.internal_time, s.external_time};
    } else if (synced_) {
        if (in_tolerance) {
            history_.clear();
            locked = valid_ = true;
        }
    } else {
        synced_ = true;
        if (!valid_ && unwrap_started_)
            hr_sync_wraps_ = hr_unwrap_wraps_;
        if (!std::isnan(pulse_repetition_rate))
            sync_loss_limit_ = 0.5 / (pulse_repetition_rate * std::max(5e-8, hr_counter_unit_));
    }

    hr_last_sync_time_ = time;
    hr_accumulated_time_ = a;
    if (wrapped)
        ++hr_sync_wraps_;
    hr_last_sync_counter_ = c;
    s.internal_time = (static_cast<double>(hr_max_) * hr_counter_unit_ + hr_counter_unit_) *
                          wraps_as_double(hr_sync_wraps_) +
                      static_cast<double>(c) * hr_counter_unit_;
    history_.push_back(s);
    return {s.internal_time, s.external_time};
}

} // namespace scanlib::detail
