/*
 * Captures sound from a PulseAudio server and lists its inputs, keeping every libpulse call behind
 * the AudioInput and InputStream interfaces. Connection pairs a threaded mainloop with a context
 * and bounds each of its waits with one deadline timer. read_snapshot uses a short-lived
 * Connection to read the server's defaults and source list, and PulseAudioInput turns that
 * snapshot into devices and configs. PulseStream owns its own Connection for as long as it lives:
 * connect() opens the record stream corked and play() uncorks it. Samples are then delivered on
 * the mainloop thread through on_read.
 */
#include "platform/pulse_capture.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace quorvane::platform {

namespace {

// Appends the context's last error text, so `what` gets the server's reason after a failed call.
std::string pulse_error(const std::string& what, pa_context* context) {
  return what + ": " + pa_strerror(pa_context_errno(context));
}

// Collapses the context and stream state enums into three outcomes so that one wait loop can serve
// both.
enum class Phase { pending, ready, failed };

Phase phase_of(pa_context_state_t state) {
  switch (state) {
    case PA_CONTEXT_READY:
      return Phase::ready;
    case PA_CONTEXT_UNCONNECTED:
    case PA_CONTEXT_CONNECTING:
    case PA_CONTEXT_AUTHORIZING:
    case PA_CONTEXT_SETTING_NAME:
      return Phase::pending;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
    // Any state not listed here counts as failed, so the wait loops in open() and connect() end on
    // it instead of waiting forever.
    default:
      return Phase::failed;
  }
}

Phase phase_of(pa_stream_state_t state) {
  switch (state) {
    case PA_STREAM_READY:
      return Phase::ready;
    case PA_STREAM_UNCONNECTED:
    case PA_STREAM_CREATING:
      return Phase::pending;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
    default:
      return Phase::failed;
  }
}

// A threaded mainloop with a connected context. Every method but open() expects the loop's lock.
//
// libpulse gives each step of its own a time limit (connecting, every reply), so a server that stops
// answering holds a caller for several of them in a row; one timer on the loop bounds every wait of a
// connection by the caller's deadline instead.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const char* client_name, Deadline deadline) {
    auto connection = std::unique_ptr<Connection>(new Connection());
    connection->loop_ = pa_threaded_mainloop_new();
    // Each early return destroys the partly built Connection, and its destructor frees only the
    // parts that exist.
    if (connection->loop_ == nullptr) return fail("cannot create the sound mainloop");
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name);
    if (connection->context_ == nullptr) return fail("cannot create the sound server context");
    pa_context_set_state_callback(connection->context_, &Connection::on_state, connection.get());
    if (pa_threaded_mainloop_start(connection->loop_) < 0) return fail("cannot start the sound mainloop");
    // Set only after the thread runs, so the destructor stops the loop only if it was started.
    connection->started_ = true;

    // Declared after `connection`, so on every return the lock is released before ~Connection
    // locks the loop again.
    Lock lock(*connection);
    pa_context* context = connection->context_;
    // Armed before connecting, so the wait below is bounded and the timer stays armed for any
    // later waits on this connection, such as the stream opening in PulseStream::connect.
    connection->arm(deadline);
    // No autospawn: a missing server fails here rather than being started on demand.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(connection->failure("cannot connect to the sound server"));
    }
    // on_state signals on every context change, so each pass re-reads the state until it is ready,
    // failed, or the deadline wakes the wait.
    for (;;) {
      switch (phase_of(pa_context_get_state(context))) {
        case Phase::ready:
          return connection;
        case Phase::pending:
          if (!connection->wait()) return fail(connection->failure("cannot connect to the sound server"));
          break;
        case Phase::failed:
          return fail(connection->failure("cannot connect to the sound server"));
      }
    }
  }

  ~Connection() {
    // The lock is released at the end of the inner block before pa_threaded_mainloop_stop, which
    // waits for the loop thread to end, and that thread needs the lock.
    if (context_ != nullptr) {
      {
        Lock lock(*this);
        disarm();
        // The callback is cleared before disconnecting, so the state change from disconnecting
        // never calls on_state on a Connection that is being destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
      }
      context_ = nullptr;
    }
    if (loop_ != nullptr) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  // Waits for the loop's next signal; false once the deadline has passed.
  bool wait() {
    // Once the timer has fired, nobody may signal again, so blocking here could last forever.
    if (expired_) return false;
    pa_threaded_mainloop_wait(loop_);
    return !expired_;
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // Later waits are bounded by `deadline`.
  void arm(Deadline deadline) {
    disarm();
    expired_ = false;
    // Converts the steady_clock deadline into libpulse's realtime clock. For example, a deadline
    // 250 ms away gives at = pa_rtclock_now() + 250000 µs. A deadline already past is clamped to
    // 0, so the timer fires at once.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    const pa_usec_t at = pa_rtclock_now() + static_cast<pa_usec_t>(std::max<int64_t>(left.count(), 0));
    // The timer runs on the loop thread, and on_deadline wakes any waiter there.
    timer_ = pa_context_rttime_new(context_, at, &Connection::on_deadline, this);
  }
  // Waits are no longer bounded: a running stream lives as long as its owner wants.
  void disarm() {
    if (timer_ != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    timer_ = nullptr;
  }
  // `what`, then why: the deadline, or the server's own reason.
  std::string failure(const std::string& what) const {
    // Once the deadline has passed, the result reads, for example, "cannot list the sound inputs:
    // Timeout", whatever error the context holds.
    return what + ": " + pa_strerror(expired_ ? PA_ERR_TIMEOUT : pa_context_errno(context_));
  }
  // Runs `op` to its end; false when it could not be started, was cancelled or outlived the deadline.
  bool complete(pa_operation* op) {
    if (op == nullptr) return false;
    pa_operation_state_t state;
    while ((state = pa_operation_get_state(op)) == PA_OPERATION_RUNNING) {
      if (!wait()) {
        // Its callback must not run once the caller's data is gone.
        pa_operation_cancel(op);
        // `state` still holds RUNNING here, so a timeout returns false. An operation ends
        // CANCELLED when the context dies, and that also returns false.
        break;
      }
    }
    pa_operation_unref(op);
    return state == PA_OPERATION_DONE;
  }

  // Called on the mainloop thread for context changes while a stream runs.
  std::function<void()> on_context_lost;

 private:
  Connection() = default;

  static void on_state(pa_context* context, void* self) {
    auto* c = static_cast<Connection*>(self);
    // on_context_lost is empty during open(), so a failed connect only wakes the waiter in open(),
    // which reports the error itself.
    if (phase_of(pa_context_get_state(context)) == Phase::failed && c->on_context_lost) c->on_context_lost();
    c->signal();
  }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<Connection*>(self);
    // Runs on the loop thread with the lock held, so writing expired_ does not race with wait(),
    // which reads it under the same lock.
    c->expired_ = true;
    c->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool expired_ = false;
  bool started_ = false;
};

struct SourceRecord {
  std::string name;
  std::string description;
  bool is_monitor = false;
  uint32_t rate = 0;
  uint8_t channels = 0;
};

struct ServerRecord {
  std::string default_source;
  std::string default_sink;
  std::string default_sink_monitor;
};

struct Snapshot {
  ServerRecord server;
  std::vector<SourceRecord> sources;
};

// The server's defaults and its sources, read in one connection.
Result<Snapshot> read_snapshot(Deadline deadline) {
  Result<std::unique_ptr<Connection>> opened = Connection::open("Quorvane", deadline);
  if (!opened) return fail(opened.error());
  Connection& c = **opened;
  Connection::Lock lock(c);
  Snapshot snapshot;

  // The lambdas below have no captures so that they convert to the C function pointers libpulse
  // takes, and their state travels through these structs. The server query and the sink query
  // share this struct because both fill the same ServerRecord.
  struct ServerQuery {
    Connection* c;
    ServerRecord* out;
  } server_query{&c, &snapshot.server};
  auto on_server = [](pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<ServerQuery*>(data);
    if (info != nullptr) {
      if (info->default_source_name != nullptr) q->out->default_source = info->default_source_name;
      if (info->default_sink_name != nullptr) q->out->default_sink = info->default_sink_name;
    }
    // Each callback signals so that complete() wakes and re-reads the operation's state.
    q->c->signal();
  };
  if (!c.complete(pa_context_get_server_info(c.context(), on_server, &server_query))) {
    return fail(c.failure("cannot read the sound server's settings"));
  }

  if (!snapshot.server.default_sink.empty()) {
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
      auto* q = static_cast<ServerQuery*>(data);
      // List and by-name queries call back once for each item and once more with eol set. Only
      // calls with eol 0 carry data.
      if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
        q->out->default_sink_monitor = info->monitor_source_name;
      }
      q->c->signal();
    };
    // A default sink that vanished in between only means there is no default monitor.
    c.complete(pa_context_get_sink_info_by_name(c.context(), snapshot.server.default_sink.c_str(), on_sink,
                                                &server_query));
  }

  struct SourceQuery {
    Connection* c;
    std::vector<SourceRecord>* out;
  } source_query{&c, &snapshot.sources};
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<SourceQuery*>(data);
    if (eol == 0 && info != nullptr) {
      SourceRecord record;
      if (info->name != nullptr) record.name = info->name;
      if (info->description != nullptr) record.description = info->description;
      // A source is a monitor exactly when it belongs to a sink.
      record.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      record.rate = info->sample_spec.rate;
      record.channels = info->sample_spec.channels;
      q->out->push_back(std::move(record));
    }
    q->c->signal();
  };
  if (!c.complete(pa_context_get_source_info_list(c.context(), on_source, &source_query))) {
    return fail(c.failure("cannot list the sound inputs"));
  }
  return snapshot;
}

