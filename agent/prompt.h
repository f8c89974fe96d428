// What the model sees and which model it is: the system prompt of every request
// (environment, model, access mode, enabled skills, the user's memory), the
// message list of one step cut to a size budget, and the fast/strong choice when
// the configured model is "auto".
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/events.h"
#include "store/session_store.h"
#include "tools/access.h"

inline constexpr size_t HISTORY_BUDGET = 240000;
inline constexpr size_t HISTORY_MSG_OVERHEAD = 200;
inline constexpr size_t HISTORY_LIMIT = 160;

std::string build_system_prompt(const AppConfig& config, AccessMode mode);

// The system message, the current user message and the newest step (its tool
// results included) whole or, when they alone exceed the budget, shortened by the
// head-and-tail rule; then older history, newest first, as far as the budget and
// the message limit allow. A tool result whose call is left out is left out too.
// For a model that cannot read pictures, earlier pictures are left out of the
// request; the session keeps them.
std::vector<Msg> build_request_messages(const AppConfig& config, const Session& session, AccessMode mode);

// True for the strong tier: a keyword of demanding work, a long text, or pictures.
bool classify_task(std::string_view text, bool has_images);

// The provider's model ids, given the provider id and the API key.
using ModelLister = std::function<std::vector<std::string>(const std::string&, const std::string&)>;

// For a configured model of exactly "auto": picks the fast or strong model of the
// provider into `config` (left at "auto" when nothing can be picked), traces the
// choice and emits "model".
void route_model(AppConfig& config, const std::string& text, bool has_images, const ModelLister& list_models,
                 const EventSink& sink);
