/*
 * Reads what an outgoing JSON-RPC message calls and which answer it awaits, from its method and id
 * members.
 */
#include "extensions/transport.h"

json OutgoingMessage::awaited() const {
    if (!message.is_object() || !message.contains("method")) return nullptr;
    return message.value("id", json());
}

std::string OutgoingMessage::method() const { return message.is_object() ? jsonx::str_or(message, "method") : ""; }
