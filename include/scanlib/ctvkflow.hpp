// Compressed packet streams: the compressor that packs laser shots and echoes
// into key and frame packets, and the packet streams that write through it
// and read back through the decompressor.
#pragma once

#include "scanlib/decompressor.hpp"
#include "scanlib/tvkflow.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace scanlib {
namespace detail {

// What tells the three shot kinds of the compressor apart.
struct compress_lr {
    template <class I> using shot_view = laser_shot_2angles<I>;
    using key_type = packed_key_laser_shot_2angles<void>;
    using frame_type = packed_frame_laser_shot_2angles<void>;
    using echo_key_type = packed_key_echo<void>;
    using echo_frame_type = packed_frame_echo<void>;
    static constexpr std::uint64_t max_dt = 255;
    static constexpr std::int64_t max_ddt = 1;
    static constexpr unsigned header_echoes = 255;  // largest echo count of the frame header
    static constexpr bool filler = true;             // frames end on a word boundary
    static constexpr bool field4 = false;            // the shot's field 4 is carried unchanged
    static constexpr bool hr = false;
    static constexpr std::int64_t echo_d1 = 4194303, echo_d23 = 8191, echo_d5 = 255;
};

struct compress_rd : compress_lr {
    template <class I> using shot_view = laser_shot_2angles_rad<I>;
    using key_type = packed_key_laser_shot_2angles_rad<void>;
    using frame_type = packed_frame_laser_shot_2angles_rad<void>;
    static constexpr bool filler = false;
    static constexpr bool field4 = true;
};

struct compress_hr {
    template <class I> using shot_view = laser_shot_2angles_hr<I>;
    using key_type = packed_key_laser_shot_2angles_hr<void>;
    using frame_type = packed_frame_laser_shot_2angles_hr<void>;
    using echo_key_type = packed_key_echo_hr<void>;
    using echo_frame_type = packed_frame_echo_hr<void>;
    static constexpr std::uint64_t max_dt = (1u << 28) - 1;
    static constexpr std::int64_t max_ddt = 131071;
    static constexpr unsigned header_echoes = 15;
    static constexpr bool filler = false;
    static constexpr bool field4 = false;
    static constexpr bool hr = true;
    static constexpr std::int64_t echo_d1 = 16777215, echo_d23 = 2047, echo_d5 = 1023;
};

// One shot kind of the compressor: a key shot, then a frame of up to 128
// shots as second differences, and the echoes as an echo key followed by a
// frame of first differences. Packets go to the shared output queue.
template <class K>
class compressor_v1_part {
public:
    using shot_type = typename K::template shot_view<void>;
    using key_type = typename K::key_type;
    using frame_type = typename K::frame_type;
    using echo_key_type = typename K::echo_key_type;
    using echo_frame_type = typename K::echo_frame_type;

    static constexpr std::size_t max_entries = 128;
    static constexpr std::size_t max_echo_entries = 256;
    // An entry's echo count has 4 bits.
    static constexpr unsigned entry_echoes = 15;

    explicit compressor_v1_part(std::deque<tvk_packet>& out);
    compressor_v1_part(const compressor_v1_part&) = delete;
    compressor_v1_part& operator=(const compressor_v1_part&) = delete;

    // Adds one shot.
    void compress_shot(const typename K::template shot_view<unsigned int const*>& shot) { compress_shot(shot_type(shot)); }
    void compress_shot(const shot_type& shot);
    // Adds one echo; nothing happens while the part is inactive.
    void compress_echo(const echo<unsigned int const*>& e) { compress_echo(echo<void>(e)); }
    void compress_echo(const echo<void>& e);
    // Queues every closed and the open echo key and frame.
    void close_echo();
    // Writes what the part holds and makes it inactive.
    void flush();

