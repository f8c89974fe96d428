// Commands: check_update, download_update.
#include "app/commands.h"
#include "base/hosts.h"
#include "app/update.h"

void bind_update_commands(Backend& b) {
    // The manifest is fetched from the update host's kelvo/latest.json; the command's arguments
    // are ignored.
    b.bind("check_update", [](Kelvo&, const json&) -> Result<json> {
        return update::check(hosts::update() + "/kelvo/latest.json");
    });
    b.bind("download_update", [](Kelvo&, const json& args) -> Result<json> {
        auto message = update::download(args.at("url").get<std::string>());
        // A download error becomes the command's failure; otherwise the message text is the reply.
        if (!message) return fail(message.error());
        return json(*message);
    });
}
