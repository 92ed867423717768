#!/usr/bin/env python3
"""Generates the per-type C++ of the packet catalogue from packets.tsv.

usage: gen_catalogue.py packets.tsv OUT_INCLUDE_DIR

Writes, into OUT_INCLUDE_DIR/scanlib/:
  pkttypes.hpp   the X-macro lists over all packet types (type-index order and
                 handler-slot order),
  pktviews.hpp   one view class template per packet type,
  pkttables.inc  the tables the library builds at load time (ids, names,
                 selector texts, layouts, source lines of the length checks).
and into OUT_INCLUDE_DIR/../catalogue/:
  pkttext_K.cpp  the text writers and printer handlers of the packet types
                 with a payload, spread over TEXT_UNITS translation units.

Before writing anything it checks the invariants the table must keep; a
violation stops the build with a message naming the type.
"""
import os
import re
import sys

CLASSES = ["protocol", "attribute", "instrument", "data", "scan", "debug", "wave",
           "startcond", "deprecated", "lidar", "internal", "status", "ttip", "packed",
           "notify", "legacy"]
CLASS_COUNTS = {"protocol": 20, "attribute": 108, "instrument": 65, "data": 65, "scan": 103,
                "debug": 16, "wave": 19, "startcond": 25, "deprecated": 7, "lidar": 36,
                "internal": 28, "status": 50, "ttip": 4, "packed": 16, "notify": 4, "legacy": 2}
NTYPES = 266
# Source lines of the length checks: the first type's check sits at this line,
# each type without record sequence takes 5 lines, each with one 9 (its
# element-limit check is 3 lines below its length check); the block of
# datagram_separator is one line longer.
FIRST_CHECK_LINE = 1293
LONGER_BLOCKS = {"datagram_separator": 1}
KNOWN_LINES = {"IMU_data": 1293, "crc32_check": 1495, "header": 1788, "header_ext": 1802,
               "void_data": 2892, "wfm_dg_shp": 2915}


def fail(msg):
    sys.stderr.write("packet catalogue: " + msg + "\n")
    sys.exit(1)


class Member:
    """One member: a field, a fixed array or a character text."""

    def __init__(self, text, where):
        m = re.match(r"^(uint|int|float|char)(\d*)(?:\[(\d+)\])?:(\d+)$", text)
        if not m:
            fail("%s: cannot read member %r" % (where, text))
        self.kind = m.group(1)
        self.width = int(m.group(2)) if m.group(2) else 8
        if self.kind == "char" and m.group(2):
            fail("%s: char members are 8 bits wide" % where)
        self.count = int(m.group(3)) if m.group(3) else None
        self.bit = int(m.group(4))
        w = self.width
        if self.kind == "float" and w not in (32, 64):
            fail("%s: float width %d" % (where, w))
        if not (1 <= w <= 32 or w == 64):
            fail("%s: width %d" % (where, w))
        if self.kind == "int" and w < 2:
            fail("%s: signed width %d" % (where, w))

    @property
    def bits(self):
        return self.width * (self.count or 1)

    @property
    def end(self):
        return self.bit + self.bits

    def value_type(self):
        k, w = self.kind, self.width
        if k == "char":
            return "char"
        if k == "float":
            return "float" if w == 32 else "double"
        if k == "uint":
            return ("unsigned char" if w <= 8 else "unsigned short" if w <= 16
                    else "unsigned int" if w <= 32 else "unsigned long")
        return ("signed char" if w <= 8 else "short" if w <= 16 else "int" if w <= 32 else "long")

    def base_type(self):
        k = {"uint": "unsigned int", "char": "unsigned int", "int": "int", "float": "float"}[self.kind]
        return "binary::base_type<%s, %d>" % (k, self.width)

    def cxx_type(self, it="It", record=False):
        if self.count is None:
            return "detail::%s<%s, %s, %s, %d>" % ("field_t" if record else "fixed_field_t", it,
                                                  self.value_type(), self.base_type(), self.bit)
        return "detail::array_t<%s, %s, %d, %s, %d>" % (it, self.value_type(), self.count,
                                                        self.base_type(), self.bit)

    def signature(self):
        return (self.kind, self.width, self.count, self.bit)


