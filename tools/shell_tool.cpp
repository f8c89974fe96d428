/*
 * Runs a shell command for the model and returns its output as one text block. Before the process
 * starts it reads which paths the command will change and opens a journal entry for them. After
 * the process ends, whether or not it succeeded, it commits that entry, then joins stdout, stderr,
 * a timeout note and the exit code.
 */
#include <algorithm>
#include <string>

#include "text/utf8.h"
#include "tools/builtin_tools.h"
#include "tools/catalogue.h"
#include "tools/paths.h"
#include "tools/platform.h"
#include "base/process.h"
#include "tools/shell_boundary.h"
#include "tools/shell_targets.h"

uint64_t shell_time_limit(const json& args) {
    auto given = arg_count(args, "timeout_secs");
    // Example: 0 becomes 1, 900 becomes 600, and a missing argument gives 60.
    return given ? std::clamp<uint64_t>(*given, 1, 600) : 60;
}

Result<std::string> tool_run_shell(const json& args) {
    std::string command = TRY(require_string(args, "command"));
    uint64_t limit = shell_time_limit(args);
    auto cwd = arg_string(args, "cwd");
    std::string dir = resolve_path(cwd.value_or(""));

    // What the command will change is kept first, so the turn's undo reaches it.
    ShellPlan plan = read_shell_targets(command, dir);
    // The last argument is true when the plan could not read everything: inline code, unknown
    // programs or hidden targets.
    journal::ShellChange change = journal::before_shell(command, plan.targets, !plan.reads_all());

    auto argv = boundary::contain(platform::shell_argv(command));
    ProcessCommand cmd{.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .cwd = dir};
    RunLimits limits;
    limits.limit = std::chrono::seconds(limit);
    limits.on_line = tool_progress;
    auto output = run_process(cmd, limits);
    // Committed before the failure check, so a command that could not run still closes its journal
    // entry.
    change.commit();
    if (!output) return fail("执行失败: " + output.error());

    std::vector<std::string> parts;
    std::string out = text::trim(output->stdout_text);
    if (!out.empty()) parts.push_back(truncate_middle(out, 30000));
    std::string err = text::trim(output->stderr_text);
    if (!err.empty()) parts.push_back("[stderr]\n" + truncate_middle(err, 8000));
    if (output->timed_out) parts.push_back("[超时 " + std::to_string(limit) + "s,进程组已杀。需要更久就传 timeout_secs]");
    // When no exit code was reported, the tag reads exit=?.
    parts.push_back("[exit=" + (output->exit_code ? std::to_string(*output->exit_code) : std::string("?")) + "]");

    std::string result;
    for (size_t i = 0; i < parts.size(); ++i) result += (i ? "\n" : "") + parts[i];
    return result;
}
