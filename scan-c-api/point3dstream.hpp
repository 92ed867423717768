// The point stream reader behind a point stream handle: one connection, the
// measurement-stream decoder on it, the current packet, the point collector
// and the demultiplexer sinks.
#pragma once

#include "mesapi.h"
#include "trafo.hpp"

#include "scanlib/connection.hpp"
#include "scanlib/kqsframe.hpp"
#include "scanlib/tvkframe.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct point3dstream {
public:
    point3dstream(std::string uri, bool sync_to_pps, std::string logfile, std::string jobname,
                  std::string override_text);
    point3dstream(const point3dstream&) = delete;
    point3dstream& operator=(const point3dstream&) = delete;
    ~point3dstream();

    // Up to `wanted` points into the arrays (each may be null); stops early at
    // the end of a frame (*end_of_frame = 1) and at the end of the input.
    std::uint32_t read(std::uint32_t wanted, mesapi_xyz32_t* xyz, mesapi_attributes_t* attributes,
                       std::uint64_t* time, int* end_of_frame);
    void get_meta(const char** text);
    void cancel();
    std::uint64_t tellg() const;
    void set_rangegate(std::uint16_t zone, float near_limit, float far_limit);
    void set_notch_filter(float range_min, float range_max, float amplitude);
    void set_device_geometry(const device_geometry_t* geometry);
    void set_device_geometry_2(const device_geometry_2_t* geometry);
    void add_demux(std::string file_name, std::string packets, std::string classes);

private:
    // Hands the current packet to the sinks, then to the reader object `t`.
    void hand_on(point3dstream_trafo& t);
    void hand_on_all();
    // Fetches the next packet from `d`; at the end of the input closes the
    // shot in progress.
    void fetch(point3dstream_trafo& t, scanlib::decoder_kqsframe& d);
    // Hands the current packet on, unless it already was, and fetches the
    // next one.
    void advance(point3dstream_trafo& t, scanlib::decoder_kqsframe& d);
    // Moves the records of a failed hand-on from the reader's arrays back
    // to the queue.
    void take_back();
    // A failure while reading, with the stream position.
    std::runtime_error read_error(const std::exception& e) const;

    std::shared_ptr<scanlib::basic_rconnection> connection;
    std::shared_ptr<scanlib::decoder_kqsframe> decoder;
    scanlib::basic_buffer<unsigned int*> packet;
    std::shared_ptr<point3dstream_trafo> trafo;
    std::vector<std::shared_ptr<scanlib::basic_packets>> sinks;
    bool cancel_requested = false;
    // The current packet has been handed on (or failed on the way).
    bool handed_on = false;
    // A failure that came after points had been copied: raised by the next read.
    std::exception_ptr deferred;
};
