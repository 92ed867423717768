// The decompressor of packed shot and echo packets.
//
// decompressor<Owner> rebuilds the plain laser-shot and echo packets that the
// compressor packed into key and frame packets and hands them, one at a time
// and in order, to its owner's emit operations as value forms:
//
//   void emit_shot(const laser_shot_2angles<void>&);
//   void emit_shot_rad(const laser_shot_2angles_rad<void>&);
//   void emit_shot_hr(const laser_shot_2angles_hr<void>&);
//   void emit_echo(const echo<void>&);
//
// Shots and echoes arrive in separate packets: decoded shots wait in a queue
// per resolution, each with its echo count, decoded echoes in one common
// queue, and the drains pair them again: a shot, then exactly its echoes, then
// the next shot. An emit operation may throw; the entry being emitted then
// stays at the head of its queue and the next drain emits it again.
//
// There is one decompress overload per packed type, taking the type's read
// view (the packet layer calls these from its handlers), and one taking a
// whole tvk_packet, which checks the packet's length, builds the view and
// calls the overload of its type.
#pragma once

#include "scanlib/pktschema.hpp"
#include "scanlib/tvkflow.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace scanlib {
namespace detail {

// A first-in first-out queue in a ring of slots that keeps its capacity: once
// it has grown to the largest fill it sees, adding and taking entries
// allocate nothing.
template <class T>
class fifo {
public:
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    std::size_t capacity() const noexcept { return slots_.size(); }

    // The oldest entry.
    T& front() noexcept { return slots_[head_]; }
    const T& front() const noexcept { return slots_[head_]; }

    void push_back(const T& value)
    {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = value;
        ++count_;
    }
    // Adds an entry at the back and returns it to be overwritten in place: it
    // keeps whatever storage the slot's earlier entries left. When the ring
    // grows, `prepare` is applied to each new slot, so that slots used for
    // the first time later need no storage of their own then.
    template <class Prepare>
    T& push_slot(Prepare&& prepare)
    {
        if (count_ == slots_.size()) {
            const std::size_t old = slots_.size();
            grow();
            for (std::size_t i = old; i < slots_.size(); ++i) prepare(slots_[i]);
        }
        T& slot = slots_[(head_ + count_) & (slots_.size() - 1)];
        ++count_;
        return slot;
    }
    void pop_front() noexcept
    {
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }
    void clear() noexcept { head_ = count_ = 0; }

private:
    void grow()
    {
        std::vector<T> bigger(slots_.empty() ? 16 : 2 * slots_.size());
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two in size, or empty
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

} // namespace detail

template <class Owner>
class decompressor {
public:
    using words = const unsigned int*;

    // A decoded shot and the number of echoes that belong to it.
    template <class Shot>
    struct queued_shot {
        Shot shot{};
        std::uint32_t echoes = 0;
    };

    // Running values and the re-pairing of shots and echoes of the key and
    // frame packets.
    class decompressor_v1 {
    public:
        bool echo_seen = false;          // an echo packet came since the last reset
        std::uint32_t owed_echoes = 0;   // echoes still due to the last emitted shot
        bool shot_key_seen = false;      // nothing is emitted before the first shot key
        echo<void> cur_echo{};
        laser_shot_2angles<void> cur_lr{};
        laser_shot_2angles_rad<void> cur_rd{};
        laser_shot_2angles_hr<void> cur_hr{};
        detail::fifo<echo<void>> echoes;
        detail::fifo<queued_shot<laser_shot_2angles<void>>> lr_shots;
        detail::fifo<queued_shot<laser_shot_2angles_rad<void>>> rd_shots;
        detail::fifo<queued_shot<laser_shot_2angles_hr<void>>> hr_shots;

        // At a shot key after an echo packet: a new group starts, and what
        // the last one left unpaired is dropped.
        void reset_at_key() noexcept
        {
            if (!echo_seen) return;
            echoes.clear();
            lr_shots.clear();
            rd_shots.clear();
            hr_shots.clear();
            owed_echoes = 0;
            echo_seen = false;
        }

        // Emits lr and rd shots with their echoes as far as the echoes go.
        void drain(Owner* owner)
        {
            if (!shot_key_seen || !emit_owed(owner)) return;
            if (!drain_queue(owner, lr_shots, [owner](const auto& s) { owner->emit_shot(s); })) return;
            drain_queue(owner, rd_shots, [owner](const auto& s) { owner->emit_shot_rad(s); });
        }

        // Emits hr shots with their echoes as far as the echoes go.
        void drain_hr(Owner* owner)
        {
            if (!shot_key_seen || !emit_owed(owner)) return;
            drain_queue(owner, hr_shots, [owner](const auto& s) { owner->emit_shot_hr(s); });
        }

    private:
        // Emits owed echoes; false when the echo queue ran empty first.
        bool emit_owed(Owner* owner)
        {
            while (owed_echoes > 0) {
                if (echoes.empty()) return false;
                owner->emit_echo(echoes.front());
                echoes.pop_front();
                --owed_echoes;
            }
            return true;
        }

