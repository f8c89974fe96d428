// The index of saved conversations (`sessions/index.tsv`): one line per session
// with what the list shows, the lower-cased title for search, and the identity,
// size and modification time of its file. It is only ever a copy: a row whose file
// no longer matches, or a file without a row, is read again from the file, and a
// missing or damaged index is rebuilt from the folder. Internal to the store.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Session;
struct SessionSummary;

struct IndexRow {
    std::string id;
    std::string title;
    std::string title_lower;
    std::string created;
    size_t count = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    // Whether a step log lies beside the file: its messages are not in the file yet.
    bool step_logged = false;
};

std::string index_path();
// What the list shows of a session file, read without building the session;
// nothing when only a whole load can tell (a copy newer than the file in memory,
// a shape the quick reader does not know, an unreadable file).
std::optional<SessionSummary> summarize_session_file(const std::string& id);
// Records a session just written whole, as `st` describes its file.
void index_saved(const Session& session, const struct stat& st);
void index_removed(const std::string& id);
void index_forget_memory();
void index_wait_built();
// Every readable session of the folder, newest first: rows whose file is unchanged
// come from the index, the others from their files; the index is rewritten when
// anything differed.
std::vector<IndexRow> current_rows();
// The first `count` rows of current_rows(), for the cost of one directory scan
// and the files the index does not describe among them. When older files are
// not described either, they are read and the index written in the background.
std::vector<IndexRow> newest_rows(size_t count);
