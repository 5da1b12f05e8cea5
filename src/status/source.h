// Building one snapshot: the board, the printers' states and, once the hub
// client exists, its queue and its next connection check.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "status/board.h"
#include "status/snapshot.h"

namespace status {

// What a snapshot reads from the hub client. Implementations must be safe to
// call from any thread.
class QueueSource {
 public:
  virtual ~QueueSource() = default;
  // The jobs the client holds, as its queue view lists them at `now`.
  virtual std::vector<records::QueueItem> Queue(base::SysTime now) const = 0;
  // When the client will next test or retry its connection; none when it
  // has no such time.
  virtual std::optional<base::SysTime> NextCheck() const = 0;
};

// Holds the hub client for the snapshot function. The status socket serves
// snapshots before the client exists, so the client is published here once
// it is built; Set and Get are atomic and safe from any thread.
class QueueSourceHolder {
 public:
  void Set(std::shared_ptr<const QueueSource> source) { source_.store(std::move(source)); }
  std::shared_ptr<const QueueSource> Get() const { return source_.load(); }

 private:
  std::atomic<std::shared_ptr<const QueueSource>> source_;
};

// A QueueSource over a hub client (anything with `Queue(now)` and a
// `NextCheck()` that gives the zero time when it has none).
template <typename ClientT>
class ClientQueueSource : public QueueSource {
 public:
  explicit ClientQueueSource(std::shared_ptr<const ClientT> client) : client_(std::move(client)) {}
  std::vector<records::QueueItem> Queue(base::SysTime now) const override {
    return client_->Queue(now);
  }
  std::optional<base::SysTime> NextCheck() const override {
    base::SysTime t = client_->NextCheck();
    if (t == base::SysTime{}) return std::nullopt;
    return t;
  }

 private:
  std::shared_ptr<const ClientT> client_;
};

using PrintersFunc = std::function<base::Result<std::vector<records::PrinterStatus>>()>;
using SnapshotFunc = std::function<Snapshot()>;

// The function the status socket calls for each client: reads the printers
// (an error shows as "printerError"; an absent function gives no printers),
// takes the board's snapshot, then adds the client's queue and next check
// when the holder has a client. The queue is [] until then.
SnapshotFunc SnapshotProducer(std::shared_ptr<const Board> board, PrintersFunc printers,
                              std::shared_ptr<const QueueSourceHolder> holder);

}  // namespace status
