// Process entry: `kelvo` opens the window, `kelvo bridge` serves the headless face.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/bridge.h"
#include "app/shell.h"

namespace {

// The folder of this program, from /proc/self/exe (argv[0] may be a bare name).
std::string program_dir(const char* argv0) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv0);
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

int open_window(int argc, char** argv) {
    std::string module = program_dir(argv[0]) + "/" + WINDOW_MODULE;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "Kelvo启动失败: %s\n", ::dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(handle, WINDOW_ENTRY));
    if (!entry) {
        std::fprintf(stderr, "Kelvo启动失败: %s\n", ::dlerror());
        return 1;
    }
    return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "bridge") == 0) {
        std::ios::sync_with_stdio(false);
        return run_bridge(std::cin, stdout);
    }
    return open_window(argc, argv);
}
