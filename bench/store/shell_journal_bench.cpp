// What the journal adds to shell commands, whole `run_shell` calls (the command's
// process included, as the user waits for it): `rm -rf` of a 10,000-file tree and
// `sed -i` of a 10 MB file, each without a journal scope and inside one. The two
// are interleaved round by round, the tree or file made afresh off the clock
// before every run and the journal cleared after it. Medians and their ratios
// are printed at the end.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "store/change_journal.h"
#include "tools/builtin_tools.h"

namespace fs = std::filesystem;

namespace {

std::string root = (fs::temp_directory_path() / ("kelvo-shell-bench-" + std::to_string(::getpid()))).string();

void make_tree(const std::string& dir) {
    // 100 folders of 100 small files, a few of them executable.
    for (int d = 0; d < 100; ++d) {
        std::string sub = dir + "/d" + std::to_string(d / 10) + "/e" + std::to_string(d);
        fs::create_directories(sub);
        for (int f = 0; f < 100; ++f) {
            std::string path = sub + "/f" + std::to_string(f) + ".txt";
            std::ofstream(path) << "file " << d << "/" << f << "\n";
            if (f % 10 == 0) fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
        }
    }
}

void make_big(const std::string& path) {
    std::string line = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi\n";
    std::ofstream out(path, std::ios::binary);
    for (size_t written = 0; written < 10'000'000; written += line.size()) out << line;
}

double run_once(const std::string& command, bool journaled) {
    std::optional<journal::CallScope> scope;
    if (journaled) scope.emplace("s1", 1, "call");
    auto start = std::chrono::steady_clock::now();
    auto result = tool_run_shell({{"command", command}, {"cwd", root + "/work"}});
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!result || result->find("[exit=0]") == std::string::npos) {
        std::cerr << "command failed: " << command << "\n" << (result ? *result : result.error()) << "\n";
        std::exit(1);
    }
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    fs::create_directories(root + "/.kelvo");
    fs::create_directories(root + "/work");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("KELVO_HOME", (root + "/.kelvo").c_str(), 1);
    journal::set_limits(journal::Limits{.total_bytes = 1ull << 40, .single_file_bytes = 1ull << 30});

    std::vector<double> rm_plain, rm_kept, sed_plain, sed_kept;
    for (int round = 0; round < rounds; ++round) {
        for (bool journaled : {round % 2 == 0, round % 2 != 0}) {
            make_tree(root + "/work/tree");
            (journaled ? rm_kept : rm_plain).push_back(run_once("rm -rf tree", journaled));
            fs::remove_all(root + "/.kelvo/undo");
            make_big(root + "/work/big.txt");
            (journaled ? sed_kept : sed_plain).push_back(run_once("sed -i 's/gamma/GAMMA/' big.txt", journaled));
            fs::remove_all(root + "/.kelvo/undo");
        }
    }
    fs::remove_all(root);
    auto report = [](const char* what, const std::vector<double>& plain, const std::vector<double>& kept) {
        std::cout << what << ": plain " << median(plain) << " ms, journaled " << median(kept) << " ms, ratio "
                  << median(kept) / median(plain) << "\n";
    };
    report("rm -rf of 10,000 files", rm_plain, rm_kept);
    report("sed -i of 10 MB", sed_plain, sed_kept);
    return 0;
}
