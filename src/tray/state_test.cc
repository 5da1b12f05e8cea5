#include "tray/state.h"

#include <gtest/gtest.h>

#include "tray/words.h"

namespace tray {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

status::PrinterStatus printer(std::string name, std::vector<std::string> problems = {},
                              bool is_default = false, std::string label = "") {
  status::PrinterStatus p;
  p.name = std::move(name);
  p.label = std::move(label);
  p.is_default = is_default;
  p.problems = std::move(problems);
  return p;
}

appapi::Document doc(bool configured, std::string printer_name = "") {
  appapi::Document d;
  d.Configured = configured;
  d.Printer.printer_name = std::move(printer_name);
  return d;
}

status::QueueItem job(std::string state, std::string reason = "", std::string printer = "") {
  status::QueueItem q;
  q.JobID = "j";
  q.State = std::move(state);
  q.Reason = std::move(reason);
  q.Label.Printer = std::move(printer);
  return q;
}

status::Snapshot connected(std::vector<status::PrinterStatus> printers = {},
                           std::vector<status::QueueItem> queue = {}) {
  status::Snapshot s;
  s.connected = true;
  s.printers = std::move(printers);
  s.queue = std::move(queue);
  return s;
}

State st(Level level, std::string code, std::string printer = "", std::string problem = "",
         int64_t count = 0, int64_t queue = 0) {
  return State{level, std::move(code), std::move(printer), std::move(problem), count, queue};
}

TEST(Evaluate, Cases) {
  status::Snapshot offline_sumatra;
  offline_sumatra.problem = "no_internet";
  offline_sumatra.problems = {"sumatra_missing"};
  offline_sumatra.printer_err = "cups down";
  status::Snapshot unauthorized = offline_sumatra;
  unauthorized.problem = "unauthorized";
  status::Snapshot update = offline_sumatra;
  update.problem = "update_required";
  update.queue = {job("received")};
  status::Snapshot network;
  network.problem = "network";
  status::Snapshot both = connected();
  both.problems = {"spooler_unavailable", "sumatra_missing"};
  status::Snapshot printer_err = connected({printer("a")});
  printer_err.printer_err = "cups: connection refused";
  status::Snapshot spooler = connected();
  spooler.problems = {"spooler_unavailable"};

  struct Case {
    const char* name;
    std::optional<status::Snapshot> snap;
    std::vector<appapi::Document> docs;
    State want;
  };
  const Case cases[] = {
      {"no snapshot, whatever the documents",
       std::nullopt,
       {doc(false), doc(true, "x")},
       st(LevelError, "service_down")},
      {"not connected wins over sumatra and a printer error",
       offline_sumatra,
       {},
       st(LevelError, "offline")},
      {"unauthorized", unauthorized, {}, st(LevelError, "unauthorized")},
      {"update required keeps the queue count",
       update,
       {},
       st(LevelError, "update_required", "", "", 0, 1)},
      {"a network finding is offline", network, {}, st(LevelError, "offline")},
      {"sumatra wins over the spooler", both, {}, st(LevelError, "sumatra_missing")},
      {"printer error wins over a missing printer",
       printer_err,
       {doc(true, "gone")},
       st(LevelError, "spooler")},
      {"spooler problem", spooler, {}, st(LevelError, "spooler")},
      {"printer names compare without case",
       connected({printer("Zebra")}),
       {doc(true, "zEBRA")},
       st(LevelOK, "ready")},
      {"missing printer keeps the document's spelling",
       connected({printer("a")}),
       {doc(true, "a"), doc(true, "Brother HL"), doc(true, "other")},
       st(LevelError, "printer_missing", "Brother HL")},
      {"missing printer wins over unconfigured documents",
       connected(),
       {doc(false), doc(true, "gone")},
       st(LevelError, "printer_missing", "gone")},
      {"empty printer name and no default raises nothing",
       connected({printer("a", {"paper_jam"})}),
       {doc(true, "")},
       st(LevelOK, "ready")},
      {"empty printer name uses the default printer",
       connected({printer("a", {"paper_jam"}), printer("b", {}, true)}),
       {doc(true, "")},
       st(LevelOK, "ready")},
      {"the last default printer counts",
       connected({printer("a", {}, true), printer("b", {"paper_jam"}, true)}),
       {doc(true, "")},
       st(LevelError, "printer_stopped", "b", "paper_jam")},
      {"a printer nobody uses does not count",
       connected({printer("a", {"paper_jam"})}),
       {},
       st(LevelOK, "ready")},
      {"a stop wins over a warning found earlier",
       connected({printer("b", {"paper_out"}), printer("a", {"toner_low"})}),
       {doc(true, "a"), doc(true, "b")},
       st(LevelError, "printer_stopped", "b", "paper_out")},
      {"main problem by precedence",
       connected({printer("a", {"toner_low", "paper_jam"})}),
       {doc(true, "a")},
       st(LevelError, "printer_stopped", "a", "paper_jam")},
      {"unknown problem is a warning",
       connected({printer("a", {"smells_odd", "other"})}),
       {doc(true, "a")},
       st(LevelWarning, "printer_warning", "a", "smells_odd")},
      {"display name is the label",
       connected({printer("hp_1", {"door_open"}, false, "Office HP")}),
       {doc(true, "HP_1")},
       st(LevelError, "printer_stopped", "Office HP", "door_open")},
      {"waiting job stops even when the printer shows nothing",
       connected({printer("a")}, {job("sending"), job("waiting", "paper_out", "a")}),
       {},
       st(LevelError, "printer_stopped", "a", "paper_out", 0, 2)},
      {"waiting job without printer shows the default's label",
       connected({printer("d", {}, true, "Desk printer")}, {job("waiting", "offline")}),
       {},
       st(LevelError, "printer_stopped", "Desk printer", "offline", 0, 1)},
      {"waiting for a reason that does not stop",
       connected({printer("a")}, {job("waiting", "toner_low", "a")}),
       {},
       st(LevelOK, "printing", "", "", 0, 1)},
      {"a queued job's printer is in use",
       connected({printer("a", {"toner_low"})}, {job("received", "", "A")}),
       {},
       st(LevelWarning, "printer_warning", "a", "toner_low", 0, 1)},
      {"setup needed wins over a warning",
       connected({printer("a", {"toner_low"})}),
       {doc(false), doc(true, "a"), doc(false)},
       st(LevelWarning, "setup_needed", "", "", 2)},
      {"printing",
       connected({}, {job("received"), job("in_printer")}),
       {},
       st(LevelOK, "printing", "", "", 0, 2)},
  };
  for (const auto& c : cases) {
    State got = Evaluate(c.snap, c.docs);
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.Code << " " << got.Printer << " "
                           << got.Problem << " " << got.Count << " " << got.Queue;
  }
}

TEST(Words, BothLanguagesHoldEveryKey) {
  size_t en = 0, fr = 0;
  for (size_t i = 0; i < kTextSize; ++i) {
    const auto& e = kText[i];
    (e.Lang == "en" ? en : fr)++;
    EXPECT_FALSE(Lookup(e.Lang == "en" ? "fr" : "en", e.Key, "windows").Line.empty())
        << e.Key << " has no counterpart";
  }
  EXPECT_EQ(en, 34u);
  EXPECT_EQ(fr, 34u);
}

TEST(Words, Lines) {
  struct Case {
    const char* lang;
    State s;
    std::string_view platform;
    std::string want;
  };
  const Case cases[] = {
      {"fr", st(LevelOK, "printing", "", "", 7, 3), "linux", "Impression : 3 dans la file"},
      {"en", st(LevelOK, "printing", "", "", 0, 3), "linux", "Printing: 3 in the queue"},
      {"en", st(LevelWarning, "setup_needed", "", "", 1), "linux",
       "1 document to set up on this computer"},
      {"en", st(LevelWarning, "setup_needed", "", "", 2), "linux",
       "2 documents to set up on this computer"},
      {"en", st(LevelWarning, "printer_warning", "a", "smells_odd"), "linux",
       "a: problem reported"},
      {"fr", st(LevelError, "printer_stopped", "Bureau", "paper_out"), "linux",
       "Bureau : plus de papier"},
      // A placeholder inside a printer name is not replaced again.
      {"en", st(LevelError, "printer_stopped", "{printer} {count}", "paused"), "linux",
       "{printer} {count}: paused in the printer settings"},
      {"en", st(LevelError, "printer_stopped", "p", "paused"), "windows", "p: paused in Windows"},
      {"en", st(LevelError, "printer_stopped", "p", "paused"), "darwin",
       "p: paused in System Settings"},
      {"en", st(LevelError, "spooler"), "linux", "The printing system (CUPS) isn't answering"},
      {"fr", st(LevelError, "spooler"), "linux", "Le système d'impression (CUPS) ne répond pas"},
      {"en", st(LevelError, "spooler"), "windows", "Windows' printing service isn't answering"},
      {"de", st(LevelOK, "ready"), "linux", "Ready to print"},
      {"", st(LevelError, "service_down"), "linux", "The Velpadro service isn't running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.lang, c.s, c.platform), c.want) << c.lang << " " << c.s.Code;
  }
}

TEST(Words, NotificationsQueueItemAndTab) {
  EXPECT_FALSE(Notification("en", st(LevelOK, "ready")));
  EXPECT_FALSE(Notification("fr", st(LevelOK, "printing", "", "", 0, 2)));

  auto n = Notification("en", st(LevelError, "printer_missing", "Brother"), "linux");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "Printer not found: Brother");
  EXPECT_EQ(n->Body,
            "It was removed or renamed in the printer settings, so documents set to print on it "
            "wait. Open Velpadro to choose a printer.");
  auto sumatra = Notification("fr", st(LevelError, "sumatra_missing"), "linux");
  ASSERT_TRUE(sumatra);
  EXPECT_NE(sumatra->Body.find("la commande lp de CUPS"), std::string::npos);
  auto setup = Notification("en", st(LevelWarning, "setup_needed", "", "", 4));
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->Body.substr(0, 42), "4 documents assigned to this computer have");