    bool active = false;
    std::uint32_t echo_counter = 0;
    std::uint32_t shot_state = 0;  // 0 idle, 1 key held, 2 frame open
    std::uint32_t echo_state = 0;  // 0 no echo key, 2 echo key open

private:
    void take_key(const shot_type& shot);
    void queue_key();
    bool header_fits(const shot_type& shot);
    bool entry_fits(const shot_type& shot);
    bool store_echo_count();
    void close_frame();
    void close_without_last();

    shot_type previous{};
    key_type key{};
    frame_type frame{};
    echo<void> previous_echo{};
    echo_key_type echo_key{};
    echo_frame_type echo_frame{};
    // Closed echo keys, each followed by its frame when that has entries.
    std::deque<tvk_packet> pending_echoes;
    std::deque<tvk_packet>& output;
};

extern template class compressor_v1_part<compress_lr>;
extern template class compressor_v1_part<compress_rd>;
extern template class compressor_v1_part<compress_hr>;

} // namespace detail

class compressor_v1_lr : public detail::compressor_v1_part<detail::compress_lr> {
    using compressor_v1_part::compressor_v1_part;
};
class compressor_v1_rd : public detail::compressor_v1_part<detail::compress_rd> {
    using compressor_v1_part::compressor_v1_part;
};
class compressor_v1_hr : public detail::compressor_v1_part<detail::compress_hr> {
    using compressor_v1_part::compressor_v1_part;
};

// Packs laser_shot_2angles, laser_shot_2angles_rad and laser_shot_2angles_hr
// shots and their echoes into key and frame packets; every other packet
// passes. The output is a queue that the owner empties oldest first.
class compressor {
public:
    compressor();
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;

    // Feeds one packet. Refused packets throw std::runtime_error before any
    // state changes.
    void operator<<(const tvk_packet& packet);
    // Writes what the parts hold, as a boundary packet does.
    void flush();

    bool empty() const noexcept { return queue.empty(); }
    // The oldest queued packet, and its removal.
    const tvk_packet& front() const noexcept { return queue.front(); }
    void pop() { queue.pop_front(); }
    // Moves the oldest queued packet out of the queue.
    tvk_packet take()
    {
        tvk_packet p = std::move(queue.front());
        queue.pop_front();
        return p;
    }

private:
    std::deque<tvk_packet> queue;

public:
    compressor_v1_lr lr;
    compressor_v1_rd rd;
    compressor_v1_hr hr;
};

class ctvk_istream {
public:
    explicit ctvk_istream(const std::string& name);
    explicit ctvk_istream(const char* name);
    ctvk_istream(const ctvk_istream&) = delete;
    ctvk_istream& operator=(const ctvk_istream&) = delete;
    ~ctvk_istream();

    // Announces the next packet, packed packets expanded into plain ones.
    ctvk_istream& operator>>(package_id& id);
    // Hands out the announced packet in storage of its own; an empty packet
    // when none is announced.
    ctvk_istream& operator>>(tvk_packet& packet);

    bool good() const;
    operator void*() const;
    // Bytes of the compressed input consumed.
    std::uint64_t tellg() const;
    std::shared_ptr<basic_rconnection> rdcon() const;

    struct impl;

private:
    std::unique_ptr<impl> pimpl;
};

class ctvk_ostream {
public:
    explicit ctvk_ostream(const char* name);
    explicit ctvk_ostream(const std::string& name);
    ctvk_ostream(const ctvk_ostream&) = delete;
    ctvk_ostream& operator=(const ctvk_ostream&) = delete;
    // Writes what the compressor still holds, then closes; errors are dropped.
    ~ctvk_ostream();

    // Ids are announced per output packet: this does nothing.
    ctvk_ostream& operator<<(const package_id& id);
    ctvk_ostream& operator<<(const tvk_packet& packet);
    // Writes what the compressor still holds and closes the output.
    void close();

    bool good() const;
    operator void*() const;

private:
    struct impl;
    std::unique_ptr<impl> pimpl;
};

} // namespace scanlib
