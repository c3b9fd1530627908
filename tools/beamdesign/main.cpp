// tervik_beamdesign: designs the 64 filter sets from the array model and writes
// them, with a measurement report, into the given folders.
//
//   tervik_beamdesign --out DIR --sofa FILE [--report DIR] [--threads N]
#include "catalogue.h"
#include "design.h"
#include "dummyhead.h"
#include "report.h"
#include "wavfile.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include <sched.h>

int main(int argc, char** argv)
{
    using namespace tervik;
    std::string out, sofa, report;
    // One thread per core this process may run on.
    int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    // When the affinity mask can be read, its count replaces the hardware count, so a restricted
    // process starts no more threads than it may run on.
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) threads = std::max(1, CPU_COUNT(&cpus));
    // Options are read in pairs. An unknown option skips its value, and a final option with no
    // value is ignored. A --threads value below 1 or one that does not parse becomes 1.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (!std::strcmp(argv[i], "--out"))
            out = argv[i + 1];
        else if (!std::strcmp(argv[i], "--sofa"))
            sofa = argv[i + 1];
        else if (!std::strcmp(argv[i], "--report"))
            report = argv[i + 1];
        else if (!std::strcmp(argv[i], "--threads"))
            threads = std::max(1, std::atoi(argv[i + 1]));
    }
    if (out.empty() || sofa.empty())
    {
        std::fprintf(stderr, "usage: %s --out DIR --sofa FILE [--report DIR] [--threads N]\n", argv[0]);
        // Exit code 2 means a required option is missing; exit code 1 means an exception was
        // thrown during design or writing.
        return 2;
    }
    try
    {
        const auto start = std::chrono::steady_clock::now();
        const auto seconds = [&start]
        { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        const auto& sets = beamdesign::catalogue();
        // The head is prepared at the designer's transform size, so its bins line up with the
        // designer's own.
        const beamdesign::DummyHead head(sofa, beamdesign::Designer::kFftSize);
        beamdesign::Designer designer(sets, head);
        std::printf("beamdesign: prepared in %.1f s\n", seconds());
        const auto filters = designer.run(threads);
        std::printf("beamdesign: designed %zu beams in %.1f s\n", filters.size(), seconds());
        // Only sets whose beam 0 has a spaced-pair design print a spacing line.
        for (int s = 0; s < int(sets.size()); ++s)
            if (const beamdesign::SpacedPair* pair = designer.spacedPair(s, 0))
                std::printf(
                    "beamdesign: %s keeps its spacing up to %.0f Hz (the array holds it up to %.0f Hz), "
                    "coincident from %.0f Hz\n",
                    sets[s].name.c_str(), pair->holdFrequency(), pair->limitFrequency(),
                    pair->fadeEndFrequency());

        std::filesystem::create_directories(out);
        const auto& columns = designer.columns();
        // Each run of consecutive columns that share a set and an orientation becomes one file,
        // with its beams in column order; j is advanced inside the run.
        for (std::size_t j = 0; j < columns.size();)
        {
            std::vector<const std::vector<float>*> beams;
            const std::size_t first = j;
            while (j < columns.size() && columns[j].set == columns[first].set &&
                   columns[j].orientation == columns[first].orientation)
                beams.push_back(&filters[j++]);
            const std::string name = sets[columns[first].set].name + "-2-" +
                                     model::orientationName(columns[first].orientation) + ".wav";
            beamdesign::writeFilterSet(out + "/" + name, beams);
        }
        std::printf("beamdesign: wrote the filter sets to %s after %.1f s\n", out.c_str(), seconds());
        // The report is optional and is written only after the filter files, reusing the same
        // thread count.
        if (!report.empty())
        {
            beamdesign::writeReport(report, sets, designer, filters, head, threads);
            std::printf("beamdesign: wrote the report to %s after %.1f s\n", report.c_str(), seconds());
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "beamdesign: %s\n", e.what());
        return 1;
    }
}
