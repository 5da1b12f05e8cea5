// The printer and queue records that a snapshot carries. They belong to the
// printing and hub modules; the snapshot copies them without looking inside.
#pragma once

#include <boost/json.hpp>

#include "base/error.h"
#include "hub/messages.h"
#include "printing/spool.h"

namespace status {

using PrinterStatus = printing::Status;
using QueueItem = hub::QueueItem;
using JobLabel = hub::JobLabel;

// Reads one queue item as hub::QueueItemToJSON writes it: keys match without
// regard to case, a value of the wrong type is an error.
base::Result<QueueItem> QueueItemFromJSON(const boost::json::value& v);

}  // namespace status
