#pragma once
namespace orvelle {
void set_current_thread_name(const char* name);
}
