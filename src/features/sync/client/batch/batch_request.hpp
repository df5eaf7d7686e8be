// The request body of the batch exchange in its one exact form: compact JSON, members in a fixed
// order, every optional part of a page entry written as null except the commit, which is left out.
#pragma once

#include <string>

#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/relay/wire_writer.hpp"

namespace tovel::sync::batch {

std::string write_batch_request(const BatchRequest& request);

// The shared record forms, which the planes' requests and replies use alike.
void write_history_row(WireWriter& w, const HistoryRow& row);
void write_asset_revision(WireWriter& w, const AssetRevision& revision);
void write_envelope(WireWriter& w, const Envelope& envelope);

}  // namespace tovel::sync::batch
