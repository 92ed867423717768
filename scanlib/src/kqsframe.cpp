#include "scanlib/kqsframe.hpp"

#include "scanlib/connection.hpp"
#include "scanlib/faultbase.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace scanlib {

namespace {

const char* const component = "scanlib/src/kqsframe";

constexpr std::size_t chunk_capacity = 8192;
constexpr unsigned int escape_word = 0xFFFFFF00u;
constexpr unsigned int end_marker = 0xFFFFFFFEu;

bool is_preamble(const std::uint8_t* b, std::uint8_t kind)
{
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t want = i == 7 ? kind : basic_tvkframe::preamble[i];
        if (b[i] != want) return false;
    }
    return true;
}

unsigned int word_of(const unsigned char* b)
{
    return static_cast<unsigned int>(b[0]) | (static_cast<unsigned int>(b[1]) << 8) |
           (static_cast<unsigned int>(b[2]) << 16) | (static_cast<unsigned int>(b[3]) << 24);
}

} // namespace

decoder_kqsframe::decoder_kqsframe(std::shared_ptr<basic_rconnection> con, std::uint32_t wanted,
                                   const std::vector<std::string>& names)
    : job_names(), finished(false), details(), connection(con.get()), owner(std::move(con)),
      single(false), end_of_input(false), preamble_pending(true), input(), block_left(0),
      chunk_pos(0), contexts(), current(contexts.end()), have_current(false), numbers(),
      declared(), wanted_count(wanted), skipped(), position(0), declaration()
{
    input.reserve(chunk_capacity);
    for (std::size_t i = 0; i < names.size() && i <= 0xFFFF; ++i) {
        const auto job = static_cast<std::uint16_t>(i);
        job_names[job] = names[i];
        numbers.emplace(names[i], job);
    }
}

decoder_kqsframe::~decoder_kqsframe() = default;

std::uint64_t decoder_kqsframe::tellg() const { return position == 0 ? 16 : position - 4; }

std::uint16_t decoder_kqsframe::drain(void*, std::uint16_t) { return 0; }

// Reads the next part of the current block's payload into the chunk.
void decoder_kqsframe::read_payload(std::uint32_t line)
{
    const std::size_t n = std::min<std::size_t>(block_left, chunk_capacity);
    input.resize(n);
    const std::uint64_t k = n ? connection->readsome(input.data(), n) : 0;
    input.resize(static_cast<std::size_t>(k));
    block_left -= static_cast<std::uint32_t>(k);
    chunk_pos = 0;
    if (k == 0) {
        // A cut block is reported once every packet before the cut is out.
        end_of_input = true;
        if (!single) cut_line = line;
    }
}

bool decoder_kqsframe::skip_block(std::uint16_t length)
{
    std::uint32_t left = length;
    bool whole = true;
    while (left > 0) {
        input.resize(std::min<std::size_t>(left, chunk_capacity));
        const std::uint64_t k = connection->readsome(input.data(), input.size());
        if (k == 0) {
            end_of_input = true;
            cut_line = 91;
            whole = false;
            break;
        }
        left -= static_cast<std::uint32_t>(k);
        position += k;
    }
    input.clear();
    chunk_pos = 0;
    return whole;
}

// The block reader: makes the chunk hold the next payload bytes of a wanted
// job and makes that job's context current, or sets the end of input.
void decoder_kqsframe::read_blocks()
{
    if (block_left > 0) {
        read_payload(162);
        return;
    }
    if (single) {
        block_left = chunk_capacity;
        if (!have_current) {
            if (job_names.empty()) {
                job_names[0] = "tvk";
                numbers.emplace("tvk", 0);
            } else if (job_names.begin()->first != 0 || job_names.begin()->second != "tvk") {
                end_of_input = true;
            }
            details[0] = connection->id;
            context c;
            c.job = 0;
            c.preamble_pending = false;
            c.packet.reserve(1024);
            c.done = end_of_input;
            current = contexts.emplace(0, std::move(c)).first;
            have_current = true;
        }
        if (!end_of_input) read_payload(162);
        return;
    }
    for (;;) {
        // A connection that has reported its end is not read again (a cut
        // declaration block leaves it there).
        if (connection->eof) {
            end_of_input = true;
            return;
        }
        unsigned char header[4];
        connection->read(header, 4);
        if (connection->gcount < 4) {
            end_of_input = true;
            return;
        }
        const std::uint16_t length = static_cast<std::uint16_t>(header[0] | (header[1] << 8));
        const std::uint16_t j = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
        position += 4;
        if (length == 0) continue;
        if (skipped.count(j)) {
            if (!skip_block(length)) return;
            continue;
        }
        if (declared.count(j)) {
            auto it = contexts.find(j);
            if (it == contexts.end()) {
                // The job's end marker has already been handed out.
                if (!skip_block(length)) return;
                continue;
            }
            current = it;
            have_current = true;
            block_left = length;
            read_payload(162);
            return;
        }
        // A declaration: "name,detail", or a name that is its own detail.
        declaration.resize(length);
        connection->read(declaration.data(), length);
        declaration.resize(static_cast<std::size_t>(connection->gcount));
        position += connection->gcount;
        const auto comma = declaration.find(',');
        std::string name = declaration.substr(0, comma);
        std::string detail = comma == std::string::npos ? declaration : declaration.substr(comma + 1);
        declared[j] = name;
        auto known = numbers.find(name);
        std::uint16_t job;
        if (known == numbers.end()) {
            job = static_cast<std::uint16_t>(numbers.size());
            numbers.emplace(name, job);
            job_names[job] = name;
        } else {
            job = known->second;
        }
        details[job] = detail;
        if (wanted_count != 0 && job >= wanted_count) {
            skipped.insert(j);
            continue;
        }
        context c;
        c.job = job;
        c.packet.reserve(1024);
        // J is new, so this inserts; the current position stays valid.
        contexts.emplace(j, std::move(c));
    }
}

