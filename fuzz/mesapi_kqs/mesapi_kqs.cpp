// A multi-job stream over arbitrary bytes in a temporary file, read to the
// end through the multi-job C functions. The first byte picks the job names
// and the block size.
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
    // The process id in the name keeps parallel fuzzing processes from sharing one file.
    const std::string input = "/tmp/fuzz_mesapi_kqs_" + std::to_string(::getpid()) + ".kqs";
    if (std::FILE* f = std::fopen(input.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        // Without the file nothing after this can run, so the run stops here.
        std::abort();
    }

    const char* names[] = {"a", "b", "tvk"};
    // The low two bits give 0 to 3 names. For example, mode 0x06 gives "a" and "b", and a count of
    // 0 passes a null list.
    const std::uint16_t count = mode & 3;
    kqsstream* k = nullptr;
    if (mesapi_kqsstream_open(input.c_str(), mode & 4, count, count ? names : nullptr, &k) == 0) {
        // The small block size of 5 forces many short reads.
        const std::uint32_t block = (mode & 8) ? 5u : 4096u;
        std::vector<mesapi_xyz32_t> xyz(block);
        std::vector<mesapi_attributes_t> attr(block);
        std::vector<std::uint64_t> time(block);
        int failures = 0;
        for (unsigned calls = 0; calls < 100000; ++calls) {
            int got = -1, eof = -1;
            std::uint16_t job = 0;
            if (mesapi_kqsstream_read(k, block, xyz.data(), attr.data(), time.data(), &got, &eof, &job) != 0) {
                // After the fifth failed read the loop stops, so a stream that keeps failing ends
                // well before the call limit.
                if (++failures > 4) break;
                continue;
            }
            if (got < 0 || static_cast<std::uint32_t>(got) > block) std::abort();
            const char* name = nullptr;
            mesapi_kqsstream_get_jobname(k, job, &name);
            // An empty read with eof 0 ends the loop.
            if (got == 0 && eof == 0) break;
        }
        std::uint64_t pos = 0;
        mesapi_kqsstream_tellg(k, &pos);
    }
    // Close runs whether or not the open succeeded.
    mesapi_kqsstream_close(k);
    std::remove(input.c_str());
    return 0;
}
