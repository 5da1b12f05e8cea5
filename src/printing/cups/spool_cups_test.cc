// The spooler queries against a scripted cupsd.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/context.h"
#include "printing/cups/fake_cupsd_test.h"
#include "printing/cups/ipp.h"
#include "printing/spool.h"

namespace printing {
namespace {

using fakecups::Seen;
using fakecups::Step;

// An HTTP answer carrying `m`, as the answer to the request it answers.
Step Answer(ipp::Message m) {
  m.RequestID = fakecups::kEchoID;
  std::string body = ipp::Encode(m);
  return Step{.Answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    body.size(), body),
              .Close = false,
              .Later = ""};
}

ipp::Message Status(uint16_t code) {
  ipp::Message m;
  m.Code = code;
  m.Add(ipp::kOperationGroup, ipp::kCharset, "attributes-charset", "utf-8");
  return m;
}

// Printers "P1" ... "P<n>", as CUPS-Get-Printers lists them.
ipp::Message Printers(int n, uint16_t code = ipp::kOk) {
  ipp::Message m = Status(code);
  for (int i = 1; i <= n; ++i) {
    m.Groups.push_back(ipp::Group{.Tag = ipp::kPrinterGroup, .Attrs = {}});
    m.Add(ipp::kPrinterGroup, ipp::kName, "printer-name", fmt::format("P{}", i));
    m.Add(ipp::kPrinterGroup, ipp::kEnum, "printer-state", 3);
  }
  return m;
}

class SpoolCupsTest : public fakecups::ServerTest {};

// Every status of the successful range (0x0000-0x00FF) is success, for
// every call alike; anything above is an error.
TEST_F(SpoolCupsTest, SuccessIsTheWholeSuccessfulRange) {
  struct Case {
    uint16_t Code;
    bool Ok;
  };
  const Case cases[] = {{0x0000, true},  {0x0001, true}, {0x0002, true},  {0x0003, true},
                        {0x0007, true},  {0x00FF, true}, {0x0100, false}, {0x0400, false},
                        {0x0500, false}, {0x0507, false}};
  for (const Case& c : cases) {
    const std::string what = ipp::StatusName(c.Code);
    auto server = Serve(fakecups::FakeServer::Handler([&](const Seen& s) {
      auto req = ipp::Decode(s.Body);
      if (req && req->Code == ipp::kCupsGetPrinters) return Answer(Printers(1, c.Code));
      if (req && req->Code == ipp::kGetJobAttributes) {
        ipp::Message m = Status(c.Code);
        m.Add(ipp::kJobGroup, ipp::kInteger, "job-id", 7);
        m.Add(ipp::kJobGroup, ipp::kEnum, "job-state", 9);
        return Answer(m);
      }
      return Answer(Status(c.Code));
    }));
    EXPECT_EQ(CancelJob("P1", 7).has_value(), c.Ok) << "CancelJob, " << what;
    auto statuses = Statuses();
    EXPECT_EQ(statuses.has_value(), c.Ok) << "Statuses, " << what;
    if (statuses) {
      EXPECT_EQ(statuses->size(), 1u) << what;
    }
    auto job = JobByID("P1", 7);
    EXPECT_EQ(job.has_value(), c.Ok) << "JobByID, " << what;
    if (job) {
      EXPECT_TRUE(*job && (*job)->Status == (kJobPrinted | kJobComplete)) << what;
    }
    EXPECT_EQ(Jobs("P1").has_value(), c.Ok) << "Jobs, " << what;
  }
}

// The printer listing has one deadline for the whole: once it has passed,
// the printers not yet described are listed with the standard papers, and
// the server is asked nothing more.
TEST_F(SpoolCupsTest, ListingStopsAtItsDeadline) {
  auto ctx = base::Context::Background()->Child();
  std::atomic<int> described = 0;
  auto server = Serve(fakecups::FakeServer::Handler([&](const Seen& s) {
    auto req = ipp::Decode(s.Body);
    if (req && req->Code == ipp::kCupsGetPrinters) return Answer(Printers(5));
    if (req && req->Code == ipp::kGetPrinterAttributes) {
      // The listing's time ends while the third printer is described.
      if (++described == 3) ctx->Cancel();
      ipp::Message m = Status(ipp::kOk);
      m.Add(ipp::kPrinterGroup, ipp::kKeyword, "media-source-supported", {"tray-1", "tray-2"});
      return Answer(m);
    }
    return Answer(Status(0x0501));
  }));
  auto list = List(ctx);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 5u);
  for (size_t i = 0; i < list->size(); ++i) {
    const Info& p = (*list)[i];
    EXPECT_EQ(p.Name, fmt::format("P{}", i + 1));
    EXPECT_FALSE(p.Papers.empty()) << p.Name;
    // The third's answer may or may not have been read in time.
    if (i < 2) {
      EXPECT_EQ(p.Trays, (std::vector<std::string>{"tray-1", "tray-2"})) << p.Name;
    } else if (i > 2) {
      EXPECT_EQ(p.Trays, std::nullopt) << p.Name;
      EXPECT_EQ(p.Papers, StandardPapers()) << p.Name;
    }
  }
  server->Stop();
  EXPECT_EQ(described.load(), 3);
}

}  // namespace
}  // namespace printing