class Packet:
    def __init__(self, cols, lineno):
        if len(cols) != 8:
            fail("line %d: expected 8 columns, found %d" % (lineno, len(cols)))
        self.index = int(cols[0])
        self.name = cols[1]
        main, sub = cols[2].split(".")
        self.main, self.sub = int(main), int(sub)
        self.slot = int(cols[3])
        self.classes = [] if cols[4] == "-" else cols[4].split(",")
        self.min_words = int(cols[5])
        self.limit = None if cols[6] == "-" else int(cols[6])
        self.members = []      # Member, in declaration order
        self.reserved = []     # (first, last) bit
        self.layout = []       # ('m', Member) or ('r', (a, b)) in order
        self.seq = None        # (S, E, [Member])
        self.utf8 = None       # first bit
        self.none = False
        self.parse_members(cols[7])

    def parse_members(self, text):
        where = self.name
        items = re.findall(r"seq:\d+/\d+\{[^}]*\}|\S+", text)
        for i, item in enumerate(items):
            if item == "none":
                if len(items) != 1:
                    fail("%s: 'none' with other members" % where)
                self.none = True
                continue
            if self.seq is not None or self.utf8 is not None:
                fail("%s: members after the variable part" % where)
            m = re.match(r"^reserved:(\d+)-(\d+)$", item)
            if m:
                r = (int(m.group(1)), int(m.group(2)))
                self.reserved.append(r)
                self.layout.append(("r", r))
                continue
            m = re.match(r"^utf8seq:(\d+)$", item)
            if m:
                self.utf8 = int(m.group(1))
                continue
            m = re.match(r"^seq:(\d+)/(\d+)\{(.*)\}$", item)
            if m:
                fields = [Member(f, "%s record" % where) for f in m.group(3).split()]
                for f in fields:
                    if f.count is not None:
                        fail("%s: records hold fields only" % where)
                self.seq = (int(m.group(1)), int(m.group(2)), fields)
                continue
            mem = Member(item, where)
            self.members.append(mem)
            self.layout.append(("m", mem))

    @property
    def kind(self):
        if self.none:
            return "none"
        if self.seq:
            return "sequence"
        if self.utf8 is not None:
            return "utf8"
        return "fixed"

    @property
    def extent(self):
        """End of the fixed part: the last member's or reserved range's end."""
        end = 0
        for k, x in self.layout:
            end = x.end if k == "m" else x[1] + 1
        return end

    @property
    def var_start(self):
        if self.seq:
            return self.seq[0]
        if self.utf8 is not None:
            return self.utf8
        return 0


def ceil32(bits):
    return (bits + 31) // 32


def load(path):
    packets = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            packets.append(Packet(line.split("\t"), n))
    return packets


