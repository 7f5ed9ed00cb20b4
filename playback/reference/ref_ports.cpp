#include "ref_ports.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "ref_audio.h"
#include "ref_common.h"
#include "ref_frame_callback.h"
#include "ref_log.h"
#include "ref_media.h"
#include "ref_mutex.h"
#include "ref_player.h"
#include "ref_record.h"
#include "ref_render.h"
#include "ref_snapshot.h"
#include "ref_stream_input.h"

namespace orva_ref {

namespace {

enum class Mode { kNone, kFile, kStream };

// One library port. The table and every caller that looked the port up share
// it, so a port being freed is not destroyed under a call inside it.
// `api_mu` serialises the calls that open, start, stop and close (they may
// wait for the player's threads); `state_mu` is never held while waiting,
// so calls from the player's own threads (the frame callback) never block
// on a stopping port. Lock order: api_mu, the table's table_mu, state_mu.
struct Port {
  explicit Port(std::int32_t number) : id(number) {}
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  PlayerHooks Hooks() {
    return PlayerHooks{&audio, &callback, &last_frame, &record, &play_time_ms, id};
  }

  const std::int32_t id;
  Mutex api_mu REF_ACQUIRED_BEFORE(state_mu);
  std::unique_ptr<MediaSource> file REF_GUARDED_BY(api_mu);

  Mutex state_mu;
  bool freed REF_GUARDED_BY(state_mu) = false;
  Mode mode REF_GUARDED_BY(state_mu) = Mode::kNone;
  std::shared_ptr<StreamInput> stream REF_GUARDED_BY(state_mu);
  std::shared_ptr<Player> player REF_GUARDED_BY(state_mu);
  StreamHead stream_head REF_GUARDED_BY(state_mu);  // of the stream opened last

