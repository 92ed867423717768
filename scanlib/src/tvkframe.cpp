/*
 * Frames packets of 32-bit words onto a byte connection and takes them apart again. A packet opens
 * with a start word above 0xFFFFFF00, and each data word at or above 0xFFFFFF00 travels as the
 * escape word followed by its complement. basic_tvkframe owns one word array: its first size -
 * headroom words form a ring of head and tail with one word always free, and the headroom follows.
 * The encoder frames each packet from the headroom window into the ring and flush writes ring
 * chunks out; the decoder fills the ring and gathers each packet in place, or compacted on into
 * the headroom.
 */
#include "scanlib/tvkframe.hpp"

#include "scanlib/connection.hpp"
#include "scanlib/faultbase.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Words go to and come from the connection as raw memory, so the byte preamble and preamble_words
// agree only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "packet stream words are little-endian in memory");

namespace scanlib {

namespace {

// Source name passed with every error this file raises through throw_exception.
const char* const component = "scanlib/src/tvkframe";

// Exactly this value escapes the next word, which then holds the complement of a data word; any
// larger value is a start word. For example a data word 0xFFFFFF05 is framed as 0xFFFFFF00,
// 0x000000FA; the complement is at most 0xFF, so it never reads as special.
constexpr unsigned int escape_word = 0xFFFFFF00u;

// First word in [p, e) that is an escape or start word (>= 0xFFFFFF00), or e.
// Such a word is one whose value plus 0x100 has no bit above bit 7; four words
// are tested at a time.
inline unsigned int* find_special(unsigned int* p, unsigned int* e)
{
#if defined(__SSE2__)
    // Adding 0x100 carries every word from 0xFFFFFF00 up past 2^32, leaving only bits 0 to 7, so
    // the mask gives zero. 0xFFFFFF00 wraps to 0 and 0xFFFFFFFF to 0xFF, while 0xFFFFFEFF gives
    // 0xFFFFFFFF and 0x10 gives 0x110, both nonzero after the mask.
    const __m128i bias = _mm_set1_epi32(0x100);
    const __m128i high = _mm_set1_epi32(static_cast<int>(0xFFFFFF00u));
    const __m128i zero = _mm_setzero_si128();
    while (e - p >= 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_cmpeq_epi32(_mm_and_si128(_mm_add_epi32(v, bias), high), zero);
        // Each hit lane is all ones, so its sign bit lands in mask bit i for word p + i; the
        // lowest set bit is the first special word.
        const int mask = _mm_movemask_ps(_mm_castsi128_ps(hit));
        if (mask) return p + __builtin_ctz(static_cast<unsigned int>(mask));
        p += 4;
    }
#endif
    while (p < e && *p < escape_word) ++p;
    return p;
}

inline const unsigned int* find_special(const unsigned int* p, const unsigned int* e)
{
    // The search only reads the words, so the const form reuses it.
    return find_special(const_cast<unsigned int*>(p), const_cast<unsigned int*>(e));
}

} // namespace

// ---------------------------------------------------------------------------
// basic_tvkframe

const std::array<std::uint8_t, 16> basic_tvkframe::preamble = {
    0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B,
    'V', 'a', 'n', 't', 'r', 'e', 'l', 'X'};

// The same sixteen bytes as preamble, read as little-endian words: the encoder hands out a copy of
// them, the decoder compares each buffered word with them.
const std::array<std::uint32_t, 4> basic_tvkframe::preamble_words = {
    0x00000010u, 0x0B000000u,
    'V' | ('a' << 8) | ('n' << 16) | (static_cast<std::uint32_t>('t') << 24),
    'r' | ('e' << 8) | ('l' << 16) | (static_cast<std::uint32_t>('X') << 24)};

// Counted in words, not bytes.
const std::uint64_t basic_tvkframe::preamble_size = 4;

basic_tvkframe::basic_tvkframe(std::uint64_t size_, std::uint64_t headroom_, bool with_preamble)
    : size(size_), headroom(headroom_), words(), head(nullptr), tail(nullptr),
      eot_flag(false), preamble_flag(with_preamble)
{
    // The ring needs room for one word besides the one that always stays free.
    if (headroom_ > size_ || size_ - headroom_ < 2)
        throw std::invalid_argument("basic_tvkframe: ring part smaller than two words");
    // The words are left uninitialised; only what head, tail and the cursors cover is read.
    words.reset(new unsigned int[size_]);
    head = tail = words.get();
}

basic_tvkframe::~basic_tvkframe() = default;

void basic_tvkframe::attempt_to_resize(std::uint64_t new_size, std::uint64_t new_headroom)
{
    // A request beyond max_words fails; every other unfit request is ignored below, so the array
    // only grows.
    if (new_size > max_words || new_headroom > max_words)
        throw_exception("basic_tvkframe::attempt_to_resize: excess packet size", component, 120);
    const std::uint64_t old_ring = size - headroom;
    // Neither the headroom nor the ring may shrink, and a headroom larger than the whole array is
    // refused.
    if (new_headroom < headroom || new_size < new_headroom || new_size - new_headroom < old_ring)
        return;
    if (new_size == size && new_headroom == headroom) return;
    const std::uint64_t new_ring = new_size - new_headroom;
    const std::uint64_t tail_off = static_cast<std::uint64_t>(tail - words.get());
    const std::uint64_t head_off = static_cast<std::uint64_t>(head - words.get());

    std::unique_ptr<unsigned int[]> fresh(new unsigned int[new_size]);
    unsigned int* const o = words.get();
    unsigned int* const n = fresh.get();
    // The array is opened at tail: the headroom moves behind the new ring end, the run from tail
    // to the old ring end moves to end at the new ring end, and the words before tail stay in
    // front, so a packet running from the ring into the headroom stays contiguous. Example: old
    // ring 8, new ring 16, tail 5: words 5 to 7 go to 13 to 15, words 0 to 4 stay, the headroom
    // starts at 16.
    std::memcpy(n + new_ring, o + old_ring, headroom * sizeof(unsigned int));
    std::memcpy(n + new_ring - (old_ring - tail_off), o + tail_off,
                (old_ring - tail_off) * sizeof(unsigned int));
    std::memcpy(n, o, tail_off * sizeof(unsigned int));

    // head and tail are mapped by moved_offset with the same layout as the copies.
    head = n + moved_offset(head_off, old_ring, new_ring, tail_off);
    tail = n + moved_offset(tail_off, old_ring, new_ring, tail_off);
    // relocate moves the derived frame's own pointers; it runs before words is replaced, since it
    // measures them against the old array.
    relocate(n, old_ring, new_ring, tail_off);
    words = std::move(fresh);
    size = new_size;
    headroom = new_headroom;
}

// ---------------------------------------------------------------------------
// encoder_tvkframe

encoder_tvkframe::encoder_tvkframe(basic_wconnection& con, std::uint64_t size_,
                                   std::uint64_t headroom_, bool with_preamble)
    : basic_tvkframe(size_, headroom_, with_preamble), connection(&con), chunk(), owner(),
      wpos(words.get()), preamble_copy(preamble_words), preamble_done(0), handed_size(0)
{
}

// Like the reference form, but owner also keeps the connection alive as long as the encoder.
encoder_tvkframe::encoder_tvkframe(std::shared_ptr<basic_wconnection> con, std::uint64_t size_,
                                   std::uint64_t headroom_, bool with_preamble)
    : basic_tvkframe(size_, headroom_, with_preamble), connection(con.get()), chunk(),
      owner(std::move(con)), wpos(words.get()), preamble_copy(preamble_words),
      preamble_done(0), handed_size(0)
{
}

encoder_tvkframe::~encoder_tvkframe()
{
    // An encoder destroyed without eot finishes the stream itself: flush writes what is buffered
    // and closes the connection; errors are swallowed here.
    if (!eot_flag) {
        try {
            eot();
            flush();
        } catch (...) {
        }
    }
}

// Only marks the end; the next flush closes the connection after writing.
void encoder_tvkframe::eot() { eot_flag = true; }

std::uint64_t encoder_tvkframe::write(const unsigned int* src, std::uint64_t n)
{
    // Without a connection the words are discarded and reported as written.
    if (!connection) return n;
    const char* p = reinterpret_cast<const char*>(src);
    std::uint64_t left = n * sizeof(unsigned int);
    while (left > 0) {
        // Loops until every byte is taken, as a connection may take fewer than asked.
        std::uint64_t k = connection->write(p, left);
        // A connection that takes nothing would make this loop spin forever.
        if (k == 0) throw std::runtime_error("encoder_tvkframe::write: connection took no bytes");
        // A count above what was asked is capped, so left cannot wrap below zero.
        k = std::min(k, left);
        p += k;
        left -= k;
    }
    return n;
}

int encoder_tvkframe::get(basic_buffer<unsigned int*>& buf)
{
    // The size buf has now is what the caller used of the previous hand-out, capped at
    // handed_size: flush resizes the chunk to the count written.
    std::uint64_t consumed = std::min<std::uint64_t>(buf.size(), handed_size);
    // The preamble copy goes out first until all four words are taken. Example: the first call
    // hands out 4 words; flush writes 4, preamble_done reaches 4, the flag clears, and consumed is
    // reset so those words do not move tail.
    if (preamble_flag) {
        preamble_done += consumed;
        if (preamble_done < preamble_copy.size()) {
            buf = basic_buffer<unsigned int*>(preamble_copy.data() + preamble_done,
                                              preamble_copy.data() + preamble_copy.size(),
                                              preamble_copy.data() + preamble_copy.size());
            handed_size = buf.size();
            return 0;
        }
        preamble_flag = false;
        consumed = 0;
    }
    // Consumed words are released from the ring; tail wraps at the ring end.
    tail += consumed;
    if (tail == ring_end()) tail = words.get();
    // When head is behind tail the data wraps, so only the run to the ring end is handed out and
    // the rest follows once tail has wrapped; head == tail gives an empty buffer, which ends
    // flush.
    unsigned int* e = head >= tail ? head : ring_end();
    buf = basic_buffer<unsigned int*>(tail, e, e);
    handed_size = buf.size();
    return 0;
}

void encoder_tvkframe::flush()
{
    // Writes chunk after chunk until get has nothing left; write's count set as the chunk size
    // tells the next get how far to move tail.
    for (;;) {
        get(chunk);
        if (chunk.empty()) break;
        if (connection) chunk.resize(static_cast<std::size_t>(write(chunk.begin, chunk.size())));
    }
    // The connection is closed only after eot, so a plain flush keeps it open.
    if (eot_flag && connection) connection->close();
}

void encoder_tvkframe::make_room()
{
    for (;;) {
        if (wpos == ring_end()) wpos = words.get();
        unsigned int* next = wpos + 1;
        if (next == ring_end()) next = words.get();
        if (next != tail) return;
        // With head == tail nothing committed remains to flush: the packet being framed fills the
        // whole ring by itself.
        if (head == tail) throw_exception("Buffer overflow.", component, 311);
        unsigned int* before = tail;
        flush();
        // A flush that frees nothing would loop forever, so it counts as an overflow too.
        if (tail == before) throw_exception("Buffer overflow.", component, 311);
    }
}

void encoder_tvkframe::put_words(const unsigned int* src, const unsigned int* src_end)
{
    while (src < src_end) {
        if (wpos == ring_end()) wpos = words.get();
        std::uint64_t room;
        // Free words up to tail, keeping the one before it empty; else up to the ring end, one
        // fewer when tail sits at the start, since wpos would wrap onto it.
        if (tail > wpos)
            room = static_cast<std::uint64_t>(tail - wpos) - 1;
        else
            room = static_cast<std::uint64_t>(ring_end() - wpos) - (tail == words.get() ? 1 : 0);
        const std::uint64_t left = static_cast<std::uint64_t>(src_end - src);
        // Half the room, so even if every word needs an escape the copy below stays within the
        // room without wrapping or checks. Example: room 9 gives take 4, at most 8 stored words.
        const std::uint64_t take = std::min(left, room / 2);
        // Fewer than two free words: each stored word goes through make_room, which may flush.
        if (take == 0) {
            // Word by word with a room check for each stored word.
            const unsigned int w = *src++;
            make_room();
            if (w >= escape_word) {
                *wpos++ = escape_word;
                make_room();
                *wpos++ = ~w;
            } else {
                *wpos++ = w;
            }
            continue;
        }
        // Room for `take` words even if all of them need an escape.
        const unsigned int* e = src + take;
        while (src < e) {
            // Plain runs are copied in one memcpy; each special word becomes the escape word and
            // its complement.
            const unsigned int* r = find_special(src, e);
            const std::size_t n = static_cast<std::size_t>(r - src);
            std::memcpy(wpos, src, n * sizeof(unsigned int));
            wpos += n;
            src = r;
            if (src < e) {
                *wpos++ = escape_word;
                *wpos++ = ~*src++;
            }
        }
    }
}

unsigned int* encoder_tvkframe::frame_escaped(unsigned int* o, const unsigned int* s, const unsigned int* e)
{
    while (s < e) {
        const unsigned int* r = find_special(s, e);
        const std::size_t n = static_cast<std::size_t>(r - s);
        std::memcpy(o, s, n * sizeof(unsigned int));
        o += n;
        s = r;
        if (s < e) {
            *o++ = escape_word;
            *o++ = ~*s++;
        }
    }
    return o;
}

bool encoder_tvkframe::put_split_general(const unsigned int* h, std::size_t hn, const unsigned int* p,
                                         std::size_t pn)
{
    // Frames a header and payload straight into the ring when both fit contiguously at wpos even
    // fully escaped; false leaves the ring unchanged for the window and put.
    const std::size_t n = hn + pn;
    unsigned int* const o = wpos;
    unsigned int* const base = words.get();
    unsigned int* const re = ring_end();
    // The first header word must be a start word, as it is stored unescaped; a wpos at the ring
    // end is declined rather than wrapped.
    if (hn == 0 || h[0] <= escape_word || o == re) return false;
    const std::uint64_t room = tail > o ? static_cast<std::uint64_t>(tail - o) - 1
                                        : static_cast<std::uint64_t>(re - o) - (tail == base ? 1 : 0);
    if (room < 2 * static_cast<std::uint64_t>(n)) return false;
    o[0] = h[0];
    unsigned int* e = frame_escaped(frame_escaped(o + 1, h + 1, h + hn), p, p + pn);
    // A packet ending exactly at the ring end leaves wpos at the start.
    if (e == re) e = base;
    // Moving head commits the packet, so get and flush can see it.
    wpos = head = e;
    return true;
}

int encoder_tvkframe::put_general(basic_buffer<unsigned int*>& buf)
{
    if (!buf.empty()) {
        if (buf.begin[0] <= escape_word) throw_exception("Start escape missing!", component, 321);
        const std::size_t n = buf.size();
        if (wpos == ring_end()) wpos = words.get();
        const std::uint64_t room = tail > wpos
            ? static_cast<std::uint64_t>(tail - wpos) - 1
            : static_cast<std::uint64_t>(ring_end() - wpos) - (tail == words.get() ? 1 : 0);
        // A short packet with room for its worst case, e.g. 5 words with 10 free, is framed here
        // without room checks.
        if (n < 32 && room >= 2 * n) {
            // A short packet with room for it even if every word needs an escape.
            unsigned int* o = wpos;
            *o++ = buf.begin[0];
            for (std::size_t i = 1; i < n; ++i) {
                const unsigned int w = buf.begin[i];
                if (w >= escape_word) {
                    *o++ = escape_word;
                    *o++ = ~w;
                } else {
                    *o++ = w;
                }
            }
            wpos = o;
        } else {
            // A longer packet, or a tight ring, goes word by word with flushing.
            try {
                make_room();
                *wpos++ = buf.begin[0];
                put_words(buf.begin + 1, buf.end);
            } catch (...) {
                // An overflow drops the partly framed packet: wpos goes back to head, so none of
                // it is committed.
                wpos = head;
                throw;
            }
        }
    }
    if (wpos == ring_end()) wpos = words.get();
    // Commits the packet; the next window is the headroom, so a packet holds at most headroom
    // words before framing.
    head = wpos;
    buf = basic_buffer<unsigned int*>(ring_end(), alloc_end(), alloc_end());
    return 0;
}

void encoder_tvkframe::relocate(unsigned int* new_words, std::uint64_t old_ring,
                                std::uint64_t new_ring, std::uint64_t tail_off)
{
    unsigned int* const o = words.get();
    // Called from attempt_to_resize while words still holds the old array.
    wpos = new_words + moved_offset(static_cast<std::uint64_t>(wpos - o), old_ring, new_ring,
                                    tail_off);
    // No flush runs during a resize: the chunk holds nothing still to consume.
    chunk = basic_buffer<unsigned int*>();
    // With the chunk dropped, the next get counts nothing as consumed.
    handed_size = 0;
}

// ---------------------------------------------------------------------------
// decoder_tvkframe

decoder_tvkframe::decoder_tvkframe(std::shared_ptr<basic_rconnection> con, std::uint64_t size_,
                                   std::uint64_t headroom_, bool with_preamble)
    : basic_tvkframe(size_, headroom_, with_preamble), connection(con.get()), chunk(),
      owner(std::move(con)), ended_by_input_(false), ended_(false), rpos(words.get()),
      position(0), chunk_handed_nonempty(false), start_(nullptr), out_(nullptr),
      scan_base_(nullptr), starts_(0)
{
}

decoder_tvkframe::~decoder_tvkframe() = default;

int decoder_tvkframe::put(basic_buffer<unsigned int*>& buf)
{
    // n is how many words the connection just wrote into the range handed out before; head
    // advances over them.
    const std::uint64_t n = buf.size();
    // An empty result after a non-empty offer means the input has ended; after an empty offer (a
    // full ring) it does not.
    if (n == 0 && chunk_handed_nonempty) eot_flag = true;
    head += n;
    if (head == ring_end()) head = words.get();
    unsigned int* e;
    // The free range runs to one word before tail, or to the ring end, one fewer if tail is at the
    // start, since head == tail must stay the empty ring.
    if (tail > head)
        e = tail - 1;
    else
        e = ring_end() - (tail == words.get() ? 1 : 0);
    buf = basic_buffer<unsigned int*>(head, e, e);
    // Remembered so the next put can tell an end of input from a full ring.
    chunk_handed_nonempty = e > head;
    return 0;
}

std::uint64_t decoder_tvkframe::read(unsigned int* dest, std::uint64_t n)
{
    // Once the connection has reported its end it is not asked again: a file
    // connection, for one, treats a read after its end as a read error.
    if (!connection || eot_flag) return 0;
    char* d = reinterpret_cast<char*>(dest);
    const std::uint64_t want = n * sizeof(unsigned int);
    std::uint64_t got = 0;
    while (got < want) {
        // readsome may return less than asked; the loop goes on only while the bytes so far end
        // inside a word.
        const std::uint64_t k = connection->readsome(d + got, want - got);
        if (k == 0) {
            eot_flag = true;
            break;
        }
        got += std::min(k, want - got);
        // Example: 6 bytes read leave 2 pending, so another read runs; a read of 8 stops at once.
        if (got % sizeof(unsigned int) == 0) break;
    }
    // Whole words only; a trailing partial word at the end of input is
    // dropped, and kept aside so that the end can be told from a clean one.
    partial_count_ = static_cast<unsigned>(got % sizeof(unsigned int));
    // Example: 10 bytes in total give 2 words, and the last 2 bytes are kept in partial_.
    if (partial_count_) std::memcpy(partial_.data(), d + (got - partial_count_), partial_count_);
    return got / sizeof(unsigned int);
}

void decoder_tvkframe::fill()
{
    if (!connection) return;
    // An empty chunk first asks put for the free range; with size 0 and no earlier offer, put
    // moves nothing and marks no end.
    if (chunk.empty()) put(chunk);
    const std::uint64_t n = read(chunk.begin, chunk.size());
    chunk.resize(static_cast<std::size_t>(n));
    // The words read are committed and the next free range is offered.
    put(chunk);
}

void decoder_tvkframe::seekg(std::uint64_t pos)
{
    if (!connection) throw_exception("Cannot seek.", component, 373);
    // Positions are bytes and must fall on a word boundary.
    if (pos % 4 != 0) throw_exception("Invalid seek position.", component, 371);
    connection->seekg(pos);
    starts_ = 0;
    // Buffered words belong to the old position and are dropped, as are the chunk and any marked
    // start words.
    rpos = tail = head;
    chunk = basic_buffer<unsigned int*>();
    chunk_handed_nonempty = false;
    position = pos;
    // Seeking to the start makes the next get check the preamble again.
    if (pos == 0) preamble_flag = true;
    // Reading goes on from the new position.
    eot_flag = false;
    ended_ = false;
    ended_by_input_ = false;
    ended_in_escape_ = false;
    partial_count_ = 0;
}

std::uint16_t decoder_tvkframe::drain(void* dest, std::uint16_t bytes)
{
    // Copies raw buffered words from rpos up to head, undecoded, as many whole words as fit in
    // bytes; neither tail nor position moves. Example: 10 bytes give 2 words and a result of 8.
    unsigned char* d = static_cast<unsigned char*>(dest);
    const std::uint64_t max = bytes / sizeof(unsigned int);
    std::uint64_t copied = 0;
    // rpos moves past words the marks may cover, so they are cleared.
    starts_ = 0;
    while (copied < max) {
        if (rpos == ring_end()) rpos = words.get();
        if (rpos == head) break;
        std::memcpy(d + copied * sizeof(unsigned int), rpos, sizeof(unsigned int));
        ++rpos;
        ++copied;
    }
    return static_cast<std::uint16_t>(copied * sizeof(unsigned int));
}

void decoder_tvkframe::relocate(unsigned int* new_words, std::uint64_t old_ring,
                                std::uint64_t new_ring, std::uint64_t tail_off)
{
    unsigned int* const o = words.get();
    // Null pointers, such as start_ and out_ between packets, stay null.
    auto move = [&](unsigned int* p) {
        return p ? new_words + moved_offset(static_cast<std::uint64_t>(p - o), old_ring,
                                            new_ring, tail_off)
                 : p;
    };
    rpos = move(rpos);
    // The marks refer to scan_base_ in the old array, so they are dropped; the chunk offer is
    // dropped too and the next fill asks put anew.
    starts_ = 0;
    start_ = move(start_);
    out_ = move(out_);
    chunk = basic_buffer<unsigned int*>();
    chunk_handed_nonempty = false;
}

void decoder_tvkframe::check_preamble()
{
    // Each of the four words is taken as it arrives, filling the ring as needed.
    for (std::size_t i = 0; i < preamble_words.size(); ++i) {
        for (;;) {
            if (rpos == ring_end()) rpos = words.get();
            if (rpos != head) break;
            // Checked words are released so fill has room; a fill that brings nothing means the
            // input ended inside the preamble.
            tail = rpos;
            unsigned int* before = head;
            if (!eot_flag) fill();
            if (head == before) throw_exception("Bad preamble.", component, 513);
        }
        if (*rpos != preamble_words[i]) throw_exception("Bad preamble.", component, 513);
        ++rpos;
    }
    tail = rpos;
    // position counts bytes of input.
    position += 16;
    preamble_flag = false;
}

// The ring is drained up to head: make room if the packet fills it, then read.
// Returns false when no word arrived.
bool decoder_tvkframe::need_more()
{
    // Full: one step more would make head meet tail, so the packet being gathered spans the whole
    // ring.
    auto full = [this] {
        unsigned int* next = head + 1;
        if (next == ring_end()) next = words.get();
        return next == tail;
    };
    if (full()) {
        // Doubles the ring and keeps the headroom: size 2 size - headroom gives a ring of 2 (size
        // - headroom). Example: size 0x400, headroom 0x154 give ring 0x558.
        if (connection) attempt_to_resize(2 * size - headroom, headroom);
        // Without a connection, or with the size refused, the ring stays full.
        if (full()) throw_exception("Buffer overflow!", component, 573);
    }
    if (!connection || eot_flag) return false;
    unsigned int* before = head;
    fill();
    // True only if at least one word arrived.
    return head != before;
}

// The packet has run to the end of the headroom: grow it.
void decoder_tvkframe::grow_headroom()
{
    if (connection) {
        // length is the packet gathered so far, from start_ to out_.
        const std::uint64_t length = static_cast<std::uint64_t>(out_ - start_);
        const std::uint64_t ring = size - headroom;
        // Grow geometrically, but never so far that the limit would be hit
        // before the packet itself needs it.
        std::uint64_t h = std::max(length + 1, 2 * headroom);
        if (h > max_words - ring) h = max_words - ring;
        // The headroom must exceed the packet length even past max_words, where attempt_to_resize
        // then fails. Example: headroom 0x154, length 0x300: h = max(0x301, 0x2A8) = 0x301.
        if (h < length + 1) h = length + 1;
        attempt_to_resize(ring + h, h);
    }
    // out_ is moved with the array by relocate; still at the array end, it shows no growth took
    // place.
    if (out_ == alloc_end()) throw_exception("Max headroom exhausted!", component, 646);
}

// Marks the start words in up to 64 buffered words from rpos on, up to the
// first escape word, so that get can hand out the packets between them
// without scanning each on its own (the scans of consecutive packets would
// form one long chain of dependent loads).
void decoder_tvkframe::scan_block()
{
    starts_ = 0;
    unsigned int* const p = rpos;
    // The scan stops at head or at the ring end; it never wraps.
    unsigned int* const lim = head >= p ? head : ring_end();
    const std::ptrdiff_t n = std::min<std::ptrdiff_t>(lim - p, 64);
    // A packet between two marked starts needs at least two words.
    if (n < 2) return;
    std::uint64_t special = 0;
    std::uint64_t escapes = 0;
    std::ptrdiff_t i = 0;
#if defined(__SSE2__)
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    // 0x7FFFFEFF is 0xFFFFFEFF with its top bit flipped: the largest word that is not special.
    const __m128i below = _mm_set1_epi32(0x7FFFFEFF);
    const __m128i esc = _mm_set1_epi32(static_cast<int>(escape_word));
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // w >= 0xFFFFFF00 as unsigned is w ^ 0x80000000 > 0x7FFFFEFF as signed.
        const int s = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(_mm_xor_si128(v, sign), below)));
        const int e = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, esc)));
        // Each group of four sets bits i to i + 3, one per word.
        special |= static_cast<std::uint64_t>(s) << i;
        escapes |= static_cast<std::uint64_t>(e) << i;
    }
