// The printing module against a real, private cupsd with the mock backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "printing/cups/cupstest/cups_server.h"
#include "printing/print.h"
#include "printing/spool.h"

namespace printing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A one-page PDF.
constexpr std::string_view kPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 288 432]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// Each test gets its own scheduler from cupstest::Server, the path lp was found at, and a private
// TMPDIR that tests check is empty afterwards, so printing must leave no temporary files behind.
class CupsTest : public ::testing::Test {
 protected:
  // The server is started first because Start sets CUPS_SERVER, which FindLP and every later query
  // in the test then use; if either assertion fails, SetUp returns before TMPDIR is changed.
  void SetUp() override {
    auto st = server_.Start();
    ASSERT_TRUE(st) << st.error().Message();
    auto lp = FindLP();
    ASSERT_TRUE(lp) << lp.error().Message();
    lp_ = *lp;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // The scheduler is thawed before Stop, because a test may have left it frozen with SIGSTOP;
  // sending SIGCONT to a scheduler that is already running changes nothing.
  void TearDown() override {
    server_.Freeze(false);
    server_.Stop();
    ::unsetenv("TMPDIR");
  }

  // The backend's record of a job: its key=value lines.
  std::map<std::string, std::string> Received(const std::string& printer, uint32_t id) {
    std::string path = server_.OutDir(printer) + "/job-" + std::to_string(id) + ".txt";
    std::map<std::string, std::string> out;
    // The backend writes its record after the print call has returned, so this waits up to
    // WaitFor's default of 20 s; if no file appears, the map comes back empty and callers assert
    // on that.
    if (!cupstest::WaitFor([&] { return fs::exists(path); })) return out;
    auto text = base::ReadFile(path);
    size_t pos = 0;
    // A last line with no newline is still parsed: nl is npos, so substr takes the rest of the
    // text and pos jumps to the end. Only the first '=' splits a line, so "options=a=b" gives key
    // "options" and value "a=b". Lines without '=' are skipped, and a repeated key keeps its last
    // value.
    while (text && pos < text->size()) {
      size_t nl = text->find('\n', pos);
      std::string line = text->substr(pos, nl - pos);
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
      pos = nl == std::string::npos ? text->size() : nl + 1;
    }
    return out;
  }

  // Returns the last state that was read successfully, whether or not want ever held, so a failed
  // wait still shows what was seen. A failed check leaves last unchanged, and it stays a default
  // SpoolState if no check succeeded.
  SpoolState WaitState(const SpoolRef& ref, const std::function<bool(const SpoolState&)>& want) {
    SpoolState last;
    cupstest::WaitFor([&] {
      auto st = printer_.CheckSpool(ref);
      if (st) last = *st;
      return st && want(*st);
    });
    return last;
  }

  // The two ways to print: lp, and straight to cupsd (no print program).
  struct Way {
    const char* Name;
    std::string Program;
  };
  // The "ipp" way has an empty Program; tests copy it into SumatraPath, and that empty path is how
  // they choose printing straight to cupsd.
  std::vector<Way> Ways() const { return {{"lp", lp_}, {"ipp", ""}}; }

  cupstest::Server server_;
  Printer printer_;  // prints straight to cupsd, as the agent does by default
  std::string lp_;
  // scratch_ must be declared before tmp_: members are built in declaration order, so tmp_ copies
  // the path of a folder that already exists.
  base::ScopedTempDir scratch_{"velpadro-cups-tmp-"};
  std::string tmp_ = scratch_.Path();
};

// The backend's options in their order, without the words that differ from
// job to job, and with document-name-supplied last: cupsd puts it first for
// a job made by Print-Job, and last for lp's Create-Job and Send-Document.
std::vector<std::string> Options(const std::string& text) {
  std::vector<std::string> out;
  // Words end at a space that no backslash escapes.
  std::string word;
  // The key is the text before the first '=', or the whole word if there is none. Empty words,
  // which come from two spaces in a row or a trailing space, are dropped.
  auto end_word = [&] {
    std::string key = word.substr(0, word.find('='));
    if (!word.empty() && key != "job-uuid" && !key.starts_with("time-at-") &&
        !key.starts_with("date-time-at-"))
      out.push_back(word);
    word.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      word += text.substr(i, 2);
      ++i;
    } else if (text[i] == ' ') {
      end_word();
    } else {
      word += text[i];
    }
  }
  end_word();
  // stable_partition moves only the document-name-supplied word and keeps the order of everything
  // else: ["a", "document-name-supplied=x", "b"] becomes ["a", "b", "document-name-supplied=x"].
  std::stable_partition(out.begin(), out.end(), [](const std::string& w) {
    return !w.starts_with("document-name-supplied=");
  });
  return out;
}

