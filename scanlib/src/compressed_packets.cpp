/*
 * Rebuilds ordinary shot, echo and channel packets from packed packets and hands each to the
 * regular packet handlers as if it had come straight from the stream. Each packed handler passes
 * its packet to a decompressor owned by impl, which calls back the emit_* methods. Each emit_*
 * zeroes the head of one shared scratch buffer, writes the rebuilt value there through a typed
 * view and calls the base handlers with a read-only view of those words. on_dispatch clears the
 * per-dispatch flag and counts the packet, so count() adds one only for the second and later
 * packets rebuilt in the same dispatch. Packed shot frames are decoded only after some shot key
 * has been decompressed.
 */
#include "scanlib/compressed_packets.hpp"

#include "scanlib/decompressor.hpp"

#include <algorithm>
#include <cstddef>

namespace scanlib {

// Callback target of the decompressor; every rebuilt packet passes through its scratch buffer, so
// a handler must not keep a view past its call.
struct compressed_packets::impl {
    // The largest rebuilt packet: channel data of 1 + 2048 words.
    static constexpr std::size_t scratch_words = 2049;

    // All six views cover the same scratch words; the decoder gets this impl so that its output
    // lands in the emit_* methods below.
    impl(compressed_packets* o, bool skip_waveforms)
        : owner(o),
          base(*o),
          decoder(this, skip_waveforms),
          lr_view(scratch, scratch + scratch_words),
          rd_view(scratch, scratch + scratch_words),
          hr_view(scratch, scratch + scratch_words),
          echo_view(scratch, scratch + scratch_words),
          header_view(scratch, scratch + scratch_words),
          data_view(scratch, scratch + scratch_words)
    {
    }

    // Counts every rebuilt packet after the first of a dispatch (on_dispatch
    // counted that one).
    void count() noexcept
    {
        // Example: a packed frame yielding three shots in one dispatch. on_dispatch counted one,
        // the first emit only sets emitted, and the second and third each add one, for three in
        // all.
        if (emitted)
            ++owner->packet_count_;
        else
            emitted = true;
    }

    // Writes a value form into the zeroed head of the scratch buffer, so that
    // no bit of an earlier packet shows between the fields; returns its length.
    template <template <class> class P>
    std::size_t write(P<unsigned int*>& view, const P<void>& value)
    {
        // Only the first n words are cleared; words past n may hold an earlier packet, but every
        // view handed on ends at scratch + n.
        const std::size_t n = value.size_in_words();
        std::fill_n(scratch, n, 0u);
        view = value;
        return n;
    }

    void emit_shot(const laser_shot_2angles<void>& v)
    {
        count();
        const std::size_t n = write(lr_view, v);
        const unsigned int* const b = scratch;
        // The same words are offered as the two-angle, one-angle and plain shot forms, so a
        // handler overriding any of these forms receives the shot.
        base.on_laser_shot_2angles(laser_shot_2angles<const unsigned int*>(b, b + n));
        base.on_laser_shot_1angle(laser_shot_1angle<const unsigned int*>(b, b + n));
        base.on_laser_shot(laser_shot<const unsigned int*>(b, b + n));
    }
    void emit_shot_rad(const laser_shot_2angles_rad<void>& v)
    {
        count();
        const std::size_t n = write(rd_view, v);
        base.on_laser_shot_2angles_rad(laser_shot_2angles_rad<const unsigned int*>(scratch, scratch + n));
    }
    void emit_shot_hr(const laser_shot_2angles_hr<void>& v)
    {
        count();
        const std::size_t n = write(hr_view, v);
        base.on_laser_shot_2angles_hr(laser_shot_2angles_hr<const unsigned int*>(scratch, scratch + n));
    }
    void emit_echo(const echo<void>& v)
    {
        count();
        const std::size_t n = write(echo_view, v);
        base.on_echo(echo<const unsigned int*>(scratch, scratch + n));
    }
    void emit_sdg_channel_header(const sbl_dg_channel_header_1<void>& v)
    {
        count();
        const std::size_t n = write(header_view, v);
        base.on_sbl_dg_channel_header_1(sbl_dg_channel_header_1<const unsigned int*>(scratch, scratch + n));
    }
    void emit_sdg_channel_data_compressed(const sbl_dg_channel_data_compressed<void>& v)
    {
        count();
        const std::size_t n = write(data_view, v);
        base.on_sbl_dg_channel_data_compressed(
            sbl_dg_channel_data_compressed<const unsigned int*>(scratch, scratch + n));
    }

