// Splits a URI text into scheme, authority, path, query and fragment, none
// of which keeps its separator:
//
//   scheme:[//authority]path[?query][#fragment]
//
// The scheme is the text before the first ':' when no '/', '?' or '#' comes
// before it. An authority is recognised only directly after "scheme:", so
// "file:/data//scan.tvk" has the path "/data//scan.tvk"; a '?' opens the
// query only before the first '#', so "a#b?c" has the fragment "b?c".
#pragma once

#include <string>

class uri {
public:
    explicit uri(const std::string& text)
    {
        using size_type = std::string::size_type;
        const size_type end = text.size();
        size_type p = 0;

        size_type c = text.find_first_of(":/?#");
        if (c != std::string::npos && text[c] == ':') {
            scheme = text.substr(0, c);
            p = c + 1;
            if (text.compare(p, 2, "//") == 0) {
                size_type a = p + 2;
                size_type e = text.find_first_of("/?#", a);
                if (e == std::string::npos) e = end;
                authority = text.substr(a, e - a);
                p = e;
            }
        }
        if (p >= end) return;

        size_type q = text.find_first_of("?#", p);
        if (q == std::string::npos) q = end;
        path = text.substr(p, q - p);
        if (q >= end) return;

        if (text[q] == '?') {
            size_type h = text.find('#', q + 1);
            if (h == std::string::npos) h = end;
            query = text.substr(q + 1, h - q - 1);
            q = h;
        }
        if (q < end) fragment = text.substr(q + 1);
    }

    std::string scheme;
    std::string authority;
    std::string path;
    std::string query;
    std::string fragment;
};
