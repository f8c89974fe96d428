#include "app/bridge.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "app/commands.h"
#include "app/startup.h"

namespace {

class LineWriter {
public:
    explicit LineWriter(std::FILE* out) : out_(out) {}

    // Each line reaches the output whole, whichever thread writes it.
    void write(const json& value) {
        std::string line = jsonx::dump(value);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }

private:
    std::FILE* out_;
    std::mutex mutex_;
};

json reply_line(const json& id, const Result<json>& result) {
    if (result) return json{{"id", id}, {"ok", true}, {"result", *result}};
    return json{{"id", id}, {"ok", false}, {"error", result.error()}};
}

// A request line longer than this is refused unread: a page never sends one,
// and holding an endless line would grow the process without bound.
constexpr size_t kMaxLineBytes = size_t{64} << 20;

enum class LineRead { line, too_long, end };

// Reads one line without its newline, stopping at kMaxLineBytes; the caller
// skips the rest of a line that was too long.
LineRead read_line(std::istream& in, std::string& line) {
    line.clear();
    std::streambuf* buf = in.rdbuf();
    while (true) {
        int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) return line.empty() ? LineRead::end : LineRead::line;
        if (c == '\n') return LineRead::line;
        if (line.size() >= kMaxLineBytes) return LineRead::too_long;
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace

std::expected<BridgeRequest, BridgeRefusal> read_request(std::string_view line) {
    json message = jsonx::parse_or_null(line);
    if (!message.is_object()) return std::unexpected(BridgeRefusal{nullptr, "无法解析的请求: 每行应为一个 JSON 对象"});
    json id = message.contains("id") ? message["id"] : json();
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return std::unexpected(BridgeRefusal{id, "请求缺少命令名 `cmd`"});
    json args = message.contains("args") ? message["args"] : json::object();
    auto flag = message.find("check_only");
    bool check_only = flag != message.end() && flag->is_boolean() && flag->get<bool>();
    return BridgeRequest{std::move(id), cmd->get<std::string>(), std::move(args), check_only};
}

int run_bridge(std::istream& in, std::FILE* out) {
    // Both are shared with task threads that may outlive this frame only until
    // wait_idle below returns.
    static LineWriter* writer = nullptr;
    static Kelvo* kelvo_ptr = nullptr;
    writer = new LineWriter(out);
    kelvo_ptr = new Kelvo();
    Kelvo& kelvo = *kelvo_ptr;
    kelvo.emit = [](const json& event) { writer->write(json{{"event", event}}); };
    kelvo.window.close = [] {
        shutdown_app(*kelvo_ptr);
        std::fflush(nullptr);
        std::_Exit(0);
    };
    Backend backend(kelvo);
    setup_app(kelvo);

    std::string line;
    for (LineRead read; (read = read_line(in, line)) != LineRead::end;) {
        if (read == LineRead::too_long) {
            // Answer before skipping: the rest of the line may never end.
            writer->write(reply_line(nullptr, fail("请求过长(超过 64 MiB),已丢弃: 请把内容分成较小的请求")));
            line.clear();
            line.shrink_to_fit();
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            continue;
        }
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto request = read_request(line);
        if (!request) {
            writer->write(reply_line(request.error().id, fail(request.error().text)));
            continue;
        }
        json id = request->id;
        // A request marked check_only is answered with whether the command would accept
        // these arguments (null, or the refusal), and is not run.
        if (request->check_only) {
            auto checked = backend.check(request->cmd, request->args);
            writer->write(reply_line(id, checked ? Result<json>(json(nullptr)) : fail(checked.error())));
            continue;
        }
        backend.invoke(request->cmd, request->args,
                       [id](Result<json> result) { writer->write(reply_line(id, result)); });
    }
    kelvo.tasks.wait_idle();
    shutdown_app(kelvo);
    return 0;
}
