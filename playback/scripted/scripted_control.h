// Control surface of the scripted playback library, for tests. The library
// exports the 29 ORVA_FILTER_* functions and these scripted_* functions; a
// test reaches them by opening the same library file with dlopen.
//
// Every ORVA_FILTER_* call is appended to a journal as one line of text:
//   Name(arg1,arg2,...)     e.g. "OpenFile(0,/tmp/a.mp4)", "Play(0,0x1234)",
//                           "SetVolume(0,60)", "InputData(0,188)"
// (pointers of windows in hex with 0x, data as its length, paths as text).
// Names are those of the table without the ORVA_FILTER_ prefix.
//
// Results: every function returns its default (true; GetPort hands out
// 0, 1, 2, ...; GetTotalTime/GetPlayTime return the values set; GetLastErr
// the value set) unless scripted. All functions are thread-safe.
#ifndef SCRIPTED_CONTROL_H
#define SCRIPTED_CONTROL_H

#include <cstddef>
#include <cstdint>

extern "C" {
// Forgets every setting, result, journal line and port.
void scripted_reset();

// Default result of a function from now on (bools: 0/1; GetPort: the port;
// GetTotalTime, GetPlayTime, GetLastErr: the value).
void scripted_set_result(const char* name, std::int64_t value);
// One-shot results, used before the default, first in first out.
void scripted_queue_result(const char* name, std::int64_t value);
// While on, the function throws std::runtime_error instead of returning.
void scripted_set_throw(const char* name, int on);
// Each call of the function sleeps this long first.
void scripted_set_delay_ms(const char* name, unsigned int ms);

// Journal.
void scripted_set_journal_enabled(int on);  // on by default
std::size_t scripted_journal_size();
// Copies line `index` into buf (terminated); returns its length or -1.
int scripted_journal_line(std::size_t index, char* buf, std::size_t size);
// Number of journal lines whose name is `name`.
std::size_t scripted_call_count(const char* name);

// Sum of the lengths given to InputData (also while the journal is off).
std::uint64_t scripted_input_bytes();
// Values GetLostPacketRate writes.
void scripted_set_lost_packets(std::uint32_t lost, std::uint32_t total);

// Calls the decoded-video callback registered for `port` once with a frame
// record of `words` (11 words), on a new thread, and waits for it. Returns
// 0 when a callback was registered, -1 otherwise.
int scripted_deliver_frame(std::int32_t port, const std::uintptr_t* words);
}

#endif  // SCRIPTED_CONTROL_H