// Every setting printed with lp and straight to cupsd: the backend receives
// the same job (title, copies, user, options, document) either way.
TEST_F(CupsTest, PrintingWithoutLpGivesTheBackendWhatLpGives) {
  // Queue is the backend folder's name, which can differ in case from PrinterName; in "name in
  // another case", "mock" is printed into "Mock".
  struct Case {
    const char* What;
    Settings S;
    std::string Queue;  // the backend's folder
  };
  // Settings{} with no name goes to the default printer, which is Mock; on names a printer first
  // and then applies the case's change.
  auto on = [](const std::string& printer, auto change) {
    Settings s;
    s.PrinterName = printer;
    change(s);
    return s;
  };
  auto labels = [&](auto change) { return on("Labels", change); };
  const std::vector<Case> cases = {
      {"the default printer", Settings{}, "Mock"},
      {"copies", on("Mock", [](Settings& s) { s.Copies = 2; }), "Mock"},
      {"one copy", on("Mock", [](Settings& s) { s.Copies = 1; }), "Mock"},
      {"name in another case", on("mock", [](Settings&) {}), "Mock"},
      {"simplex", labels([](Settings& s) { s.Duplex = "simplex"; }), "Labels"},
      {"long edge", labels([](Settings& s) { s.Duplex = "duplexlong"; }), "Labels"},
      {"short edge", labels([](Settings& s) { s.Duplex = "duplexshort"; }), "Labels"},
      {"colour", labels([](Settings& s) { s.Color = "color"; }), "Labels"},
      {"monochrome", labels([](Settings& s) { s.Color = "monochrome"; }), "Labels"},
      {"no scaling", labels([](Settings& s) { s.Scale = "noscale"; }), "Labels"},
      {"shrink", labels([](Settings& s) { s.Scale = "shrink"; }), "Labels"},
      {"fit", labels([](Settings& s) { s.Scale = "fit"; }), "Labels"},
      {"portrait", labels([](Settings& s) { s.Orientation = "portrait"; }), "Labels"},
      {"landscape", labels([](Settings& s) { s.Orientation = "landscape"; }), "Labels"},
      {"A4 by its label", labels([](Settings& s) {
         // PaperWidth and PaperHeight are in tenths of a millimetre: 2100 × 2970 is A4's 210 × 297
         // mm.
         s.PaperSize = "A4";
         s.PaperWidth = 2100;
         s.PaperHeight = 2970;
       }),
       "Labels"},
      {"a PWG name", labels([](Settings& s) { s.PaperSize = "na_index-4x6_4x6in"; }), "Labels"},
      {"a custom size", labels([](Settings& s) {
         // A name that is not a standard size, with 1016 × 1524 tenths of a millimetre, which is 4
         // × 6 in.
         s.PaperSize = "Label 4x6";
         s.PaperWidth = 1016;
         s.PaperHeight = 1524;
       }),
       "Labels"},
      {"tray", labels([](Settings& s) { s.Tray = "tray-2"; }), "Labels"},
      {"manual feed", labels([](Settings& s) { s.Tray = "manual"; }), "Labels"},
      {"everything", labels([](Settings& s) {
         s.Copies = 3;
         s.Duplex = "duplexlong";
         s.Color = "monochrome";
         s.Scale = "fit";
         s.Orientation = "landscape";
         s.PaperSize = "Letter";
         s.PaperWidth = 2159;
         s.PaperHeight = 2794;
         s.Tray = "tray-1";
       }),
       "Labels"},
  };
  // For each case, the job is printed once each way; the backend's record and the received
  // document are kept under the way's name, and then ipp is compared against lp.
  for (const Case& c : cases) {
    std::map<std::string, std::map<std::string, std::string>> got;
    std::map<std::string, std::string> pdf;
    for (const Way& way : Ways()) {
      // A copy, so the SumatraPath set for one way does not carry over to the next way or the next
      // case.
      Printer p = printer_;
      p.SumatraPath = way.Program;
      // The title holds '/' and ':'. The check below shows both removed: "Invoice #1001 / order:
      // 7" arrives as "Invoice #1001  order 7", with two spaces where " / " was.
      auto ref = p.PrintTracked(base::Context::Background(), kPdf, c.S, "Invoice #1001 / order: 7");
      ASSERT_TRUE(ref) << c.What << ", " << way.Name << ": " << ref.error().Message();
      ASSERT_NE(ref->JobID, 0u) << c.What << ", " << way.Name;
      // A fold-insensitive compare, because ref->Printer can keep the case that was asked for
      // ("mock") while the queue is "Mock".
      EXPECT_TRUE(base::EqualFold(ref->Printer, c.Queue)) << c.What << ", " << way.Name;
      got[way.Name] = Received(c.Queue, ref->JobID);
      ASSERT_FALSE(got[way.Name].empty()) << c.What << ", " << way.Name;
      pdf[way.Name] =
          *base::ReadFile(server_.OutDir(c.Queue) + "/job-" + std::to_string(ref->JobID) + ".pdf");
    }
    const auto& lp = got["lp"];
    const auto& ipp = got["ipp"];
    EXPECT_EQ(lp.at("title"), "Invoice #1001  order 7") << c.What;
    EXPECT_EQ(ipp.at("title"), lp.at("title")) << c.What;
    EXPECT_EQ(ipp.at("copies"), lp.at("copies")) << c.What;
    EXPECT_EQ(ipp.at("user"), lp.at("user")) << c.What;
    // Both sides are normalised by Options before the compare, and the raw strings are printed
    // when they differ.
    EXPECT_EQ(Options(ipp.at("options")), Options(lp.at("options")))
        << c.What << "\n lp: " << lp.at("options") << "\nipp: " << ipp.at("options");
    EXPECT_EQ(pdf["ipp"], kPdf) << c.What;
    EXPECT_EQ(pdf["lp"], kPdf) << c.What;
  }
  // Checked once after all cases, so no case, whichever way it printed, left a file in TMPDIR.
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(CupsTest, PrintReachesTheBackendWithItsSettings) {
  Settings s;
  s.PrinterName = "labels";  // CUPS names are matched ignoring case
  s.Copies = 2;
  s.Tray = "tray-2";
  s.PaperSize = "A4";
  s.PaperWidth = 2100;
  s.PaperHeight = 2970;
  s.Orientation = "landscape";
  auto ref =
      printer_.PrintTracked(base::Context::Background(), kPdf, s, "Invoice #1001 / order: 7");
  ASSERT_TRUE(ref) << ref.error().Message();
  // ref keeps the name as it was asked ("labels"), while the backend files sit under the queue's
  // own name, "Labels".
  EXPECT_EQ(ref->Printer, "labels");
  EXPECT_EQ(ref->Document, "Invoice #1001  order 7");
  ASSERT_NE(ref->JobID, 0u);

  auto job = Received("Labels", ref->JobID);
  EXPECT_EQ(job["title"], "Invoice #1001  order 7");
  EXPECT_EQ(job["copies"], "2");
  // Each setting shows up as its IPP attribute: the A4 label becomes a PWG media name, and
  // landscape becomes orientation-requested 4.
  EXPECT_THAT(job["options"], HasSubstr("media=iso_a4_210x297mm"));
  EXPECT_THAT(job["options"], HasSubstr("media-source=tray-2"));
  EXPECT_THAT(job["options"], HasSubstr("orientation-requested=4"));
  EXPECT_EQ(
      *base::ReadFile(server_.OutDir("Labels") + "/job-" + std::to_string(ref->JobID) + ".pdf"),
      kPdf);
  EXPECT_TRUE(fs::is_empty(tmp_));

  // The job must also finish in the spooler, not just reach the backend.
  EXPECT_TRUE(WaitState(*ref, [](const SpoolState& s) { return s.Done; }).Done);
}

// A stored document goes to cupsd from its file, as it is read.
TEST_F(CupsTest, StoredDocumentIsSentFromItsFile) {
  std::string big(kPdf);
  // kPdf ends in "%%EOF\n", which is 6 bytes, so the padding goes just before it. 8 << 20 is
  // 8,388,608 spaces.
  big.insert(big.size() - 6, std::string(8 << 20, ' '));  // 8 MiB of padding before %%EOF
  std::string path = server_.Dir() + "/stored.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(path, big, 0600));
  auto ref =
      printer_.PrintTracked(base::Context::Background(), Document{.Path = path}, Settings{}, "Big");
  ASSERT_TRUE(ref) << ref.error().Message();
  ASSERT_NE(ref->JobID, 0u);
  EXPECT_EQ(Received("Mock", ref->JobID)["title"], "Big");
  auto got = base::ReadFile(server_.OutDir("Mock") + "/job-" + std::to_string(ref->JobID) + ".pdf");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), big.size());
  // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(*got == big);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(CupsTest, TrackingWithoutRequestIDFindsTheJobInTheList) {
  // A print command that says nothing: the job lists must find the job.
  printer_.SumatraPath = lp_;
  // The command really runs, but its output is thrown away, so PrintTracked gets no request ID
  // from it. The two jobs share a title, so only the higher ID shows that the newer job was
  // picked.
  printer_.RunFn = [](const base::ContextPtr& ctx, const std::string& program,
                      const std::vector<std::string>& args) -> base::Result<std::string> {
    auto r = base::RunCommand(ctx, program, args);
    if (!r) return base::Fail(r.error());
    return std::string();
  };
  auto first = printer_.PrintTracked(base::Context::Background(), kPdf, Settings{}, "Label 1");
  auto second = printer_.PrintTracked(base::Context::Background(), kPdf, Settings{}, "Label 1");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Printer, "Mock");  // the default printer
  EXPECT_NE(first->JobID, 0u);
  EXPECT_GT(second->JobID, first->JobID);
  EXPECT_EQ(Received("Mock", second->JobID)["title"], "Label 1");
}

