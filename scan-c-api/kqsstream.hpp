// The multi-job point reader behind a multi-job handle: one collector per
// job, one job per read.
#pragma once

#include "mesapi.h"
#include "trafo.hpp"

#include "scanlib/connection.hpp"
#include "scanlib/kqsframe.hpp"
#include "scanlib/tvkframe.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct kqsstream {
public:
    kqsstream(std::string uri, bool sync_to_pps, std::uint16_t wanted, std::vector<std::string> jobnames);
    kqsstream(const kqsstream&) = delete;
    kqsstream& operator=(const kqsstream&) = delete;
    ~kqsstream();

    std::uint32_t read(std::uint32_t wanted, mesapi_xyz32_t* xyz, mesapi_attributes_t* attributes,
                       std::uint64_t* time, int* end_of_frame, std::uint16_t* job);
    const std::string& get_jobname(std::uint16_t job);
    void cancel();
    std::uint64_t tellg() const;

private:
    kqsstream_trafo& collector(std::uint16_t job);
    void fetch();

    std::shared_ptr<scanlib::basic_rconnection> connection;
    std::shared_ptr<scanlib::decoder_kqsframe> decoder;
    scanlib::basic_buffer<unsigned int*> packet;
    bool sync;
    bool cancel_requested = false;
    std::uint16_t pending_job = 0;
    // The pending packet has been handed to its collector (or failed there).
    bool handed_on = false;
    // Collectors of the jobs that occurred, by job number (sparse: a stream
    // naming job 65535 makes one collector, not 65536).
    std::map<std::uint16_t, std::shared_ptr<kqsstream_trafo>> collectors;
    std::string job_name;
    std::exception_ptr deferred;
};