  // Parts that live as long as the port.
  AudioSink audio;
  FrameCallbackSlot callback;
  LastFrameStore last_frame;
  RecordTap record;
  std::atomic<std::int64_t> play_time_ms{0};
  std::atomic<std::int32_t> total_ms{0};
};

using PortPtr = std::shared_ptr<Port>;

// The library's process-wide state. Never destroyed: a host's teardown may
// call Cleanup or FreePort at exit after this library's static destructors
// ran. The map is empty after the last Cleanup, so it then holds no memory.
struct PortTable {
  // Init and Cleanup, one at a time.
  Mutex life_mu REF_ACQUIRED_BEFORE(table_mu, Port::api_mu);
  Mutex table_mu REF_ACQUIRED_AFTER(Port::api_mu) REF_ACQUIRED_BEFORE(Port::state_mu);
  std::map<std::int32_t, PortPtr> ports REF_GUARDED_BY(table_mu);
  int init_count REF_GUARDED_BY(table_mu) = 0;
  std::int32_t next_id REF_GUARDED_BY(table_mu) = 0;
};

PortTable& Table() {
  static NoDestructor<PortTable> table;
  return *table;
}

// The table's entry for `id`, or null with the error set.
const PortPtr* EntryLocked(PortTable& table, std::int32_t id) REF_REQUIRES(table.table_mu) {
  if (table.init_count == 0) {
    SetLastError(ORVA_REF_ERR_NOT_INITIALIZED);
    return nullptr;
  }
  auto it = table.ports.find(id);
  if (it == table.ports.end()) {
    SetLastError(ORVA_REF_ERR_BAD_PORT);
    return nullptr;
  }
  return &it->second;
}

PortPtr FindPort(std::int32_t id) {
  PortTable& table = Table();
  MutexLock lock(table.table_mu);
  const PortPtr* entry = EntryLocked(table, id);
  return entry != nullptr ? *entry : nullptr;
}

bool CheckFreed(Port& port) {
  MutexLock lock(port.state_mu);
  if (port.freed) return Fail(ORVA_REF_ERR_BAD_PORT);
  return true;
}

// The port, unless it does not exist or is being freed (null, error set).
PortPtr LivePort(std::int32_t id) {
  PortPtr port = FindPort(id);
  if (!port || !CheckFreed(*port)) return nullptr;
  return port;
}

// The port's player, or null with the error set (freed port, not playing).
std::shared_ptr<Player> PlayerOf(Port& port) {
  MutexLock lock(port.state_mu);
  if (port.freed) {
    SetLastError(ORVA_REF_ERR_BAD_PORT);
    return nullptr;
  }
  if (!port.player) SetLastError(ORVA_REF_ERR_NOT_PLAYING);
  return port.player;
}

// Runs `action` on the port's player: false with the error set when there
// is no such port, it is being freed or it does not play.
template <typename Action>
bool OnPlayer(std::int32_t id, Action action) {
  PortPtr port = FindPort(id);
  if (!port) return false;
  std::shared_ptr<Player> player = PlayerOf(*port);
  return player && action(*player);
}

// The live port's stream input in *stream (null on a file port or with
// nothing open); false with the error set as LivePort.
bool StreamOf(std::int32_t id, std::shared_ptr<StreamInput>* stream) {
  PortPtr port = FindPort(id);
  if (!port) return false;
  MutexLock lock(port->state_mu);
  if (port->freed) return Fail(ORVA_REF_ERR_BAD_PORT);
  *stream = port->stream;
  return true;
}

// What stopped the port's play on its own threads, ORVA_REF_OK if nothing.
std::int32_t PlayFailure(std::int32_t id) {
  PortPtr port = FindPort(id);
  if (!port) return ORVA_REF_OK;
  MutexLock lock(port->state_mu);
  return port->player ? port->player->failure() : ORVA_REF_OK;
}

// The calls that stop a port wait for its threads: they cannot run on them
// (from inside the frame callback), where they would wait for themselves.
bool NotOnPlayerThread(std::int32_t id) {
  if (PlayerThreadPort() >= 0 && PlayerThreadPort() == id) {
    return Fail(ORVA_REF_ERR_WRONG_THREAD);
  }
  return true;
}

void StopPlay(Port& port, std::shared_ptr<Player> player) {
  if (player) player->Stop();
  port.record.Stop();
}

// Ends everything of a port.
void ReleasePort(Port& port) REF_REQUIRES(port.api_mu) {
  std::shared_ptr<Player> player;
  std::shared_ptr<StreamInput> stream;
  {
    MutexLock lock(port.state_mu);
    port.freed = true;
    player = std::move(port.player);
    stream = std::move(port.stream);
    port.mode = Mode::kNone;
  }
  StopPlay(port, std::move(player));
  AudioDetach(&port.audio);
  port.callback.Set(nullptr, 0);
  port.file.reset();
}

bool ClosePort(std::int32_t id, Mode mode) {
  if (!NotOnPlayerThread(id)) return false;
  PortPtr port = FindPort(id);
  if (!port) return false;
  MutexLock api(port->api_mu);
  std::shared_ptr<Player> player;
  {
    MutexLock lock(port->state_mu);
    if (port->freed) return Fail(ORVA_REF_ERR_BAD_PORT);
    if (port->mode == Mode::kNone) return Fail(ORVA_REF_ERR_NOT_OPEN);
    if (port->mode != mode) return Fail(ORVA_REF_ERR_WRONG_MODE);
    player = std::move(port->player);
    port->stream.reset();
    port->stream_head.Reset();
    port->mode = Mode::kNone;
  }
  StopPlay(*port, std::move(player));
  port->file.reset();
  port->total_ms.store(0);
  port->play_time_ms.store(0);
  return true;
}

}  // namespace

bool Init() {
  PortTable& table = Table();
  MutexLock life(table.life_mu);
  // The table is empty before the first Init: holding its lock while the
  // library sets up keeps no call waiting.
  MutexLock lock(table.table_mu);
  if (table.init_count == 0) {
    StartWindowSystem();
    InstallLog();
    if (const char* threads = std::getenv("ORVA_REFERENCE_THREADS")) {
      SetDecoderThreads(std::atoi(threads));
    }
  }
  ++table.init_count;
  return true;
}

bool Cleanup() {
  if (PlayerThreadPort() >= 0) return Fail(ORVA_REF_ERR_WRONG_THREAD);
  PortTable& table = Table();
  MutexLock life(table.life_mu);
  std::vector<PortPtr> ports;
  {
    MutexLock lock(table.table_mu);
    if (table.init_count == 0) return Fail(ORVA_REF_ERR_NOT_INITIALIZED);
    if (--table.init_count > 0) return true;
    for (auto& entry : table.ports) ports.push_back(entry.second);
    table.ports.clear();
  }
  for (PortPtr& port : ports) {
    MutexLock api(port->api_mu);
    ReleasePort(*port);
  }
  AudioShutdown();
  StopWindowSystem();
  ReleaseSharedPictures();
  RemoveLog();
  return true;
}

std::int32_t GetPort() {
  PortTable& table = Table();
  MutexLock lock(table.table_mu);
  if (table.init_count == 0) {
    SetLastError(ORVA_REF_ERR_NOT_INITIALIZED);
    return -1;
  }
  if (table.ports.size() >= ORVA_REF_MAX_PORTS) {
    SetLastError(ORVA_REF_ERR_NO_FREE_PORT);
    return -1;
  }
  auto next = [](std::int32_t id) { return id == INT32_MAX ? 0 : id + 1; };
  while (table.ports.count(table.next_id) != 0) table.next_id = next(table.next_id);
  const std::int32_t id = table.next_id;
  table.next_id = next(table.next_id);
  table.ports.emplace(id, std::make_shared<Port>(id));
  return id;
}

bool FreePort(std::int32_t id) {
  if (!NotOnPlayerThread(id)) return false;
  PortPtr port = FindPort(id);
  if (!port) return false;
  MutexLock api(port->api_mu);
  if (!CheckFreed(*port)) return false;
  {
    PortTable& table = Table();
    MutexLock lock(table.table_mu);
    table.ports.erase(id);
  }
  ReleasePort(*port);
  return true;
}

bool Play(std::int32_t id, QvWindowHandle window) {
  PortPtr port = FindPort(id);
  if (!port) return false;
  {
    MutexLock lock(port->state_mu);
    if (port->freed) return Fail(ORVA_REF_ERR_BAD_PORT);
    if (port->player) return port->player->PlayNormal(window);
  }
  if (!NotOnPlayerThread(id)) return false;  // its player is being stopped
  MutexLock api(port->api_mu);
  MediaSource* file = nullptr;
  std::shared_ptr<StreamInput> stream;
  {
    MutexLock lock(port->state_mu);
    if (port->freed) return Fail(ORVA_REF_ERR_BAD_PORT);
    if (port->player) return port->player->PlayNormal(window);
    if (port->mode == Mode::kNone) return Fail(ORVA_REF_ERR_NOT_OPEN);
    file = port->file.get();
    stream = port->stream;
  }
  port->play_time_ms.store(0);
  auto player = std::make_shared<Player>(file, stream, port->Hooks(), DecoderThreads());
  if (!player->Start(window)) return false;
  MutexLock lock(port->state_mu);
  port->player = std::move(player);
  return true;
}

bool Stop(std::int32_t id) {
  if (!NotOnPlayerThread(id)) return false;
  PortPtr port = FindPort(id);
  if (!port) return false;
  MutexLock api(port->api_mu);
  std::shared_ptr<Player> player;
  {
    MutexLock lock(port->state_mu);
    if (port->freed) return Fail(ORVA_REF_ERR_BAD_PORT);
    player = std::move(port->player);
  }
  StopPlay(*port, std::move(player));
  return true;
}

bool OpenStream(std::int32_t id) {
  if (!NotOnPlayerThread(id)) return false;
  PortPtr port = FindPort(id);
  if (!port) return false;
  MutexLock api(port->api_mu);
  MutexLock lock(port->state_mu);
  if (port->freed) return Fail(ORVA_REF_ERR_BAD_PORT);
  if (port->mode != Mode::kNone) return Fail(ORVA_REF_ERR_ALREADY);
  auto stream = std::make_shared<StreamInput>(ORVA_REF_STREAM_BUFFER);
  if (!stream->ReserveBuffer()) return Fail(ORVA_REF_ERR_NO_MEMORY);
  port->stream = std::move(stream);
  port->stream_head.Reset();
  port->mode = Mode::kStream;
  port->total_ms.store(0);
  return true;
}

bool InputData(std::int32_t id, const unsigned char* data, std::uint32_t length) {
  // The per-packet path: the port is found and its state locked hand over
  // hand (table, then port), so no reference is taken; a port is destroyed
  // only after its release took state_mu.
  PortTable& table = Table();
  UniqueMutexLock table_lock(table.table_mu);
  const PortPtr* entry = EntryLocked(table, id);
  if (entry == nullptr) return false;
  Port& port = **entry;
  MutexLock lock(port.state_mu);
  table_lock.Unlock();
  if (port.freed) return Fail(ORVA_REF_ERR_BAD_PORT);
  if (port.mode == Mode::kFile) return Fail(ORVA_REF_ERR_WRONG_MODE);
  StreamInput* stream = port.stream.get();
  if (stream == nullptr) return Fail(ORVA_REF_ERR_NOT_OPEN);
  if (port.player && port.player->failure() != ORVA_REF_OK) return Fail(port.player->failure());
  if (length == 0) {
    stream->MarkEnd();
    return true;
  }
  if (data == nullptr) return Fail(ORVA_REF_ERR_BAD_ARGUMENT);
  if (!stream->Push(data, length)) {
    return Fail(stream->PushLackedMemory() ? ORVA_REF_ERR_NO_MEMORY : ORVA_REF_ERR_BUFFER_FULL);
  }
  // The head and the record take the packet under the lock StartRecord
  // copies the head under: a record gets each byte once.
  if (port.stream_head.taking()) port.stream_head.Keep(data, length);
  port.record.Feed(data, length);
  return true;
}

bool CloseStream(std::int32_t id) { return ClosePort(id, Mode::kStream); }

bool OpenFile(std::int32_t id, const char* path) {
  if (!NotOnPlayerThread(id)) return false;
  PortPtr port = FindPort(id);
  if (!port) return false;
  if (path == nullptr) return Fail(ORVA_REF_ERR_BAD_ARGUMENT);
  MutexLock api(port->api_mu);
  {
    MutexLock lock(port->state_mu);
    if (port->freed) return Fail(ORVA_REF_ERR_BAD_PORT);
    if (port->mode != Mode::kNone) return Fail(ORVA_REF_ERR_ALREADY);
  }
  std::int32_t error = ORVA_REF_OK;
  std::unique_ptr<MediaSource> source = OpenFileSource(path, &error);
  if (!source) return Fail(error);
  port->total_ms.store(source->duration_ms);
  MutexLock lock(port->state_mu);
  port->file = std::move(source);
  port->mode = Mode::kFile;
  return true;
}

bool CloseFile(std::int32_t id) { return ClosePort(id, Mode::kFile); }

std::int32_t GetTotalTime(std::int32_t id) {
  PortPtr port = LivePort(id);
  if (!port) return 0;
  return port->total_ms.load();
}

std::int32_t GetPlayTime(std::int32_t id) {
  PortPtr port = LivePort(id);
  if (!port) return 0;
  return static_cast<std::int32_t>(port->play_time_ms.load());
}

std::int32_t LiveDelayMs(std::int32_t id) {
  PortPtr port = FindPort(id);
  std::shared_ptr<Player> player = port ? PlayerOf(*port) : nullptr;
  return player ? static_cast<std::int32_t>(player->LiveDelay().count()) : -1;
}

bool SetPlayTime(std::int32_t id, std::int32_t time_ms) {
  return OnPlayer(id, [&](Player& player) { return player.Seek(time_ms); });
}

bool PlaySound(std::int32_t id) {
  PortPtr port = LivePort(id);
  if (!port) return false;
  std::int32_t error = ORVA_REF_OK;
  if (!AudioAttach(&port->audio, &error)) return Fail(error);
  return true;
}

bool StopSound(std::int32_t id) {
  PortPtr port = LivePort(id);
  if (!port) return false;
  AudioDetach(&port->audio);
  return true;
}

bool SetVolume(std::int32_t id, std::int32_t volume) {
  PortPtr port = LivePort(id);
  if (!port) return false;
  port->audio.SetVolume(volume);
  return true;
}

bool StartRecord(std::int32_t id, const char* path) {
  PortPtr port = FindPort(id);
  if (!port) return false;
  if (path == nullptr) return Fail(ORVA_REF_ERR_BAD_ARGUMENT);
  UniqueMutexLock lock(port->state_mu);
  if (port->freed) return Fail(ORVA_REF_ERR_BAD_PORT);
  if (port->mode == Mode::kNone) return Fail(ORVA_REF_ERR_NOT_OPEN);
  const bool stream = port->mode == Mode::kStream;
  const std::vector<std::uint8_t> head =
      stream ? port->stream_head.bytes() : std::vector<std::uint8_t>();
  // While the head still grows, InputData feeds the record under the lock:
  // starting under it too hands the record every byte once. That lasts for
  // the first StreamHead::kLimit bytes of a stream at most.
  if (!stream || !port->stream_head.taking()) lock.Unlock();
  const RecordTap::Input input = stream ? RecordTap::Input::kStream : RecordTap::Input::kFile;
  std::int32_t error = ORVA_REF_OK;
  if (!port->record.Start(path, input, head, &error)) return Fail(error);
  return true;
}

bool StopRecord(std::int32_t id) {
  PortPtr port = LivePort(id);
  if (!port) return false;
  port->record.Stop();
  return true;
}

bool Snatch(std::int32_t id, const char* path, std::int32_t type) {
  PortPtr port = LivePort(id);
  if (!port) return false;
  if (path == nullptr || (type != ORVA_REF_PICTURE_BMP && type != ORVA_REF_PICTURE_JPEG)) {
    return Fail(ORVA_REF_ERR_BAD_ARGUMENT);
  }
  FramePtr frame = port->last_frame.Take();
  if (!frame) return Fail(ORVA_REF_ERR_NO_FRAME);
  std::int32_t error = ORVA_REF_OK;
  if (!WritePicture(frame.get(), path, type, &error)) return Fail(error);
  return true;
}

bool FastPlay(std::int32_t id) {
  return OnPlayer(id, [&](Player& player) { return player.ChangeSpeed(+1); });
}

bool SlowPlay(std::int32_t id) {
  return OnPlayer(id, [&](Player& player) { return player.ChangeSpeed(-1); });
}

bool OneByOne(std::int32_t id) {
  return OnPlayer(id, [&](Player& player) { return player.Step(); });
}

bool Pause(std::int32_t id) {
  return OnPlayer(id, [&](Player& player) { return player.Pause(); });
}

bool Resume(std::int32_t id) {
  return OnPlayer(id, [&](Player& player) { return player.Resume(); });
}

bool GetLostPacketRate(std::int32_t id, std::uint32_t* lost, std::uint32_t* total) {
  std::shared_ptr<StreamInput> stream;
  if (!StreamOf(id, &stream)) return false;
  if (const std::int32_t failure = PlayFailure(id)) return Fail(failure);
  if (lost == nullptr || total == nullptr) return Fail(ORVA_REF_ERR_BAD_ARGUMENT);
  *lost = 0;
  *total = 0;
  if (stream) stream->GetLostPackets(lost, total);
  return true;
}

bool ResetLostPacketRate(std::int32_t id) {
  std::shared_ptr<StreamInput> stream;
  if (!StreamOf(id, &stream)) return false;
  if (stream) stream->ResetLostPackets();
  return true;
}

bool SetDecVideoCallBack(std::int32_t id, ORVA_DecVideoCallBack callback, QvUserValue user) {
  PortPtr port = LivePort(id);
  if (!port) return false;
  port->callback.Set(callback, user);
  return true;
}

}  // namespace orva_ref
