#include "scanlib/ctvkflow.hpp"

#include <stdexcept>

namespace scanlib {

namespace detail {

namespace {

constexpr bool within(std::int64_t v, std::int64_t limit) noexcept { return v >= -limit && v <= limit; }

} // namespace

template <class K>
compressor_v1_part<K>::compressor_v1_part(std::deque<tvk_packet>& out) : output(out)
{
    // One slot more than the entries for the filler.
    frame.seq.reserve(max_entries + 1);
    echo_frame.seq.reserve(max_echo_entries);
}

template <class K>
void compressor_v1_part<K>::take_key(const shot_type& shot)
{
    key.f1 = shot.f1;
    key.f3 = shot.f2;
    key.f4 = shot.f3;
    if constexpr (K::field4) key.f5 = shot.f4;
}

template <class K>
void compressor_v1_part<K>::queue_key()
{
    key.f2 = static_cast<unsigned char>(echo_counter);
    output.emplace_back(key);
    echo_counter = 0;
}

template <class K>
bool compressor_v1_part<K>::header_fits(const shot_type& shot)
{
    if (shot.f1 < key.f1 || shot.f1 - key.f1 > K::max_dt) return false;
    const std::int64_t d2 = std::int64_t{shot.f2} - std::int64_t{key.f3};
    const std::int64_t d3 = std::int64_t{shot.f3} - std::int64_t{key.f4};
    if (!within(d2, 32767) || !within(d3, 32767)) return false;
    frame.f1 = static_cast<decltype(frame.f1)>(shot.f1 - key.f1);
    frame.f2 = 0;
    frame.f3 = static_cast<short>(d2);
    frame.f4 = static_cast<short>(d3);
    if constexpr (K::field4) frame.f5 = shot.f4;
    frame.seq.clear();
    return true;
}

template <class K>
bool compressor_v1_part<K>::entry_fits(const shot_type& shot)
{
    const std::int64_t dt = frame.f1;
    std::int64_t ddt;
    if constexpr (K::hr) {
        // The reader adds the step as an unsigned 32-bit value: it never goes back.
        if (shot.f1 < previous.f1 || shot.f1 - previous.f1 > static_cast<std::uint64_t>(dt + K::max_ddt))
            return false;
        ddt = static_cast<std::int64_t>(shot.f1 - previous.f1) - dt;
    } else {
        ddt = std::int64_t{shot.f1} - std::int64_t{previous.f1} - dt;
    }
    const std::int64_t dd2 = std::int64_t{shot.f2} - std::int64_t{previous.f2} - frame.f3;
    const std::int64_t dd3 = std::int64_t{shot.f3} - std::int64_t{previous.f3} - frame.f4;
    if (!within(ddt, K::max_ddt) || !within(dd2, 15) || !within(dd3, 15)) return false;
    auto& entry = frame.seq.emplace_back();
    entry.r1 = static_cast<decltype(entry.r1)>(ddt);
    entry.r2 = static_cast<signed char>(dd2);
    entry.r3 = static_cast<signed char>(dd3);
    entry.r4 = 0;
    if constexpr (K::field4) entry.r5 = shot.f4;
    return true;
}

// The echo count of the frame's last shot goes into the header or into the
// last entry; false, with nothing stored, when it does not fit there.
template <class K>
bool compressor_v1_part<K>::store_echo_count()
{
    if (frame.seq.empty()) {
        if (echo_counter > K::header_echoes) return false;
        frame.f2 = static_cast<unsigned char>(echo_counter);
    } else {
        if (echo_counter > entry_echoes) return false;
        frame.seq.back().r4 = static_cast<unsigned char>(echo_counter);
    }
    echo_counter = 0;
    return true;
}

template <class K>
void compressor_v1_part<K>::close_frame()
{
    if constexpr (K::filler) {
        if (frame.seq.size() % 2 == 0) frame.seq.emplace_back().r1 = -2;
    }
    output.emplace_back(frame);
    close_echo();
}

// The frame's last shot has more echoes than its count field holds: it
// leaves the frame, which closes without it (and is not written when no shot
// is left), and goes out as a key of its own before the echoes.
template <class K>
void compressor_v1_part<K>::close_without_last()
{
    if (!frame.seq.empty()) {
        frame.seq.pop_back();
        if constexpr (K::filler) {
            if (frame.seq.size() % 2 == 0) frame.seq.emplace_back().r1 = -2;
        }
        output.emplace_back(frame);
    }
    take_key(previous);
    queue_key();
    close_echo();
}

template <class K>
void compressor_v1_part<K>::compress_shot(const shot_type& shot)
{
    switch (shot_state) {
    case 0:
        take_key(shot);
        shot_state = 1;
        active = true;
        return;
    case 1:
        queue_key();
        if (header_fits(shot)) {
            previous = shot;
            shot_state = 2;
        } else {
            take_key(shot);
        }
        return;
    default:
        if (!store_echo_count()) {
            close_without_last();
        } else if (frame.seq.size() < max_entries && entry_fits(shot)) {
            previous = shot;
            return;
        } else {
            close_frame();
        }
        take_key(shot);
        shot_state = 1;
        return;
    }
}

template <class K>
void compressor_v1_part<K>::compress_echo(const echo<void>& e)
{
    if (!active) return;
    ++echo_counter;
    if (echo_state == 2) {
        const std::int64_t d1 = std::int64_t{e.f1} - previous_echo.f1;
        const std::int64_t d2 = std::int64_t{e.f2} - previous_echo.f2;
        const std::int64_t d3 = std::int64_t{e.f3} - previous_echo.f3;
        const std::int64_t d5 = std::int64_t{e.f5} - previous_echo.f5;
        if (echo_frame.seq.size() < max_echo_entries && e.f4 < 16 && within(d1, K::echo_d1) &&
            within(d2, K::echo_d23) && within(d3, K::echo_d23) && within(d5, K::echo_d5)) {
            auto& entry = echo_frame.seq.emplace_back();
            entry.r1 = static_cast<std::int32_t>(d1);
            entry.r2 = static_cast<short>(d2);
            entry.r3 = static_cast<short>(d3);
            entry.r4 = static_cast<unsigned char>(e.f4);
            entry.r5 = static_cast<short>(d5);
            previous_echo = e;
            return;
        }
        // The open key and frame wait for close_echo; this echo starts a new key.
        pending_echoes.emplace_back(echo_key);
        if (!echo_frame.seq.empty()) pending_echoes.emplace_back(echo_frame);
    }
    echo_key.f1 = e.f1;
    echo_key.f2 = e.f2;
    echo_key.f3 = e.f3;
    echo_key.f4 = e.f4;
    echo_key.f5 = static_cast<unsigned short>(e.f5);
    echo_frame.seq.clear();
    previous_echo = e;
    echo_state = 2;
}

template <class K>
void compressor_v1_part<K>::close_echo()
{
    for (auto& p : pending_echoes) output.push_back(std::move(p));
    pending_echoes.clear();
    if (echo_state == 2) {
        output.emplace_back(echo_key);
        if (!echo_frame.seq.empty()) output.emplace_back(echo_frame);
    }
    echo_state = 0;
}

template <class K>
void compressor_v1_part<K>::flush()
{
    if (!active) return;
    active = false;
    if (shot_state == 1) {
        queue_key();
        close_echo();
    } else if (shot_state == 2) {
        if (store_echo_count())
            close_frame();
        else
            close_without_last();
    }
    echo_counter = 0;
    shot_state = 0;
}

template class compressor_v1_part<compress_lr>;
template class compressor_v1_part<compress_rd>;
template class compressor_v1_part<compress_hr>;

} // namespace detail

// ---------------------------------------------------------------------------
// compressor

namespace {

// A packet of the exact id and length of type P: only such packets are
// compressed, so that nothing of a longer, shorter or newer packet is lost.
template <template <class> class P>
bool exact_form(const tvk_packet& p) noexcept
{
    return p.id == package_id(P<void>::main_id, P<void>::sub_id) && p.size() == P<void>::min_words;
}

[[noreturn]] void refuse() { throw std::runtime_error("Incompressible data packet: unsupported packet type"); }

} // namespace

compressor::compressor() : queue(), lr(queue), rd(queue), hr(queue) {}

void compressor::flush()
{
    lr.flush();
    rd.flush();
    hr.flush();
}

void compressor::operator<<(const tvk_packet& p)
{
    const unsigned int* const b = p.begin;
    const unsigned int* const e = p.begin + p.size();
    switch (static_cast<package_id::type>(p.id)) {
    case package_id::echo:
    case package_id::echo_1: {
        const bool plain = static_cast<package_id::type>(p.id) == package_id::echo;
        if (!(plain ? exact_form<echo>(p) : exact_form<echo_1>(p))) break;
        // At most one part is active: a shot flushes the parts of other kinds.
        detail::compressor_v1_part<detail::compress_lr>* l = lr.active ? &lr : nullptr;
        detail::compressor_v1_part<detail::compress_rd>* r = rd.active ? &rd : nullptr;
        detail::compressor_v1_part<detail::compress_hr>* h = hr.active ? &hr : nullptr;
        if (!l && !r && !h) break;  // no shot to belong to: the echo passes unchanged
        if ((l && l->echo_counter >= 255) || (r && r->echo_counter >= 255) || (h && h->echo_counter >= 255))
            throw std::runtime_error("Incompressible data packet: too many echoes");
        echo<void> value;
        if (plain) {
            value = echo<void>(echo<const unsigned int*>(b, e));
        } else {
            const echo_1<void> one(echo_1<const unsigned int*>(b, e));
            value.f1 = one.f1;
            value.f2 = one.f2;
            value.f3 = static_cast<short>(one.f2 + one.f3);
            value.f4 = 0;
            value.f5 = one.f5;
        }
        lr.compress_echo(value);
        rd.compress_echo(value);
        hr.compress_echo(value);
        return;
    }
    case package_id::laser_shot_2angles: {
        if (!exact_form<laser_shot_2angles>(p)) break;
        const laser_shot_2angles<void> shot(laser_shot_2angles<const unsigned int*>(b, e));
        // Keys carry 24 bits of field 2.
        if (shot.f2 >= (1u << 24)) refuse();
        rd.flush();
        hr.flush();
        lr.compress_shot(shot);
        return;
    }
    case package_id::laser_shot_2angles_rad: {
        if (!exact_form<laser_shot_2angles_rad>(p)) break;
        const laser_shot_2angles_rad<void> shot(laser_shot_2angles_rad<const unsigned int*>(b, e));
        if (shot.f2 >= (1u << 24)) refuse();
        lr.flush();
        hr.flush();
        rd.compress_shot(shot);
        return;
    }
    case package_id::laser_shot_2angles_hr: {
        if (!exact_form<laser_shot_2angles_hr>(p)) break;
        lr.flush();
        rd.flush();
        hr.compress_shot(laser_shot_2angles_hr<const unsigned int*>(b, e));
        return;
    }
    case package_id::frame_start:
    case package_id::frame_start_dn:
    case package_id::frame_start_up:
    case package_id::frame_stop:
    case package_id::line_start:
    case package_id::line_start_dn:
    case package_id::line_start_up:
    case package_id::line_stop:
    case package_id::meas_stop:
        flush();
        break;
    case package_id::laser_echo:
    case package_id::laser_echo_qual:
    case package_id::laser_shot:
    case package_id::laser_shot_1angle:
    case package_id::laser_shot_3angles:
    case package_id::laser_shot_6angles:
        refuse();
    default:
        break;
    }
    queue.emplace_back(p);
}

// ---------------------------------------------------------------------------
// ctvk_istream

struct ctvk_istream::impl {
    explicit impl(const std::string& name) : input(name), decoder(this) {}

