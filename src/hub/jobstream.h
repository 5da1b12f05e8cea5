// Reading one message from the hub in pieces, with the Base64 "pdf" field
// of a job decoded straight into a file as it arrives: a large job never
// holds its whole encoded text and its whole document in memory at once.
//
// Everything but the "pdf" value is kept as JSON (small); the "pdf" key
// stays in the message with an empty string. The field is found as
// base::json::FindFold finds it: any letter case, the last such key of the
// top-level object.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "base/files.h"

namespace hub {

class JobStream {
 public:
  // The decoded document goes to the file `part_path` until Keep moves it;
  // a message of more than `max_bytes` is refused. A file at `reuse` (a
  // finished job's, when given) is taken over for it rather than a new one
  // made (base::AtomicFile::Options::Reuse).
  JobStream(std::string part_path, size_t max_bytes, std::string reuse = {});
  // Removes the partial file unless Keep moved it.
  ~JobStream();
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;

  // The next piece of the message text. Fails on text that is not JSON and
  // on a message over the limit ("message of more than N bytes"); the
  // message is then of no use.
  base::Status Write(std::string_view piece);
  // The end of the text; the message without its document.
  base::Result<boost::json::value> Finish();

  // After Finish: the document's size (0 when "pdf" is missing or not a
  // string), or the strict decoder's error when it is not Base64.
  base::Result<uint64_t> PDF() const;
  // After a PDF() of more than 0 bytes: syncs the file and renames it to
  // `path`, then syncs the folder, so the document is on disk when it
  // returns.
  base::Status Keep(const std::string& path);
  // The same document read back into memory instead; the file goes.
  base::Result<std::string> Take();
  // Why the document could not be written to its file, when it could not
  // (the message is still read whole; PDF() then fails with this).
  const std::optional<base::Error>& IOError() const { return io_err_; }

  // For tests: the largest decoded buffer held at once.
  size_t PeakBuffer() const { return peak_buffer_; }

 private:
  struct Handler;
  base::Status OpenFile();
  base::Status Flush(bool all);
  void StartPDF();
  base::Status PDFPiece(std::string_view piece, bool last);

  std::string part_;
  std::string reuse_;
  size_t max_;
  size_t seen_ = 0;
  std::unique_ptr<boost::json::basic_parser<Handler>> parser_;

  std::optional<base::AtomicFile> file_;  // the document, once a "pdf" key began
  std::string buf_;                       // decoded bytes not yet written
  size_t peak_buffer_ = 0;
  uint64_t written_ = 0;
  bool have_pdf_ = false;  // the last "pdf" key held a string
  std::optional<base::Error> pdf_err_;
  base::Base64Decoder decoder_;
  std::optional<base::Error> io_err_;
  bool finished_ = false;
};

}  // namespace hub
