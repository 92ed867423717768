// File connections: reading a data file with its side files and numbered
// parts, writing a file through a large buffer, and the path locale.
#include "scanlib/diskchan.hpp"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

namespace scanlib {

namespace {

constexpr std::size_t file_buffer_size = 262144;

std::string scheme_error(const std::string& scheme)
{
    return "Expected \"file:\" scheme, got \"" + scheme + ":\".";
}

void require_file_scheme(const std::string& text)
{
    uri u(text);
    if (u.scheme != "file") throw std::runtime_error(scheme_error(u.scheme));
}

std::string numbered_part(const std::string& path, int k)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%03d", k);
    return path + suffix;
}

std::streamsize clamp_count(std::uint64_t n)
{
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max());
    return static_cast<std::streamsize>(n < most ? n : most);
}

// Whole content of a file, or false when it cannot be opened.
bool slurp(const std::string& name, std::string& content)
{
    std::ifstream in(name, std::ios::in | std::ios::binary);
    if (!in.is_open()) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// file_rconnection

struct file_rconnection::impl {
    // Declared first so that it outlives the file buffer that uses it.
    std::unique_ptr<char[]> buffer{new char[file_buffer_size]};
    std::string path;
    int file_number = 1;
    std::filebuf common_file;
    std::filebuf options_file;
    std::filebuf data_file;
    std::vector<std::uint64_t> part_sizes;

    std::string file_name(int number) const
    {
        return number == 1 ? path : numbered_part(path, number - 1);
    }
};

file_rconnection::file_rconnection(const std::string& uri_text, const std::string&,
                                   const std::string& override_text)
    : basic_rconnection(override_text), pimpl(std::make_unique<impl>()), canceled(false)
{
    // Files opened here close with `pimpl` when a step throws.
    impl& p = *pimpl;
    require_file_scheme(uri_text);
    p.path = uri_text.substr(5);

    std::string::size_type dot = p.path.rfind('.');
    std::string base = dot == std::string::npos ? p.path : p.path.substr(0, dot);
    std::string::size_type slash = base.find_last_of("/\\");
    std::string directory = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
    id = base;

    if (override_text.empty()) {
        std::string text;
        if (slurp(base + ".pxp", text) || slurp(base + ".override.pxp", text))
            initialize(text);
    }

    p.common_file.open(directory + "common.tvq", std::ios::in | std::ios::binary);
    p.options_file.open(base + ".tvq", std::ios::in | std::ios::binary);

    p.data_file.pubsetbuf(p.buffer.get(), static_cast<std::streamsize>(file_buffer_size));
    if (!p.data_file.open(p.path, std::ios::in | std::ios::binary))
        throw std::runtime_error("Could not open \"" + p.path + "\" for reading!");
    std::streamoff size = p.data_file.pubseekoff(0, std::ios::end, std::ios::in);
    p.data_file.pubseekpos(0, std::ios::in);
    std::uint64_t data_size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    p.part_sizes.push_back(data_size);
    length = data_size;

    for (int k = 1;; ++k) {
        boost::filesystem::path part(numbered_part(p.path, k));
        if (!boost::filesystem::exists(part)) break;
        std::uint64_t part_size = boost::filesystem::file_size(part);
        p.part_sizes.push_back(part_size);
        length += part_size;
    }
}

file_rconnection::~file_rconnection()
{
    pimpl->data_file.close();
}

std::uint64_t file_rconnection::more_input(void* destination, std::uint64_t n)
{
    if (canceled.load(std::memory_order_relaxed))
        throw std::runtime_error("file_rconnection::more_input: Operation canceled!");
    impl& p = *pimpl;
    char* dest = static_cast<char*>(destination);
    gcount = 0;

    for (std::filebuf* f : {&p.common_file, &p.options_file}) {
        if (!f->is_open()) continue;
        if (f->sgetc() != std::filebuf::traits_type::eof()) {
            gcount = static_cast<std::uint64_t>(f->sgetn(dest, clamp_count(n)));
            return gcount;
        }
        f->close();
    }

    if (!p.data_file.is_open())
        throw std::runtime_error("file_rconnection::more_input: Error reading from file!");
    // An exhausted file moves on to the next numbered part; empty parts are
    // passed over, so 0 is returned only at the end of input.
    for (;;) {
        if (p.data_file.sgetc() != std::filebuf::traits_type::eof()) {
            gcount = static_cast<std::uint64_t>(p.data_file.sgetn(dest, clamp_count(n)));
            return gcount;
        }
        p.data_file.close();
        if (!p.data_file.open(numbered_part(p.path, p.file_number), std::ios::in | std::ios::binary)) {
            eof = true;
            return 0;
        }
        ++p.file_number;
    }
}

basic_rconnection& file_rconnection::seekg(std::uint64_t pos)
{
    if (pos > length) throw std::runtime_error("trying to seek beyond eof");
    impl& p = *pimpl;

    // A position on the boundary of two files belongs to the earlier one.
    int target = 1;
    std::uint64_t offset = pos;
    if (pos > p.part_sizes[0]) {
        std::uint64_t end = p.part_sizes[0];
        for (std::size_t k = 1; k < p.part_sizes.size(); ++k) {
            std::uint64_t previous = end;
            end += p.part_sizes[k];
            if (end >= pos) {
                target = static_cast<int>(k) + 1;
                offset = pos - previous;
                break;
            }
        }
    }

    // After the end of input the last file is closed: reopen it too, so that
    // seeking back makes the stream readable again.
    if (target != p.file_number || !p.data_file.is_open()) {
        p.data_file.close();
        p.data_file.open(p.file_name(target), std::ios::in | std::ios::binary);
        p.file_number = target;
    }
    p.data_file.pubseekpos(static_cast<std::streamoff>(offset), std::ios::in);
    position = pos;
    if (p.data_file.is_open()) eof = false;
    return *this;
}

void file_rconnection::request_shutdown()
{
    canceled.store(true, std::memory_order_relaxed);
}

void file_rconnection::cancel()
{
    canceled.store(true, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// file_wconnection

struct file_wconnection::impl {
    // Declared first so that it outlives the file buffer that uses it.
    std::unique_ptr<char[]> buffer{new char[file_buffer_size]};
    std::filebuf file;
};

file_wconnection::file_wconnection(const std::string& uri_text)
    : pimpl(std::make_unique<impl>())
{
    require_file_scheme(uri_text);
    std::string name = uri_text.substr(5);
    impl& p = *pimpl;
    p.file.pubsetbuf(p.buffer.get(), static_cast<std::streamsize>(file_buffer_size));
    if (!p.file.open(name, std::ios::out | std::ios::trunc | std::ios::binary))
        throw std::runtime_error("Could not open \"" + name + "\" for writing!");
}

file_wconnection::~file_wconnection()
{
    // Writes out the buffer; a failure here is not reported.
    pimpl->file.close();
}

std::uint64_t file_wconnection::write(const void* src, std::uint64_t n)
{
    if (n == 0) return 0;
    impl& p = *pimpl;
    std::uint64_t accepted = 0;
    const char* bytes = static_cast<const char*>(src);
    while (p.file.is_open() && accepted < n) {
        std::streamsize chunk = clamp_count(n - accepted);
        std::streamsize put = p.file.sputn(bytes + accepted, chunk);
        accepted += static_cast<std::uint64_t>(put);
        if (put < chunk) break;
    }
    if (accepted < n) throw std::runtime_error("Error writing to file!");
    return accepted;
}

void file_wconnection::close()
{
    impl& p = *pimpl;
    if (p.file.is_open() && !p.file.close()) throw std::runtime_error("Error writing to file!");
}

std::locale file_connection_imbue(const std::locale& loc)
{
    return boost::filesystem::path::imbue(loc);
}

} // namespace scanlib
