// Measurement-stream decoder: splits a multi-job measurement stream into the
// packets of its jobs, and reads a plain packet stream as the one job "tvk".
//
// A measurement stream opens with the preamble of kind 0x0C and continues in
// blocks of a 16-bit payload length, a 16-bit job number and the payload. The
// first block of a job declares it ("name,detail"); its later blocks carry the
// bytes of the job's own packet stream, which may split words at any byte.
#pragma once

#include "scanlib/tvkframe.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace scanlib {

class basic_rconnection;

class decoder_kqsframe {
public:
    // The decoding state of one wanted job.
    struct context {
        std::uint16_t job = 0;
        unsigned char word[4] = {};
        std::uint8_t count = 0;
        bool waiting_for_start = true;
        bool word_pending = false;
        bool escape_pending = false;
        bool done = false;
        bool preamble_pending = true;
        std::vector<unsigned int> packet;
        std::vector<std::uint8_t> preamble;
    };

    // Jobs whose number is below `wanted` are delivered (0: every job); name
    // i of `names` gets the job number i.
    decoder_kqsframe(std::shared_ptr<basic_rconnection> con, std::uint32_t wanted,
                     const std::vector<std::string>& names);
    decoder_kqsframe(const decoder_kqsframe&) = delete;
    decoder_kqsframe& operator=(const decoder_kqsframe&) = delete;
    ~decoder_kqsframe();

    // Sets buf to the next packet of a wanted job (start word first) and
    // returns its job number; after the end of input every open job yields
    // one packet of the single word 0xFFFFFFFE, then empty windows follow
    // with `finished` set.
    std::uint16_t get(basic_buffer<unsigned int*>& buf);
    // True while the packet handed out last is the end marker of its job:
    // the word 0xFFFFFFFE that get makes at the end of the input. A void_data
    // packet read from the input is the same word, and gives false.
    bool job_ended() const { return !finished && have_current && current->second.done; }
    // True while the packet handed out last was ended by the end of the
    // input, not by the start word of the next packet: the input may have cut
    // it short, which only its length can tell.
    bool ended_by_input() const { return end_of_input && !finished && have_current && !current->second.done; }
    // True once the decoder has met the end of the input (or an input it
    // cannot read): only then can job_ended or ended_by_input be true.
    bool input_ended() const { return end_of_input; }
    // Input bytes consumed, less the last word (16 before the first get).
    std::uint64_t tellg() const;
    // Copies nothing.
    std::uint16_t drain(void* dest, std::uint16_t bytes);

    // The detail text of each declared job (the connection's id for a plain
    // packet stream).
    const std::map<std::uint16_t, std::string>& job_details() const { return details; }

    std::map<std::uint16_t, std::string> job_names;
    bool finished;

private:
    void read_blocks();
    void read_payload(std::uint32_t line);
    // False when the input ended inside the block.
    bool skip_block(std::uint16_t length);
    void append(context& c, unsigned int w);
    // The whole-word path of get, and get's loop over the input.
    bool words(context& c, basic_buffer<unsigned int*>& buf);
    std::uint16_t get_bytes(basic_buffer<unsigned int*>& buf);
    std::uint16_t at_end(basic_buffer<unsigned int*>& buf);

    std::map<std::uint16_t, std::string> details;
    basic_rconnection* connection;
    std::shared_ptr<basic_rconnection> owner;
    bool single;
    bool end_of_input;
    bool preamble_pending;
    std::vector<std::uint8_t> input;
    std::uint32_t block_left;
    std::size_t chunk_pos;
    std::map<std::uint16_t, context> contexts;
    std::map<std::uint16_t, context>::iterator current;
    bool have_current;
    std::map<std::string, std::uint16_t> numbers;
    std::map<std::uint16_t, std::string> declared;
    std::uint32_t wanted_count;
    std::set<std::uint16_t> skipped;
    std::uint64_t position;
    std::string declaration;
    // Line of the cut-block fault still to be reported at the end (0: none).
    std::uint32_t cut_line = 0;
};

} // namespace scanlib
