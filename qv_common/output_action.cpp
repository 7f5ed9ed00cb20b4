// COutputSourceDataAction: hands each stream packet of a channel to the
// host's output callback with a running sequence number.
#include <atomic>

#include "host/qv_common.h"
#include "host/qv_common_testing.h"

namespace {
// Shared by all actions of the process; 0 means that no result is forced.
std::atomic<unsigned long> g_initResult{0};
}

void qvSetOutputActionInitResult(unsigned long code) { g_initResult.store(code); }

COutputSourceDataAction::COutputSourceDataAction(unsigned long channel,
                                                 QvOutputSourceCallback callback,
                                                 tagMediaDataFormat format, const std::string& tag,
                                                 long value)
    : m_channel(channel), m_callback(callback), m_format(format), m_tag(tag), m_value(value) {}

// A forced code wins over the callback check, so a test can make init() fail even with a valid
// callback.
unsigned long COutputSourceDataAction::init() const {
  if (unsigned long forced = g_initResult.load()) return forced;
  return m_callback == nullptr ? 2 : 0;
}

// Without a callback it returns before the sequence number moves on.
unsigned long COutputSourceDataAction::action(const CPacketData& packet) {
  if (m_callback == nullptr) return 2;
  // The callback gets the number from before the increment, so the first packet carries the
  // initial m_sequence.
  const std::int32_t sequence = m_sequence;
  // Wraps instead of overflowing after 2^31 packets.
  m_sequence = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_sequence) + 1U);
  m_callback(static_cast<std::uint32_t>(m_channel), packet.m_data, packet.m_length,
             static_cast<std::uint32_t>(m_format), static_cast<std::int32_t>(m_value), sequence);
  return 0;
}

// Changes no state, so the sequence number carries on if action() is called again.
void COutputSourceDataAction::release() const {}
