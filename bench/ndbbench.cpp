// PST node database benchmark: raw node writing into a new PST file, beside
// writing the same bytes to a flat file with pwrite in the same run; then
// one large value streamed in pieces, with the peak memory; then opening the
// file and listing its nodes.
//
//   ndbbench [nodes] [kilobytes-per-node] [streamed-megabytes]
//            (default 10,000 nodes of 50 KB, a 256 MB streamed value)
//
// Nodes are committed 1,000 at a time; everything is durable at the end.
#include "store/pst/ndb/ndb.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace pst;
using namespace pst::ndb;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Bytes that compress like mail: text with some variation.
Bytes payload(std::size_t size, std::uint32_t seed)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = std::uint8_t('a' + (seed >> 16) % 26);
    }
    return b;
}

}  // namespace

int main(int argc, char **argv)
{
    const int nodes = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::size_t nodeBytes = std::size_t(argc > 2 ? std::atoi(argv[2]) : 50) * 1024;
    const std::size_t streamBytes = std::size_t(argc > 3 ? std::atoi(argv[3]) : 256) * 1024 * 1024;
    const auto dir = std::filesystem::temp_directory_path() / ("ndbbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto pstPath = dir / "bench.pst", flatPath = dir / "flat.bin";
    const Bytes data = payload(nodeBytes, 7);
    NodeImage image;
    for (std::size_t i = 0; i < data.size(); i += kMaxBlockData)
        image.blocks.emplace_back(data.begin() + long(i), data.begin() + long(std::min(data.size(), i + kMaxBlockData)));

    try {
        // The PST file.
        auto start = Clock::now();
        {
            auto file = PstFile::create(pstPath.string());
            for (int i = 0; i < nodes; ++i) {
                file->putNode(file->newNid(0x04), 0x8022, image);
                if ((i + 1) % 1000 == 0)
                    file->commit();
            }
            file->commit();
            file->close();
        }
        const double pstSeconds = since(start);

        // The same bytes with pwrite, one fdatasync at the end.
        start = Clock::now();
        {
            const int fd = ::open(flatPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            std::uint64_t at = 0;
            for (int i = 0; i < nodes; ++i, at += data.size())
                if (::pwrite(fd, data.data(), data.size(), off_t(at)) != ssize_t(data.size()))
                    throw Error("pwrite failed");
            ::fdatasync(fd);
            ::close(fd);
        }
        const double flatSeconds = since(start);
        const double megabytes = double(nodes) * double(nodeBytes) / 1e6;
        std::printf("nodes: %d of %zu KB into a new PST: %.2f s, %.0f nodes/s, %.1f MB/s, file %.1f MB\n", nodes,
                    nodeBytes / 1024, pstSeconds, nodes / pstSeconds, megabytes / pstSeconds,
                    double(std::filesystem::file_size(pstPath)) / 1e6);
        std::printf("peer: the same bytes with pwrite into a flat file: %.2f s, %.1f MB/s\n", flatSeconds,
                    megabytes / flatSeconds);

        // A large value streamed in pieces of 64 KB.
        const long before = peakKilobytes();
        start = Clock::now();
        {
            auto file = PstFile::open(pstPath.string(), PstFile::Mode::Write);
            auto writer = file->writeData();
            const Bytes piece = payload(64 * 1024, 11);
            for (std::size_t done = 0; done < streamBytes; done += piece.size())
                writer->write(piece.data(), std::min(piece.size(), streamBytes - done));
            NodeImage attachment;
            attachment.subnodes[0x8025].storedData = writer->finish();
            file->putNode(file->newNid(0x04), 0x8022, attachment);
            file->commit();
            file->close();
        }
        std::printf("streamed: %zu MB in one node: %.2f s, %.1f MB/s; peak memory %ld MB before, %ld MB after\n",
                    streamBytes >> 20, since(start), double(streamBytes) / 1e6 / since(start), before / 1024,
                    peakKilobytes() / 1024);

        // Opening and listing.
        start = Clock::now();
        auto file = PstFile::open(pstPath.string());
        const std::size_t listed = file->nodes().size();
        std::printf("open and list %zu nodes: %.3f s\n", listed, since(start));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ndbbench: %s\n", e.what());
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::filesystem::remove_all(dir);
    return 0;
}