TEST_F(CupsTest, MissingPrinter) {
  Settings s;
  s.PrinterName = "Nope";
  auto st = printer_.Print(base::Context::Background(), kPdf, s, "doc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "printer_not_found: printer \"Nope\" is not installed on this computer");
  EXPECT_TRUE(fs::is_empty(tmp_));

  // Removed after a listing that still held it: refused by cupsd, then
  // found missing.
  s.PrinterName = "Gone";
  // With NamesFresh set to an hour, the listing CheckPrinter read still holds "Gone" when Print
  // runs, so the name check passes and the refusal comes from cupsd.
  for (const Way& way : Ways()) {
    Printer p;
    p.SumatraPath = way.Program;
    p.NamesFresh = std::chrono::hours(1);
    // Added again on every pass, because the previous pass removed it.
    ASSERT_TRUE(server_.AddPrinter("Gone"));
    ASSERT_TRUE(p.CheckPrinter("Gone"));
    ASSERT_TRUE(server_.Run("lpadmin", {"-x", "Gone"}));
    st = p.Print(base::Context::Background(), kPdf, s, "doc");
    ASSERT_FALSE(st) << way.Name;
    EXPECT_EQ(st.error().Message(),
              "printer_not_found: printer \"Gone\" is not installed on this computer")
        << way.Name;
  }
}

