// Reading the relay's answer to a batch exchange, and its answer to a posted blob container. The
// body can be tens of megabytes of ciphertext written as arrays of numbers, so it is read in one
// pass of the JSON event parser straight into the typed values, never through a document tree of
// the whole body. The reading is all or nothing: any fault refuses the whole answer.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "features/sync/client/batch/batch_types.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::sync::batch {

// Exactly one JSON value of the `BatchResponse` form; white space only around it.
// A large body's page list is read in parts on a few threads, with the same outcome.
json::ReadResult<BatchResponse> read_batch_response(std::string_view body);
// The same with the page list read in up to `pieces` parts, for the tests: one part is one pass.
json::ReadResult<BatchResponse> read_batch_response(std::string_view body, std::size_t pieces);

// The parts alone, for the planes' own callers and the tests: `body` is one value of that type.
json::ReadResult<HistoryResponse> read_history_response(std::string_view body);
json::ReadResult<AssetResponse> read_asset_response(std::string_view body);
json::ReadResult<PageResult> read_page_result(std::string_view body);

// The answer to a posted blob container, {"blobs": [{"page", "kind", "outcome"}, …]}: thousands of
// entries, each with a page id written as sixteen numbers, read in the same single pass.
json::ReadResult<std::vector<BlobStoreEntry>> read_blob_store_reply(std::string_view body);

}  // namespace tovel::sync::batch
