#include "hub/jobstream.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdio>

#include "base/files.h"
#include "base/text.h"

namespace hub {
namespace {

namespace bj = boost::json;

// Decoded bytes are written out in pieces of this size.
constexpr size_t kWriteChunk = 256 << 10;

}  // namespace

// Builds the message as boost::json::parser would, except for the value of
// a top-level "pdf" key when it is a string: that goes to the decoder.
struct JobStream::Handler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  JobStream* S;
  bj::value_stack St;
  int Depth = 0;
  bool TopObject = false;
  std::string Key;       // the key being read at depth 1
  bool PDFNext = false;  // the value that follows is the "pdf" field's
  bool InPDF = false;    // reading that value's string
  bool Failed = false;   // the stream refused a piece (its error is kept)

  explicit Handler(JobStream* stream) : S(stream) {}

  // A value other than the "pdf" string starts: a "pdf" key it follows
  // holds no document.
  void PlainValue() {
    if (PDFNext && Depth == 1) {
      S->have_pdf_ = false;
      S->pdf_err_.reset();
    }
    PDFNext = false;
  }

  bool on_document_begin(bj::error_code&) {
    St.reset();
    return true;
  }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    PlainValue();
    if (Depth == 0) TopObject = true;
    ++Depth;
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    --Depth;
    St.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    PlainValue();
    ++Depth;
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    --Depth;
    St.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view sv, std::size_t, bj::error_code&) {
    St.push_chars(sv);
    if (Depth == 1 && Key.size() < 8) Key.append(sv.data(), std::min<size_t>(sv.size(), 8));
    return true;
  }
  bool on_key(bj::string_view sv, std::size_t, bj::error_code&) {
    St.push_key(sv);
    if (Depth == 1 && TopObject) {
      if (Key.size() < 8) Key.append(sv.data(), std::min<size_t>(sv.size(), 8));
      PDFNext = base::EqualFold(Key, "pdf");
    }
    Key.clear();
    return true;
  }
  bool on_string_part(bj::string_view sv, std::size_t, bj::error_code& ec) {
    if (PDFNext && Depth == 1 && !InPDF) {
      InPDF = true;
      S->StartPDF();
    }
    if (InPDF) return Piece(sv, false, ec);
    St.push_chars(sv);
    return true;
  }
  bool on_string(bj::string_view sv, std::size_t, bj::error_code& ec) {
    if (PDFNext && Depth == 1 && !InPDF) {
      InPDF = true;
      S->StartPDF();
    }
    if (InPDF) {
      InPDF = false;
      PDFNext = false;
      St.push_string("");
      return Piece(sv, true, ec);
    }
    St.push_string(sv);
    return true;
  }
  bool Piece(bj::string_view sv, bool last, bj::error_code& ec) {
    if (S->PDFPiece(std::string_view(sv.data(), sv.size()), last)) return true;
    Failed = true;
    ec = bj::error::exception;  // any error: the stream keeps the real one
    return false;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    PlainValue();
    St.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    PlainValue();
    St.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    PlainValue();
    St.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    PlainValue();
    St.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    PlainValue();
    St.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

JobStream::JobStream(std::string part_path, size_t max_bytes, std::string reuse)
    : part_(std::move(part_path)), reuse_(std::move(reuse)), max_(max_bytes) {
  parser_ = std::make_unique<bj::basic_parser<Handler>>(bj::parse_options{}, this);
}

JobStream::~JobStream() = default;

base::Status JobStream::OpenFile() {
  if (file_) {
    // A later "pdf" key: its document replaces the earlier one.
    return file_->Rewind();
  }
  // The target is known only at Keep: the test seam is told the file's own
  // name until then.
  auto file = base::AtomicFile::Create("", 0600, {.TempPath = part_, .Reuse = reuse_});
  if (!file) return base::Fail(file.error());
  file_.emplace(std::move(*file));
  return base::Ok();
}

void JobStream::StartPDF() {
  have_pdf_ = true;
  pdf_err_.reset();
  decoder_ = base::Base64Decoder{};
  buf_.clear();
  written_ = 0;
  io_err_.reset();
  if (auto st = OpenFile(); !st) io_err_ = st.error();
}

base::Status JobStream::Flush(bool all) {
  if (buf_.empty() || (!all && buf_.size() < kWriteChunk)) return base::Ok();
  if (auto st = file_->Write(buf_); !st) return st;
  written_ += buf_.size();
  buf_.clear();
  return base::Ok();
}

base::Status JobStream::PDFPiece(std::string_view piece, bool last) {
  // After a failed write the rest of the document is dropped, but the
  // message is still read to its end, so that its job can be named.
  if (io_err_) return base::Ok();
  if (!pdf_err_) {
    if (auto st = decoder_.Write(piece, buf_); !st) {
      pdf_err_ = st.error();
    } else if (last) {
      if (auto fin = decoder_.Finish(); !fin) pdf_err_ = fin.error();
    }
    peak_buffer_ = std::max(peak_buffer_, buf_.size());
    if (auto st = Flush(last); !st) {
      io_err_ = st.error();
      std::string().swap(buf_);
    }
  }
  return base::Ok();
}

base::Status JobStream::Write(std::string_view piece) {
  seen_ += piece.size();
  if (seen_ > max_) return base::Failf("message of more than {} bytes", max_);
  bj::error_code ec;
  size_t n = parser_->write_some(true, piece.data(), piece.size(), ec);
  if (ec) return base::Failf("json: {}", ec.message());
  if (n != piece.size()) return base::Failf("json: text after the message");
  return base::Ok();
}

base::Result<bj::value> JobStream::Finish() {
  bj::error_code ec;
  parser_->write_some(false, nullptr, 0, ec);
  if (ec) return base::Failf("json: {}", ec.message());
  finished_ = true;
  return parser_->handler().St.release();
}

base::Result<uint64_t> JobStream::PDF() const {
  if (io_err_ && have_pdf_) return base::Fail(*io_err_);
  if (!have_pdf_) return uint64_t{0};
  if (pdf_err_) return base::Fail(*pdf_err_);
  return written_;
}

base::Status JobStream::Keep(const std::string& path) {
  if (!finished_ || !have_pdf_ || pdf_err_ || !file_)
    return base::Fail(base::Error("no document to keep"));
  return file_->CommitTo(path);
}

base::Result<std::string> JobStream::Take() {
  if (!finished_ || !have_pdf_ || pdf_err_) return base::Fail(base::Error("no document"));
  if (!file_) return base::ReadFile(part_);
  file_->CloseForReading();
  auto data = base::ReadFile(part_);
  file_.reset();
  return data;
}

}  // namespace hub
