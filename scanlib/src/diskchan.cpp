// File connections: reading a data file with its side files and numbered
// parts, writing a file through a large buffer, and the path locale.
#include "scanlib/diskchan.hpp"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// The data file or one of its numbered parts, read through a buffer owned by
// the connection. Requests of at least `direct_read` bytes that find the
// buffer empty go straight into the caller's destination, so large reads
// copy each byte once.
class data_reader {
public:
    data_reader(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
    data_reader(const data_reader&) = delete;
    data_reader& operator=(const data_reader&) = delete;
    ~data_reader() { close(); }

    bool open(const std::string& name)
    {
        close();
        do fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd_ < 0 && errno == EINTR);
        struct stat st;
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode))) close();
        return fd_ >= 0;
    }

    bool is_open() const { return fd_ >= 0; }

    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        begin_ = end_ = 0;
    }

    std::uint64_t size() const
    {
        struct stat st;
        if (::fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Moves the read position; what the buffer held is dropped.
    void seek(std::uint64_t offset)
    {
        begin_ = end_ = 0;
        if (fd_ >= 0) ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    }

    // The next `n` bytes, fewer only where the file ends; 0 when it is
    // exhausted. A read error throws, since it must not pass for the end of
    // the file; when bytes were already copied they are returned first and
    // the error shows at the next call.
    std::uint64_t read(char* dest, std::uint64_t n)
    {
        std::uint64_t done = 0;
        while (done < n) {
            if (begin_ == end_) {
                if (n - done >= direct_read) {
                    const std::uint64_t k = raw_read(dest + done, n - done, done);
                    if (k == 0) break;
                    done += k;
                    continue;
                }
                begin_ = 0;
                end_ = static_cast<std::size_t>(raw_read(buffer_, size_, done));
                if (end_ == 0) break;
            }
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, end_ - begin_));
            std::memcpy(dest + done, buffer_ + begin_, k);
            begin_ += k;
            done += k;
        }
        return done;
    }

private:
    static constexpr std::uint64_t direct_read = 16384;

    // One read(2); 0 at the end of the file. A failure throws unless bytes of
    // the current request are already delivered (`done`), in which case it
    // reads as 0 and the next call meets it again.
    std::uint64_t raw_read(char* dest, std::uint64_t n, std::uint64_t done)
    {
        constexpr std::uint64_t most = 1u << 30;
        ssize_t k;
        do k = ::read(fd_, dest, static_cast<std::size_t>(std::min(n, most)));
        while (k < 0 && errno == EINTR);
        if (k < 0) {
            if (done > 0) return 0;
            throw std::runtime_error("file_rconnection::more_input: Error reading from file!");
        }
        return static_cast<std::uint64_t>(k);
    }

    char* buffer_;
    std::size_t size_;
    int fd_ = -1;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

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
    data_reader data_file{buffer.get(), file_buffer_size};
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

    if (!p.data_file.open(p.path))
        throw std::runtime_error("Could not open \"" + p.path + "\" for reading!");
    std::uint64_t data_size = p.data_file.size();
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
        std::uint64_t k = p.data_file.read(dest, n);
        if (k != 0) {
            gcount = k;
            return k;
        }
        p.data_file.close();
        if (!p.data_file.open(numbered_part(p.path, p.file_number))) {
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
        p.data_file.open(p.file_name(target));
        p.file_number = target;
    }
    p.data_file.seek(offset);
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

// The connection fills `buffer` itself and hands the file buffer, which is
// unbuffered, whole 256 KiB blocks: the standard file buffer would send every
// write of a kilobyte or more to the file at once.
struct file_wconnection::impl {
    std::unique_ptr<char[]> buffer{new char[file_buffer_size]};
    std::size_t used = 0;  // bytes held in `buffer`
    std::filebuf file;

    // Bytes to the file, false when it does not take them all.
    bool put(const char* bytes, std::uint64_t n, std::uint64_t& taken)
    {
        taken = 0;
        while (taken < n) {
            const std::streamsize chunk = clamp_count(n - taken);
            const std::streamsize k = file.sputn(bytes + taken, chunk);
            taken += static_cast<std::uint64_t>(k);
            if (k < chunk) return false;
        }
        return true;
    }

    // Writes out what `buffer` holds; what the file did not take stays.
    bool drain()
    {
        std::uint64_t taken = 0;
        const bool ok = put(buffer.get(), used, taken);
        std::memmove(buffer.get(), buffer.get() + taken, used - static_cast<std::size_t>(taken));
        used -= static_cast<std::size_t>(taken);
        return ok;
    }
};

file_wconnection::file_wconnection(const std::string& uri_text)
    : pimpl(std::make_unique<impl>())
{
    require_file_scheme(uri_text);
    std::string name = uri_text.substr(5);
    impl& p = *pimpl;
    p.file.pubsetbuf(nullptr, 0);
    if (!p.file.open(name, std::ios::out | std::ios::trunc | std::ios::binary))
        throw std::runtime_error("Could not open \"" + name + "\" for writing!");
}

file_wconnection::~file_wconnection()
{
    // Writes out the buffer; a failure here is not reported.
    impl& p = *pimpl;
    if (p.file.is_open()) p.drain();
    p.file.close();
}

std::uint64_t file_wconnection::write(const void* src, std::uint64_t n)
{
    if (n == 0) return 0;
    impl& p = *pimpl;
    if (!p.file.is_open()) throw std::runtime_error("Error writing to file!");
    const char* bytes = static_cast<const char*>(src);
    std::uint64_t left = n;
    while (left > 0) {
        // A request of the buffer's size or more meeting an empty buffer goes
        // to the file directly.
        if (p.used == 0 && left >= file_buffer_size) {
            std::uint64_t taken = 0;
            if (!p.put(bytes, left, taken)) throw std::runtime_error("Error writing to file!");
            break;
        }
        const std::size_t k = static_cast<std::size_t>(
            std::min<std::uint64_t>(left, file_buffer_size - p.used));
        std::memcpy(p.buffer.get() + p.used, bytes, k);
        p.used += k;
        bytes += k;
        left -= k;
        if (p.used == file_buffer_size && !p.drain())
            throw std::runtime_error("Error writing to file!");
    }
    return n;
}

void file_wconnection::close()
{
    impl& p = *pimpl;
    if (!p.file.is_open()) return;
    bool ok = p.drain();
    p.used = 0;
    if (!p.file.close()) ok = false;
    if (!ok) throw std::runtime_error("Error writing to file!");
}

std::locale file_connection_imbue(const std::locale& loc)
{
    return boost::filesystem::path::imbue(loc);
}

} // namespace scanlib