TEST_F(CupsTest, PausedPrinterAndHeldJob) {
  // The printer is disabled before printing, so the job cannot finish before its state is read.
  ASSERT_TRUE(server_.Run("cupsdisable", {"Mock"}));
  auto ref = printer_.PrintTracked(base::Context::Background(), kPdf, Settings{}, "Held doc");
  ASSERT_TRUE(ref) << ref.error().Message();
  ASSERT_NE(ref->JobID, 0u);
  EXPECT_EQ(WaitState(*ref, [](const SpoolState& s) { return !s.Waiting.empty(); }),
            SpoolState{.Waiting = "paused"});

  // Held on an enabled printer: still paused, by the job's own state.
  ASSERT_TRUE(server_.Run("lp", {"-i", std::to_string(ref->JobID), "-H", "hold"}));
  ASSERT_TRUE(server_.Run("cupsenable", {"Mock"}));
  auto jobs = Jobs("Mock");
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_GT((*jobs)[0].Created, 0);  // the spooler's creation time
  // Created is copied from the listed job, so the equality checks every other field while the
  // assertion above checks the time.
  EXPECT_EQ((*jobs)[0], (SpoolJob{ref->JobID, "Held doc", kJobPaused, (*jobs)[0].Created}));
  EXPECT_EQ(*printer_.CheckSpool(*ref), SpoolState{.Waiting = "paused"});

  ASSERT_TRUE(server_.Run("lp", {"-i", std::to_string(ref->JobID), "-H", "resume"}));
  EXPECT_TRUE(WaitState(*ref, [](const SpoolState& s) { return s.Done; }).Done);
}