    // Each rebuilt packet is written into the next slot of the ring; a
    // slot's words keep their capacity, so steady reading allocates nothing.
    template <template <class> class P>
    void queue(const P<void>& v)
    {
        // Every slot holds at least the largest shot's four words.
        tvk_packet& slot = expanded.push_slot([](tvk_packet& fresh) { fresh.words.reserve(4); });
        const std::size_t n = v.size_in_words();
        slot.id = package_id(P<void>::main_id, P<void>::sub_id);
        slot.words.assign(n, 0u);
        if (n == 0) {
            slot.begin = slot.end = nullptr;
            return;
        }
        slot.begin = slot.words.data();
        slot.end = slot.words.data() + n;
        P<unsigned int*> view(slot.words.data(), slot.words.data() + n);
        view = v;
    }

    void emit_shot(const laser_shot_2angles<void>& v) { queue(v); }
    void emit_shot_rad(const laser_shot_2angles_rad<void>& v) { queue(v); }
    void emit_shot_hr(const laser_shot_2angles_hr<void>& v) { queue(v); }
    void emit_echo(const echo<void>& v) { queue(v); }
    void emit_sdg_channel_header(const sbl_dg_channel_header_1<void>& v) { queue(v); }
    void emit_sdg_channel_data_compressed(const sbl_dg_channel_data_compressed<void>& v) { queue(v); }