def check(packets):
    if len(packets) != NTYPES:
        fail("%d types, expected %d" % (len(packets), NTYPES))
    names = set()
    for i, p in enumerate(packets, 1):
        if p.index != i:
            fail("%s: type index %d out of order" % (p.name, p.index))
        if p.name in names:
            fail("%s: name twice" % p.name)
        names.add(p.name)
        if not re.match(r"^[A-Za-z][A-Za-z0-9_]*$", p.name):
            fail("%s: not a C++ name" % p.name)
        for c in p.classes:
            if c not in CLASSES:
                fail("%s: unknown class %s" % (p.name, c))
        if not p.classes:
            fail("%s: in no class besides all" % p.name)
        if p.main > 0xFFFF or p.sub > 0xFFFF:
            fail("%s: id beyond 16 bits" % p.name)
    if sorted(p.slot for p in packets) != list(range(1, NTYPES + 1)):
        fail("handler slots are not a permutation of 1..%d" % NTYPES)
    ids = set()
    for p in packets:
        if (p.main, p.sub) in ids:
            fail("%s: id twice" % p.name)
        ids.add((p.main, p.sub))

    kinds = {}
    for p in packets:
        kinds[p.kind] = kinds.get(p.kind, 0) + 1
    expected = {"sequence": 75, "utf8": 1, "none": 15, "fixed": 175}
    if kinds != expected:
        fail("counts per kind %r, expected %r" % (kinds, expected))

    for p in packets:
        # Members and reserved ranges follow each other without gap or overlap.
        pos = 0
        for k, x in p.layout:
            first = x.bit if k == "m" else x[0]
            last = x.end - 1 if k == "m" else x[1]
            if first != pos:
                fail("%s: %s at bit %d, expected %d" % (p.name, "member" if k == "m" else "reserved range",
                                                        first, pos))
            if last < first:
                fail("%s: empty range" % p.name)
            pos = last + 1
        if p.layout and p.layout[-1][0] == "r" and p.kind == "fixed":
            fail("%s: fixed part ends in a reserved range" % p.name)
        if p.kind in ("sequence", "utf8") and p.var_start != p.extent:
            fail("%s: variable part at bit %d, fixed part ends at %d" % (p.name, p.var_start, p.extent))
        if p.kind == "utf8" and p.utf8 != 32:
            fail("%s: utf8seq must start at bit 32" % p.name)
        if p.seq:
            s, e, fields = p.seq
            pos = 0
            for f in fields:
                if f.bit != pos:
                    fail("%s: record field at bit %d, expected %d" % (p.name, f.bit, pos))
                pos = f.end
            if pos != e:
                fail("%s: record fields cover %d of %d bits" % (p.name, pos, e))
            if p.limit is None or p.limit < 1:
                fail("%s: record sequence without element limit" % p.name)
        elif p.limit is not None:
            fail("%s: element limit without record sequence" % p.name)
        # Minimum payload.
        if p.kind == "fixed":
            want = ceil32(p.extent)
        elif p.kind == "sequence":
            want = ceil32(p.seq[0])
        elif p.kind == "utf8":
            want = 2
        else:
            want = 0
        if p.min_words != want:
            fail("%s: minimum payload %d, expected %d" % (p.name, p.min_words, want))

    # Revisions: subs of one main contiguous from 0, each repeating the last.
    by_main = {}
    for p in packets:
        by_main.setdefault(p.main, []).append(p)
    pairs = 0
    for main, revs in by_main.items():
        revs.sort(key=lambda p: p.sub)
        if main in (65226, 65535):
            if len(revs) != 1:
                fail("main %d: fixed-id kind with several revisions" % main)
            continue
        if [p.sub for p in revs] != list(range(len(revs))):
            fail("main %d: revisions not numbered 0..n" % main)
        for old, new in zip(revs, revs[1:]):
            pairs += 1
            if old.kind in ("sequence", "utf8") or new.kind in ("sequence", "utf8"):
                fail("%s: a type with a variable part has a revision" % new.name)
            if [x for x in new.layout[:len(old.layout)]] and \
                    [(k, x.signature() if k == "m" else x) for k, x in new.layout[:len(old.layout)]] != \
                    [(k, x.signature() if k == "m" else x) for k, x in old.layout]:
                fail("%s does not repeat the members of %s" % (new.name, old.name))
            if len(new.layout) < len(old.layout):
                fail("%s has fewer members than %s" % (new.name, old.name))
    if pairs != 67:
        fail("%d revision pairs, expected 67" % pairs)
    if len(by_main) != 199:
        fail("%d kinds, expected 199" % len(by_main))

    for c in CLASSES:
        n = sum(1 for p in packets if c in p.classes)
        if n != CLASS_COUNTS[c]:
            fail("class %s holds %d types, expected %d" % (c, n, CLASS_COUNTS[c]))

    lines = check_lines(packets)
    for name, line in KNOWN_LINES.items():
        p = next(p for p in packets if p.name == name)
        if lines[p.index] != line:
            fail("%s: length check at line %d, expected %d" % (name, lines[p.index], line))


def check_lines(packets):
    lines = [0]
    line = FIRST_CHECK_LINE
    for p in packets:
        lines.append(line)
        line += (9 if p.kind == "sequence" else 5) + LONGER_BLOCKS.get(p.name, 0)
    return lines


def selector_text(packets, cls):
    bits = ["0"] * (NTYPES + 1)
    for p in packets:
        if cls in p.classes:
            bits[p.index] = "1"
    return "".join(reversed(bits))


def gen_types(packets):
    out = ["// Generated from the packet catalogue; do not edit.",
           "#pragma once", "",
           "// X(type index, name) for every packet type, in type-index order.",
           "#define SCANLIB_PACKET_TYPES(X) \\"]
    out += ["    X(%d, %s) \\" % (p.index, p.name) for p in packets]
    out += ["", "",
            "// X(type index, name) for every packet type, in the order of the",
            "// decoder's handler slots.",
            "#define SCANLIB_PACKET_HANDLERS(X) \\"]
    out += ["    X(%d, %s) \\" % (p.index, p.name) for p in sorted(packets, key=lambda p: p.slot)]
    out += ["", "",
            "// X(type index, name) for the packet types that end in a record sequence.",
            "#define SCANLIB_SEQUENCE_PACKET_TYPES(X) \\"]
    out += ["    X(%d, %s) \\" % (p.index, p.name) for p in packets if p.kind == "sequence"]
    out += ["", ""]
    return "\n".join(out)


KIND_ENUM = {"none": "detail::payload_kind::none", "fixed": "detail::payload_kind::fixed",
             "sequence": "detail::payload_kind::sequence", "utf8": "detail::payload_kind::utf8"}


