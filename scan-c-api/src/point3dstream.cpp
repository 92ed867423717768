#include "point3dstream.hpp"

#include "file_packets.hpp"

#include "scanlib/faultbase.hpp"
#include "scanlib/pktschema.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// The names of a list separated by blanks (the space character only).
std::vector<std::string> split_names(const std::string& list)
{
    std::vector<std::string> names;
    std::string::size_type pos = 0;
    for (;;) {
        const auto first = list.find_first_not_of(' ', pos);
        if (first == std::string::npos) break;
        auto last = list.find(' ', first);
        if (last == std::string::npos) last = list.size();
        names.push_back(list.substr(first, last - first));
        pos = last;
    }
    return names;
}

} // namespace

point3dstream::point3dstream(std::string uri, bool sync_to_pps, std::string logfile, std::string jobname,
                             std::string override_text)
{
    const std::vector<std::string> names{jobname};
    connection.reset(scanlib::basic_rconnection::create_impl(uri, std::string(), override_text));
    if (!logfile.empty()) connection->open_logfile(logfile, std::numeric_limits<std::int64_t>::max());
    connection->open();
    if (jobname.empty())
        decoder = std::make_shared<scanlib::decoder_kqsframe>(connection, 0, std::vector<std::string>());
    else
        decoder = std::make_shared<scanlib::decoder_kqsframe>(connection, 1, names);
    decoder->get(packet);
    // The end of input, or the end mark the decoder hands out for a job
    // that ended before its first packet: no packet of the job. A void_data
    // packet at the start of the stream is a packet like any other.
    if (decoder->finished || decoder->job_ended()) {
        connection->close();
        throw std::runtime_error("No job found with specified jobname");
    }
    trafo = std::make_shared<point3dstream_trafo>(sync_to_pps);
    if (decoder->ended_by_input()) trafo->check_lengths = true;
}

point3dstream::~point3dstream()
{
    try {
        connection->close();
    } catch (...) {
    }
}

