/*
 * Table tests pin Evaluate's precedence, the word table's lines and notices, markup escaping,
 * UTF-8 cutting and Notifier's timing. Small builders make printers, documents, queue jobs,
 * connected snapshots and expected States with only the fields a case needs. Each Evaluate or Line
 * case is compared by value with a whole State or string, and the Notifier fixture replays one
 * state polled every five seconds over a span of time.
 */
#include "tray/state.h"

#include <gtest/gtest.h>

#include "tray/words.h"

namespace tray {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A printer with no problems, not the default, and with no label unless one is given.
records::PrinterStatus Printer(std::string name, std::vector<std::string> problems = {},
                               bool is_default = false, std::string label = "") {
  records::PrinterStatus p;
  p.Name = std::move(name);
  p.Label = std::move(label);
  p.IsDefault = is_default;
  p.Problems = std::move(problems);
  return p;
}

appapi::Document Doc(bool configured, std::string printer_name = "") {
  appapi::Document d;
  d.Configured = configured;
  d.Printer.PrinterName = std::move(printer_name);
  return d;
}

// Every job gets the same id "j"; Evaluate reads only a job's state, reason and printer.
records::QueueItem Job(std::string state, std::string reason = "", std::string printer = "") {
  records::QueueItem q;
  q.JobID = "j";
  q.State = std::move(state);
  q.Reason = std::move(reason);
  q.Label.Printer = std::move(printer);
  return q;
}

status::Snapshot Connected(std::vector<records::PrinterStatus> printers = {},
                           std::vector<records::QueueItem> queue = {}) {
  status::Snapshot s;
  s.Connected = true;
  s.Printers = std::move(printers);
  s.Queue = std::move(queue);
  return s;
}

// Arguments follow State's field order, so count comes before queue: St(level, code, "", "", 2)
// sets Count to 2.
State St(Level level, std::string code, std::string printer = "", std::string problem = "",
         int64_t count = 0, int64_t queue = 0) {
  return State{level, std::move(code), std::move(printer), std::move(problem), count, queue};
}

TEST(Evaluate, Cases) {
  // Not marked connected, so its print-program problem and printer error must lose to offline; the
  // next two snapshots copy it and change only the connection problem.
  status::Snapshot offline_sumatra;
  offline_sumatra.Problem = "no_internet";
  offline_sumatra.Problems = {"sumatra_missing"};
  offline_sumatra.PrinterErr = "cups down";
  status::Snapshot unauthorized = offline_sumatra;
  unauthorized.Problem = "unauthorized";
  status::Snapshot update = offline_sumatra;
  update.Problem = "update_required";
  // One queued job, so the update_required state carries Queue 1.
  update.Queue = {Job("received")};
  // A connection problem other than unauthorized or update_required falls through to offline.
  status::Snapshot network;
  network.Problem = "network";
  status::Snapshot both = Connected();
  both.Problems = {"spooler_unavailable", "sumatra_missing"};
  status::Snapshot printer_err = Connected({Printer("a")});
  printer_err.PrinterErr = "cups: connection refused";
  status::Snapshot spooler = Connected();
  spooler.Problems = {"spooler_unavailable"};

  struct Case {
    const char* Name;
    std::optional<status::Snapshot> Snap;
    std::vector<appapi::Document> Docs;
    State Want;
  };
  // Cases follow the precedence Evaluate applies, from the missing snapshot to plain printing;
  // several pit two findings against each other, e.g. a stop on printer b beating a warning on a
  // even though a is visited first.
  const Case cases[] = {
      {"no snapshot, whatever the documents",
       std::nullopt,
       {Doc(false), Doc(true, "x")},
       St(kLevelError, "service_down")},
      {"not connected wins over sumatra and a printer error",
       offline_sumatra,
       {},
       St(kLevelError, "offline")},
      {"unauthorized", unauthorized, {}, St(kLevelError, "unauthorized")},
      {"update required keeps the queue count",
       update,
       {},
       St(kLevelError, "update_required", "", "", 0, 1)},
      {"a network finding is offline", network, {}, St(kLevelError, "offline")},
      {"sumatra wins over the spooler", both, {}, St(kLevelError, "sumatra_missing")},
      {"printer error wins over a missing printer",
       printer_err,
       {Doc(true, "gone")},
       St(kLevelError, "spooler")},
      {"spooler problem", spooler, {}, St(kLevelError, "spooler")},
      {"printer names compare without case",
       Connected({Printer("Zebra")}),
       {Doc(true, "zEBRA")},
       St(kLevelOk, "ready")},
      {"missing printer keeps the document's spelling",
       Connected({Printer("a")}),
       {Doc(true, "a"), Doc(true, "Brother HL"), Doc(true, "other")},
       St(kLevelError, "printer_missing", "Brother HL")},
      {"missing printer wins over unconfigured documents",
       Connected(),
       {Doc(false), Doc(true, "gone")},
       St(kLevelError, "printer_missing", "gone")},
      {"empty printer name and no default raises nothing",
       Connected({Printer("a", {"paper_jam"})}),
       {Doc(true, "")},
       St(kLevelOk, "ready")},
      {"empty printer name uses the default printer",
       Connected({Printer("a", {"paper_jam"}), Printer("b", {}, true)}),
       {Doc(true, "")},
       St(kLevelOk, "ready")},
      {"the last default printer counts",
       Connected({Printer("a", {}, true), Printer("b", {"paper_jam"}, true)}),
       {Doc(true, "")},
       St(kLevelError, "printer_stopped", "b", "paper_jam")},
      {"a printer nobody uses does not count",
       Connected({Printer("a", {"paper_jam"})}),
       {},
       St(kLevelOk, "ready")},
      {"a stop wins over a warning found earlier",
       Connected({Printer("b", {"paper_out"}), Printer("a", {"toner_low"})}),
       {Doc(true, "a"), Doc(true, "b")},
       St(kLevelError, "printer_stopped", "b", "paper_out")},
      {"main problem by precedence",
       Connected({Printer("a", {"toner_low", "paper_jam"})}),
       {Doc(true, "a")},
       St(kLevelError, "printer_stopped", "a", "paper_jam")},
      {"unknown problem is a warning",
       Connected({Printer("a", {"smells_odd", "other"})}),
       {Doc(true, "a")},
       St(kLevelWarning, "printer_warning", "a", "smells_odd")},
      {"display name is the label",
       Connected({Printer("hp_1", {"door_open"}, false, "Office HP")}),
       {Doc(true, "HP_1")},
       St(kLevelError, "printer_stopped", "Office HP", "door_open")},
      {"waiting job stops even when the printer shows nothing",
       Connected({Printer("a")}, {Job("sending"), Job("waiting", "paper_out", "a")}),
       {},
       St(kLevelError, "printer_stopped", "a", "paper_out", 0, 2)},
      {"waiting job without printer shows the default's label",
       Connected({Printer("d", {}, true, "Desk printer")}, {Job("waiting", "offline")}),
       {},
       St(kLevelError, "printer_stopped", "Desk printer", "offline", 0, 1)},
      {"waiting for a reason that does not stop",
       Connected({Printer("a")}, {Job("waiting", "toner_low", "a")}),
       {},
       St(kLevelOk, "printing", "", "", 0, 1)},
      {"a queued job's printer is in use",
       Connected({Printer("a", {"toner_low"})}, {Job("received", "", "A")}),
       {},
       St(kLevelWarning, "printer_warning", "a", "toner_low", 0, 1)},
      {"setup needed wins over a warning",
       Connected({Printer("a", {"toner_low"})}),
       {Doc(false), Doc(true, "a"), Doc(false)},
       St(kLevelWarning, "setup_needed", "", "", 2)},
      {"printing",
       Connected({}, {Job("received"), Job("in_printer")}),
       {},
       St(kLevelOk, "printing", "", "", 0, 2)},
  };
  // Evaluate keeps nothing between calls, so the cases are independent; a failure prints every
  // field of the State it got.
  for (const auto& c : cases) {
    State got = Evaluate(c.Snap, c.Docs);
    EXPECT_EQ(got, c.Want) << c.Name << ": got " << got.Code << " " << got.Printer << " "
                           << got.Problem << " " << got.Count << " " << got.Queue;
  }
}

// Each entry not in English is counted as French and must have a line under its key in the other
// language; the fixed totals of 34 also fail when keys are added or removed without updating them.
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
    const char* Lang;
    State S;
    std::string_view Platform;
    std::string Want;
  };
  // The Count of 7 in the first case is ignored because printing lines use Queue; "de" and the
  // empty language get English; the paused and spooler wordings change with the platform.
  const Case cases[] = {
      {"fr", St(kLevelOk, "printing", "", "", 7, 3), "linux", "Impression : 3 dans la file"},
      {"en", St(kLevelOk, "printing", "", "", 0, 3), "linux", "Printing: 3 in the queue"},
      {"en", St(kLevelWarning, "setup_needed", "", "", 1), "linux",
       "1 document to set up on this computer"},
      {"en", St(kLevelWarning, "setup_needed", "", "", 2), "linux",
       "2 documents to set up on this computer"},
      {"en", St(kLevelWarning, "printer_warning", "a", "smells_odd"), "linux",
       "a: problem reported"},
      {"fr", St(kLevelError, "printer_stopped", "Bureau", "paper_out"), "linux",
       "Bureau : plus de papier"},
      // A placeholder inside a printer name is not replaced again.
      {"en", St(kLevelError, "printer_stopped", "{printer} {count}", "paused"), "linux",
       "{printer} {count}: paused in the printer settings"},
      {"en", St(kLevelError, "printer_stopped", "p", "paused"), "windows", "p: paused in Windows"},
      {"en", St(kLevelError, "printer_stopped", "p", "paused"), "darwin",
       "p: paused in System Settings"},
      {"en", St(kLevelError, "spooler"), "linux", "The printing system (CUPS) isn't answering"},
      {"fr", St(kLevelError, "spooler"), "linux", "Le système d'impression (CUPS) ne répond pas"},
      {"en", St(kLevelError, "spooler"), "windows", "Windows' printing service isn't answering"},
      {"de", St(kLevelOk, "ready"), "linux", "Ready to print"},
      {"", St(kLevelError, "service_down"), "linux", "The Velpadro service isn't running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.Lang, c.S, c.Platform), c.Want) << c.Lang << " " << c.S.Code;
  }
}