  EXPECT_EQ(QueueItem("en", 0), "Print queue");
  EXPECT_EQ(QueueItem("en", 4), "Print queue (4)");
  EXPECT_EQ(QueueItem("fr", 12), "File d'impression (12)");
  EXPECT_EQ(Word("fr", "menu.quit"), "Fermer cette icône (l'impression continue)");
  EXPECT_EQ(Word("en", "no.such.key"), "");

  EXPECT_EQ(Tab(st(LevelOK, "printing")), "queue");
  EXPECT_EQ(Tab(st(LevelError, "printer_stopped", "a", "paper_out")), "queue");
  EXPECT_EQ(Tab(st(LevelError, "offline")), "");
  EXPECT_EQ(Tab(st(LevelOK, "ready")), "");
}

TEST(Cut, NeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"é€😀x", 3, "é€😀"},
      {"é€😀x", 2, "é€"},
      {"a\xC3", 5, "a\xC3"},         // a lone lead byte counts as one
      {"\xE2\x82z", 2, "\xE2\x82"},  // a broken sequence is kept byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.in, c.n), c.want) << c.in;
  std::string long_title = "Velpadro – " + std::string(200, 'e') + "é";
  std::string cut = Cut(long_title, 127);
  EXPECT_EQ(cut.size(), 127u + 2);  // the en dash is three bytes
}

