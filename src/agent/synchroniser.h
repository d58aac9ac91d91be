// Uploads what the buffer holds: the unsynced spans oldest first in batches, then up to 50
// screenshots one by one. Used by the run loop and by the `flush` command.
//
// Two processes must never synchronise one buffer at once (both would upload its unsynced rows,
// and the server would count that time twice), so every synchronisation holds the lock file
// beside the buffer (sync_lock_path); samples are recorded through here too, because a sample
// that lengthens a span another process is uploading would lose the added time.
//
// Threads: not safe on its own. Callers keep a synchronisation apart from a sample and from
// another synchronisation within the process (the agent holds one mutex around both).
#pragma once

#include "agent/buffer.h"
#include "agent/client.h"
#include "platform/file_lock.h"

#include <optional>
#include <string>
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
      : buffer_(buffer),
        client_(client),
        batch_size_(batch_size),
        lock_(sync_lock_path(buffer.db_path())) {}

  // One synchronisation, unless another process is synchronising this buffer: then nothing, as
  // that one uploads what this one would. The lock file's own failures are thrown
  // (std::system_error).
  std::optional<SyncCounts> try_flush(bool blurred);
  // Waits up to `seconds` for another process's synchronisation of this buffer to end, then
  // synchronises; nothing when the wait runs out.
  std::optional<SyncCounts> flush_within(double seconds, bool blurred);

  // Adds a sample to the buffer. It may lengthen the newest span only while no other process
  // synchronises: lengthened during that upload and then marked synced, the span would lose the
  // added time. So then (or when the lock file cannot be used at all) it starts a span of its own.
  void record(const Sample& sample);

 private:
  struct AcceptedShot {
    long long id;
    std::string path;
  };
  // One synchronisation. Server failures only end a phase (a failed span post) or the whole run
  // (a failed screenshot upload) and show in the counts; what was not accepted stays unsynced.
  // A screenshot whose file cannot be read is dropped: marked synced, not counted. Buffer
  // failures are thrown (BufferError). `blurred` labels every uploaded screenshot.
  //
  // What the server accepted but the buffer could not mark as synced (a full disk) is kept here
  // and marked first thing in the next synchronisation, which sends nothing before that has
  // worked: nothing the server has counted is sent to it twice by this synchroniser.
  SyncCounts flush(bool blurred);
  // Marks what was accepted earlier; throws (BufferError) while the buffer still cannot.
  void mark_accepted();
  void mark_spans(const std::vector<long long>& ids);
  void mark_shot(const BufferedShot& shot);

  AgentBuffer& buffer_;
  const ServerClient& client_;
  long long batch_size_;
  std::vector<long long> accepted_spans_;
  std::vector<AcceptedShot> accepted_shots_;
  FileLock lock_;
};

}  // namespace orvelle
