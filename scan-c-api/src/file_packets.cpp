/*
 * Opens a truncated output file as the packet sink's stream, with 16-digit precision, then
 * detaches and closes it on destruction.
 */
#include "file_packets.hpp"

#include <stdexcept>

file_packets::file_packets(const std::string& name) : file_name(name)
{
    if (!file_name.empty()) {
        file.open(file_name, std::ios::out | std::ios::trunc);
        if (!file.is_open()) throw std::runtime_error("cannot open demultiplexer file \"" + file_name + "\"");
    }
    file.precision(16);
    set_stream(&file);
}

file_packets::~file_packets()
{
    set_stream(nullptr);
    file.close();
}