    // Gives a packed packet to the decompressor; false for other packets.
    bool expand(const tvk_packet& p)
    {
        const auto type = static_cast<package_id::type>(p.id);
        const unsigned int* const b = p.begin;
        switch (type) {
        case package_id::packed_frame_laser_shot_2angles:
        case package_id::packed_frame_laser_shot_2angles_rad:
        case package_id::packed_frame_laser_shot_2angles_hr:
            // Before the first key the running values are made up: dropped.
            if (!decoder.v1.shot_key_seen) return true;
            break;
        case package_id::packed_key_laser_shot_2angles_hr_mta:
            // Read as the hr key it extends: its first four words.
            if (p.size() < 4) throw std::range_error("Missing data for sequence.");
            decoder.decompress(packed_key_laser_shot_2angles_hr<const unsigned int*>(b, b + 4));
            return true;
        default:
            if (!decoder.decodes(type)) return false;
        }
        decoder.decompress(p);
        return true;
    }

    // Forgets the announced packet; a rebuilt one leaves the ring.
    void release()
    {
        if (ring_front) expanded.pop_front();
        announced = nullptr;
        ring_front = nullptr;
    }

    tvk_istream input;
    tvk_packet current;                     // a window into the input's buffer
    const tvk_packet* announced = nullptr;  // the packet the next hand-out gives
    const tvk_packet* ring_front = nullptr; // set while it is the ring's oldest, which nothing moves meanwhile
    bool at_end = false;
    detail::fifo<tvk_packet> expanded;
    decompressor<impl> decoder;
};

ctvk_istream::ctvk_istream(const std::string& name) : pimpl(new impl(name)) {}
ctvk_istream::ctvk_istream(const char* name) : ctvk_istream(std::string(name ? name : "")) {}
ctvk_istream::~ctvk_istream() = default;

ctvk_istream& ctvk_istream::operator>>(package_id& id)
{
    impl& s = *pimpl;
    s.release();
    for (;;) {
        if (!s.expanded.empty()) {
            s.announced = s.ring_front = &s.expanded.front();
            id = s.announced->id;
            return *this;
        }
        if (s.at_end) return *this;
        package_id got;
        if (s.input.is_open()) s.input >> got;
        if (!s.input.is_open() || s.input.eof()) {
            s.at_end = true;
            return *this;
        }
        s.input >> s.current;
        if (!s.expand(s.current)) {
            s.announced = &s.current;
            id = got;
            return *this;
        }
    }
}

ctvk_istream& ctvk_istream::operator>>(tvk_packet& packet)
{
    impl& s = *pimpl;
    if (!s.announced) {
        packet = tvk_packet();
        return *this;
    }
    // Copied into the packet's own words, which keep their capacity.
    const tvk_packet& a = *s.announced;
    packet.id = a.id;
    packet.words.assign(a.begin, a.begin + a.size());
    packet.begin = packet.words.empty() ? nullptr : packet.words.data();
    packet.end = packet.words.empty() ? nullptr : packet.words.data() + packet.words.size();
    s.release();
    return *this;
}

bool ctvk_istream::good() const { return !pimpl->at_end; }
ctvk_istream::operator void*() const { return good() ? const_cast<ctvk_istream*>(this) : nullptr; }
std::uint64_t ctvk_istream::tellg() const { return pimpl->input.tellg(); }
std::shared_ptr<basic_rconnection> ctvk_istream::rdcon() const { return pimpl->input.rdcon(); }

// ---------------------------------------------------------------------------
// ctvk_ostream

struct ctvk_ostream::impl {
    explicit impl(const std::string& name) : output(name, true) {}

