// Uploads what the buffer holds: the unsynced spans oldest first in batches, then up to 50
// screenshots one by one. Used by the run loop and by the `flush` command.
//
// Threads: not safe on its own. Callers keep a synchronisation apart from a sample and from
// another synchronisation on the same buffer (the agent holds one mutex around both).
#pragma once

#include "agent/buffer.h"
#include "agent/client.h"

#include <utility>

namespace orvelle {

struct SyncCounts {
  long long activities = 0;  // spans the server accepted in this synchronisation
  long long screenshots = 0;
  bool operator==(const SyncCounts&) const = default;
};

class Synchroniser {
 public:
  // Keeps references: the buffer and the client must outlive it.
  Synchroniser(AgentBuffer& buffer, const ServerClient& client, long long batch_size)
      : buffer_(buffer), client_(client), batch_size_(batch_size) {}

  // One synchronisation. Server failures only end a phase (a failed span post) or the whole run
  // (a failed screenshot upload) and show in the counts; what was not accepted stays unsynced.
  // A screenshot whose file cannot be read is dropped: marked synced, not counted. Buffer
  // failures are thrown (BufferError). `blurred` labels every uploaded screenshot.
  SyncCounts flush(bool blurred);

 private:
  AgentBuffer& buffer_;
  const ServerClient& client_;
  long long batch_size_;
};

}  // namespace orvelle
