#pragma once
// The JSON form of an embed's resolution, nested embeds written recursively.
// Include only where replies are written.

#include <optional>

#include <nlohmann/json.hpp>

#include "features/export/snapshot.hpp"

namespace tovel::embeds {

using ReplyJson = nlohmann::ordered_json;

// {"kind":"rows","rows":[…]} or {"kind":<reason>} alone.
ReplyJson embed_resolution_json(const exports::TransclusionResolution& resolution);
// {"node":"Block",…} or {"node":"Embed",…}.
ReplyJson embed_row_json(const exports::EmbedRow& row);
// {"text":…,"marks":[…],"syntax":…,"conceal":…,"reference":…}
ReplyJson inline_run_json(const markdown::InlineRun& run);
// {"kind":…} with the fields of its kind only; nothing for a mark the reply does not carry.
std::optional<ReplyJson> mark_json(const markdown::Mark& mark);

}  // namespace tovel::embeds
