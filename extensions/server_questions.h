// Questions a tool server asks the user in the middle of a call: a small form
// (fields of a flat schema) or a web address to open. A question becomes a card
// in the chat and waits on the question board until the page answers it with
// accept, decline or cancel; the answer goes back to the server from the thread
// that brought it, so the thread reading the server never waits for the user.
// A form that asks for a password, token, key or secret is never shown.
#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/mcp_types.h"
#include "text/json.h"
#include "text/result.h"

struct ServerQuestion {
    std::string server;   // the server's name as the user configured it
    std::string mode;     // "form" or "url"
    std::string message;  // what the server says it needs
    json schema;          // form: the requested schema (an object of flat fields)
    std::string url;      // url: the address the user is asked to open
    std::string elicitation_id;  // url: the server's name for the question, for its completion notice
    json request_id = nullptr;   // the server's request that asked, so the server can withdraw it
};

// Parses one message from a server (a discarded value when it is not JSON). The
// JSON type sorts object keys, so a question's form would lose the order the
// server gave its fields: the names in the server's order go along in the
// schema as the list "x-order", which the page and the terminal follow.
json parse_server_message(std::string_view text);
// The form's field names in the server's order: "x-order" where it names
// fields of the schema, then any others.
std::vector<std::string> field_order(const json& schema);

// Reads the parameters of an elicitation request. Fails with a text for the user
// when the request is malformed or a form asks for a secret.
Result<ServerQuestion> read_question(const std::string& server, const json& params);
// The first field of `schema` whose name, title or description asks for a
// password, token, API key or secret; nothing when there is none.
std::optional<std::string> secret_field(const json& schema);
// An accepted form's content made ready for the server: fields left out or empty
// take the schema's default, then every value is checked against its field
// (type, choices, bounds) and every required field must be there. Unknown
// fields are refused rather than passed on unseen.
Result<json> complete_form(const json& schema, const json& content);

// The answer the server receives: {"action"} plus "content" for an accepted form.
using QuestionReply = std::function<void(const json& result)>;

// Opens a card for `question` and gives its id. `owner` names the call that
// asked, so the call's end can close what is still open.
std::string open_question(const ServerQuestion& question, const void* owner, QuestionReply reply);
// What an answered question was, for the caller that must act on it (open the address).
struct AnsweredQuestion {
    std::string mode;
    std::string url;
};
// Answers the open question `id` with `action` ("accept", "decline", "cancel")
// and, for a form, its `content`. Fails, leaving the question open, when the
// content does not fit the schema; fails when no such question is open.
Result<AnsweredQuestion> answer_question(const std::string& id, const std::string& action, const json& content);
// Looks at an open question without answering it.
std::optional<ServerQuestion> open_question_of(const std::string& id);
// Answers "cancel" to every question `owner` still has open; gives their ids.
std::vector<std::string> cancel_questions_of(const void* owner);
// How many questions `owner` has open.
size_t open_questions_of(const void* owner);
// The server withdrew its request `request_id`: the question it asked leaves the
// board unanswered (nothing goes back to the server) and a later answer is
// refused with a text that says so. Gives the card's id when one was open.
std::optional<std::string> withdraw_question(const void* owner, const json& request_id);

// A call the server refused until the user has opened some addresses ("URL
// elicitation required"): every address becomes a card of `owner`. Once the user
// has accepted them all, a last card waits for the user to say the steps in the
// browser are done; the server's completion notices for every address end the
// wait as well. Then the call may be sent once more.
struct UrlWalk {
    std::string server;
    const void* owner = nullptr;
    std::function<void(const json&)> show;  // the page's events; unset: nobody can answer
    const std::atomic<bool>* stop = nullptr;
};
// Fails with a text for the user when an address or the last card is declined
// or cancelled, the server's list is malformed, or there is no page to ask; with
// "stopped" when the call was stopped. Cards still open when it ends are closed.
McpStatus walk_url_questions(const UrlWalk& walk, const json& elicitations);
// The server's notice that the address `elicitation_id` of `owner` was gone
// through (in the browser, maybe without the card): its card closes, and the
// walk waiting for it goes on. Unknown ids are ignored.
void complete_url_question(const void* owner, const std::string& elicitation_id);
