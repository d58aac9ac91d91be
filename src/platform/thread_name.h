// Names threads so that they can be told apart in a debugger, top -H and crash reports.
#pragma once

namespace orvelle {

// Names the calling thread. Systems keep only a short name (15 bytes on Linux): a longer one is
// not applied. Failures are ignored; the name only helps whoever looks.
void set_current_thread_name(const char* name);

}  // namespace orvelle
