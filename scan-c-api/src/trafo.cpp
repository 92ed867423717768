/*
 * Turns decoded packets into point records for the C readers. point3dstream_trafo builds each
 * record in place: in the reader's arrays while they have room, otherwise in its queue. It later
 * flags the newest records for multi-wavelet shots and line stops, captures the metadata text at
 * measurement start, and can replace device geometry packets with values set by the caller.
 * kqsstream_trafo queues every record of its job. Both set end_of_frame at a frame stop, and the
 * readers clear it when they report it.
 */
#include "trafo.hpp"

#include <cmath>
#include <limits>
#include <sstream>

namespace mesapi_detail {

namespace {

// Maps an echo type to the kind bits 1 to 3. A pseudo echo gets 0x0010 only with pseudo_bit set,
// and every other type gets 0.
std::uint16_t kind_bits(scanlib::xyzset::echo_type type, bool pseudo_bit) noexcept
{
    switch (type) {
    case scanlib::xyzset::first: return 1;
    case scanlib::xyzset::interior: return 2;
    case scanlib::xyzset::last: return 3;
    case scanlib::xyzset::pseudo: return pseudo_bit ? 0x0010 : 0;
    default: return 0;
    }
}

// The record of the newest target; the collector-specific bits are added by
// the caller.
template <class Data>
Data record_of(const scanlib::target& t, std::uint16_t flags, bool sync) noexcept
{
    Data d;
    d.xyz.x = t.vertex[0];
    d.xyz.y = t.vertex[1];
    d.xyz.z = t.vertex[2];
    d.attributes.amplitude = t.amplitude;
    d.attributes.reflectance = t.reflectance;
    d.attributes.deviation = point_deviation(t.deviation);
    d.attributes.rad = t.shot_value;
    if (t.sw_echo) flags |= 0x0020;
    // 0x0080 is set whenever the collector runs with sync_to_pps, and 0x0040 is set only then,
    // when the target is pps_locked.
    if (sync) {
        flags |= 0x0080;
        if (t.pps_locked) flags |= 0x0040;
    }
    // The facet number modulo 4 goes into bits 8 and 9, so facet 5 gives 0x0100.
    flags |= static_cast<std::uint16_t>((t.facet % 4) << 8);
    d.attributes.flags = flags;
    d.time = point_time(t.time);
    return d;
}

} // namespace
} // namespace mesapi_detail

using mesapi_detail::kind_bits;
using mesapi_detail::record_of;

// ------------------------------------------------------------ point stream

point3dstream_trafo::point3dstream_trafo(bool sync_to_pps) : scanlib::wave(sync_to_pps, false)
{
    // Every packet type passes the selector, so all handlers of the layers run.
    selector = scanlib::select_all;
}

point3dstream_trafo::~point3dstream_trafo() = default;

void point3dstream_trafo::on_measurement_starting()
{
    // The metadata text is built before the base layer starts the measurement and is kept for
    // get_meta.
    std::ostringstream text;
    write_meta(text, false);
    meta = text.str();
    scanlib::wave::on_measurement_starting();
}

namespace {

// The record of a target with its flags, written once where it goes.
[[gnu::always_inline]] inline void put_record(const scanlib::target& t, unsigned flags, mesapi_xyz32_t& xyz,
                                              mesapi_attributes_t& a, std::uint64_t& time) noexcept
{
    xyz.x = t.vertex[0];
    xyz.y = t.vertex[1];
    xyz.z = t.vertex[2];
    a.amplitude = t.amplitude;
    a.reflectance = t.reflectance;
    a.deviation = mesapi_detail::point_deviation(t.deviation);
    a.flags = static_cast<std::uint16_t>(flags);
    a.rad = t.shot_value;
    time = mesapi_detail::point_time(t.time);
}

} // namespace

void point3dstream_trafo::on_echo_transformed(echo_type type)
{
    // No target, or none in the list: nothing to deliver.
    if (target_count - 1 >= targets.size()) [[unlikely]]
        return;
    const scanlib::target& t = targets[target_count - 1];
    // The kind bits by echo type: single, first, interior, last, pseudo.
    static constexpr std::uint16_t kinds[5] = {0, 1, 2, 3, 0x0010};
    unsigned flags = static_cast<unsigned>(type) < 5 ? kinds[type] : 0u;
    flags |= static_cast<unsigned>(t.sw_echo) << 5;
    if (sync_to_pps) flags |= 0x0080u | static_cast<unsigned>(t.pps_locked) << 6;
    // Facet and segment, each modulo 4, fill bits 8-9 and 10-11. Facet 6 and segment 3 give 0x0200
    // | 0x0C00 = 0x0E00.
    flags |= (t.facet % 4) << 8 | (t.segment % 4) << 10;
    // While the reader's arrays have room, the record is written in place. output.end is 0 outside
    // a read, so every record then goes to the queue.
    if (output.next < output.end) [[likely]] {
        const std::uint32_t i = output.next++;
        put_record(t, flags, output.xyz[i], output.attributes[i], output.time[i]);
        return;
    }
    data_t d;
    put_record(t, flags, d.xyz, d.attributes, d.time);
    queue_record(d);
}

