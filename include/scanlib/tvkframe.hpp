// Packet stream framing.
//
// A packet stream is a sequence of little-endian 32-bit words. Every packet
// opens with a start escape word (0xFFFFFF01 to 0xFFFFFFFF) and carries no
// length field; inside a packet every word from 0xFFFFFF00 up is sent as
// 0xFFFFFF00 followed by its complement. The coders keep a ring of words with
// a headroom area behind it, in which packets are handed back and forth as
// windows (`basic_buffer`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace scanlib {

class basic_rconnection;
class basic_wconnection;

// A window of words: [begin, end) is valid, it may grow up to limit. It never
// owns its words.
template <class Iterator>
class basic_buffer {
public:
    basic_buffer() : begin(), end(), limit() {}
    basic_buffer(Iterator b, Iterator e, Iterator l) : begin(b), end(e), limit(l) {}

    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    bool empty() const { return begin == end; }

    // Grows (zero-filling the new words) or shrinks the window to n words.
    void resize(std::size_t n)
    {
        if (n > static_cast<std::size_t>(limit - begin))
            throw std::out_of_range("basic_buffer::resize");
        Iterator e = begin + static_cast<std::ptrdiff_t>(n);
        for (Iterator p = end; p < e; ++p) *p = 0;
        end = e;
    }

    Iterator begin;
    Iterator end;
    Iterator limit;
};

// The common base of the frame coders: a ring of words followed by headroom.
class basic_tvkframe {
public:
    // The 16 bytes that open a packet stream: 10 00 00 00 00 00 00 0B "VantrelX".
    static const std::array<std::uint8_t, 16> preamble;
    // The same as four little-endian words.
    static const std::array<std::uint32_t, 4> preamble_words;
    // Length of the preamble in words.
    static const std::uint64_t preamble_size;
    // No size or headroom may exceed this many words.
    static constexpr std::uint64_t max_words = 0x100000;

    basic_tvkframe(std::uint64_t size, std::uint64_t headroom, bool with_preamble);
    basic_tvkframe(const basic_tvkframe&) = delete;
    basic_tvkframe& operator=(const basic_tvkframe&) = delete;
    virtual ~basic_tvkframe();

    virtual int get(basic_buffer<unsigned int*>& buf) = 0;
    virtual int put(basic_buffer<unsigned int*>& buf) = 0;

    // Grows the ring part and the headroom, keeping all data and marks.
    void attempt_to_resize(std::uint64_t new_size, std::uint64_t new_headroom);

protected:
    unsigned int* ring_end() const { return words.get() + (size - headroom); }
    unsigned int* alloc_end() const { return words.get() + size; }
    // Where word offset `off` of an allocation whose ring part held `old_ring`
    // words and whose tail sat at `tail_off` lands after attempt_to_resize made
    // the ring part `new_ring` words: the headroom and the data from tail to
    // the ring end move up with the ring end, the data before tail stays.
    static std::uint64_t moved_offset(std::uint64_t off, std::uint64_t old_ring,
                                      std::uint64_t new_ring, std::uint64_t tail_off)
    {
        return off >= tail_off ? off + (new_ring - old_ring) : off;
    }

    std::uint64_t size;
    std::uint64_t headroom;
    std::unique_ptr<unsigned int[]> words;
    unsigned int* head;
    unsigned int* tail;
    bool eot_flag;       // encoder: eot called; decoder: input ended
    bool preamble_flag;  // preamble still to be written or compared

    // Called by attempt_to_resize after it moved the words, so that a coder
    // moves its own marks the same way (see moved_offset).
    virtual void relocate(unsigned int* new_words, std::uint64_t old_ring,
                          std::uint64_t new_ring, std::uint64_t tail_off) = 0;
};

// Frames whole packets into the ring and writes them to a write connection.
class encoder_tvkframe : public basic_tvkframe {
public:
    encoder_tvkframe(basic_wconnection& con, std::uint64_t size, std::uint64_t headroom,
                     bool with_preamble);
    // Keeps a shared reference to the connection; a null connection writes nothing.
    encoder_tvkframe(std::shared_ptr<basic_wconnection> con, std::uint64_t size,
                     std::uint64_t headroom, bool with_preamble);
    ~encoder_tvkframe() override;