def gen_views(packets):
    out = ["// Generated from the packet catalogue; do not edit.",
           "// One view class template per packet type: NAME<unsigned int const*> reads a",
           "// packet, NAME<unsigned int*> builds one, NAME<void> holds the values.",
           "// Member fK is the catalogue's member K; record field rK its field K.",
           "#pragma once", "",
           '#include "scanlib/pktview.hpp"', "",
           "namespace scanlib {", ""]
    for p in packets:
        n = p.name
        s, e = (p.seq[0], p.seq[1]) if p.seq else (0, 0)
        out.append("struct %s_info {" % n)
        out.append('    static constexpr const char* name = "%s";' % n)
        out.append("    static constexpr unsigned type_index = %d;" % p.index)
        out.append("    static constexpr unsigned main_id = %d, sub_id = %d;" % (p.main, p.sub))
        out.append("    static constexpr detail::payload_kind kind = %s;" % KIND_ENUM[p.kind])
        out.append("    static constexpr unsigned extent_bits = %d;" % p.extent)
        out.append("    static constexpr unsigned min_words = %d;" % p.min_words)
        out.append("    static constexpr unsigned seq_start = %d, record_bits = %d;" % (s, e))
        out.append("    static constexpr unsigned long element_limit = %d;" % (p.limit or 0))
        out.append("};")
        if p.seq:
            fields = p.seq[2]
            out.append("template <class It>")
            out.append("struct %s_record : detail::record_base<It> {" % n)
            out.append("    SCANLIB_RECORD_SPECIAL_MEMBERS(%s_record)" % n)
            for k, f in enumerate(fields, 1):
                out.append("    %s r%d = this->bind();" % (f.cxx_type(record=True), k))
            out.append("    template <class F, class... R> static void members(F&& f, R&... r)")
            out.append("    {")
            for k in range(1, len(fields) + 1):
                out.append("        f(r.r%d...);" % k)
            out.append("    }")
            out.append("};")
        out.append("template <class It>")
        out.append("class %s : public detail::view_base<It, %s_info> {" % (n, n))
        out.append("    using view_base_type = detail::view_base<It, %s_info>;" % n)
        out.append("public:")
        if p.seq:
            out.append("    template <class I> using record_type = %s_record<I>;" % n)
        copy_init = ", seq(o.seq)" if p.seq else (", utf8seq(o.utf8seq)" if p.utf8 is not None else "")
        out.append("    SCANLIB_VIEW_SPECIAL_MEMBERS(%s, %s)" % (n, copy_init))
        out.append("    %s& operator=(const %s<void>& v) requires detail::writable_v<It>" % (n, n))
        if p.seq:
            out.append("    { seq.check_fits(v.seq); members(detail::copy_value, *this, v); return *this; }")
        elif p.utf8 is not None:
            out.append("    { utf8seq.check_fits(v.utf8seq); members(detail::copy_value, *this, v); return *this; }")
        else:
            out.append("    { members(detail::copy_value, *this, v); return *this; }")
        for k, m in enumerate(p.members, 1):
            out.append("    %s f%d = this->bind();" % (m.cxx_type(), k))
        if p.seq:
            out.append("    detail::sequence_t<It, %s_record, %d, %d> seq = this->bind();" % (n, s, e))
            out.append("    std::size_t size_in_words() const { return detail::sequence_words<%d, %d>(seq); }" % (s, e))
        elif p.utf8 is not None:
            out.append("    detail::utf8_t<It> utf8seq = this->bind();")
            out.append("    std::size_t size_in_words() const { return detail::utf8_words(utf8seq); }")
        else:
            out.append("    static constexpr std::size_t size_in_words() { return %d; }" % p.min_words)
        out.append("    template <class F, class... V> static void members([[maybe_unused]] F&& f, [[maybe_unused]] V&... v)")
        out.append("    {")
        for k in range(1, len(p.members) + 1):
            out.append("        f(v.f%d...);" % k)
        if p.seq:
            out.append("        f(v.seq...);")
        if p.utf8 is not None:
            out.append("        f(v.utf8seq...);")
        out.append("    }")
        out.append("};")
        out.append("")
    out.append("} // namespace scanlib")
    out.append("")
    return "\n".join(out)