#endif
    for (; i < n; ++i) {
        special |= static_cast<std::uint64_t>(p[i] >= escape_word) << i;
        escapes |= static_cast<std::uint64_t>(p[i] == escape_word) << i;
    }
    // Only start words before the first escape word count, as words past it need decoding.
    // Example: start, 5, 7, start, 9, escape gives special bits 0, 3, 5 and escape bit 5; masking
    // with 0x1F leaves 0x9.
    if (escapes) special &= (std::uint64_t{1} << __builtin_ctzll(escapes)) - 1;
    // rpos itself must be a start word, or no mark is kept.
    if (!(special & 1)) return;
    scan_base_ = p;
    starts_ = special;
}

// Passes over the words up to the next start word (or to the end of the
// input), so that reading goes on there after a stream whose words do not
// open with a start word has been reported: a damaged or misplaced word
// would otherwise fail every later get at the same place.
void decoder_tvkframe::skip_to_start()
{
    for (;;) {
        if (rpos == ring_end()) rpos = words.get();
        // The ring is drained: release it and read more, stopping at the end of input.
        if (rpos == head) {
            tail = rpos;
            if (!need_more()) break;
            continue;
        }
        // Only a start word stops the skip; escape words and data are passed over.
        if (*rpos > escape_word) break;
        ++rpos;
        // position counts each skipped word, so it stays the byte offset of rpos.
        position += 4;
    }
    tail = rpos;
}