    // Consumer side: releases the consumed part of the chunk and hands out the
    // next contiguous chunk of framed words.
    int get(basic_buffer<unsigned int*>& buf) override;
    // Frames the packet in buf and hands out the free headroom as next window.
    int put(basic_buffer<unsigned int*>& buf) override
    {
        // The common case, small enough to inline: a packet of two to eight
        // words without escapes and with room for it twice over before the
        // ring end or the tail. The words are copied before they are checked;
        // they land in free words, and a packet that needs escapes is framed
        // again from the same place by the general path.
        unsigned int* const b = buf.begin;
        const std::ptrdiff_t n = buf.end - b;
        unsigned int* const o = wpos;
        unsigned int* const base = words.get();
        unsigned int* const re = base + (size - headroom);
        if (n >= 2 && n <= 8 && o != re) {
            const std::ptrdiff_t room = tail > o ? tail - o - 1 : re - o - (tail == base ? 1 : 0);
            if (room >= 2 * n) {
                const unsigned int w0 = b[0];
                bool plain = w0 > 0xFFFFFF00u;
                o[0] = w0;
                for (std::ptrdiff_t i = 1; i < n; ++i) {
                    const unsigned int w = b[i];
                    o[i] = w;
                    plain &= w < 0xFFFFFF00u;
                }
                if (plain) {
                    unsigned int* e = o + n;
                    if (e == re) e = base;
                    wpos = head = e;
                    buf = basic_buffer<unsigned int*>(re, base + size, base + size);
                    return 0;
                }
            }
        }
        return put_general(buf);
    }

    // Frames the packet made of the words [h, h + hn) followed by the words
    // [p, p + pn) straight into the ring, exactly as put frames the same words
    // handed over in one window, but without that window. Stores nothing and
    // returns false where put is needed: no start word first, or not enough
    // room before the ring end or the tail for every word escaped.
    bool put_split(const unsigned int* h, std::size_t hn, const unsigned int* p, std::size_t pn)
    {
        // The common case, small enough to inline: up to 16 words without
        // escapes and with room for them twice over before the ring end or
        // the tail. As in put, the words are copied before they are checked.
        const std::size_t n = hn + pn;
        unsigned int* const o = wpos;
        unsigned int* const base = words.get();
        unsigned int* const re = base + (size - headroom);
        if (hn != 0 && n <= 16 && o != re) {
            const std::ptrdiff_t room = tail > o ? tail - o - 1 : re - o - (tail == base ? 1 : 0);
            if (room >= 2 * static_cast<std::ptrdiff_t>(n)) {
                bool plain = h[0] > 0xFFFFFF00u;
                o[0] = h[0];
                for (std::size_t i = 1; i < hn; ++i) {
                    const unsigned int w = h[i];
                    o[i] = w;
                    plain &= w < 0xFFFFFF00u;
                }
                unsigned int* const q = o + hn;
                for (std::size_t i = 0; i < pn; ++i) {
                    const unsigned int w = p[i];
                    q[i] = w;
                    plain &= w < 0xFFFFFF00u;
                }
                if (plain) {
                    unsigned int* e = o + n;
                    if (e == re) e = base;
                    wpos = head = e;
                    return true;
                }
            }
        }
        return put_split_general(h, hn, p, pn);
    }

    std::uint64_t write(const unsigned int* src, std::uint64_t n);
    void flush();
    void eot();

protected:
    void relocate(unsigned int* new_words, std::uint64_t old_ring, std::uint64_t new_ring,
                  std::uint64_t tail_off) override;

private:
    int put_general(basic_buffer<unsigned int*>& buf);
    bool put_split_general(const unsigned int* h, std::size_t hn, const unsigned int* p, std::size_t pn);
    // Stores the words [s, e) at o with every word from 0xFFFFFF00 up escaped;
    // returns the end of what it stored. The caller has made room for it.
    static unsigned int* frame_escaped(unsigned int* o, const unsigned int* s, const unsigned int* e);
    void make_room();
    void put_words(const unsigned int* src, const unsigned int* src_end);

    basic_wconnection* connection;
    basic_buffer<unsigned int*> chunk;
    std::shared_ptr<basic_wconnection> owner;
    unsigned int* wpos;
    std::array<unsigned int, 4> preamble_copy;
    std::uint64_t preamble_done;
    std::uint64_t handed_size;
};

// Reads words from a read connection and hands out one unframed packet at a
// time; packets are unescaped in place inside the ring.
class decoder_tvkframe : public basic_tvkframe {
public:
    decoder_tvkframe(std::shared_ptr<basic_rconnection> con, std::uint64_t size,
                     std::uint64_t headroom, bool with_preamble);
    ~decoder_tvkframe() override;

