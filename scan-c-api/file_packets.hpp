// A demultiplexer sink: prints the selected packets of a point stream, one
// text line each, into its own file.
#pragma once

#include "scanlib/pktprinter.hpp"

#include <fstream>
#include <string>

class file_packets : public scanlib::ostream_packets {
public:
    // Opens (replaces) the file; an empty name gives a sink that writes
    // nothing. A file that cannot be opened is refused with runtime_error.
    explicit file_packets(const std::string& name);
    ~file_packets() override;

    std::string file_name;
    std::ofstream file;
};