int decoder_tvkframe::get_general(basic_buffer<unsigned int*>& buf)
{
    starts_ = 0;
    // The preamble is checked on the first get, before any packet.
    if (preamble_flag) check_preamble();
    // After a clean end every further get fails.
    if (ended_) throw_exception("Attempt to read beyond end of input.", component, 520);
    if (rpos == ring_end()) rpos = words.get();
    scan_block();
    // starts_ & (starts_ - 1) is nonzero only with two or more marks, e.g. 0x9; the packet between
    // the first two lies whole in the buffer and is left to get.
    if (starts_ & (starts_ - 1)) return decoder_tvkframe::get(buf);
    starts_ = 0;
    {
        // The common case, in registers: a packet without escape that lies in
        // the ring, with the next start word already buffered.
        unsigned int* const p = rpos;
        unsigned int* const h = head;
        // rpos is a start word and the next special word before head or the ring end is a start
        // word, not an escape: the packet from p to r needs no decoding.
        if (p != h && *p > escape_word) {
            unsigned int* const lim = h > p ? h : ring_end();
            unsigned int* const r = find_special(p + 1, lim);
            if (r < lim && *r > escape_word) return hand_out(buf, p, r);
        }
    }
    // Nothing buffered and the input ended between packets: a clean end, returned as an empty
    // buffer.
    if (rpos == head && eot_flag) {
        ended_ = true;
        ended_by_input_ = false;
        last_start_ = position;
        buf = basic_buffer<unsigned int*>();
        return 0;
    }
    ended_by_input_ = false;
    ended_in_escape_ = false;
    // Words before this packet are released, while the packet's own words stay behind tail, so
    // fill cannot overwrite them until the next get.
    tail = rpos;
    start_ = out_ = rpos;
    // last_start_ is the byte offset of this packet's start word.
    last_start_ = position;

    // The input ended inside the packet: what was gathered is handed out and ended_by_input_ marks
    // it as cut.
    auto finish_by_input = [&] {
        ended_by_input_ = true;
        buf = basic_buffer<unsigned int*>(start_, out_, out_);
        start_ = out_ = nullptr;
        return 0;
    };

    // The start word.
    while (rpos == head) {
        if (!need_more()) return finish_by_input();
        if (rpos == ring_end()) rpos = words.get();
    }
    // Not a start word, escape included: reading moves on to the next start word so later gets can
    // go on, then the error is reported.
    if (*rpos <= escape_word) {
        start_ = out_ = nullptr;
        skip_to_start();
        throw_exception("Start escape missing!", component, 593);
    }
    ++rpos;
    ++out_;
    position += 4;

    // True when the previous word was the escape word.
    bool escaped = false;
    for (;;) {
        if (rpos == ring_end()) rpos = words.get();
        if (rpos == head) {
            if (!need_more()) {
                ended_in_escape_ = escaped;
                return finish_by_input();
            }
            continue;
        }
        if (escaped) {
            // The decoded word is written at out_, which may have reached the end of the headroom.
            if (out_ == alloc_end()) grow_headroom();
            *out_++ = ~*rpos++;
            position += 4;
            escaped = false;
            continue;
        }
        // Only a packet written behind rpos can reach the array end; in place out_ equals rpos,
        // which stays within the ring.
        if (out_ != rpos && out_ == alloc_end()) grow_headroom();
        unsigned int* lim = head > rpos ? head : ring_end();
        // While no escape has been dropped and rpos has not wrapped, out_ equals rpos and the
        // words already lie in place; an escape leaves out_ one word behind, and a wrap sends rpos
        // to the start while out_ goes on into the headroom.
        if (out_ == rpos) {
            // In place: nothing dropped or wrapped yet, the words stay where they are.
            unsigned int* r = find_special(rpos, lim);
            position += 4 * static_cast<std::uint64_t>(r - rpos);
            rpos = out_ = r;
            // At head or the ring end with no special word: wrap or read more.
            if (r == lim) continue;
        } else {
            const std::ptrdiff_t room = alloc_end() - out_;
            // The copy is capped at the room left before the array end; when the cap is the room,
            // the next pass grows the headroom.
            unsigned int* cap = lim - rpos > room ? rpos + room : lim;
            unsigned int* r = find_special(rpos, cap);
            const std::size_t n = static_cast<std::size_t>(r - rpos);
            // memmove, since out_ may be only a few words behind rpos in the same stretch.
            std::memmove(out_, rpos, n * sizeof(unsigned int));
            out_ += n;
            position += 4 * static_cast<std::uint64_t>(n);
            rpos = r;
            if (r == cap) continue;
        }
        const unsigned int w = *rpos;
        if (w == escape_word) {
            escaped = true;
            // The escape word itself is dropped from the packet, though position still counts it.
            ++rpos;
            position += 4;
            continue;
        }
        // The next start word: the packet ends here, the read position stays on it.
        buf = basic_buffer<unsigned int*>(start_, out_, out_);
        start_ = out_ = nullptr;
        return 0;
    }
}

} // namespace scanlib