// The mock- words in the title are what this test relies on for a media-empty report and a job
// that stays on the printer; the spool state reports that as paper_out.
TEST_F(CupsTest, PaperOutThenDeletedWhenStuck) {
  auto ref = printer_.PrintTracked(base::Context::Background(), kPdf, Settings{},
                                   "Stuck mock-reason=+media-empty mock-sleep=60");
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(WaitState(*ref, [](const SpoolState& s) { return !s.Waiting.empty(); }),
            SpoolState{.Waiting = "paper_out"});

  auto statuses = Statuses();
  ASSERT_TRUE(statuses) << statuses.error().Message();
  EXPECT_THAT(*statuses,
              ::testing::Contains(
                  Status{.Name = "Mock", .IsDefault = true, .Problems = {"paper_out"}, .Jobs = 1}));

  // The job is cancelled while it is still stuck, and then the wait is for the spooler to report
  // it cancelled.
  ASSERT_TRUE(printer_.CancelSpool(*ref));
  EXPECT_TRUE(WaitState(*ref, [](const SpoolState& s) { return s.Cancelled; }).Cancelled);
  // A second delete of the same job is an error the caller can log.
  auto again = printer_.CancelSpool(*ref);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(),
              StartsWith("cannot cancel job " + std::to_string(ref->JobID) + " on \"Mock\": "));
}

// Disabled first, so the job is still queued when cancel runs. CheckSpool is read at once, with no
// wait.
TEST_F(CupsTest, CancelledByHand) {
  ASSERT_TRUE(server_.Run("cupsdisable", {"Mock"}));
  auto ref = printer_.PrintTracked(base::Context::Background(), kPdf, Settings{}, "Doc");
  ASSERT_TRUE(ref && ref->JobID != 0);
  ASSERT_TRUE(server_.Run("cancel", {std::to_string(ref->JobID)}));
  EXPECT_EQ(*printer_.CheckSpool(*ref), SpoolState{.Cancelled = true});
}

// JobByID's result says whether the query worked, and the optional inside it says whether the job
// was found.
TEST_F(CupsTest, JobByIDFindsOneJobAndNothingForAnUnknownID) {
  auto ref = printer_.PrintTracked(base::Context::Background(), kPdf, Settings{}, "Lookup");
  ASSERT_TRUE(ref && ref->JobID != 0);
  auto job = JobByID("Mock", ref->JobID);
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->ID, ref->JobID);
  EXPECT_EQ((*job)->Document, ref->Document);
  // An ID 1000 past a real job is one the fresh scheduler has not issued. It gives a successful
  // query with an empty optional, not an error.
  auto none = JobByID("Mock", ref->JobID + 1000);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  // A job CUPS no longer knows counts as gone from the queue.
  SpoolRef gone = *ref;
  gone.JobID += 1000;
  EXPECT_EQ(*printer_.CheckSpool(gone), SpoolState{.Done = true});
}

TEST_F(CupsTest, BackendFailureAbortsTheJob) {
  auto ref =
      printer_.PrintTracked(base::Context::Background(), kPdf, Settings{}, "Broken mock-exit=1");
  ASSERT_TRUE(ref && ref->JobID != 0);
  // The predicate also accepts Done, so the wait ends on either outcome and the result then shows
  // which one it was.
  EXPECT_TRUE(WaitState(*ref, [](const SpoolState& s) { return s.Cancelled || s.Done; }).Cancelled);
}

