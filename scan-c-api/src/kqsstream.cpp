#include "kqsstream.hpp"

#include "scanlib/faultbase.hpp"

#include <stdexcept>

kqsstream::kqsstream(std::string uri, bool sync_to_pps, std::uint16_t wanted, std::vector<std::string> jobnames)
    : sync(sync_to_pps)
{
    connection.reset(scanlib::basic_rconnection::create_impl(uri, std::string(), std::string()));
    connection->open();
    decoder = std::make_shared<scanlib::decoder_kqsframe>(connection, wanted, jobnames);
    fetch();
}

kqsstream::~kqsstream()
{
    try {
        connection->close();
    } catch (...) {
    }
}

kqsstream_trafo& kqsstream::collector(std::uint16_t job)
{
    auto& slot = collectors[job];
    if (!slot) slot = std::make_shared<kqsstream_trafo>(sync);
    return *slot;
}

void kqsstream::fetch()
{
    pending_job = decoder->get(packet);
    handed_on = false;
    kqsstream_trafo& c = collector(pending_job);
    // A packet that the end of the input may have cut short is refused when
    // it lacks words, rather than read with the missing fields as 0.
    if (decoder->ended_by_input()) c.check_lengths = true;
    // The job's input has ended: its shot in progress is closed, so that its
    // last echo is queued before the job's end.
    if (decoder->job_ended()) c.end_of_input();
}

std::uint32_t kqsstream::read(std::uint32_t wanted, mesapi_xyz32_t* xyz, mesapi_attributes_t* attributes,
                              std::uint64_t* time, int* end_of_frame, std::uint16_t* job_out)
{
    *end_of_frame = 0;
    std::uint16_t job = pending_job;
    *job_out = job;
    if (wanted == 0) return 0;
    if (deferred) {
        const std::exception_ptr e = deferred;
        deferred = nullptr;
        std::rethrow_exception(e);
    }
    std::uint32_t count = 0;
    try {
        for (;;) {
            kqsstream_trafo* c = &collector(job);
            if (job != pending_job || (decoder->finished && c->queue.empty())) return count;
            while (!decoder->finished && pending_job == job && c->queue.empty()) {
                if (c->end_of_frame) {
                    c->end_of_frame = false;
                    *end_of_frame = 1;
                    return count;
                }
                try {
                    // A packet is handed on once: one that failed is dropped,
                    // so that a read after the failure goes on with the
                    // packets after it.
                    if (!handed_on) {
                        handed_on = true;
                        c->dispatch(packet.begin, packet.end);
                    }
                    fetch();
                } catch (const std::exception& e) {
                    throw std::runtime_error(std::string(e.what()) + " at " + std::to_string(decoder->tellg()));
                }
                // A frame that ended without further points is reported with
                // the points already read of it, never with the next frame's.
                if (c->queue.empty() && c->end_of_frame) {
                    c->end_of_frame = false;
                    *end_of_frame = 1;
                    return count;
                }
                if (pending_job != job && count == 0) {
                    job = pending_job;
                    *job_out = job;
                    c = &collector(job);
                }
            }
            auto& queue = c->queue;
            while (count < wanted && !queue.empty()) {
                const auto& d = queue.front();
                if (xyz) xyz[count] = d.xyz;
                if (attributes) attributes[count] = d.attributes;
                if (time) time[count] = d.time;
                queue.pop_front();
                ++count;
            }
            if (count == wanted || c->end_of_frame) {
                if (c->end_of_frame) {
                    c->end_of_frame = false;
                    *end_of_frame = 1;
                }
                return count;
            }
            if (decoder->finished) return count;
        }
    } catch (...) {
        if (count == 0) throw;
        deferred = std::current_exception();
        *end_of_frame = 0;
        return count;
    }
}

const std::string& kqsstream::get_jobname(std::uint16_t job)
{
    const auto found = decoder->job_names.find(job);
    if (found == decoder->job_names.end()) throw std::runtime_error("request for unknown job number");
    job_name = found->second;
    return job_name;
}

void kqsstream::cancel()
{
    if (!cancel_requested) {
        connection->request_shutdown();
        cancel_requested = true;
    } else {
        connection->cancel();
    }
}

std::uint64_t kqsstream::tellg() const { return connection->tellg(); }
