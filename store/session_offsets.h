// Where each message of a long conversation starts in its file, kept beside it
// (`<id>.offsets`), so opening the conversation or listing it reads only what it
// shows: the newest messages, and the small fields before and after them. The
// table is only ever a copy: it names the identity, size and modification time
// of the file it describes, every offset used is checked to start a message, and
// any doubt sends the caller back to reading the whole file. It is written only
// for a file a load gives unchanged (every tool call answered), so the number of
// messages it holds is the number a load returns. Internal to the store.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.h"
#include "text/result.h"

// Below this many messages a whole read is as cheap, and no table is kept.
inline constexpr size_t OFFSETS_FROM_MESSAGES = 400;

struct MessageLayout {
    size_t open = 0;   // the '[' that opens the messages
    size_t close = 0;  // the ']' that closes them
    std::vector<size_t> starts;  // each message's '{'
    std::string roles;           // one letter per message: u(ser), a(ssistant), t(ool), s(ystem), ? other
};

// Finds the messages of a session file's text without parsing their content.
// Nothing when the text has no message list at its top level. The text must be
// known to be valid JSON: the scan does not check it.
std::optional<MessageLayout> scan_layout(std::string_view text);

char role_letter(std::string_view role);

std::string offsets_path(const std::string& id);
// Writes the table for the file `st` describes. Failures cost only speed.
void write_offsets(const std::string& id, const MessageLayout& layout, const struct stat& st);
// The table when it describes the file as `st` finds it now.
std::optional<MessageLayout> read_offsets(const std::string& id, const struct stat& st);
void remove_offsets(const std::string& id);

// What a reader gets through the table: the file's text with an empty message
// list in place of the messages (id, title, plan, notes …), and the messages
// [from, to) parsed, each checked against the table's offsets and roles.
struct WindowRead {
    std::string outline;
    std::vector<Msg> msgs;
};
Result<WindowRead> read_window(const std::string& path, const MessageLayout& layout, const struct stat& st,
                               size_t from, size_t to);
