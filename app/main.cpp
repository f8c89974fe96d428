// Process entry: `kelvo` opens the window, `kelvo bridge` serves the headless face,
// `kelvo run` and `kelvo chat` the terminal ones.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/terminal/terminal.h"
#include "base/home.h"
#include "app/shell.h"

namespace {

// Printed for --help and -h, in Chinese and then English; the run exit codes it lists come from
// run_task, not from main.
constexpr const char* USAGE =
    "用法: kelvo [--help | --version]\n"
    "      kelvo bridge\n"
    "      kelvo run [--mode 模式] [--session ID] [--model 模型] [--json] \"任务\"\n"
    "      kelvo chat [--mode 模式] [--session ID] [--model 模型]\n"
    "\n"
    "不带参数时打开 Kelvo 的聊天窗口(需要图形桌面)。\n"
    "  bridge      不开窗口:从标准输入逐行读取 JSON 命令,回复和事件逐行写到标准输出\n"
    "  run         不开窗口完成一个任务后退出(kelvo run --help 查看选项)。退出码:\n"
    "              0 完成;1 模型或工具出错;2 用法不对;3 有操作未获允许或任务被停止\n"
    "  chat        在终端里对话(/new、/mode、/sessions、/exit)\n"
    "  --version   显示版本号后退出\n"
    "  --help      显示本说明后退出\n"
    "数据保存在 ~/.kelvo(可用环境变量 KELVO_HOME 指定其他目录)。\n"
    "\n"
    "Usage: kelvo [--help | --version]\n"
    "       kelvo bridge\n"
    "       kelvo run [--mode M] [--session ID] [--model M] [--json] \"task\"\n"
    "       kelvo chat [--mode M] [--session ID] [--model M]\n"
    "\n"
    "Without arguments, opens Kelvo's chat window (needs a graphical desktop).\n"
    "  bridge      no window: reads JSON commands line by line on standard input and\n"
    "              writes replies and events line by line on standard output\n"
    "  run         no window: does one task and exits. Exit codes: 0 completed;\n"
    "              1 the model or a tool failed; 2 bad usage; 3 an approval was\n"
    "              refused or the task was stopped\n"
    "  chat        a conversation in the terminal\n"
    "  --version   prints the version and exits\n"
    "  --help      prints this text and exits\n"
    "Data is kept in ~/.kelvo (the environment variable KELVO_HOME names another folder).\n";

// The folder of this program, from /proc/self/exe (argv[0] may be a bare name).
std::string program_dir(const char* argv0) {
    char buf[PATH_MAX];
    // readlink adds no terminating null, so the length n is what builds the string; one byte of
    // the buffer is left spare.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // When readlink fails (n is -1) or returns nothing, argv[0] is used instead, which may be a
    // bare name with no slash.
    std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv0);
    auto slash = path.rfind('/');
    // No slash means the current folder: argv[0] "kelvo" gives ".", while "/usr/bin/kelvo" gives
    // "/usr/bin".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Where the window module may be: beside the program, as in the build folder, and
// where an installation puts it relative to the program (bin/ and lib/kelvo/).
std::vector<std::string> module_candidates(const std::string& dir) {
    // Tried in this order, so a module beside the program is preferred over one in the
    // installation folder.
    return {dir + "/" + WINDOW_MODULE, dir + "/" + KELVO_MODULE_DIR + "/" + WINDOW_MODULE};
}

int open_window(int argc, char** argv) {
    auto candidates = module_candidates(program_dir(argv[0]));
    for (const auto& module : candidates) {
        // A candidate that does not exist is skipped; one that exists but fails to load ends the
        // search with status 1 rather than trying the next.
        if (::access(module.c_str(), F_OK) != 0) continue;
        // RTLD_NOW resolves every symbol at load time, so a module with missing symbols fails here
        // with dlerror text; RTLD_LOCAL keeps its symbols out of the global namespace.
        void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "Kelvo启动失败: %s\n请重新安装 Kelvo,或用 kelvo bridge 在无窗口模式下运行。\n",
                         ::dlerror());
            return 1;
        }
        // Looked up by the name WINDOW_ENTRY and called with the untouched argc and argv; its
        // return becomes the exit status. The handle is not closed, since the whole window runs
        // inside this call.
        auto entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(handle, WINDOW_ENTRY));
        if (!entry) {
            std::fprintf(stderr, "Kelvo启动失败: %s\n请重新安装 Kelvo。\n", ::dlerror());
            return 1;
        }
        return entry(argc, argv);
    }
    // Reached only when no candidate exists on disk; the message lists every path tried.
    std::string searched;
    for (const auto& module : candidates) searched += "\n  " + module;
    std::fprintf(stderr, "Kelvo启动失败: 找不到窗口模块 %s,已查找:%s\n请重新安装 Kelvo。\n", WINDOW_MODULE,
                 searched.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Only argv[1] picks the mode; run and chat get the remaining arguments with the program name
    // and the subcommand word removed.
    if (argc > 1 && std::strcmp(argv[1], "bridge") == 0) {
        // Turning off the stdio sync lets std::cin buffer input by itself; the bridge reads its
        // commands through std::cin only.
        std::ios::sync_with_stdio(false);
        return run_bridge(std::cin, stdout);
    }
    if (argc > 1 && std::strcmp(argv[1], "run") == 0) return run_task(argc - 2, argv + 2);
    if (argc > 1 && std::strcmp(argv[1], "chat") == 0) return run_chat(argc - 2, argv + 2);
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("kelvo %s\n", APP_VERSION);
        return 0;
    }
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    // Anything else, including no arguments or an unknown word, opens the window, and every
    // argument is passed on to the window module.
    return open_window(argc, argv);
}
