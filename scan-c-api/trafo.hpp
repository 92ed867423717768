// The point collectors of the C interface: point-cloud layers that queue one
// point record (coordinates, attributes, time) per transformed echo for the
// readers, and mark the end of each scan frame.
#pragma once

#include "mesapi.h"

#include "scanlib/wave.hpp"
#include "scanlib/xyzset.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// A first-in-first-out queue in a ring of slots. It grows by doubling and
// keeps its slots, so a warm queue allocates nothing per record.
template <class T>
class record_ring {
public:
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }

    void push_back(const T& value)
    {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = value;
        ++count_;
    }
    // Puts a record before the oldest one.
    void push_front(const T& value)
    {
        if (count_ == slots_.size()) grow();
        head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
        slots_[head_] = value;
        ++count_;
    }
    T& front() noexcept { return slots_[head_]; }
    void pop_front() noexcept
    {
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }
    // Record i counted from the newest (0).
    T& from_back(std::size_t i) noexcept
    {
        return slots_[(head_ + count_ - 1 - i) & (slots_.size() - 1)];
    }

private:
    void grow()
    {
        std::vector<T> bigger(slots_.empty() ? 64 : 2 * slots_.size());
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

namespace mesapi_detail {

// Point time in nanoseconds from a time in seconds: 0 below 0 and for a time
// that is not a number, the largest value from 2^64 ns on.
inline std::uint64_t point_time(double seconds) noexcept
{
    const double x = seconds * 1000000000.0;
    if (!(x >= 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// Deviation truncated to a signed 32-bit integer, low 16 bits kept; 0 when it
// is not a number or lies outside the 32-bit range. Among floats, -2^31 is
// the lowest above -2^31 - 1 and 2^31 the lowest at or above 2^31.
inline std::uint16_t point_deviation(float deviation) noexcept
{
    if (!(deviation >= -2147483648.0f && deviation < 2147483648.0f)) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(deviation)));
}

} // namespace mesapi_detail

// The reader object of a point stream: a waveform layer, so that it also
// sees the wavelets of every shot.
class point3dstream_trafo final : public scanlib::wave {
public:
    struct data_t {
        mesapi_xyz32_t xyz;
        mesapi_attributes_t attributes;
        std::uint64_t time;
    };

    explicit point3dstream_trafo(bool sync_to_pps);
    ~point3dstream_trafo() override;

    // One whole packet for the layers, as dispatch() hands it on; the call
    // is bound at compile time (the class is final).
    void take(const unsigned int* begin, const unsigned int* end)
    {
        // Shots and echoes, most packets of a scan, are offered here as
        // compressed_packets::on_dispatch offers them straight: packet
        // noted, dispatch counted, on_id, the handler. Neither this class
        // nor wave overrides on_id or these two handlers, so the point
        // cloud's own are called directly, without the virtual calls.
        scanlib::package_id id;
        const unsigned int* payload = nullptr;
        switch (straight_packet(begin, end, id, payload)) {
        case straight::echo:
            if (offer(id, begin, payload, end, scanlib::echo<void>::type_index))
                scanlib::xyzset::on_echo(scanlib::echo<unsigned int const*>(payload, end));
            return;
        case straight::shot:
            if (offer(id, begin, payload, end, scanlib::laser_shot_2angles_hr<void>::type_index))
                scanlib::xyzset::on_laser_shot_2angles_hr(
                    scanlib::laser_shot_2angles_hr<unsigned int const*>(payload, end));
            return;
        case straight::none:
            break;
        }
        on_dispatch(begin, end);
    }

    void on_measurement_starting() override;
    void on_echo_transformed(echo_type type) override;
    void on_device_geometry(const scanlib::device_geometry<unsigned int const*>& p) override;
    void on_device_geometry_2(const scanlib::device_geometry_2<unsigned int const*>& p) override;
    void on_line_stop(const scanlib::line_stop<unsigned int const*>& p) override;
    void on_frame_stop(const scanlib::frame_stop<unsigned int const*>& p) override;
    void on_wave(waveform& w) override;

    // The arrays of the read in progress: records go straight to slots
    // [next, end) of all three, and only those that do not fit to the
    // queue. Slots from `first` on hold the records made while the current
    // packet is handed on; for the marks made in the same step they count
    // as still queued. Unset (end 0) outside a read.
    struct output_t {
        mesapi_xyz32_t* xyz = nullptr;
        mesapi_attributes_t* attributes = nullptr;
        std::uint64_t* time = nullptr;
        std::uint32_t first = 0;
        std::uint32_t next = 0;
        std::uint32_t end = 0;
    };
    output_t output;

    scanlib::device_geometry<void> geometry;
    bool geometry_override = false;
    std::uint32_t geometry_2[20] = {};
    bool geometry_2_override = false;
    bool end_of_frame = false;
    record_ring<data_t> queue;
    std::string meta;

protected:
    // ORs `flag` into the newest n records when the reader still holds them
    // all: queued, or put into the arrays while the current packet is handed
    // on.
    void mark_newest(std::uint64_t n, std::uint16_t flag) noexcept;

private:
    [[gnu::noinline]] void queue_record(const data_t& d);

    // The steps before the handler of a plain shot or echo (revision 0 of its
    // kind, so its only offer): false when the selector passes it over.
    bool offer(const scanlib::package_id& id, const unsigned int* begin, const unsigned int* payload,
               const unsigned int* end, unsigned type)
    {
        note_packet();
        ++dispatch_count;
        pending = true;
        current_id = id;
        if (!selector[type]) return false;
        scanlib::xyzset::on_id(current_id, scanlib::basic_package<unsigned int const*>{id, begin, payload, end});
        return true;
    }
};

// The collector of one job of a multi-job stream.
class kqsstream_trafo : public scanlib::xyzset {
public:
    struct data_t {
        mesapi_xyz32_t xyz;
        mesapi_attributes_t attributes;
        std::uint64_t time;
    };

    explicit kqsstream_trafo(bool sync_to_pps);
    ~kqsstream_trafo() override;

    void on_echo_transformed(echo_type type) override;
    void on_frame_stop(const scanlib::frame_stop<unsigned int const*>& p) override;

    bool end_of_frame = false;
    record_ring<data_t> queue;
};