class NotifierTest : public ::testing::Test {
 protected:
  using Time = Notifier::Time;
  const Time t0 = Time{} + std::chrono::hours(10);
  Notifier n;

  // Polls every 5 seconds from `from` to `to` (inclusive) with state `s`;
  // returns the times at which it notified and at which it recovered.
  std::pair<std::vector<seconds>, std::vector<seconds>> poll(const State& s, seconds from,
                                                             seconds to) {
    std::vector<seconds> notified, recovered;
    for (seconds t = from; t <= to; t += seconds(5)) {
      auto out = n.Update(s, t0 + t);
      EXPECT_FALSE(out.Notify && out.Recovered);
      if (out.Notify) notified.push_back(t);
      if (out.Recovered) recovered.push_back(t);
    }
    return {notified, recovered};
  }
};

TEST_F(NotifierTest, OfflineNotifiesOnceAfterTwoMinutes) {
  auto [notified, recovered] = poll(st(LevelError, "offline"), seconds(0), seconds(600));
  EXPECT_EQ(notified, std::vector<seconds>{seconds(120)});
  EXPECT_TRUE(recovered.empty());
}

TEST_F(NotifierTest, ProblemsAndRecoveries) {
  // Printer missing: one minute.
  auto [n1, r1] = poll(st(LevelError, "printer_missing", "a"), seconds(0), seconds(100));
  EXPECT_EQ(n1, std::vector<seconds>{seconds(60)});
  // Ready holds 30 seconds: one recovery notice; queue changes don't count.
  auto [n2, r2] = poll(st(LevelOK, "ready"), seconds(105), seconds(200));
  EXPECT_TRUE(n2.empty());
  EXPECT_EQ(r2, std::vector<seconds>{seconds(135)});
  // A state that changes before its delay never notifies.
  auto [n3, r3] = poll(st(LevelError, "spooler"), seconds(205), seconds(250));
  EXPECT_TRUE(n3.empty());
  // Ready after a state that never notified: no recovery.
  auto [n4, r4] = poll(st(LevelOK, "ready"), seconds(255), seconds(400));
  EXPECT_TRUE(n4.empty());
  EXPECT_TRUE(r4.empty());
}

TEST_F(NotifierTest, NewKeysAndSwingsNotifyAgain) {
  State a = st(LevelError, "printer_stopped", "a", "paper_out", 0, 1);
  State a_more = a;
  a_more.Queue = 5;  // a queue change keeps the key
  State b = st(LevelError, "printer_stopped", "b", "paper_out", 0, 1);
  EXPECT_EQ(poll(a, seconds(0), seconds(30)).first.size(), 0u);
  EXPECT_EQ(poll(a_more, seconds(35), seconds(90)).first, std::vector<seconds>{seconds(60)});
  EXPECT_EQ(poll(b, seconds(95), seconds(200)).first, std::vector<seconds>{seconds(155)});
  EXPECT_EQ(poll(a, seconds(205), seconds(300)).first, std::vector<seconds>{seconds(265)});
}

TEST_F(NotifierTest, SwitchBetweenReadyAndPrintingRestartsTheRecoveryWait) {
  poll(st(LevelError, "offline"), seconds(0), seconds(120));
  EXPECT_TRUE(poll(st(LevelOK, "ready"), seconds(125), seconds(150)).second.empty());
  EXPECT_EQ(poll(st(LevelOK, "printing", "", "", 0, 1), seconds(155), seconds(200)).second,
            std::vector<seconds>{seconds(185)});
}

}  // namespace
}  // namespace tray