AudioDevice to_device(const SourceRecord& source, const ServerRecord& server) {
  AudioDevice device;
  device.id = source.name;
  // The name falls back from description to the source name. When both are empty, the name keeps
  // AudioDevice's default.
  if (!source.description.empty()) {
    device.name = source.description;
  } else if (!source.name.empty()) {
    device.name = source.name;
  }
  device.is_monitor = source.is_monitor;
  // A monitor source flags the default output only when its name equals the default sink's
  // monitor, which read_snapshot looked up.
  device.monitors_default_output = source.is_monitor && source.name == server.default_sink_monitor;
  return device;
}

// Samples go out as 32-bit floats; the server converts from whatever the device uses.
class PulseStream : public InputStream {
 public:
  PulseStream(std::string device, DataCallback on_data, ErrorCallback on_error)
      : device_(std::move(device)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    if (connection_ != nullptr) {
      Connection::Lock lock(*connection_);
      // Set under the lock, so a callback already waiting on the loop thread reports nothing once
      // it runs.
      closing_ = true;
      // The lambda holds `this`, so it must not outlive this stream.
      connection_->on_context_lost = nullptr;
      if (stream_ != nullptr) {
        // Callbacks are cleared before disconnecting, so the state change to terminated does not
        // reach on_state.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    // The mainloop thread is stopped here, before the callbacks go.
    connection_.reset();
  }

  Result<> connect(const InputConfig& config, Deadline deadline) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<uint8_t>(config.channels)};
    // The check uses config.channels itself, not the narrowed byte in `spec`, so a count above
    // PA_CHANNELS_MAX is refused rather than wrapped to a smaller count.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return fail("sound input '" + device_ + "' has an unusable format");
    }
    Result<std::unique_ptr<Connection>> opened = Connection::open("Quorvane", deadline);
    if (!opened) return fail(opened.error());
    // Stored before the stream exists, so on any failure below the destructor still tears down the
    // stream and the connection.
    connection_ = std::move(*opened);
    Connection& c = *connection_;
    Connection::Lock lock(c);