def gen_tables(packets):
    lines = check_lines(packets)
    out = ["// Generated from the packet catalogue; do not edit.",
           "// Rows of the packet-type table: {name, main, sub}, type index 1 onward.",
           "#define SCANLIB_TYPE_ROWS \\"]
    out += ['    {"%s", %d, %d}, \\' % (p.name, p.main, p.sub) for p in packets]
    out += ["", "",
            "// Selector texts: the last character stands for type index 0.",
            ]
    for c in CLASSES:
        out.append('#define SCANLIB_SELECT_%s "%s"' % (c.upper(), selector_text(packets, c)))
    out += ["",
            "// Type index of each revision, by main id: {main, first index into",
            "// SCANLIB_REVISION_TYPES, number of revisions}.",
            "#define SCANLIB_KINDS \\"]
    by_main = {}
    for p in packets:
        by_main.setdefault(p.main, []).append(p)
    flat = []
    for main in sorted(by_main):
        revs = sorted(by_main[main], key=lambda p: p.sub)
        out.append("    {%d, %d, %d}, \\" % (main, len(flat), len(revs)))
        flat += [p.index for p in revs]
    out += ["", "", "#define SCANLIB_REVISION_TYPES \\"]
    for i in range(0, len(flat), 16):
        out.append("    " + ", ".join(str(x) for x in flat[i:i + 16]) + ", \\")
    out += ["", "", "// Source line of the length check of each type index (0 unused).",
            "#define SCANLIB_CHECK_LINES \\"]
    for i in range(0, len(lines), 12):
        out.append("    " + ", ".join(str(x) for x in lines[i:i + 12]) + ", \\")
    out += ["", "",
            "// Layout summary of each type: {kind, extent bits, min words, seq start,",
            "// record bits, element limit}, type index 1 onward.",
            "#define SCANLIB_LAYOUT_ROWS \\"]
    for p in packets:
        s, e = (p.seq[0], p.seq[1]) if p.seq else (p.utf8 or 0, 8 if p.utf8 is not None else 0)
        out.append("    {%s, %d, %d, %d, %d, %d}, \\" % (KIND_ENUM[p.kind], p.extent, p.min_words, s, e,
                                                        p.limit or 0))
    out += ["", ""]
    return "\n".join(out)


# Text output: the packet types with a payload are spread over this many
# translation units, balanced by the number of members each writer prints.
TEXT_UNITS = 4


def gen_text_lists(packets):
    """X-macro lists of the types with and without a payload (for pkttypes.hpp)."""
    out = ["// X(type index, name) for the packet types with a payload (a text writer each).",
           "#define SCANLIB_PAYLOAD_PACKET_TYPES(X) \\"]
    out += ["    X(%d, %s) \\" % (p.index, p.name) for p in packets if p.kind != "none"]
    out += ["", "",
            "// X(type index, name) for the packet types without payload.",
            "#define SCANLIB_EMPTY_PACKET_TYPES(X) \\"]
    out += ["    X(%d, %s) \\" % (p.index, p.name) for p in packets if p.kind == "none"]
    out += ["", ""]
    return "\n".join(out)


def text_weight(p):
    w = 2
    for m in p.members:
        w += 1 + (m.count or 1) // 8
    if p.seq:
        w += 4 + 2 * len(p.seq[2])
    if p.utf8 is not None:
        w += 2
    return w


def gen_text_units(packets):
    """The translation units of the text writers: {file name: text}."""
    units = [[] for _ in range(TEXT_UNITS)]
    load = [0] * TEXT_UNITS
    for p in sorted((p for p in packets if p.kind != "none"), key=lambda p: (-text_weight(p), p.index)):
        k = load.index(min(load))
        units[k].append(p)
        load[k] += text_weight(p)
    files = {}
    for k, unit in enumerate(units):
        out = ["// Generated from the packet catalogue; do not edit.",
               "// Text writers and printer handlers of %d packet types." % len(unit),
               '#include "pktprinter_text.hpp"', "",
               "namespace scanlib {", ""]
        out += ["SCANLIB_TEXT_WRITER(%s)" % p.name for p in sorted(unit, key=lambda p: p.index)]
        out += ["", "} // namespace scanlib", ""]
        files["pkttext_%d.cpp" % k] = "\n".join(out)
    return files


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 3:
        fail("usage: gen_catalogue.py packets.tsv OUT_INCLUDE_DIR")
    packets = load(sys.argv[1])
    check(packets)
    outdir = os.path.join(sys.argv[2], "scanlib")
    os.makedirs(outdir, exist_ok=True)
    write_if_changed(os.path.join(outdir, "pkttypes.hpp"), gen_types(packets) + gen_text_lists(packets))
    write_if_changed(os.path.join(outdir, "pktviews.hpp"), gen_views(packets))
    write_if_changed(os.path.join(outdir, "pkttables.inc"), gen_tables(packets))
    textdir = os.path.join(sys.argv[2], os.pardir, "catalogue")
    os.makedirs(textdir, exist_ok=True)
    for name, text in gen_text_units(packets).items():
        write_if_changed(os.path.join(textdir, name), text)


if __name__ == "__main__":
    main()