    // Writes every packet the compressor has queued, oldest first. A packet
    // the output refuses leaves the queue with its error, as it would when
    // written to the packet stream directly, so that it does not block the
    // packets after it.
    void write_queued()
    {
        while (!packer.empty()) {
            const tvk_packet p = packer.take();
            output << p.id;
            output << p;
        }
    }

    tvk_ostream output;
    compressor packer;
};

ctvk_ostream::ctvk_ostream(const char* name) : ctvk_ostream(std::string(name ? name : "")) {}
ctvk_ostream::ctvk_ostream(const std::string& name) : pimpl(new impl(name)) {}

ctvk_ostream::~ctvk_ostream()
{
    try {
        close();
    } catch (...) {
    }
}

ctvk_ostream& ctvk_ostream::operator<<(const package_id&) { return *this; }

ctvk_ostream& ctvk_ostream::operator<<(const tvk_packet& packet)
{
    impl& s = *pimpl;
    // A closed stream would only gather packets that are never written.
    if (!s.output.is_open()) throw std::runtime_error("ctvk_ostream: stream is not open");
    s.packer << packet;
    s.write_queued();
    return *this;
}

void ctvk_ostream::close()
{
    impl& s = *pimpl;
    if (!s.output.is_open()) return;
    s.packer.flush();
    s.write_queued();
    s.output.close();
}

bool ctvk_ostream::good() const { return pimpl->output.is_open(); }
ctvk_ostream::operator void*() const { return good() ? const_cast<ctvk_ostream*>(this) : nullptr; }

} // namespace scanlib