        template <class Q, class Emit>
        bool drain_queue(Owner* owner, Q& shots, Emit&& emit)
        {
            while (!shots.empty()) {
                auto& head = shots.front();
                emit(head.shot);
                owed_echoes = head.echoes;
                shots.pop_front();
                if (!emit_owed(owner)) return false;
            }
            return true;
        }
    };

    explicit decompressor(Owner* owner) noexcept : owner_(owner) {}
    decompressor(const decompressor&) = delete;
    decompressor& operator=(const decompressor&) = delete;

    // True for the packet types that decompress of a tvk_packet decodes.
    static constexpr bool decodes(unsigned type) noexcept
    {
        return (type >= package_id::packed_frame_echo && type <= package_id::packed_key_laser_shot_2angles_hr) ||
               type == package_id::packed_key_laser_shot_2angles_rad;
    }

    // Decodes one packed packet held by value. Types outside decodes() throw
    // std::runtime_error "Unknown tvk_packet for decompressor"; a packet
    // shorter than its type's fixed part throws std::range_error "Missing
    // data for sequence."; both before any state changes.
    void decompress(const tvk_packet& packet)
    {
        const words b = packet.begin;
        const words e = packet.begin + packet.size();
        switch (static_cast<package_id::type>(packet.id)) {
        case package_id::packed_frame_echo: return run<packed_frame_echo>(b, e);
        case package_id::packed_frame_echo_hr: return run<packed_frame_echo_hr>(b, e);
        case package_id::packed_frame_echo_hr_1: return run<packed_frame_echo_hr_1>(b, e);
        case package_id::packed_frame_laser_shot_2angles: return run<packed_frame_laser_shot_2angles>(b, e);
        case package_id::packed_frame_laser_shot_2angles_hr: return run<packed_frame_laser_shot_2angles_hr>(b, e);
        case package_id::packed_frame_laser_shot_2angles_rad: return run<packed_frame_laser_shot_2angles_rad>(b, e);
        case package_id::packed_key_echo: return run<packed_key_echo>(b, e);
        case package_id::packed_key_echo_hr: return run<packed_key_echo_hr>(b, e);
        case package_id::packed_key_echo_hr_1: return run<packed_key_echo_hr_1>(b, e);
        case package_id::packed_key_laser_shot_2angles: return run<packed_key_laser_shot_2angles>(b, e);
        case package_id::packed_key_laser_shot_2angles_hr: return run<packed_key_laser_shot_2angles_hr>(b, e);
        case package_id::packed_key_laser_shot_2angles_rad: return run<packed_key_laser_shot_2angles_rad>(b, e);
        default: throw std::runtime_error("Unknown tvk_packet for decompressor");
        }
    }

    // Shot keys.

    void decompress(const packed_key_laser_shot_2angles<words>& p)
    {
        v1.reset_at_key();
        v1.shot_key_seen = true;
        v1.cur_lr.f1 = p.f1;
        v1.cur_lr.f2 = p.f3;
        v1.cur_lr.f3 = p.f4;
        v1.lr_shots.push_back({v1.cur_lr, p.f2});
        v1.drain(owner_);
    }

    void decompress(const packed_key_laser_shot_2angles_rad<words>& p)
    {
        v1.reset_at_key();
        v1.shot_key_seen = true;
        v1.cur_rd.f1 = p.f1;
        v1.cur_rd.f2 = p.f3;
        v1.cur_rd.f3 = p.f4;
        v1.cur_rd.f4 = p.f5;
        v1.rd_shots.push_back({v1.cur_rd, p.f2});
        v1.drain(owner_);
    }

    void decompress(const packed_key_laser_shot_2angles_hr<words>& p)
    {
        v1.reset_at_key();
        v1.shot_key_seen = true;
        v1.cur_hr.f1 = p.f1;
        v1.cur_hr.f2 = p.f3;
        v1.cur_hr.f3 = p.f4;
        v1.hr_shots.push_back({v1.cur_hr, p.f2});
        v1.drain_hr(owner_);
    }

    // Shot frames: every shot moves by the header's steps plus its entry's
    // correction; the steps stay fixed within a frame.

    void decompress(const packed_frame_laser_shot_2angles<words>& p)
    {
        const std::uint32_t dt = p.f1;
        const std::int32_t d2 = p.f3, d3 = p.f4;
        auto& s = v1.cur_lr;
        s.f1 += dt;
        s.f2 += static_cast<std::uint32_t>(d2);
        s.f3 += static_cast<std::uint32_t>(d3);
        v1.lr_shots.push_back({s, p.f2});
        const std::uint64_t n = p.seq.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto entry = p.seq[i];
            const std::int32_t ddt = entry.r1;
            if (ddt == -2) break;  // the filler: no shot, and nothing after it
            s.f1 += static_cast<std::uint32_t>(static_cast<std::int32_t>(dt) + ddt);
            s.f2 += static_cast<std::uint32_t>(d2 + entry.r2);
            s.f3 += static_cast<std::uint32_t>(d3 + entry.r3);
            v1.lr_shots.push_back({s, entry.r4});
        }
        v1.drain(owner_);
    }