void point3dstream_trafo::queue_record(const data_t& d) { queue.push_back(d); }

void point3dstream_trafo::mark_newest(std::uint64_t n, std::uint16_t flag) noexcept
{
    // The newest records are the queued ones, then those of this hand-on
    // already in the reader's arrays.
    const std::uint64_t queued = queue.size();
    // With n 3, one record queued and two in the arrays, the queued record and slots next-1 and
    // next-2 get the flag. When fewer than n are held, none does.
    if (n == 0 || queued + (output.next - output.first) < n) return;
    std::uint64_t i = 0;
    for (; i < n && i < queued; ++i) queue.from_back(i).attributes.flags |= flag;
    for (std::uint32_t k = output.next; i < n; ++i) output.attributes[--k].flags |= flag;
}

void point3dstream_trafo::on_wave(waveform& w)
{
    // Several wavelets: the shot's points, still queued, get the bit.
    if (w.wavelets.size() > 1) mark_newest(target_count, 0x0008);
}

void point3dstream_trafo::on_line_stop(const scanlib::line_stop<unsigned int const*>& p)
{
    // The count is taken before the base handler runs, so the marked records are the targets
    // counted before the line stop.
    const std::uint64_t n = target_count;
    scanlib::wave::on_line_stop(p);
    mark_newest(n, 0x2000);
}

void point3dstream_trafo::on_frame_stop(const scanlib::frame_stop<unsigned int const*>& p)
{
    scanlib::wave::on_frame_stop(p);
    // Set after the base handler runs. The reader clears it when it reports the end of frame.
    end_of_frame = true;
}

void point3dstream_trafo::on_device_geometry(const scanlib::device_geometry<unsigned int const*>& p)
{
    if (!geometry_override) {
        scanlib::wave::on_device_geometry(p);
        return;
    }
    // The fixed part ends at bit 424; room for eight facet records behind it.
    unsigned int words[46] = {};
    const std::size_t records = geometry.seq.size();
    scanlib::device_geometry<unsigned int*> out(words, words + 46);
    out = geometry;
    // The writer fills the fixed part and the facet records. Only 14 words plus 4 per facet are
    // passed on, so 2 facets give a view of 22 words.
    const std::size_t used = 14 + 4 * records;
    const scanlib::device_geometry<unsigned int const*> view(words, words + used);
    scanlib::wave::on_device_geometry(view);
}

void point3dstream_trafo::on_device_geometry_2(const scanlib::device_geometry_2<unsigned int const*>& p)
{
    if (!geometry_2_override) {
        scanlib::wave::on_device_geometry_2(p);
        return;
    }
    // The caller's 20 words replace the packet's content, and p itself is not read.
    unsigned int words[20];
    for (unsigned i = 0; i < 20; ++i) words[i] = geometry_2[i];
    const scanlib::device_geometry_2<unsigned int const*> view(words, words + 20);
    scanlib::wave::on_device_geometry_2(view);
}

// ------------------------------------------------------------ multi-job

kqsstream_trafo::kqsstream_trafo(bool sync_to_pps) : scanlib::xyzset(sync_to_pps)
{
    selector = scanlib::select_all;
}

kqsstream_trafo::~kqsstream_trafo() = default;

void kqsstream_trafo::on_echo_transformed(echo_type type)
{
    // No target, or a count beyond the list: nothing is queued.
    if (target_count == 0 || target_count > targets.size()) return;
    const scanlib::target& t = targets[target_count - 1];
    std::uint16_t flags = kind_bits(type, false);
    // The target's qual_flag0 and qual_flag2 become 0x0004 and 0x0008 of the record.
    if (t.qual_flag0) flags |= 0x0004;
    if (t.qual_flag2) flags |= 0x0008;
    // Kind bits are taken without the pseudo bit, so pseudo echoes carry kind 0. Every record goes
    // to the job's queue.
    queue.push_back(record_of<data_t>(t, flags, sync_to_pps));
}

void kqsstream_trafo::on_frame_stop(const scanlib::frame_stop<unsigned int const*>& p)
{
    scanlib::xyzset::on_frame_stop(p);
    end_of_frame = true;
}
