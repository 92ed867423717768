// The cutting run over arbitrary stream bytes: the input goes to a file in a
// scratch folder and is cut there into two regions, with a date for the
// rename. Failures are exceptions; every output must read back as a packet
// stream afterwards.
#include "cutter.hpp"

#include "scanlib/tvkflow.hpp"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// One scratch folder per process, removed at exit.
struct scratch {
    fs::path dir;
    scratch()
    {
        dir = fs::temp_directory_path() / fs::unique_path("tvksplit-fuzz-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
    }
    ~scratch()
    {
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void read_back(const std::string& name)
{
    try {
        scanlib::tvk_istream in(name);
        scanlib::package_id id;
        scanlib::tvk_packet p;
        for (in >> id; !in.eof(); in >> id) in >> p;
    } catch (const std::exception&) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const scratch folder;
    const fs::path src = folder.dir / "in.tvk";
    {
        std::ofstream f(src.string(), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    tvksplit::cut_settings settings;
    settings.cuts = {"0,-1", "3600.5,3603"};
    settings.src = src.string();
    settings.dst = (folder.dir / "out.tvk").string();
    settings.date = boost::gregorian::date(2014, 9, 23);
    settings.verbose = true;
    std::ostringstream out, err;
    try {
        scanlib::tvk_istream in(settings.src);
        tvksplit::progress_meter meter(false);
        tvksplit::cut_stream(settings, in, meter, out, err);
    } catch (const std::exception&) {
    }
    for (const auto& entry : fs::directory_iterator(folder.dir)) {
        if (entry.path() == src) continue;
        read_back(entry.path().string());
        fs::remove(entry.path());
    }
    return 0;
}