    void decompress(const packed_frame_laser_shot_2angles_rad<words>& p)
    {
        const std::uint32_t dt = p.f1;
        const std::int32_t d2 = p.f3, d3 = p.f4;
        auto& s = v1.cur_rd;
        s.f1 += dt;
        s.f2 += static_cast<std::uint32_t>(d2);
        s.f3 += static_cast<std::uint32_t>(d3);
        s.f4 = p.f5;
        v1.rd_shots.push_back({s, p.f2});
        const std::uint64_t n = p.seq.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto entry = p.seq[i];
            const std::int32_t ddt = entry.r1;
            if (ddt == -2) break;
            s.f1 += static_cast<std::uint32_t>(static_cast<std::int32_t>(dt) + ddt);
            s.f2 += static_cast<std::uint32_t>(d2 + entry.r2);
            s.f3 += static_cast<std::uint32_t>(d3 + entry.r3);
            s.f4 = entry.r5;
            v1.rd_shots.push_back({s, entry.r4});
        }
        v1.drain(owner_);
    }

    void decompress(const packed_frame_laser_shot_2angles_hr<words>& p)
    {
        const std::uint32_t dt = p.f1;
        const std::int32_t d2 = p.f3, d3 = p.f4;
        auto& s = v1.cur_hr;
        s.f1 += dt;
        s.f2 += static_cast<std::uint32_t>(d2);
        s.f3 += static_cast<std::uint32_t>(d3);
        v1.hr_shots.push_back({s, p.f2});
        const std::uint64_t n = p.seq.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto entry = p.seq[i];
            // The time step is taken as unsigned 32 bits: s1 never decreases.
            s.f1 += static_cast<std::uint32_t>(dt + static_cast<std::uint32_t>(static_cast<std::int32_t>(entry.r1)));
            s.f2 += static_cast<std::uint32_t>(d2 + entry.r2);
            s.f3 += static_cast<std::uint32_t>(d3 + entry.r3);
            v1.hr_shots.push_back({s, entry.r4});
        }
        v1.drain_hr(owner_);
    }

    // Echo keys.

    void decompress(const packed_key_echo<words>& p)
    {
        echo_key(p, false);
        v1.drain(owner_);
    }
    void decompress(const packed_key_echo_hr<words>& p)
    {
        echo_key(p, false);
        v1.drain_hr(owner_);
    }
    // The hr_1 form carries the third field as a difference from the second.
    void decompress(const packed_key_echo_hr_1<words>& p)
    {
        echo_key(p, true);
        v1.drain_hr(owner_);
    }

    // Echo frames: first differences from the previous echo; the fourth field
    // is set, not accumulated.

    void decompress(const packed_frame_echo<words>& p)
    {
        echo_frame(p);
        v1.drain(owner_);
    }
    void decompress(const packed_frame_echo_hr<words>& p)
    {
        echo_frame(p);
        v1.drain_hr(owner_);
    }
    void decompress(const packed_frame_echo_hr_1<words>& p)
    {
        v1.echo_seen = true;
        auto& e = v1.cur_echo;
        const std::uint64_t n = p.seq.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto entry = p.seq[i];
            const std::int32_t d2 = entry.r2;
            e.f1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.f1) + static_cast<std::uint32_t>(entry.r1.get()));
            e.f2 = static_cast<unsigned short>(e.f2 + d2);
            e.f3 = static_cast<short>(e.f3 + d2 + entry.r3);
            e.f4 = entry.r4;
            e.f5 = static_cast<short>(e.f5 + entry.r5);
            v1.echoes.push_back(e);
        }
        v1.drain_hr(owner_);
    }

    decompressor_v1 v1;

private:
    template <template <class> class P>
    void run(words b, words e)
    {
        using view = P<words>;
        if constexpr (view::kind == detail::payload_kind::fixed) {
            // A key is read at its fixed size, never past the packet.
            if (static_cast<std::size_t>(e - b) < view::min_words) throw std::range_error("Missing data for sequence.");
            decompress(view(b, b + view::min_words));
        } else {
            decompress(view(b, e));  // a frame's view refuses a payload shorter than its header
        }
    }

    template <class Key>
    void echo_key(const Key& p, bool third_from_second)
    {
        v1.echo_seen = true;
        auto& e = v1.cur_echo;
        e.f1 = p.f1;
        e.f2 = p.f2;
        e.f3 = third_from_second ? static_cast<short>(e.f2 + p.f3) : static_cast<short>(p.f3);
        e.f4 = p.f4;
        e.f5 = static_cast<short>(p.f5);
        v1.echoes.push_back(e);
    }

    template <class Frame>
    void echo_frame(const Frame& p)
    {
        v1.echo_seen = true;
        auto& e = v1.cur_echo;
        const std::uint64_t n = p.seq.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto entry = p.seq[i];
            e.f1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.f1) + static_cast<std::uint32_t>(entry.r1.get()));
            e.f2 = static_cast<unsigned short>(e.f2 + entry.r2);
            e.f3 = static_cast<short>(e.f3 + entry.r3);
            e.f4 = entry.r4;
            e.f5 = static_cast<short>(e.f5 + entry.r5);
            v1.echoes.push_back(e);
        }
    }

    Owner* owner_;
};

} // namespace scanlib