// Extra is refused with cupsreject and Mock is disabled while holding two jobs. Statuses come back
// in name order (Extra, Labels, Mock), with Mock the default.
TEST_F(CupsTest, StatusesInOneRequest) {
  ASSERT_TRUE(server_.AddPrinter("Extra"));
  ASSERT_TRUE(server_.Run("cupsdisable", {"Mock"}));
  ASSERT_TRUE(server_.Run("cupsreject", {"Extra"}));
  ASSERT_TRUE(printer_.Print(base::Context::Background(), kPdf, Settings{}, "a"));
  ASSERT_TRUE(printer_.Print(base::Context::Background(), kPdf, Settings{}, "b"));
  auto statuses = Statuses();
  ASSERT_TRUE(statuses) << statuses.error().Message();
  EXPECT_THAT(
      *statuses,
      ElementsAre(Status{.Name = "Extra", .Problems = {"not_available"}}, Status{.Name = "Labels"},
                  Status{.Name = "Mock", .IsDefault = true, .Problems = {"paused"}, .Jobs = 2}));
}

TEST_F(CupsTest, ListReportsPapersAndTrays) {
  auto list = List();
  ASSERT_TRUE(list) << list.error().Message();
  // The list is in name order: Labels, then Mock.
  ASSERT_EQ(list->size(), 2u);
  const Info& labels = (*list)[0];
  const Info& mock = (*list)[1];
  EXPECT_EQ(labels.Name, "Labels");
  EXPECT_FALSE(labels.IsDefault);
  ASSERT_TRUE(labels.Trays);
  // Trays keep the order the PPD gives them.
  EXPECT_THAT(*labels.Trays, ElementsAre("tray-1", "tray-2", "manual"));
  EXPECT_THAT(labels.Papers,
              ::testing::IsSupersetOf({Paper{"A4", 2100, 2970}, Paper{"Letter", 2159, 2794},
                                       Paper{"4 \u00d7 6 in", 1016, 1524}}));
  // Every paper round-trips into a media option CUPS takes.
  for (const Paper& p : labels.Papers) {
    Settings s{.PrinterName = "Labels",
               .PaperSize = p.Name,
               .PaperWidth = p.Width,
               .PaperHeight = p.Height};
    EXPECT_FALSE(s.CupsMedia().empty()) << p.Name;
  }
  EXPECT_EQ(mock.Name, "Mock");
  EXPECT_TRUE(mock.IsDefault);
  // The raw queue has no tray list, so Trays is empty and Papers falls back to StandardPapers().
  EXPECT_FALSE(mock.Trays);
  EXPECT_EQ(mock.Papers, StandardPapers());
}