[[gnu::noinline]] void decoder_kqsframe::append(context& c, unsigned int w)
{
    // The frame decoder refuses packets beyond this size; so does this one.
    if (c.packet.size() >= basic_tvkframe::max_words)
        throw_exception("decoder_kqsframe::get: excess packet size", component, 247);
    c.packet.push_back(w);
}

std::uint16_t decoder_kqsframe::at_end(basic_buffer<unsigned int*>& buf)
{
    auto none = [&]() -> std::uint16_t {
        buf = basic_buffer<unsigned int*>();
        finished = true;
        if (cut_line != 0) {
            // The input ended inside a block: reported after every packet
            // before the cut was handed out; the stream stays at its end.
            const std::uint32_t line = cut_line;
            cut_line = 0;
            throw_exception("decoder_kqsframe::underflow: unexpected end of input", component, line);
        }
        return 0;
    };
    if (!have_current || contexts.empty()) return none();
    if (current->second.done) {
        contexts.erase(current);
        if (contexts.empty()) {
            have_current = false;
            return none();
        }
        current = contexts.begin();
    }
    context& c = current->second;
    if (c.word_pending) {
        // The start word that ended the previous packet opens the last one.
        c.word_pending = false;
        c.count = 0;
        c.packet.clear();
        c.packet.push_back(word_of(c.word));
        c.waiting_for_start = false;
    }
    if (!c.waiting_for_start && !c.packet.empty()) {
        // The packet in progress goes out before the job's end marker.
        c.waiting_for_start = true;
        c.escape_pending = false;
        buf = basic_buffer<unsigned int*>(c.packet.data(), c.packet.data() + c.packet.size(),
                                          c.packet.data() + c.packet.size());
        return c.job;
    }
    c.done = true;
    c.packet.assign(1, end_marker);
    buf = basic_buffer<unsigned int*>(c.packet.data(), c.packet.data() + 1, c.packet.data() + 1);
    return c.job;
}

// Takes the whole words of the chunk into the current context, whose word
// is empty, as the byte loop of get would; true when a packet is complete
// (buf is set, the start word that ended it is pending).
[[gnu::always_inline]] inline bool decoder_kqsframe::words(context& c, basic_buffer<unsigned int*>& buf)
{
    const std::uint8_t* const base = input.data();
    const std::size_t end = chunk_pos + (input.size() - chunk_pos) / 4 * 4;
    std::size_t at = chunk_pos;
    while (at < end) {
        const unsigned int w = word_of(base + at);
        if (c.waiting_for_start) {
            at += 4;
            if (w > escape_word) {
                c.packet.clear();
                c.packet.push_back(w);
                c.waiting_for_start = false;
            }
            continue;
        }
        if (c.escape_pending || w >= escape_word) {
            at += 4;
            position += at - chunk_pos;
            chunk_pos = at;
            if (c.escape_pending) {
                append(c, ~w);
                c.escape_pending = false;
            } else if (w == escape_word) {
                c.escape_pending = true;
            } else {
                // The next packet starts: hand out this one, keep the start word.
                std::memcpy(c.word, base + at - 4, 4);
                c.count = 4;
                c.waiting_for_start = true;
                c.word_pending = true;
                buf = basic_buffer<unsigned int*>(c.packet.data(), c.packet.data() + c.packet.size(),
                                                  c.packet.data() + c.packet.size());
                return true;
            }
            continue;
        }
        // A run of plain payload words; the word that would make the packet
        // too long goes through append, which refuses it.
        std::vector<unsigned int>& packet = c.packet;
        unsigned int v = w;
        for (;;) {
            if (packet.size() >= basic_tvkframe::max_words) {
                at += 4;
                position += at - chunk_pos;
                chunk_pos = at;
                append(c, v);
            }
            packet.push_back(v);
            at += 4;
            if (at == end) break;
            v = word_of(base + at);
            if (v >= escape_word) break;
        }
    }
    position += at - chunk_pos;
    chunk_pos = at;
    return false;
}