    // The default layout for this many channels; unlike a null map it exists for any count.
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(c.context(), "Quorvane capture", &spec, &map);
    if (stream_ == nullptr) return fail(c.failure("cannot create a stream for '" + device_ + "'"));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    c.on_context_lost = [this] { report(pulse_error("connection to the sound server lost", connection_->context())); };

    // A 10 ms fragment, so blocks reach the segmenter promptly.
    pa_buffer_attr attr{};
    // For record streams the server uses only maxlength and fragsize, and -1 leaves a field to the
    // server's default.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // For example, at 48000 Hz and 2 channels of 4-byte floats, 10 ms is 480 frames of 8 bytes, so
    // 3840 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    // The stream starts corked, so no samples reach on_data_ until play() uncorks it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, device_.c_str(), &attr, flags) < 0) {
      return fail(c.failure("cannot open sound input '" + device_ + "'"));
    }
    // The wait is still bounded by the timer that open() armed with the same deadline.
    for (;;) {
      switch (phase_of(pa_stream_get_state(stream_))) {
        case Phase::ready:
          // Before this, report() stays silent, because connect() returns every failure itself.
          ready_ = true;
          return {};
        case Phase::pending:
          if (!c.wait()) return fail(c.failure("cannot open sound input '" + device_ + "'"));
          break;
        case Phase::failed:
          return fail(c.failure("cannot open sound input '" + device_ + "'"));
      }
    }
  }

  Result<> play(Deadline deadline) override {
    Connection& c = *connection_;
    Connection::Lock lock(c);
    // Re-armed because the deadline from connect() may have passed and set expired_. arm() resets
    // expired_ and replaces that timer.
    c.arm(deadline);
    struct Corked {
      Connection* c;
      int success = 0;
    } corked{&c};
    auto on_done = [](pa_stream*, int success, void* data) {
      auto* q = static_cast<Corked*>(data);
      q->success = success;
      q->c->signal();
    };
    // complete() returning true only means the operation finished. A `success` of 0 means the
    // server refused to uncork.
    if (!c.complete(pa_stream_cork(stream_, 0, on_done, &corked)) || corked.success == 0) {
      return fail(c.failure("cannot start sound input '" + device_ + "'"));
    }
    c.disarm();
    return {};
  }

 private:
  // Once per stream: the capture goes on (or not) without being told.
  void report(const std::string& text) {
    // Suppressed while closing, and before ready_, because connect() reports those failures
    // through its own result.
    if (closing_ || !ready_ || reported_) return;
    reported_ = true;
    on_error_(text);
  }

  static void on_state(pa_stream* stream, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    if (phase_of(pa_stream_get_state(stream)) == Phase::failed) {
      s->report(pulse_error("sound input '" + s->device_ + "' stopped", s->connection_->context()));
    }
    // Wakes the wait loop in connect() so it re-reads the stream state.
    s->connection_->signal();
  }

  static void on_read(pa_stream* stream, size_t, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    // Drains every fragment already buffered in one callback, instead of one fragment for each
    // notification.
    for (;;) {
      const size_t readable = pa_stream_readable_size(stream);
      // pa_stream_readable_size returns (size_t)-1 on error.
      if (readable == static_cast<size_t>(-1)) {
        s->report(pulse_error("cannot read sound input '" + s->device_ + "'", s->connection_->context()));
        return;
      }
      if (readable == 0) return;
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        s->report(pulse_error("cannot read sound input '" + s->device_ + "'", s->connection_->context()));
        return;
      }
      // With no data, nothing was peeked and nothing may be dropped, so the function returns
      // before pa_stream_drop.
      if (bytes == 0) return;
      // For example, 3840 bytes gives 960 floats. Any trailing partial float is dropped with the
      // fragment.
      const size_t count = bytes / sizeof(float);
      if (data == nullptr) {
        // A hole (samples the server lost) becomes silence of the same length, so clip timing holds.
        s->silence_.assign(count, 0.0f);
        data = s->silence_.data();
      }
      // The peeked memory is valid only until pa_stream_drop, so on_data_ must use or copy the
      // samples before it returns.
      if (count > 0) s->on_data_(SampleBuffer{SampleFormat::F32, data, count});
      pa_stream_drop(stream);
    }
  }

  std::string device_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  std::vector<float> silence_;
  bool ready_ = false;
  bool closing_ = false;
  bool reported_ = false;
};

