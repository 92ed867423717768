// A point stream over arbitrary bytes in a temporary file, read to the end
// through the C interface with one demultiplexer sink. The first byte picks
// the block size, the sink's selection, a job name and a meta request.
#include "mesapi.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    // Names carry the process id, so fuzz processes running side by side in /tmp write to
    // different input and text files.
    const std::string base = "/tmp/fuzz_mesapi_points_" + std::to_string(::getpid());
    const std::string input = base + ".tvk";
    const std::string text = base + ".txt";
    if (std::FILE* f = std::fopen(input.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        std::abort();
    }

    point3dstream* p = nullptr;
    // Bit 6 passes the job name "tvk", and a clear bit passes null. Bit 0 goes to open as its
    // second argument.
    const char* job = (mode & 0x40) ? "tvk" : nullptr;
    if (mesapi_point3dstream_open_kqs(input.c_str(), mode & 1, nullptr, job, &p) == 0) {
        // Bit 1 gives the demultiplexer the list "header laser_shot echo" or null, and bit 2
        // chooses "all" over "scan". If a stream has opened, this call must succeed.
        if (mesapi_point3dstream_add_demultiplexer(p, text.c_str(), (mode & 2) ? "header laser_shot echo" : nullptr,
                                                   (mode & 4) ? "all" : "scan") != 0)
            std::abort();
        const char* meta = nullptr;
        if (mode & 8) mesapi_point3dstream_get_meta(p, &meta);
        // Bits 4-5 set the block size. For example, 0x00 gives 1, 0x10 gives 7, and both 0x20 and
        // 0x30 give 4096.
        const std::uint32_t block = (mode & 0x30) == 0 ? 1u : (mode & 0x30) == 0x10 ? 7u : 4096u;
        std::vector<mesapi_xyz32_t> xyz(block);
        std::vector<mesapi_attributes_t> attr(block);
        std::vector<std::uint64_t> time(block);
        int failures = 0;
        for (unsigned calls = 0; calls < 100000; ++calls) {
            int got = -1, eof = -1;
            // With bit 7 set, every odd call passes null for all three output arrays.
            const bool nulls = (mode & 0x80) && calls % 2;
            if (mesapi_point3dstream_read(p, block, nulls ? nullptr : xyz.data(), nulls ? nullptr : attr.data(),
                                          nulls ? nullptr : time.data(), &got, &eof) != 0) {
                // Four failed reads are tolerated, and the fifth ends the loop.
                if (++failures > 4) break;
                continue;
            }
            if (got < 0 || static_cast<std::uint32_t>(got) > block) std::abort();
            // Besides this case, the loop ends only on five failures or after 100000 calls.
            if (got == 0 && eof == 0) break;
        }
        std::uint64_t pos = 0;
        mesapi_point3dstream_tellg(p, &pos);
    }
    // Close is reached even when open failed, so p may still be null here.
    mesapi_point3dstream_close(p);
    std::remove(input.c_str());
    std::remove(text.c_str());
    return 0;
}
