/*
 * Builds the SnapshotFunc that Serve calls once per client. Each call asks printers, when set, for
 * its list and hands the board either that list or its error, then fills the queue and next check
 * from the holder's current client when there is one.
 */
#include "status/source.h"

#include <utility>

namespace status {

SnapshotFunc SnapshotProducer(std::shared_ptr<const Board> board, PrintersFunc printers,
                              std::shared_ptr<const QueueSourceHolder> holder) {
  return [board = std::move(board), printers = std::move(printers),
          holder = std::move(holder)]() -> Snapshot {
    std::vector<records::PrinterStatus> list;
    std::optional<base::Error> err;
    if (printers) {
      auto r = printers();
      if (r) {
        list = std::move(*r);
      } else {
        err = r.error();
      }
    }
    Snapshot s = board->Snapshot(std::move(list), err ? &*err : nullptr);
    // With no holder or no client, the queue stays as the board left it.
    if (auto client = holder ? holder->Get() : nullptr) {
      s.Queue = client->Queue(board->Now());
      s.NextCheck = client->NextCheck();
    }
    return s;
  };
}

}  // namespace status