    // Sets buf to the next packet (start word first), or to an empty window
    // at the end of input.
    int get(basic_buffer<unsigned int*>& buf) override
    {
        if (get_marked(buf)) return 0;
        return get_general(buf);
    }
    // The common case of get, small enough to inline: the packet at rpos and
    // the start word after it are both in the block scanned last (see
    // starts_), so the packet ends at the next bit. Hands it out as get would
    // and returns true; otherwise returns false and changes nothing.
    bool get_marked(basic_buffer<unsigned int*>& buf)
    {
        const std::uint64_t m = starts_;
        const std::uint64_t rest = m & (m - 1);
        if (rest == 0) return false;
        unsigned int* const p = scan_base_ + __builtin_ctzll(m);
        unsigned int* const r = scan_base_ + __builtin_ctzll(rest);
        starts_ = rest;
        hand_out(buf, p, r);
        return true;
    }
    // Producer side: commits the chunk handed out last time and hands out the
    // next free contiguous chunk.
    int put(basic_buffer<unsigned int*>& buf) override;

    // Reads up to n words from the connection; returns the whole words read.
    std::uint64_t read(unsigned int* dest, std::uint64_t n);
    // Reads and compares the preamble now if it is still pending.
    void read_preamble()
    {
        if (preamble_flag) check_preamble();
    }
    void fill();
    void seekg(std::uint64_t pos);
    // Copies buffered, not yet examined words out; returns the bytes copied.
    std::uint16_t drain(void* dest, std::uint16_t bytes);

    // Bytes of the input consumed so far (preamble and every word taken).
    std::uint64_t tellg() const { return position; }
    // The last packet returned was ended by the end of the input.
    bool ended_by_input() const { return ended_by_input_; }
    bool ended() const { return ended_; }
    // Stream position of the start word of the last packet ended by the end
    // of the input, or of the end itself once no packet is left.
    std::uint64_t last_start() const { return last_start_; }
    // The packet ended by the end of the input lost the word its last escape
    // word stood for.
    bool ended_in_escape() const { return ended_in_escape_; }
    // The bytes of an incomplete word at the end of the input, which no
    // packet receives (0 to 3 of them).
    unsigned partial_count() const { return partial_count_; }
    const std::uint8_t* partial_word() const { return partial_.data(); }
    // The preamble has not been read and compared yet (or did not match).
    bool preamble_pending() const { return preamble_flag; }
    // The connection has reported the end of its input and every word read
    // from it has been handed out or passed over.
    bool exhausted() const
    {
        return eot_flag && (rpos == head || (rpos == ring_end() && head == words.get()));
    }

protected:
    void relocate(unsigned int* new_words, std::uint64_t old_ring, std::uint64_t new_ring,
                  std::uint64_t tail_off) override;

private:
    // Hands out the unescaped packet [p, r), whose next start word is at r.
    int hand_out(basic_buffer<unsigned int*>& buf, unsigned int* p, unsigned int* r)
    {
        ended_by_input_ = false;
        tail = p;
        position += 4 * static_cast<std::uint64_t>(r - p);
        rpos = r;
        buf = basic_buffer<unsigned int*>(p, r, r);
        return 0;
    }
    int get_general(basic_buffer<unsigned int*>& buf);
    void skip_to_start();
    void scan_block();
    void check_preamble();
    bool need_more();
    void grow_headroom();

    basic_rconnection* connection;
    basic_buffer<unsigned int*> chunk;
    std::shared_ptr<basic_rconnection> owner;
    bool ended_by_input_;
    bool ended_;
    bool ended_in_escape_ = false;
    unsigned partial_count_ = 0;
    std::array<std::uint8_t, 4> partial_{};
    std::uint64_t last_start_ = 0;
    unsigned int* rpos;
    std::uint64_t position;
    bool chunk_handed_nonempty;
    // The packet being assembled by get: its first word and the next word to
    // store. Members so that a resize during get moves them too.
    unsigned int* start_;
    unsigned int* out_;
    // Start words found ahead by scan_block: bit i stands for scan_base_[i],
    // a buffered start word with no escape word between rpos and it; the
    // lowest bit is rpos itself. Zero whenever rpos moves by other means.
    unsigned int* scan_base_;
    std::uint64_t starts_;
};

} // namespace scanlib