TEST(Words, NotificationsQueueItemAndTab) {
  // Ready and printing have words without a title, so they give no notification.
  EXPECT_FALSE(Notification("en", St(kLevelOk, "ready")));
  EXPECT_FALSE(Notification("fr", St(kLevelOk, "printing", "", "", 0, 2)));

  auto n = Notification("en", St(kLevelError, "printer_missing", "Brother"), "linux");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Title, "Printer not found: Brother");
  EXPECT_EQ(n->Body,
            "It was removed or renamed in the printer settings, so documents set to print on it "
            "wait. Open Velpadro to choose a printer.");
  // On linux the sumatra_missing body names the lp command rather than the Windows print program.
  auto sumatra = Notification("fr", St(kLevelError, "sumatra_missing"), "linux");
  ASSERT_TRUE(sumatra);
  EXPECT_NE(sumatra->Body.find("la commande lp de CUPS"), std::string::npos);
  auto setup = Notification("en", St(kLevelWarning, "setup_needed", "", "", 4));
  ASSERT_TRUE(setup);
  // Only the first 42 bytes are compared, enough to show the count 4 filled into the body.
  EXPECT_EQ(setup->Body.substr(0, 42), "4 documents assigned to this computer have");

  EXPECT_EQ(QueueItem("en", 0), "Print queue");
  EXPECT_EQ(QueueItem("en", 4), "Print queue (4)");
  EXPECT_EQ(QueueItem("fr", 12), "File d'impression (12)");
  EXPECT_EQ(Word("fr", "menu.quit"), "Fermer cette icône (l'impression continue)");
  // An unknown key gives an empty line, not an error.
  EXPECT_EQ(Word("en", "no.such.key"), "");

  EXPECT_EQ(Tab(St(kLevelOk, "printing")), "queue");
  EXPECT_EQ(Tab(St(kLevelError, "printer_stopped", "a", "paper_out")), "queue");
  EXPECT_EQ(Tab(St(kLevelError, "offline")), "");
  EXPECT_EQ(Tab(St(kLevelOk, "ready")), "");
}