    compressed_packets* owner;
    basic_packets& base;  // handlers called through it reach the most derived override
    bool emitted = false;          // a packet was rebuilt in this dispatch
    bool shot_key_seen = false;    // shot frames before the first shot key are dropped
    unsigned int scratch[scratch_words] = {};
    decompressor<impl> decoder;
    laser_shot_2angles<unsigned int*> lr_view;
    laser_shot_2angles_rad<unsigned int*> rd_view;
    laser_shot_2angles_hr<unsigned int*> hr_view;
    echo<unsigned int*> echo_view;
    sbl_dg_channel_header_1<unsigned int*> header_view;
    sbl_dg_channel_data_compressed<unsigned int*> data_view;
};

compressed_packets::compressed_packets(bool skip_waveforms) : pimpl(new impl(this, skip_waveforms)) {}

compressed_packets::~compressed_packets() = default;

namespace {

// Sub 0 is revision 0 of a kind: the general path offers such a packet once.
static_assert(echo<void>::sub_id == 0 && laser_shot_2angles_hr<void>::sub_id == 0);

// The offer of one packet of a type that is revision 0 of its kind (so no
// older revision follows), as the decoder's general path makes it.
template <template <class> class P>
void offer_first_revision(basic_packets& d, const package_id& id, const unsigned int* begin,
                          const unsigned int* payload, const unsigned int* end,
                          void (basic_packets::*handler)(const P<unsigned int const*>&))
{
    // The counter, pending flag and current id are set before the selector test, so a packet whose
    // type is not selected still counts as dispatched.
    const basic_package<unsigned int const*> package{id, begin, payload, end};
    ++d.dispatch_count;
    d.pending = true;
    d.current_id = id;
    if (!d.selector[P<void>::type_index]) return;
    // on_id sees the whole packet from begin, while the typed handler gets only payload to end.
    d.on_id(d.current_id, package);
    (d.*handler)(P<unsigned int const*>(payload, end));
}

} // namespace

// Must run before any decompression of the packet, or count() would take the first rebuilt packet
// of this dispatch as a further one.
void compressed_packets::note_packet() noexcept
{
    pimpl->emitted = false;
    ++packet_count_;
}

std::uint8_t compressed_packets::on_dispatch(unsigned int const* const& begin, unsigned int const* const& end)
{
    note_packet();
    package_id id;
    const unsigned int* payload = nullptr;
    // straight_packet sorts out plain echoes and hr shots for a short path; anything else goes
    // through the general dispatch of the base class.
    switch (straight_packet(begin, end, id, payload)) {
    case straight::echo:
        offer_first_revision<echo>(*this, id, begin, payload, end, &basic_packets::on_echo);
        return dispatch_result;
    case straight::shot:
        offer_first_revision<laser_shot_2angles_hr>(*this, id, begin, payload, end,
                                                    &basic_packets::on_laser_shot_2angles_hr);
        return dispatch_result;
    case straight::none:
        break;
    }
    return basic_packets::on_dispatch(begin, end);
}

void compressed_packets::on_packed_shot_echos_hr(const packed_shot_echos_hr<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
}

void compressed_packets::on_packed_shot_echos_sbl_hr(const packed_shot_echos_sbl_hr<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
}

// The flag is set only after decompress returns, so a key whose decoding throws does not enable
// frames.
void compressed_packets::on_packed_key_laser_shot_2angles(const packed_key_laser_shot_2angles<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
    pimpl->shot_key_seen = true;
}

void compressed_packets::on_packed_key_laser_shot_2angles_rad(
    const packed_key_laser_shot_2angles_rad<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
    pimpl->shot_key_seen = true;
}

void compressed_packets::on_packed_key_laser_shot_2angles_hr(
    const packed_key_laser_shot_2angles_hr<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
    pimpl->shot_key_seen = true;
}

void compressed_packets::on_packed_frame_laser_shot_2angles(
    const packed_frame_laser_shot_2angles<unsigned int const*>& p)
{
    // The flag is shared and never cleared here, so a key of any of the three shot kinds enables
    // frames of all three.
    if (pimpl->shot_key_seen) pimpl->decoder.decompress(p);
}

void compressed_packets::on_packed_frame_laser_shot_2angles_rad(
    const packed_frame_laser_shot_2angles_rad<unsigned int const*>& p)
{
    if (pimpl->shot_key_seen) pimpl->decoder.decompress(p);
}

void compressed_packets::on_packed_frame_laser_shot_2angles_hr(
    const packed_frame_laser_shot_2angles_hr<unsigned int const*>& p)
{
    if (pimpl->shot_key_seen) pimpl->decoder.decompress(p);
}

// Echo keys and frames go to the decoder without a key check.
void compressed_packets::on_packed_key_echo(const packed_key_echo<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
}

void compressed_packets::on_packed_key_echo_hr(const packed_key_echo_hr<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
}

void compressed_packets::on_packed_key_echo_hr_1(const packed_key_echo_hr_1<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
}

void compressed_packets::on_packed_frame_echo(const packed_frame_echo<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
}

void compressed_packets::on_packed_frame_echo_hr(const packed_frame_echo_hr<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
}

void compressed_packets::on_packed_frame_echo_hr_1(const packed_frame_echo_hr_1<unsigned int const*>& p)
{
    pimpl->decoder.decompress(p);
}

} // namespace scanlib
