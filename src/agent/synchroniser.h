// Uploads what the buffer holds: the unsynced spans oldest first in batches, then up to 50
// screenshots one by one. Used by the run loop and by the `flush` command.
//
// Threads: not safe on its own. Callers keep a synchronisation apart from a sample and from
// another synchronisation on the same buffer (the agent holds one mutex around both).
#pragma once

#include "agent/buffer.h"
#include "agent/client.h"

#include <string>
#include <utility>
#include <vector>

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
  //
  // What the server accepted but the buffer could not mark as synced (a full disk) is kept here
  // and marked first thing in the next synchronisation, which sends nothing before that has
  // worked: nothing the server has counted is sent to it twice by this synchroniser.
  SyncCounts flush(bool blurred);

 private:
  struct AcceptedShot {
    long long id;
    std::string path;
  };
  // Marks what was accepted earlier; throws (BufferError) while the buffer still cannot.
  void mark_accepted();
  void mark_spans(const std::vector<long long>& ids);
  void mark_shot(const BufferedShot& shot);

  AgentBuffer& buffer_;
  const ServerClient& client_;
  long long batch_size_;
  std::vector<long long> accepted_spans_;
  std::vector<AcceptedShot> accepted_shots_;
};

}  // namespace orvelle