// An already escaped &amp; is escaped again, and the link's quoted attribute keeps its quotes,
// since only &, < and > change.
TEST(EscapeMarkup, OnlyTheCharactersMarkupReads) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"Printing works again on this computer.", "Printing works again on this computer."},
      {"<b>Zebra</b> & co", "&lt;b&gt;Zebra&lt;/b&gt; &amp; co"},
      {R"(<a href="http://x">here</a>)", R"(&lt;a href="http://x"&gt;here&lt;/a&gt;)"},
      {"&amp;", "&amp;amp;"},
      {"n'ont pas \"\" é€", "n'ont pas \"\" é€"},  // quotes need nothing in text
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeMarkup(c.In), c.Want) << c.In;
}

TEST(Cut, NeverSplitsACharacter) {
  struct Case {
    std::string In;
    size_t N;
    std::string Want;
  };
  // é, € and 😀 take 2, 3 and 4 bytes, so a limit of 3 ends after 9 bytes and a limit of 2 after 5.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"é€😀x", 3, "é€😀"},
      {"é€😀x", 2, "é€"},
      {"a\xC3", 5, "a\xC3"},         // a lone lead byte counts as one
      {"\xE2\x82z", 2, "\xE2\x82"},  // a broken sequence is kept byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.In, c.N), c.Want) << c.In;
  // "Velpadro – " is 11 characters in 13 bytes, so 127 characters are those 13 bytes plus 116
  // 'e's, 129 bytes in all, and the trailing é is never reached.
  std::string long_title = "Velpadro – " + std::string(200, 'e') + "é";
  std::string cut = Cut(long_title, 127);
  EXPECT_EQ(cut.size(), 127u + 2);  // the en dash is three bytes
}