void point3dstream::hand_on_all()
{
    const unsigned int* const b = packet.begin;
    const unsigned int* const e = packet.end;
    // A sink that fails on the packet keeps it from neither the other sinks
    // nor the reader object; the first failure is raised afterwards.
    std::exception_ptr failure;
    for (const auto& sink : sinks) {
        try {
            sink->dispatch(b, e);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    try {
        trafo->take(b, e);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

// The steps take the collector and the decoder as arguments, so that the
// packet loop of read keeps them in registers across the calls.
inline void point3dstream::hand_on(point3dstream_trafo& t)
{
    if (sinks.empty())
        t.take(packet.begin, packet.end);
    else
        hand_on_all();
}

inline void point3dstream::fetch(point3dstream_trafo& t, scanlib::decoder_kqsframe& d)
{
    d.get(packet);
    handed_on = false;
    if (d.input_ended()) [[unlikely]] {
        // A packet that the end of the input may have cut short is refused
        // when it lacks words, rather than read with the missing fields as 0.
        if (d.ended_by_input()) t.check_lengths = true;
        // The input has ended: the shot in progress is closed, so that its
        // last echo is queued before the end is reported.
        if (d.job_ended()) t.end_of_input();
    }
}

inline void point3dstream::advance(point3dstream_trafo& t, scanlib::decoder_kqsframe& d)
{
    // A packet is handed on once: one that failed is dropped, so that a read
    // after the failure goes on with the packets after it.
    if (!handed_on) {
        handed_on = true;
        hand_on(t);
    }
    fetch(t, d);
}

std::runtime_error point3dstream::read_error(const std::exception& e) const
{
    return std::runtime_error(std::string(e.what()) + " at " + std::to_string(decoder->tellg()));
}

void point3dstream::take_back()
{
    // The records the failed hand-on put into the reader's arrays go back
    // to the queue, before those it queued: the next read hands them out.
    auto& out = trafo->output;
    auto& queue = trafo->queue;
    while (out.next > out.first) {
        const std::uint32_t k = --out.next;
        queue.push_front({out.xyz[k], out.attributes[k], out.time[k]});
    }
}

std::uint32_t point3dstream::read(std::uint32_t wanted, mesapi_xyz32_t* xyz, mesapi_attributes_t* attributes,
                                  std::uint64_t* time, int* end_of_frame)
{
    *end_of_frame = 0;
    if (wanted == 0) return 0;
    if (deferred) {
        const std::exception_ptr e = deferred;
        deferred = nullptr;
        std::rethrow_exception(e);
    }
    std::uint32_t count = 0;
    point3dstream_trafo& t = *trafo;
    scanlib::decoder_kqsframe& d = *decoder;
    auto& queue = t.queue;
    auto& out = t.output;
    // With all three arrays the collector writes the records of the packets
    // handed on straight into them; only those that do not fit are queued.
    const bool direct = xyz && attributes && time;
    struct output_reset {
        point3dstream_trafo::output_t& output;
        ~output_reset() { output = {}; }
    } reset{out};
    try {
        for (;;) {
            if (d.finished && queue.empty()) return count;
            if (queue.empty()) {
                if (direct) out = {xyz, attributes, time, count, count, wanted};
                // Packets are handed on until one yields records, a frame
                // ends or the input does.
                for (;;) {
                    if (t.end_of_frame) {
                        t.end_of_frame = false;
                        *end_of_frame = 1;
                        return count;
                    }
                    try {
                        advance(t, d);
                    } catch (const std::exception& e) {
                        take_back();
                        throw read_error(e);
                    } catch (...) {
                        take_back();
                        throw;
                    }
                    if (out.next != out.first) {
                        // Records in the arrays, none queued: on with the
                        // next packet while there is room.
                        count = out.next;
                        if (count == wanted || t.end_of_frame || d.finished) break;
                        out.first = count;
                        continue;
                    }
                    if (!queue.empty() || d.finished) break;
                }
            }
            while (count < wanted && !queue.empty()) {
                const auto& r = queue.front();
                if (xyz) xyz[count] = r.xyz;
                if (attributes) attributes[count] = r.attributes;
                if (time) time[count] = r.time;
                queue.pop_front();
                ++count;
            }
            if (count == wanted || t.end_of_frame) {
                if (t.end_of_frame) {
                    t.end_of_frame = false;
                    *end_of_frame = 1;
                }
                return count;
            }
        }
    } catch (...) {
        // Points already copied are handed out; the failure waits for the
        // next read.
        if (count == 0) throw;
        deferred = std::current_exception();
        *end_of_frame = 0;
        return count;
    }
}

void point3dstream::get_meta(const char** text)
{
    if (!decoder->finished && trafo->meta.empty()) {
        try {
            for (;;) {
                if (trafo->end_of_frame) break;
                advance(*trafo, *decoder);
                if (decoder->finished || !trafo->meta.empty()) break;
            }
        } catch (const std::exception& e) {
            throw read_error(e);
        }
    }
    *text = trafo->meta.c_str();
}

void point3dstream::cancel()
{
    if (!cancel_requested) {
        connection->request_shutdown();
        cancel_requested = true;
    } else {
        connection->cancel();
    }
}

std::uint64_t point3dstream::tellg() const { return connection->tellg(); }

void point3dstream::set_rangegate(std::uint16_t zone, float near_limit, float far_limit)
{
    trafo->set_rangegate(zone, near_limit, far_limit);
}

void point3dstream::set_notch_filter(float range_min, float range_max, float amplitude)
{
    trafo->set_notch_filter(range_min, range_max, amplitude);
}

void point3dstream::set_device_geometry(const device_geometry_t* g)
{
    if (g->facet_count > 4) throw std::runtime_error("number of facets too large");
    scanlib::device_geometry<void> v;
    for (unsigned i = 0; i < 3; ++i) {
        v.f1[i] = g->v1[i];
        v.f2[i] = g->v2[i];
        v.f3[i] = g->v3[i];
        v.f4[i] = g->v4[i];
    }
    v.f5 = g->i5;
    v.f6 = g->facet_count;
    for (unsigned i = 0; i < g->facet_count; ++i) {
        scanlib::device_geometry_record<void> r;
        r.r1 = g->facets[i].f[0];
        r.r2 = g->facets[i].f[1];
        r.r3 = g->facets[i].f[2];
        r.r4 = g->facets[i].f[3];
        v.seq.push_back(r);
    }
    trafo->geometry = std::move(v);
    trafo->geometry_override = true;
}

void point3dstream::set_device_geometry_2(const device_geometry_2_t* g)
{
    static_assert(sizeof(device_geometry_2_t) == 20 * sizeof(float));
    std::memcpy(trafo->geometry_2, g, sizeof(trafo->geometry_2));
    trafo->geometry_2_override = true;
}

void point3dstream::add_demux(std::string file_name, std::string packets, std::string classes)
{
    const auto packet_names = split_names(packets);
    const auto class_names = split_names(classes);
    if (packet_names.empty() && class_names.empty()) throw std::runtime_error("invalid demux specification");
    auto sink = std::make_shared<file_packets>(file_name);
    scanlib::packet_selector selected;
    for (const auto& name : class_names) selected |= scanlib::get_class_selector(name);
    for (const auto& name : packet_names) {
        const auto found = scanlib::package_id::id_from_name.find(name);
        const scanlib::package_id id = found == scanlib::package_id::id_from_name.end() ? scanlib::package_id()
                                                                                          : found->second;
        selected.set(static_cast<scanlib::package_id::type>(id));
    }
    selected.set(scanlib::package_id::header);
    sink->selector = selected;
    sinks.push_back(std::move(sink));
}