class PulseAudioInput : public AudioInput {
 public:
  // Each of these methods opens its own connection through read_snapshot, so two calls may see
  // different server states.
  Result<std::optional<AudioDevice>> default_input_device(Deadline deadline) override {
    Result<Snapshot> snapshot = read_snapshot(deadline);
    if (!snapshot) return fail(snapshot.error());
    for (const SourceRecord& source : snapshot->sources) {
      // With no microphone the server falls back to an output's monitor as its default source;
      // that is system audio, which the other capture already records.
      if (!snapshot->server.default_source.empty() && source.name == snapshot->server.default_source &&
          !source.is_monitor) {
        return std::optional(to_device(source, snapshot->server));
      }
    }
    // No device is returned when the server has no default source, when that source is absent from
    // the list, or when it is a monitor.
    return std::optional<AudioDevice>();
  }

  Result<std::vector<AudioDevice>> input_devices(Deadline deadline) override {
    Result<Snapshot> snapshot = read_snapshot(deadline);
    if (!snapshot) return fail(snapshot.error());
    std::vector<AudioDevice> devices;
    for (const SourceRecord& source : snapshot->sources) devices.push_back(to_device(source, snapshot->server));
    return devices;
  }

  Result<InputConfig> default_input_config(const AudioDevice& device, Deadline deadline) override {
    Result<Snapshot> snapshot = read_snapshot(deadline);
    if (!snapshot) return fail(snapshot.error());
    for (const SourceRecord& source : snapshot->sources) {
      // Always F32, because the stream asks the server to convert to floats. The channels and rate
      // are the source's native ones.
      if (source.name == device.id) return InputConfig{SampleFormat::F32, source.channels, source.rate};
    }
    return fail("sound input '" + device.id + "' is gone");
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const InputConfig& config,
                                                          DataCallback on_data, ErrorCallback on_error,
                                                          Deadline deadline) override {
    // Only F32 is accepted, because PulseStream always opens its stream as native-endian floats.
    if (config.format != SampleFormat::F32) {
      return fail(std::string("sound input '") + device.id + "' cannot deliver " + sample_format_name(config.format));
    }
    auto stream = std::make_unique<PulseStream>(device.id, std::move(on_data), std::move(on_error));
    if (Result<> connected = stream->connect(config, deadline); !connected) return fail(connected.error());
    // The stream is returned corked: no data arrives until play().
    return std::unique_ptr<InputStream>(std::move(stream));
  }
};

}  // namespace

std::shared_ptr<AudioInput> make_pulse_audio_input() { return std::make_shared<PulseAudioInput>(); }

}  // namespace quorvane::platform