std::uint16_t decoder_kqsframe::get(basic_buffer<unsigned int*>& buf)
{
    // The common case: a packet of the current job was handed out last, and
    // the start word that ended it, pending now, was the chunk's last four
    // bytes taken. When the packet it opens lies whole in the chunk, in
    // aligned words without escapes, and the next start word follows within
    // eight words, the packet is handed out in place; the job's state then
    // is what the steps of get_bytes leave: the next start word pending.
    if (!preamble_pending && !end_of_input && have_current && chunk_pos >= 4 && input.size() - chunk_pos >= 32) {
        context& c = current->second;
        std::uint8_t* const start = input.data() + chunk_pos - 4;
        if (c.word_pending && reinterpret_cast<std::uintptr_t>(start) % alignof(unsigned int) == 0) {
            unsigned int marks = 0;
#pragma GCC unroll 8
            for (unsigned k = 0; k < 8; ++k)
                marks |= static_cast<unsigned int>(word_of(start + 4 + 4 * k) >= escape_word) << k;
            if (marks != 0) {
                const unsigned k = static_cast<unsigned>(std::countr_zero(marks));
                const std::uint8_t* const next = start + 4 + 4 * k;
                if (word_of(next) > escape_word) {
                    std::memcpy(c.word, next, 4);
                    chunk_pos += 4 * (k + 1);
                    position += 4 * (k + 1);
                    auto* const words_begin = reinterpret_cast<unsigned int*>(start);
                    buf = basic_buffer<unsigned int*>(words_begin, words_begin + k + 1, words_begin + k + 1);
                    return c.job;
                }
            }
        }
    }
    return get_bytes(buf);
}

std::uint16_t decoder_kqsframe::get_bytes(basic_buffer<unsigned int*>& buf)
{
    if (preamble_pending) {
        std::uint8_t p[16];
        connection->read(p, 16);
        const bool whole = connection->gcount == 16;
        if (whole && is_preamble(p, 0x0B)) {
            single = true;
        } else if (!whole || !is_preamble(p, 0x0C)) {
            // Nothing can be read from such an input: it is at its end.
            preamble_pending = false;
            end_of_input = true;
            throw_exception("decoder_kqsframe::get: bad preamble", component, 199);
        }
        position += 16;
        preamble_pending = false;
        input.clear();
        chunk_pos = 0;
    }
    while (!end_of_input) {
        if (have_current && current->second.word_pending) {
            context& c = current->second;
            c.word_pending = false;
            c.count = 0;
            // An empty packet takes its start word without the size check.
            c.packet.clear();
            c.packet.push_back(word_of(c.word));
            c.waiting_for_start = false;
            continue;
        }
        if (chunk_pos >= input.size()) {
            read_blocks();
            continue;
        }
        context& c = current->second;
        if (c.count == 0 && !c.preamble_pending && input.size() - chunk_pos >= 4) {
            // Whole words while the job's word is empty: the same steps as
            // byte by byte below, a word at a time.
            if (words(c, buf)) return c.job;
            continue;
        }
        const std::uint8_t byte = input[chunk_pos++];
        ++position;
        if (c.preamble_pending) {
            c.preamble.push_back(byte);
            if (c.preamble.size() == 16) {
                if (!is_preamble(c.preamble.data(), 0x0B))
                    throw_exception("decoder_kqsframe::get: bad substream preamble", component, 229);
                c.preamble_pending = false;
            }
            continue;
        }
        c.word[c.count++] = byte;
        if (c.count < 4) continue;
        const unsigned int w = word_of(c.word);
        if (c.waiting_for_start) {
            c.count = 0;
            if (w > escape_word) {
                c.packet.clear();
                append(c, w);
                c.waiting_for_start = false;
            }
            continue;
        }
        if (c.escape_pending) {
            c.count = 0;
            append(c, ~w);
            c.escape_pending = false;
            continue;
        }
        if (w == escape_word) {
            c.count = 0;
            c.escape_pending = true;
            continue;
        }
        if (w > escape_word) {
            // The next packet starts: hand out this one, keep the start word.
            c.waiting_for_start = true;
            c.word_pending = true;
            buf = basic_buffer<unsigned int*>(c.packet.data(), c.packet.data() + c.packet.size(),
                                              c.packet.data() + c.packet.size());
            return c.job;
        }
        c.count = 0;
        append(c, w);
    }
    return at_end(buf);
}

} // namespace scanlib
