#include "plugin_host.h"

#include "run_support.h"

namespace qvplay {

PluginPort::~PluginPort() { release(); }

bool PluginPort::create(PluginModule& module, std::uint32_t port, const std::string& filterName,
                        std::string& error) {
  m_module = &module;
  m_port = port;
  source = module.createSourceFilter(port, filterName);
  splitter = module.createSplitterFilter(port, filterName);
  decoder = module.createDecoderFilter(port, filterName);
  render = module.createRenderFilter(port, filterName);
  media = module.getMediaOperateInstance(port);
  if (source == nullptr || splitter == nullptr || decoder == nullptr || render == nullptr ||
      media == nullptr) {
    error = "the plug-in did not create the filters of port " + std::to_string(port);
    release();
    return false;
  }
  // The other interfaces are reached from the role each belongs to.
  templet = dynamic_cast<CISetTempletFilterInfo*>(source);
  localRecord = dynamic_cast<CILocalRecord*>(source);
  sourceOutput = dynamic_cast<CISourceMediaOutput*>(source);
  setSplitterInfo = dynamic_cast<CISetSplitterInfo*>(splitter);
  getSplitterInfo = dynamic_cast<CIGetSplitterInfo*>(splitter);
  decoderInfo = dynamic_cast<CISetDecoderInfo*>(decoder);
  decodeOutput = dynamic_cast<CIDecodeDataOutput*>(decoder);
  snatch = dynamic_cast<CISnatchPicture*>(render);
  if (templet == nullptr || localRecord == nullptr || sourceOutput == nullptr ||
      setSplitterInfo == nullptr || getSplitterInfo == nullptr || decoderInfo == nullptr ||
      decodeOutput == nullptr || snatch == nullptr) {
    error =
        "the filters of port " + std::to_string(port) + " do not offer every interface a host uses";
    release();
    return false;
  }
  return true;
}

int PluginPort::release() {
  if (m_module == nullptr) return 0;
  int failed = 0;
  // Every role is deleted that was created; the last delete ends the port.
  if (source != nullptr && m_module->deleteSourceFilter(m_port) != 0) ++failed;
  if (splitter != nullptr && m_module->deleteSplitterFilter(m_port) != 0) ++failed;
  if (decoder != nullptr && m_module->deleteDecoderFilter(m_port) != 0) ++failed;
  if (render != nullptr && m_module->deleteRenderFilter(m_port) != 0) ++failed;
  source = nullptr;
  splitter = nullptr;
  decoder = nullptr;
  render = nullptr;
  media = nullptr;
  templet = nullptr;
  snatch = nullptr;
  localRecord = nullptr;
  sourceOutput = nullptr;
  setSplitterInfo = nullptr;
  getSplitterInfo = nullptr;
  decoderInfo = nullptr;
  decodeOutput = nullptr;
  m_module = nullptr;
  return failed;
}

LogWatch::LogWatch() { qvSetLogSink(&LogWatch::sink, this); }

LogWatch::~LogWatch() { qvSetLogSink(nullptr, nullptr); }

void LogWatch::sink(const QvLogRecord& record, void* self) {
  if (record.level != QV_LOG_ERROR) return;
  auto* watch = static_cast<LogWatch*>(self);
  std::lock_guard<std::mutex> lock(watch->m_mutex);
  // Bounded: a stream that fails on every packet must not grow this forever.
  if (watch->m_errors.size() >= 256) {
    watch->m_errors.erase(watch->m_errors.begin(), watch->m_errors.begin() + 128);
    watch->m_mark = watch->m_mark > 128 ? watch->m_mark - 128 : 0;
  }
  watch->m_errors.push_back(record.message);
}

void LogWatch::mark() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mark = m_errors.size();
}

std::vector<std::string> LogWatch::errorsSinceMark(std::size_t max) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  std::size_t first = m_mark;
  if (m_errors.size() - first > max) first = m_errors.size() - max;
  for (std::size_t i = first; i < m_errors.size(); ++i) out.push_back(m_errors[i]);
  return out;
}

std::string LogWatch::explainSinceMark() const {
  std::string text;
  for (const std::string& line : errorsSinceMark()) {
    text += "\n  plug-in: " + line;
  }
  return text;
}

std::string defaultModulePath() {
  const std::string dir = programDirectory();
  // Beside the program, then the installed layout, then the build tree.
  const std::string candidates[] = {
      dir + "/" QVPLAY_MODULE_FILE,
      dir + "/" QVPLAY_INSTALL_MODULE_REL,
      QVPLAY_BUILD_MODULE,
  };
  for (const std::string& c : candidates) {
    if (isFile(c)) return c;
  }
  return candidates[1];
}

std::string defaultBasePath() {
  const std::string installed = programDirectory() + "/" QVPLAY_INSTALL_BASE_REL;
  if (isDirectory(installed + "ThirdPart")) return installed;
  return QVPLAY_BUILD_BASE;
}

}  // namespace qvplay
