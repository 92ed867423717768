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
// The sub-package packets (packed_shot_echos_hr, "version 2", and
// packed_shot_echos_sbl_hr, "version 3") carry shots, echoes and, in version
// 3, waveform channel headers and data in delivery order: each decoded item is
// emitted at once, through emit_shot_hr, emit_echo and
//
//   void emit_sdg_channel_header(const sbl_dg_channel_header_1<void>&);
//   void emit_sdg_channel_data_compressed(const sbl_dg_channel_data_compressed<void>&);
//
// Each version keeps running values of its own for the life of the
// decompressor; the owner may have the waveform items skipped.
//
// There is one decompress overload per packed type, taking the type's read
// view (the packet layer calls these from its handlers), and one taking a
// whole tvk_packet, which checks the packet's length, builds the view and
// calls the overload of its type.
#pragma once

#include "scanlib/bitaddress.hpp"
#include "scanlib/pktschema.hpp"
#include "scanlib/tvkflow.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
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

    // Running values of one version of the sub-package decoders.
    struct subpackage_state {
        laser_shot_2angles_hr<void> shot{};
        echo<void> cur_echo{};
        std::uint32_t dt = 0;  // the steps of the last shot step
        std::int16_t d2 = 0;
        std::int16_t d3 = 0;
    };

    // Version 3 adds the waveform items under construction.
    struct subpackage_state_v3 : subpackage_state {
        sbl_dg_channel_header_1<void> header{};
        sbl_dg_channel_data_compressed<void> data{};
        bool header_sent = false;  // a channel header went out since the last shot
    };

    // `skip_waveforms`: the waveform sub-packages of version 3 are passed
    // over and nothing is rebuilt from them.
    explicit decompressor(Owner* owner, bool skip_waveforms = false) : owner_(owner), skip_waveforms_(skip_waveforms)
    {
        // The largest counts the sub-packages can carry: filled in place later.
        v3.header.seq.reserve(7);
        v3.data.seq.reserve(1023);
    }
    decompressor(const decompressor&) = delete;
    decompressor& operator=(const decompressor&) = delete;

    // True for the packet types that decompress of a tvk_packet decodes.
    static constexpr bool decodes(unsigned type) noexcept
    {
        return (type >= package_id::packed_frame_echo && type <= package_id::packed_key_laser_shot_2angles_hr) ||
               type == package_id::packed_key_laser_shot_2angles_rad || type == package_id::packed_shot_echos_hr ||
               type == package_id::packed_shot_echos_sbl_hr;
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
        case package_id::packed_shot_echos_hr: return run<packed_shot_echos_hr>(b, e);
        case package_id::packed_shot_echos_sbl_hr: return run<packed_shot_echos_sbl_hr>(b, e);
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

    // Sub-package packets. A sub-package longer than what is left of the
    // payload throws std::runtime_error "Truncated subpackage vN: <tag>"
    // before any of it is read or applied; what earlier sub-packages emitted
    // stays emitted, as for an unknown tag.

    // Version 2: 3-bit tags in the low bits of a word; tag 0 ends the packet.
    void decompress(const packed_shot_echos_hr<words>& p)
    {
        const words end = p.words() + p.bound_words();
        for (words w = p.words(); w < end;) {
            const unsigned tag = *w & 7u;
            if (tag == 0) return;
            if (tag >= 6) throw std::runtime_error("Unknown subpackage v2: " + std::to_string(tag));
            static constexpr unsigned char length[6] = {0, 3, 2, 1, 3, 2};
            if (static_cast<std::size_t>(end - w) < length[tag]) truncated(2, tag);
            decode_item(v2, tag, w);
            w += length[tag];
        }
    }

    // Version 3: the tag at a bit cursor; no end tag; tags 5 and 7 carry a
    // waveform channel header and channel data.
    void decompress(const packed_shot_echos_sbl_hr<words>& p)
    {
        const words end = p.words() + p.bound_words();
        bpl::bit_address<const unsigned*, bpl::little_endian, long> at(p.words());
        while (at.word < end) {
            // Every sub-package is whole words long: the cursor is at bit 0 here.
            const words w = at.word;
            const auto left = static_cast<std::size_t>(end - w);
            const unsigned tag = at.get<unsigned, 3>();
            at.add(3);
            switch (tag) {
            case 0:
            case 1:
            case 2: {
                static constexpr unsigned char length[3] = {3, 2, 1};
                if (left < length[tag]) truncated(3, tag);
                decode_item(v3, tag + 1, w);
                v3.header_sent = false;
                at.add(32 * long{length[tag]} - 3);
                break;
            }
            case 3:
            case 4: {
                const unsigned length = tag == 3 ? 3 : 2;
                if (left < length) truncated(3, tag);
                decode_item(v3, tag + 1, w);
                at.add(32 * long{length} - 3);
                break;
            }
            case 5: {
                // h2 at 3, n at 29, then n elements of one word.
                const unsigned n = binary::read_little_end<unsigned, 3>(w, 29);
                if (left < 1 + std::size_t{n}) truncated(3, tag);
                if (skip_waveforms_) {
                    at.add(26);
                    at.add(3 + 32 * long{n});
                    break;
                }
                auto& h = v3.header;
                h.f1 = v3.shot.f1;
                h.f2 = binary::read_little_end<unsigned short, 16>(w, 3);
                h.f3 = 0;
                h.f4 = 0;
                h.seq.resize(n);
                for (unsigned i = 0; i < n; ++i) {
                    const std::uint32_t e = w[1 + i];
                    h.seq[i].r1 = static_cast<unsigned char>(e & 0xFu);
                    h.seq[i].r2 = (e >> 4) & 0x3FFFFu;
                    h.seq[i].r3 = static_cast<unsigned short>(e >> 22);
                }
                at.add(29 + 32 * long{n});
                owner_->emit_sdg_channel_header(h);
                v3.header_sent = true;
                break;
            }
            case 7: {
                // c at 3, f1 to f4 in the second word, then c data words.
                const unsigned c = binary::read_little_end<unsigned, 10>(w, 3);
                if (left < 2 + std::size_t{c}) truncated(3, tag);
                if (skip_waveforms_) {
                    at.add(10);
                    at.add(51 + 32 * long{c});
                    break;
                }
                auto& d = v3.data;
                d.f1 = binary::read_little_end<short, 16>(w, 32);
                d.f2 = binary::read_little_end<unsigned char, 4>(w, 48);
                d.f3 = binary::read_little_end<unsigned char, 5>(w, 52);
                d.f4 = binary::read_little_end<unsigned char, 7>(w, 57);
                d.seq.resize(c);
                for (unsigned i = 0; i < c; ++i) d.seq[i].r1 = w[2 + i];
                at.add(61 + 32 * long{c});
                if (d.f2 == 5 && !v3.header_sent) {
                    // Channel 5 always follows a header: the default one.
                    auto& h = v3.header;
                    h.f1 = v3.shot.f1;
                    h.f2 = 0;
                    h.f3 = 0;
                    h.f4 = 0;
                    h.seq.resize(1);
                    h.seq[0].r1 = 5;
                    h.seq[0].r2 = 0;
                    h.seq[0].r3 = 0;
                    owner_->emit_sdg_channel_header(h);
                    v3.header_sent = true;
                }
                owner_->emit_sdg_channel_data_compressed(d);
                break;
            }
            default: throw std::runtime_error("Unknown subpackage v3: " + std::to_string(tag));
            }
        }
    }

    bool skips_waveforms() const noexcept { return skip_waveforms_; }

    decompressor_v1 v1;
    subpackage_state v2;
    subpackage_state_v3 v3;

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

    [[noreturn]] static void truncated(int version, unsigned tag)
    {
        throw std::runtime_error("Truncated subpackage v" + std::to_string(version) + ": " + std::to_string(tag));
    }

    // The shot and echo sub-packages, the same in both versions (version 2
    // tags 1 to 5), read from the sub-package's first word `w`; the caller
    // has checked that all its words are there.
    void decode_item(subpackage_state& st, unsigned tag, words w)
    {
        auto& s = st.shot;
        auto& e = st.cur_echo;
        switch (tag) {
        case 1:  // full shot
            // 49 bits, read as 64 (all within the sub-package's three words).
            s.f1 = binary::read_little_end<unsigned long, 64>(w, 3) & ((std::uint64_t{1} << 49) - 1);
            s.f2 = binary::read_little_end<unsigned, 22>(w, 52);
            s.f3 = binary::read_little_end<unsigned, 22>(w, 74);
            owner_->emit_shot_hr(s);
            return;
        case 2:  // shot step, saved for the small steps
            st.dt = binary::read_little_end<unsigned, 29>(w, 3);
            st.d2 = binary::read_little_end<short, 16>(w, 32);
            st.d3 = binary::read_little_end<short, 16>(w, 48);
            s.f1 += st.dt;
            s.f2 = (s.f2 + static_cast<std::uint32_t>(std::int32_t{st.d2})) & 0xFFFFFFu;
            s.f3 += static_cast<std::uint32_t>(std::int32_t{st.d3});
            owner_->emit_shot_hr(s);
            return;
        case 3: {  // small shot step: the saved steps plus corrections
            const std::int32_t ddt = binary::read_little_end<int, 18>(w, 3);
            const std::int32_t dd2 = binary::read_little_end<int, 6>(w, 21);
            const std::int32_t dd3 = binary::read_little_end<int, 5>(w, 27);
            // The time step is an unsigned 32-bit value: s1 never decreases.
            s.f1 += static_cast<std::uint32_t>(st.dt + static_cast<std::uint32_t>(ddt));
            s.f2 = (s.f2 + static_cast<std::uint32_t>(st.d2 + dd2)) & 0xFFFFFFu;
            s.f3 += static_cast<std::uint32_t>(st.d3 + dd3);
            owner_->emit_shot_hr(s);
            return;
        }
        case 4: {  // full echo; e3 from e2 and a difference
            e.f1 = binary::read_little_end<int, 26>(w, 3);
            e.f2 = binary::read_little_end<unsigned short, 16>(w, 29);
            const auto x = binary::read_little_end<unsigned short, 16>(w, 45);
            e.f5 = binary::read_little_end<short, 16>(w, 61);
            e.f3 = static_cast<short>(static_cast<std::uint16_t>(e.f2 + x));
            owner_->emit_echo(e);
            return;
        }
        default: {  // echo step
            const std::int32_t d1 = binary::read_little_end<int, 26>(w, 3);
            const std::int32_t d2 = binary::read_little_end<int, 14>(w, 29);
            const std::int32_t d3 = binary::read_little_end<int, 10>(w, 43);
            const std::int32_t d5 = binary::read_little_end<int, 11>(w, 53);
            e.f1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.f1) + static_cast<std::uint32_t>(d1));
            e.f2 = static_cast<unsigned short>(e.f2 + d2);
            e.f3 = static_cast<short>(static_cast<std::uint16_t>(e.f3 + d2 + d3));
            e.f5 = static_cast<short>(static_cast<std::uint16_t>(e.f5 + d5));
            owner_->emit_echo(e);
            return;
        }
        }
    }

    Owner* owner_;
    bool skip_waveforms_;
};

} // namespace scanlib
