#include "agent/compaction.h"

#include "store/trace.h"
#include "text/utf8.h"

namespace {

constexpr const char* SUMMARY_SYSTEM =
    "把下面这段对话压缩成一段简洁的中文摘要,保留:用户的目标、已完成的关键操作与结果、尚未解决的问题、重要的事实/路径/数据。只输出摘要正文。";
constexpr const char* TITLE_SYSTEM = "用不超过 12 个汉字概括这句话要做的事,作为对话标题。只输出标题,不要标点、引号、前后缀。";

const char* role_label(const std::string& role) {
    if (role == "assistant") return "Kelvo";
    if (role == "user") return "用户";
    if (role == "tool") return "工具结果";
    return "系统";
}

// One question to the model with no tools and no page output; the reply text or nothing.
// The side call's answer, or why there is none (the client's error or what it threw).
// What the call cost is added to `spent` when the provider reported it.
Result<std::string> ask_model(ModelClient& client, const AppConfig& config, const char* system,
                              const std::string& user, std::optional<TokenUsage>* spent) {
    std::atomic<bool> own_stop{false};
    std::vector<Msg> messages{Msg::make("system", system), Msg::make("user", user)};
    try {
        auto reply = client.stream_chat(config, messages, {}, {}, own_stop, nullptr);
        if (!reply) return fail(reply.error());
        if (spent && reply->usage) {
            *spent = spent->value_or(TokenUsage{});
            **spent += *reply->usage;
        }
        return std::move(reply->text);
    } catch (const std::exception& e) {
        return fail(text::sanitize(e.what()));
    } catch (...) {
        return fail("unknown");
    }
}

}  // namespace

size_t compaction_size(const Session& session) {
    size_t size = 0;
    for (const auto& m : session.msgs) size += m.content.size() + COMPACT_MSG_OVERHEAD;
    return size;
}

size_t compaction_cut(const Session& session) {
    const auto& msgs = session.msgs;
    if (msgs.size() < COMPACT_MIN_MESSAGES || compaction_size(session) <= COMPACT_THRESHOLD) return 0;
    size_t cut = msgs.size() - COMPACT_KEEP;
    while (msgs[cut].role == "tool") {
        if (cut == 0) return 0;
        --cut;
    }
    return cut < COMPACT_MIN_FOLDED ? 0 : cut;
}

void maybe_compact(ModelClient& client, Session& session, const AppConfig& config, const EventSink& sink,
                   std::optional<TokenUsage>* spent) {
    size_t cut = compaction_cut(session);
    if (cut == 0) return;

    std::string transcript;
    for (size_t i = 0; i < cut; ++i) {
        const Msg& m = session.msgs[i];
        transcript += role_label(m.role);
        transcript += ": ";
        transcript += text::take_chars(m.content, COMPACT_EXCERPT_CHARS);
        transcript += "\n";
    }
    sink(event::status(COMPACT_STATUS));

    auto answer = ask_model(client, config, SUMMARY_SYSTEM, transcript, spent);
    if (!answer) {
        // The turn goes on with the long history; the record says why it was not folded.
        trace("compact_error", json{{"err", answer.error()}});
        return;
    }
    std::string summary = text::trim(*answer);
    if (summary.empty()) return;

    std::vector<Msg> kept;
    kept.reserve(session.msgs.size() - cut + 1);
    kept.push_back(Msg::make("user", std::string(SUMMARY_PREFIX) + "\n" + summary));
    std::move(session.msgs.begin() + static_cast<std::ptrdiff_t>(cut), session.msgs.end(), std::back_inserter(kept));
    session.msgs = std::move(kept);
    // Notes of the folded part go with it; the others keep their place among the
    // messages, which now start with the summary.
    std::erase_if(session.notes, [&](const Note& note) { return note.at < cut; });
    for (auto& note : session.notes) note.at = note.at - cut + 1;
    save_session(session);
    trace("compact", json{{"folded", cut}});
    sink(event::compact(cut));
}

std::string clean_title(const std::string& answer) {
    std::string title = text::trim(answer);
    for (std::string_view unwanted : {"「", "」", "\n", "\"", "。"}) {
        for (size_t at = title.find(unwanted); at != std::string::npos; at = title.find(unwanted, at))
            title.erase(at, unwanted.size());
    }
    return text::take_chars(title, TITLE_MAX_CHARS);
}

void generate_title(ModelClient& client, const std::string& session_id, const std::string& first_user_text,
                    const AppConfig& config, const std::atomic<bool>& busy, const EventSink& sink) {
    std::optional<TokenUsage> spent;
    auto answer = ask_model(client, config, TITLE_SYSTEM, first_user_text, &spent);
    if (!answer) return;
    std::string title = clean_title(*answer);
    if (title.empty() || busy) return;
    auto session = load_session(session_id);
    if (!session) return;
    session->title = title;
    // The title's tokens are the conversation's too.
    if (spent) {
        session->usage = session->usage.value_or(TokenUsage{});
        *session->usage += *spent;
    }
    save_session(*session);
    sink(event::title(session_id, title));
}
