// Handing a document to the print server as a print job without running a
// print program: the job the lp command makes from its arguments, with the
// same attributes, sent over the module's own IPP connection. Internal to
// the module; the CUPS form is in cups/submit_cups.cc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "printing/settings.h"

namespace printing {

// A document to print: the file that holds it, or else its bytes.
struct Document {
  std::string Path;        // when not empty, the file to read
  std::string_view Bytes;  // otherwise, the document itself
};

// The document's bytes: `Bytes`, or the file read whole.
base::Result<std::string> DocumentBytes(const Document& doc);
// Its size in octets.
base::Result<uint64_t> DocumentSize(const Document& doc);

// One print job, as lp is told it.
struct JobRequest {
  std::string Printer;       // the queue; "" for the print server's default
  std::string Title;         // job-name, lp's -t
  std::string DocumentName;  // document-name: the name of the file lp would be given
  Settings S;
};

// Where a job went: its queue and its ID (0 when the answer names none).
struct Submitted {
  std::string Printer;
  uint32_t JobID = 0;
};

// Hands `doc` to the print server with an IPP Print-Job on a kept
// connection, the document streamed after the request, and returns where
// the job went. Fails when the server cannot be
// reached or refuses the job, when the document cannot be read, or when
// `ctx` ends: at its deadline or on its cancellation the request is given up
// at once.
base::Result<Submitted> SubmitJob(const base::ContextPtr& ctx, const JobRequest& job,
                                  const Document& doc);

}  // namespace printing
