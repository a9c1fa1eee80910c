// update_power_cut_sweep: cuts the power during an update at every flash
// operation and card block write (--scenario small), or at random points of
// both (--scenario realistic --points N --seed S), and checks that the next
// boot completes the update. Run by scripts/update_power_cut_sweep.sh.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/update/testing/power_cut_sweep.h"

namespace {

// The defaults run the small scenario at every cut point, in a work folder below the system's
// temporary directory.
struct Options {
    std::string scenario = "small";
    std::size_t points = 0; // 0: every point
    unsigned seed = 1;
    std::filesystem::path work = std::filesystem::temp_directory_path();
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: update_power_cut_sweep [--scenario small|realistic] [--points N] [--seed S] "
                         "[--work DIR]\n");
    std::exit(2);
}

// Arguments are taken in pairs, so a name without a value ends in usage() with status 2, as does
// an unknown name or scenario. When an option is repeated, the later value wins.
Options parse(int argc, char **argv) {
    Options options;
    for(int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if(i + 1 >= argc) usage();
        const std::string value = argv[++i];
        if(arg == "--scenario" && (value == "small" || value == "realistic")) {
            options.scenario = value;
        } else if(arg == "--points") {
            options.points = std::stoul(value);
        } else if(arg == "--seed") {
            options.seed = unsigned(std::stoul(value));
        } else if(arg == "--work") {
            options.work = value;
        } else {
            usage();
        }
    }
    return options;
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    const auto start = std::chrono::steady_clock::now();
    const auto scenario = options.scenario == "small" ? update_scenario::small() : update_scenario::realistic();
    // The process id keeps concurrent runs apart. The constructor stages the update, so the calls
    // below start from that snapshot.
    power_cut_sweep::Sweep sweep(scenario, options.work / ("update_power_cut_sweep_" + std::to_string(getpid())));
    // This comes first because an update that fails without a cut would make the results for the
    // cut points meaningless.
    if(const std::string problem = sweep.check_uncut(); !problem.empty()) {
        std::printf("the update without a cut fails:\n%s", problem.c_str());
        return 1;
    }
    std::vector<power_cut_sweep::CutPoint> points;
    for(const char *kind : {"flash-op", "card-write"}) {
        const std::uint64_t count = sweep.count(kind);
        std::printf("%s: %llu cut points\n", kind, static_cast<unsigned long long>(count));
        // Points count from 1, and `count` itself is the last one that still cuts the run.
        for(std::uint64_t n = 1; n <= count; n++) points.push_back({kind, n});
    }
    // With 0, or a number not below the total, the full list stays in its order. Otherwise the
    // seeded shuffle picks the sample, so a seed repeats its choice for the same list and standard
    // library.
    if(options.points != 0 && options.points < points.size()) {
        std::mt19937 generator(options.seed);
        std::shuffle(points.begin(), points.end(), generator);
        points.resize(options.points);
        // Restores the unsampled order: the descending comparison puts "flash-op" before
        // "card-write", then counts rise. The kinds are C strings, so they are wrapped to compare
        // text instead of pointers.
        std::sort(points.begin(), points.end(), [](const auto &a, const auto &b) {
            return std::string(a.kind) != b.kind ? std::string(a.kind) > b.kind : a.count < b.count;
        });
    }
    std::size_t failures = 0;
    for(const power_cut_sweep::CutPoint &point : points) {
        const std::string problem = sweep.cut_at(point);
        if(!problem.empty()) {
            failures++;
            std::printf("FAIL %s: %s\n", power_cut_sweep::describe(point).c_str(), problem.c_str());
        }
        // Shows a failure at once during a long sweep, even when stdout goes to a file or pipe.
        std::fflush(stdout);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s scenario: %zu cut points tried, %zu failed (%.0f s)\n", options.scenario.c_str(), points.size(),
                failures, wall);
    return failures == 0 ? 0 : 1;
}