class NotifierTest : public ::testing::Test {
 protected:
  using Time = Notifier::Time;
  // Test times are offsets in seconds from this base.
  const Time t0_ = Time{} + std::chrono::hours(10);
  Notifier n_;

  // Polls every 5 seconds from `from` to `to` (inclusive) with state `s`;
  // returns the times at which it notified and at which it recovered.
  std::pair<std::vector<seconds>, std::vector<seconds>> Poll(const State& s, seconds from,
                                                             seconds to) {
    std::vector<seconds> notified, recovered;
    for (seconds t = from; t <= to; t += seconds(5)) {
      auto out = n_.Update(s, t0_ + t);
      EXPECT_FALSE(out.Notify && out.Recovered);
      if (out.Notify) notified.push_back(t);
      if (out.Recovered) recovered.push_back(t);
    }
    return {notified, recovered};
  }
};

// The delay is compared with >=, so the poll at exactly 120 seconds notifies; later polls see the
// notified key and stay silent.
TEST_F(NotifierTest, OfflineNotifiesOnceAfterTwoMinutes) {
  auto [notified, recovered] = Poll(St(kLevelError, "offline"), seconds(0), seconds(600));
  EXPECT_EQ(notified, std::vector<seconds>{seconds(120)});
  EXPECT_TRUE(recovered.empty());
}

// Timeline: printer_missing from 0 notifies at 60; ready from 105 restarts the timer and recovers
// at 135, clearing the notified key; spooler from 205 lasts at most 45 seconds, under its
// one-minute delay; the final ready finds nothing notified and stays silent.
TEST_F(NotifierTest, ProblemsAndRecoveries) {
  // Printer missing: one minute.
  auto [n1, r1] = Poll(St(kLevelError, "printer_missing", "a"), seconds(0), seconds(100));
  EXPECT_EQ(n1, std::vector<seconds>{seconds(60)});
  // Ready holds 30 seconds: one recovery notice; queue changes don't count.
  auto [n2, r2] = Poll(St(kLevelOk, "ready"), seconds(105), seconds(200));
  EXPECT_TRUE(n2.empty());
  EXPECT_EQ(r2, std::vector<seconds>{seconds(135)});
  // A state that changes before its delay never notifies.
  auto [n3, r3] = Poll(St(kLevelError, "spooler"), seconds(205), seconds(250));
  EXPECT_TRUE(n3.empty());
  // Ready after a state that never notified: no recovery.
  auto [n4, r4] = Poll(St(kLevelOk, "ready"), seconds(255), seconds(400));
  EXPECT_TRUE(n4.empty());
  EXPECT_TRUE(r4.empty());
}

// a from 0 to 30 stays under one minute; a_more keeps a's key and start time, so it notifies at
// 60; b restarts the timer at 95 and notifies at 155; a again differs from the notified b, so it
// notifies at 265.
TEST_F(NotifierTest, NewKeysAndSwingsNotifyAgain) {
  State a = St(kLevelError, "printer_stopped", "a", "paper_out", 0, 1);
  State a_more = a;
  a_more.Queue = 5;  // a queue change keeps the key
  State b = St(kLevelError, "printer_stopped", "b", "paper_out", 0, 1);
  EXPECT_EQ(Poll(a, seconds(0), seconds(30)).first.size(), 0u);
  EXPECT_EQ(Poll(a_more, seconds(35), seconds(90)).first, std::vector<seconds>{seconds(60)});
  EXPECT_EQ(Poll(b, seconds(95), seconds(200)).first, std::vector<seconds>{seconds(155)});
  EXPECT_EQ(Poll(a, seconds(205), seconds(300)).first, std::vector<seconds>{seconds(265)});
}

// Offline notifies at 120; ready from 125 lasts only 25 seconds; printing has another key and
// restarts the wait at 155, and with the notice still standing recovery comes at 185.
TEST_F(NotifierTest, SwitchBetweenReadyAndPrintingRestartsTheRecoveryWait) {
  Poll(St(kLevelError, "offline"), seconds(0), seconds(120));
  EXPECT_TRUE(Poll(St(kLevelOk, "ready"), seconds(125), seconds(150)).second.empty());
  EXPECT_EQ(Poll(St(kLevelOk, "printing", "", "", 0, 1), seconds(155), seconds(200)).second,
            std::vector<seconds>{seconds(185)});
}

}  // namespace
}  // namespace tray