TEST_F(CupsTest, EmptyQueueAndNoPrinters) {
  auto jobs = Jobs("Labels");
  ASSERT_TRUE(jobs) << jobs.error().Message();
  EXPECT_TRUE(jobs->empty());

  ASSERT_TRUE(server_.Run("lpadmin", {"-x", "Mock"}));
  ASSERT_TRUE(server_.Run("lpadmin", {"-x", "Labels"}));
  auto statuses = Statuses();
  ASSERT_TRUE(statuses) << statuses.error().Message();
  EXPECT_TRUE(statuses->empty());
  auto list = List();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
  // With no printers left there is no default, so a print with no printer name fails before
  // anything is sent.
  auto st = printer_.Print(base::Context::Background(), kPdf, Settings{}, "doc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "printer_not_found: this computer has no default printer");
}

// The queries keep their connection for the next one; the server closing it
// (here by restarting) fails no later query.
TEST_F(CupsTest, KeptConnectionOutlivedByARestartedScheduler) {
  auto before = Statuses();
  ASSERT_TRUE(before) << before.error().Message();
  auto ref = printer_.PrintTracked(base::Context::Background(), kPdf, Settings{}, "Kept");
  ASSERT_TRUE(ref && ref->JobID != 0);
  ASSERT_TRUE(JobByID("Mock", ref->JobID));
  // The stop and start go through the script directly rather than through server_.Stop(), so Dir()
  // and the server object stay as they are while the scheduler restarts in the same folder.
  const std::string script = std::string(VELPADRO_SOURCE_DIR) + "/scripts/cups-test-server";
  ASSERT_TRUE(server_.Run(script, {"stop", server_.Dir()}));
  auto restarted = server_.Run(script, {"start", server_.Dir()});
  ASSERT_TRUE(restarted) << restarted.error().Message();
  // This is the last line of the trimmed output. With no newline, rfind gives npos and npos + 1
  // wraps to 0, so the whole output is compared. The restarted scheduler must listen at the same
  // socket that CUPS_SERVER still names.
  ASSERT_EQ(std::string(base::TrimSpace(*restarted))
                .substr(std::string(base::TrimSpace(*restarted)).rfind('\n') + 1),
            server_.Socket());
  auto after = Statuses();
  ASSERT_TRUE(after) << after.error().Message();
  // The same query on the kept connection succeeds after the server closed it, and sees the same
  // printers as before.
  EXPECT_EQ(after->size(), before->size());
  auto job = JobByID("Mock", ref->JobID);
  ASSERT_TRUE(job) << job.error().Message();
}

TEST_F(CupsTest, StoppedScheduler) {
  // Stop clears Dir(), but CUPS_SERVER still names the dead socket, so every query below fails to
  // connect.
  server_.Stop();
  auto statuses = Statuses();
  ASSERT_FALSE(statuses);
  EXPECT_THAT(statuses.error().Message(), StartsWith("cannot read the printers' state: "));
  auto list = List();
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), StartsWith("cannot list the printers: "));
  auto jobs = Jobs("Mock");
  ASSERT_FALSE(jobs);
  EXPECT_THAT(jobs.error().Message(), StartsWith("cannot read the queue of \"Mock\": "));
  // Cancelling any job fails when there is no scheduler to ask.
  EXPECT_FALSE(CancelJob("Mock", 3));
  // The list cannot be read, so the print is tried, and fails.
  const std::map<std::string, std::string> want = {
      {"lp", "print_failed: lp failed: exit status 1"},
      {"ipp",
       "print_failed: the print server did not take the document: cannot connect to the print "
       "server "}};
  // Each way fails with its own first words: lp exits with 1, and the direct way reports the
  // connection failure. StartsWith allows for the rest of each message.
  for (const Way& way : Ways()) {
    printer_.SumatraPath = way.Program;
    auto st = printer_.Print(base::Context::Background(), kPdf, Settings{}, "doc");
    ASSERT_FALSE(st) << way.Name;
    EXPECT_THAT(st.error().Message(), StartsWith(want.at(way.Name))) << way.Name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << way.Name;
  }
}

TEST_F(CupsTest, FrozenSchedulerGivesErrorsAndTimeouts) {
  // A stopped process keeps its socket but answers nothing, so queries fail instead of returning
  // data. TearDown thaws it.
  server_.Freeze(true);
  auto statuses = Statuses();
  ASSERT_FALSE(statuses);
  EXPECT_THAT(statuses.error().Message(), StartsWith("cannot read the printers' state: "));
  auto jobs = Jobs("Mock");
  ASSERT_FALSE(jobs);
  EXPECT_THAT(jobs.error().Message(), StartsWith("cannot read the queue of \"Mock\": "));
  // A print hangs on a frozen scheduler: given up at the time limit, lp
  // killed.
  printer_.Timeout = 2s;
  // The printer is named, so no listing is needed before the print is tried. Printer's 2 s Timeout
  // is the limit, and both ways report the same timeout message.
  Settings s;
  s.PrinterName = "Mock";
  for (const Way& way : Ways()) {
    printer_.SumatraPath = way.Program;
    auto st = printer_.Print(base::Context::Background(), kPdf, s, "doc");
    ASSERT_FALSE(st) << way.Name;
    EXPECT_EQ(st.error().Message(), "print_timeout: the print command did not finish in 2s")
        << way.Name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << way.Name;
  }
}

}  // namespace
}  // namespace printing
